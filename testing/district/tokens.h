// Authentication tokens the key server accepts: session tokens it issues after the browser
// conversation, and delegated tokens that a program holding a district's shared secret mints
// (common name ":" qualified district ":" time stamp ":" Base64 of HMAC-SHA1 over the rest).
#ifndef TESTING_DISTRICT_TOKENS_H
#define TESTING_DISTRICT_TOKENS_H

#include <ctime>
#include <string>
#include <string_view>

#include "district.h"
#include "identity.h"

namespace krdistrict {

// Session tokens are bound to an address and a district domain and end at `expiry`; they are
// MACed with the server's own key so that they survive a restart of the server. The MAC also
// covers the address's password record (`userRecord`, empty for an address without one), so a
// token ends when its user is removed or their password changes.
std::string MakeSessionToken(const Bytes& serverKey, const std::string& address, const std::string& domain,
                             time_t expiry, const std::string& userRecord);
// The password record of an address in the district, or an empty text.
std::string UserRecord(const DistrictSettings& district, const std::string& address);

// The delegated token a client makes at time `now` (the time stamp has no leading zeros in the
// year and two digits for each other field).
std::string MakeDelegatedToken(const Bytes& secret, const std::string& commonName, const std::string& qualifiedName,
                               time_t now);

enum class TokenVerdict {
    kValid,
    kExpired,  // a genuine token whose time is over (sessions) or outside the window (delegated)
    kForged,   // names this identity but its MAC does not verify with any secret (for a session
               // token: also one of a user removed since, or issued before a password change)
    kNotMine,  // malformed, or for another identity or district: ignored
};

TokenVerdict CheckToken(std::string_view token, const Identity& identity, const DistrictSettings& district,
                        const Bytes& serverKey, time_t now);

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_TOKENS_H
