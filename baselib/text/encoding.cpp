// Compact Base64, encoded string lists, hexadecimal text and address ordering.
#include "baselib/KrBase.h"

namespace {

// A character's position is its 6-bit value, so this order has to agree with the ranges in Sextet;
// a change to one alone breaks round trips.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included; Base64Decode relies on that to skip
// padding and line breaks.
int Sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Local part and domain part (from the '@' on), lower-cased; false without '@'.
bool SplitAddress(const std::u16string& address, std::u16string& local, std::u16string& domain)
{
    std::size_t at = address.find(u'@');
    if (at == std::u16string::npos) return false;
    local = KrBase::LoweredString(address.substr(0, at));
    domain = KrBase::LoweredString(address.substr(at));
    return true;
}

}  // namespace

std::string KrBase::Base64Encode(const std::string& bytes)
{
    std::string out;
    // Room for four characters per started group of three bytes. As no padding is written this can
    // be slightly too much: 4 bytes reserve 8 and use 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes above 127 from turning negative and spoiling the
    // shifts.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and so gives "TWFu".
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // The last group is written without '='. A lone 'M' (77) gives 19 and 16, so "TQ"; two
    // leftover bytes give three characters.
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]};
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
    }
    return out;
}

std::string KrBase::Base64Decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned group = 0;
    int count = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0 && count == 0) break;  // a zero where a new group would begin ends the input
        int v = Sextet(c);
        // Skipped characters leave the group as it is, so a line break or a zero byte inside a
        // group does no harm to the bits collected so far.
        if (v < 0) continue;
        group = (group << 6) | static_cast<unsigned>(v);
        if (++count == 4) {
            out += {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
            group = 0;
            count = 0;
        }
    }
    // A final group of 2 or 3 characters carries 1 or 2 bytes; a lone character carries none.
    if (count == 2) {
        // Two characters hold 12 bits, the lowest 4 of them filler: "TQ" is 19 * 64 + 16 = 1232,
        // and 1232 >> 4 is 77, 'M'.
        out.push_back(static_cast<char>(group >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits; the lowest 2 are filler.
        out += {static_cast<char>(group >> 10), static_cast<char>(group >> 2)};
    }
    return out;
}

std::u16string KrBase::Base64EncodeToWString(const std::string& bytes)
{
    return WStringFromUTF8(Base64Encode(bytes));
}

std::string KrBase::Base64DecodeFromWString(const std::u16string& text)
{
    return Base64Decode(UTF8StringFromW(text));
}

std::list<std::string> KrBase::EncodedListFromString(const std::string& text)
{
    std::list<std::string> list;
    std::size_t position = 0, colon = 0;
    // The colon ends an item rather than separating two, as StringFromEncodedList writes it. Text
    // after the last colon is not taken: "TQ:Tg" gives just "M".
    while ((colon = text.find(':', position)) != std::string::npos) {
        list.push_back(Base64Decode(text.substr(position, colon - position)));
        position = colon + 1;
    }
    return list;
}

std::string KrBase::StringFromEncodedList(const std::list<std::string>& list)
{
    std::string text;
    for (const std::string& item : list) {
        // Empty items are left out, so a list that held some comes back shorter.
        if (item.empty()) continue;
        std::string encoded = Base64Encode(item);
        if (encoded.empty()) continue;
        text += encoded;
        text += ':';
    }
    return text;
}

std::list<std::string> KrBase::ReadEncodedListFromFile(const std::u16string& path)
{
    std::string content;
    // A read that throws leaves the content empty, so the caller gets an empty list, just as for
    // an empty file.
    try {
        content = ReadFileToString(path);
    } catch (...) {
    }
    if (content.empty()) return {};
    return EncodedListFromString(content);
}

void KrBase::WriteEncodedListToFile(const std::list<std::string>& list, const std::u16string& path)
{
    WriteStringToFile(path, StringFromEncodedList(list));
}

std::string KrBase::HexStringFromBytes(const unsigned char* bytes, int count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    if (!bytes || count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count) * 2);
    // The high half of the byte comes first: 0x4F gives "4F".
    for (int i = 0; i < count; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
    return out;
}

bool KrBase::EmailAddressLess(const std::u16string& a, const std::u16string& b)
{
    std::u16string aLocal, aDomain, bLocal, bDomain;
    if (!SplitAddress(a, aLocal, aDomain) || !SplitAddress(b, bLocal, bDomain)) return false;
    if (aDomain != bDomain) return aDomain < bDomain;
    return aLocal < bLocal;
}
