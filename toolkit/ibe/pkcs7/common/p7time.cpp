/*
 * Supplies signing times as broken-down UTC and converts them to and from their ASN.1 text forms.
 * The time comes from the system clock unless a fixed time has been set, which is process-wide
 * state. Formatting picks the text form by year, and the two parsers each accept one exact length
 * ending in Z.
 */
#include "ibe/pkcs7/common/p7time.h"

#include <atomic>
#include <ctime>

namespace {

// Says whether gFixedTime stands in for the clock. The setter fills in the time before it raises
// this flag.
std::atomic<bool> gFixed{false};
TnP7Time gFixedTime{};

void Two(char* out, int value)
{
    out[0] = static_cast<char>('0' + (value / 10) % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Stores the value only when every character is a digit, so a failed read leaves the target as it
// was.
bool Digits(const unsigned char* text, int count, int* out)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

// Reads the 11 characters MMDDHHMMSSZ that both forms share. The callers check the total length
// first, so text[10] is within the input.
bool Rest(const unsigned char* text, TnP7Time* out)
{
    return Digits(text, 2, &out->month) && Digits(text + 2, 2, &out->day) && Digits(text + 4, 2, &out->hour) &&
           Digits(text + 6, 2, &out->minute) && Digits(text + 8, 2, &out->second) && text[10] == 'Z';
}

}  // namespace

void TarnP7Now(TnP7Time* out)
{
    if (gFixed.load()) {
        *out = gFixedTime;
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    *out = TnP7Time{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void TarnP7SetFixedNow(const TnP7Time* time)
{
    if (time) gFixedTime = *time;
    gFixed.store(time != nullptr);
}

// No terminating null is written; the longer form fills all 15 characters. The year 2049 gives
// "49" with tag 0x17, and 2050 gives "2050" with tag 0x18.
uint32_t TarnP7FormatSigningTime(const TnP7Time* time, char out[15], uint32_t* tag)
{
    uint32_t n = 0;
    if (time->year <= 2049) {
        *tag = 0x17;
        Two(out, time->year % 100);
        n = 2;
    } else {
        *tag = 0x18;
        Two(out, time->year / 100);
        Two(out + 2, time->year % 100);
        n = 4;
    }
    Two(out + n, time->month);
    Two(out + n + 2, time->day);
    Two(out + n + 4, time->hour);
    Two(out + n + 6, time->minute);
    Two(out + n + 8, time->second);
    out[n + 10] = 'Z';
    return n + 11;
}

int TarnP7ParseUtcTime(const unsigned char* text, uint32_t length, TnP7Time* out)
{
    TnP7Time t{};
    if (!text || length != 13 || !Digits(text, 2, &t.year) || !Rest(text + 2, &t)) return TN_ERROR_INVALID_ENCODING;
    // The two digits 49 become 2049, and 50 becomes 1950.
    t.year += t.year < 50 ? 2000 : 1900;
    *out = t;
    return TN_SUCCESS;
}

int TarnP7ParseGenTime(const unsigned char* text, uint32_t length, TnP7Time* out)
{
    TnP7Time t{};
    if (!text || length != 15 || !Digits(text, 4, &t.year) || !Rest(text + 4, &t)) return TN_ERROR_INVALID_ENCODING;
    *out = t;
    return TN_SUCCESS;
}
