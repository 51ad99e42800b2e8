/*
 * Makes and checks two kinds of colon-separated token, each a text followed by the Base64 of its
 * MAC. CheckToken picks a checker by prefix; the checker splits the token from the right, compares
 * the names with the caller's identity, parses the stamp and only then computes the MAC. The
 * checkers MAC the text as received, so a change to what the makers cover has to be made on both
 * sides. No state is kept between calls: key, district and time come in as arguments.
 */
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdio>

namespace krdistrict {
namespace {

const char kSessionPrefix[] = "session:";

// HMAC sets length to the digest's real size, so the result is 20 bytes for SHA-1 and 32 for
// SHA-256, not the whole buffer.
Bytes Mac(const EVP_MD* md, const Bytes& key, std::string_view text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         out, &length);
    return Bytes(out, out + length);
}

// An empty b, from Base64 that did not decode, never matches. Sizes are compared first because
// CRYPTO_memcmp reads a.size() bytes from both sides.
bool SameMac(const Bytes& a, const std::optional<Bytes>& b)
{
    return b && a.size() == b->size() && CRYPTO_memcmp(a.data(), b->data(), a.size()) == 0;
}

// 14 or more digits: the year without leading zeros, then month, day, hour, minute, second.
std::optional<time_t> ParseStamp(std::string_view s)
{
    if (s.size() < 11 || s.size() > 14) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    auto num = [&s](size_t from, size_t n) { return std::stoi(std::string(s.substr(from, n))); };
    // The last ten digits are five two-digit fields and the rest is the year: for 20250131235959,
    // y is 4 and the month starts at index 4.
    const size_t y = s.size() - 10;
    if (s[0] == '0') return std::nullopt;
    return UtcFromFields(num(0, y), num(y, 2), num(y + 2, 2), num(y + 4, 2), num(y + 6, 2), num(y + 8, 2));
}

std::string Stamp(time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return buf;
}

// What a session token's MAC covers: its text and its user's password record.
std::string SessionMacInput(std::string_view text, const std::string& userRecord)
{
    return std::string(text) + "\n" + userRecord;
}

TokenVerdict CheckSession(std::string_view token, const Identity& identity, const DistrictSettings& district,
                          const Bytes& serverKey, time_t now)
{
    // session:<address>:<domain>:<expiry stamp>:<mac>
    const size_t macAt = token.rfind(':');
    if (macAt == std::string_view::npos) return TokenVerdict::kNotMine;
    const std::string_view text = token.substr(0, macAt);
    const size_t stampAt = text.rfind(':');
    // With stampAt at 0, stampAt - 1 would wrap round and the next search would cover the whole
    // text.
    if (stampAt == std::string_view::npos || stampAt == 0) return TokenVerdict::kNotMine;
    const size_t domainAt = text.rfind(':', stampAt - 1);
    // sizeof counts the closing NUL, so the prefix is 8 characters long. A colon found at index 7
    // is the prefix's own, which means a field is missing.
    if (domainAt == std::string_view::npos || domainAt < sizeof kSessionPrefix - 1) return TokenVerdict::kNotMine;
    const std::string_view address = text.substr(sizeof kSessionPrefix - 1, domainAt - (sizeof kSessionPrefix - 1));
    const std::string_view domain = text.substr(domainAt + 1, stampAt - domainAt - 1);
    if (address != Lower(identity.address) || domain != Lower(identity.domain)) return TokenVerdict::kNotMine;
    auto expiry = ParseStamp(text.substr(stampAt + 1));
    if (!expiry) return TokenVerdict::kNotMine;
    // The user's current record goes in, so a token made under an older one gets a different MAC
    // and comes out as kForged, even when its time is also over.
    const std::string input = SessionMacInput(text, UserRecord(district, std::string(address)));
    if (!SameMac(Mac(EVP_sha256(), serverKey, input), Base64Decode(token.substr(macAt + 1))))
        return TokenVerdict::kForged;
    // At now == expiry the token is already over.
    return now < *expiry ? TokenVerdict::kValid : TokenVerdict::kExpired;
}

TokenVerdict CheckDelegated(std::string_view token, const Identity& identity, const DistrictSettings& district,
                            time_t now)
{
    const size_t macAt = token.rfind(':');
    if (macAt == std::string_view::npos) return TokenVerdict::kNotMine;
    const std::string_view text = token.substr(0, macAt);
    const size_t stampAt = text.rfind(':');
    if (stampAt == std::string_view::npos) return TokenVerdict::kNotMine;
    const size_t nameAt = text.rfind(':', stampAt - 1);
    if (nameAt == std::string_view::npos || stampAt == 0) return TokenVerdict::kNotMine;
    const std::string commonName(text.substr(0, nameAt));
    const std::string_view qualified = text.substr(nameAt + 1, stampAt - nameAt - 1);
    // Only the identity is lowercased here, so a token with capital letters in its names is
    // kNotMine.
    if (commonName != Lower(identity.address) || qualified != Lower(identity.QualifiedName()))
        return TokenVerdict::kNotMine;
    auto stamp = ParseStamp(text.substr(stampAt + 1));
    if (!stamp) return TokenVerdict::kNotMine;
    const std::optional<Bytes> mac = Base64Decode(token.substr(macAt + 1));
    // Several entries may match one address: a MAC that fails moves on to the next entry, and the
    // first that verifies settles the verdict.
    for (const DelegatedSecret& d : district.delegated) {
        if (!AddressMatches(d.pattern, commonName)) continue;
        if (!SameMac(Mac(EVP_sha1(), d.secret, text), mac)) continue;
        // The distance counts in both directions, for clocks that run ahead or behind. With a
        // window of 300, a stamp 300 seconds off is valid and one 301 off is expired.
        const time_t skew = now > *stamp ? now - *stamp : *stamp - now;
        return skew <= static_cast<time_t>(district.tokenWindow) ? TokenVerdict::kValid : TokenVerdict::kExpired;
    }
    return TokenVerdict::kForged;
}

}  // namespace

// The address is lowercased before the lookup, so an entry of district.users is found only if its
// key is lowercase.
std::string UserRecord(const DistrictSettings& district, const std::string& address)
{
    auto it = district.users.find(Lower(address));
    return it == district.users.end() ? std::string() : it->second;
}

std::string MakeSessionToken(const Bytes& serverKey, const std::string& address, const std::string& domain,
                             time_t expiry, const std::string& userRecord)
{
    const std::string text = kSessionPrefix + Lower(address) + ":" + Lower(domain) + ":" + Stamp(expiry);
    return text + ":" + Base64Encode(Mac(EVP_sha256(), serverKey, SessionMacInput(text, userRecord)));
}

std::string MakeDelegatedToken(const Bytes& secret, const std::string& commonName, const std::string& qualifiedName,
                               time_t now)
{
    // The text is lowercased before the MAC is taken, because CheckDelegated expects lowercase
    // names and MACs exactly what it receives.
    const std::string text = Lower(commonName + ":" + qualifiedName + ":" + Stamp(now));
    return text + ":" + Base64Encode(Mac(EVP_sha1(), secret, text));
}

TokenVerdict CheckToken(std::string_view token, const Identity& identity, const DistrictSettings& district,
                        const Bytes& serverKey, time_t now)
{
    if (token.size() > 4096) return TokenVerdict::kNotMine;
    // Searching back from position 0 can match only at the start, so this is a prefix test. A
    // token with the prefix is never retried as a delegated one.
    if (token.rfind(kSessionPrefix, 0) == 0) return CheckSession(token, identity, district, serverKey, now);
    return CheckDelegated(token, identity, district, now);
}

}  // namespace krdistrict
