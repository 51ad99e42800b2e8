/*
 * Converts between bytes and text forms, turns UTC fields into times and back, and reads and
 * writes private files. The two Base64 forms share Encode and Decode, which take the alphabet as a
 * parameter, and hex and percent-decoding share HexValue. Decoders return nullopt for the whole
 * input at the first bad character, never a partial result. WritePrivateFile first calls
 * MakePrivateDir for the parent folder, then replaces the target in one step.
 */
#include "util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace krdistrict {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 bytes become 4 symbols of 6 bits: "Man" is 0x4D616E, whose top six bits are 19, giving T,
// and the whole gives TWFu.
std::string Encode(const unsigned char* data, size_t length, const char* alphabet, bool pad)
{
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes left over are filled with zero bits on the right: the single byte "M" gives
    // TQ, or TQ== with padding.
    if (size_t rest = length - i) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

int Value(char c, bool url)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Padding (standard form) is taken off the end first; every remaining character must be a
// symbol, and the bits left over after the last whole byte must be zero (one text per value).
std::optional<Bytes> Decode(std::string_view text, bool url)
{
    size_t len = text.size();
    // At most two padding characters come off; a third stays in and fails in Value.
    if (!url) {
        if (len % 4) return std::nullopt;
        if (len && text[len - 1] == '=') --len;
        if (len && text[len - 1] == '=') --len;
    } else if (len % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int v = Value(text[i], url);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
            // Only the bits not yet written stay in acc, so it cannot overflow on long input and
            // the final test sees just the leftovers.
            acc &= (1u << bits) - 1;
        }
    }
    // TQ== leaves four zero bits and decodes to "M"; TR== leaves 0001 and is refused, though its
    // first eight bits are the same.
    if (acc != 0 || bits >= 6) return std::nullopt;
    return out;
}

}  // namespace

std::string Base64Encode(const unsigned char* data, size_t length)
{
    return Encode(data, length, kAlphabet, true);
}
std::optional<Bytes> Base64Decode(std::string_view text)
{
    if (text.size() % 4) return std::nullopt;
    return Decode(text, false);
}
std::string Base64UrlEncode(const Bytes& b)
{
    return Encode(b.data(), b.size(), kUrlAlphabet, false);
}
std::optional<Bytes> Base64UrlDecode(std::string_view text)
{
    if (text.size() % 4 == 1) return std::nullopt;
    return Decode(text, true);
}

std::string HexEncode(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Takes capital and small digits alike, while HexEncode writes small ones. An odd length fails;
// empty input gives empty bytes.
std::optional<Bytes> HexDecode(std::string_view hex)
{
    if (hex.size() % 2) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = HexValue(hex[i]), b = HexValue(hex[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(a * 16 + b));
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives 4 *
        // 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int a = HexValue(text[i + 1]), b = HexValue(text[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        out += static_cast<char>(a * 16 + b);
        // The loop's own step skips the third character. Decoded output is not scanned again, so
        // "%2541" becomes "%41".
        i += 2;
    }
    return out;
}

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass through
// unchanged.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool Fail(std::string* why, std::string_view text)
{
    if (why) *why = text;
    return false;
}

std::string Trim(std::string_view s)
{
    const char* blanks = " \t\r\n";
    size_t a = s.find_first_not_of(blanks);
    // Text of blanks only returns here, before npos could enter the arithmetic below.
    if (a == std::string_view::npos) return std::string();
    size_t b = s.find_last_not_of(blanks);
    return std::string(s.substr(a, b - a + 1));
}

// The ranges are checked by hand because timegm normalises its input: 31 April would quietly
// become 1 May. A leap second (60) is refused.
std::optional<time_t> UtcFromFields(int year, int month, int day, int hour, int minute, int second)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 ||
        hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // So 2000 is a leap year and 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

namespace {
std::string Format(time_t t, const char* fmt)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}
}  // namespace

// The two-digit year drops the century: 1951 and 2051 both print as 51.
std::string UtcTimeText(time_t t)
{
    return Format(t, "%y%m%d%H%M%SZ");
}
std::string GeneralizedTimeText(time_t t)
{
    return Format(t, "%Y%m%d%H%M%SZ");
}

// Throws when the generator fails, so a caller never goes on with the zero-filled buffer.
Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random bytes");
    return b;
}

bool MakePrivateDir(const std::filesystem::path& path)
{
    // Every folder made here is 0700, not only the last one.
    std::vector<std::filesystem::path> made;
    // The missing folders are listed before any is made, since afterwards they could not be told
    // from those that were there. If only /a exists, /a/b/c lists /a/b/c and /a/b; /a keeps its
    // mode.
    for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
        made.push_back(p);
        // A root is its own parent, so without this the loop would not end.
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return false;
    for (const auto& p : made)
        if (chmod(p.c_str(), 0700) != 0) return false;
    return std::filesystem::is_directory(path);
}

bool WritePrivateFile(const std::filesystem::path& path, std::string_view content)
{
    if (!MakePrivateDir(path.parent_path())) return false;
    // The temporary sits beside the target, so rename stays within one folder and readers see
    // either the old content or the new.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The mode given to open applies only to a newly created file, so a leftover temporary needs
    // it set again.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from done.
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) ok = false;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The data is flushed before the rename gives it the final name. ok stands on the right so
    // that fsync and close run even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path, size_t limit)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
        // A file over the limit gives nullopt, not a shortened text; one of exactly limit bytes is
        // returned. An empty file gives an empty string.
        if (out.size() > limit) {
            fclose(f);
            return std::nullopt;
        }
    }
    fclose(f);
    return out;
}

// The bytes go before clear(), which would set the size to 0 and leave nothing to overwrite.
// OPENSSL_cleanse is used because a plain memset may be optimised away.
void Wipe(std::string& s)
{
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void Wipe(Bytes& b)
{
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace krdistrict
