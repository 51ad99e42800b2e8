// Small helpers of the local district: bytes, Base64, hex, percent-decoding, UTC times and files
// that hold secrets.
#ifndef TESTING_DISTRICT_UTIL_H
#define TESTING_DISTRICT_UTIL_H

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krdistrict {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}
inline std::string ToString(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Standard alphabet with padding, no line breaks.
std::string Base64Encode(const unsigned char* data, size_t length);
inline std::string Base64Encode(const Bytes& b)
{
    return Base64Encode(b.data(), b.size());
}
// Strict: standard alphabet, length a multiple of 4, padding only at the end; nothing else.
std::optional<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (for values carried in URLs).
std::string Base64UrlEncode(const Bytes& b);
std::optional<Bytes> Base64UrlDecode(std::string_view text);

std::string HexEncode(const Bytes& b);
std::optional<Bytes> HexDecode(std::string_view hex);

// %XX sequences decoded; '+' stays '+' (the client escapes it). A malformed escape fails.
std::optional<std::string> PercentDecode(std::string_view text);

std::string Lower(std::string_view s);
std::string Trim(std::string_view s);

// Why a reading failed, into *why when it is wanted; always false, for `return Fail(why, ...)`.
bool Fail(std::string* why, std::string_view text);

// UTC broken-down conversions without the process's time zone.
std::optional<time_t> UtcFromFields(int year, int month, int day, int hour, int minute, int second);
std::string UtcTimeText(time_t t);          // YYMMDDHHMMSSZ
std::string GeneralizedTimeText(time_t t);  // YYYYMMDDHHMMSSZ

// Cryptographically random bytes (OpenSSL; test infrastructure).
Bytes RandomBytes(size_t n);

// Files of the state folder: folders 0700, files 0600, written through a temporary and renamed.
bool WritePrivateFile(const std::filesystem::path& path, std::string_view content);
std::optional<std::string> ReadFile(const std::filesystem::path& path, size_t limit = 1 << 20);
bool MakePrivateDir(const std::filesystem::path& path);

// Overwrites a string's bytes before it is released.
void Wipe(std::string& s);
void Wipe(Bytes& b);

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_UTIL_H
