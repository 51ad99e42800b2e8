// The identity encoding as the key server reads it: versions 1, 2 and 4 of the e-mail schema,
// and the weekly key periods. The encoder is here for tests and fixtures.
#ifndef TESTING_DISTRICT_IDENTITY_H
#define TESTING_DISTRICT_IDENTITY_H

#include <cstdint>
#include <ctime>
#include <string>

#include "util.h"

namespace krdistrict {

// 2.16.840.1.114334.2.1.1, the e-mail schema.
extern const char kEmailSchemaOid[];

// Default validity of e-mail identities: weekly periods from 2002-01-06 00:00:00 UTC, each
// address shifted by (first byte of SHA-1(address) mod 7) days.
constexpr time_t kValidityBase = 1010275200;
constexpr uint32_t kKeyPeriod = 604800;
constexpr uint32_t kPeriodSegments = 7;

struct Identity {
    int version = 0;      // 1, 2 or 4
    std::string domain;   // lower-case as written
    uint32_t serial = 0;  // from the qualified name (1, 2) or the serial field (4)
    std::string address;  // as written
    time_t keyPeriodStart = 0;
    Bytes encoding;  // the bytes of the identity element
    std::string QualifiedName() const { return domain + "#" + std::to_string(serial); }
};

// Decodes an identity encoding; the input must be exactly one identity element. `why` says what
// was wrong on failure.
bool DecodeIdentity(const Bytes& encoding, Identity* out, std::string* why);

// The start of the key period of `address` that contains t; t earlier than the address's first
// period gives nullopt.
std::optional<time_t> KeyPeriodStart(const std::string& address, time_t t);
// Whether t is the start of one of the address's key periods.
bool IsKeyPeriodStart(const std::string& address, time_t t);

// Writes an identity encoding (version 1, 2 or 4) for the key period of `address` that holds t.
Bytes EncodeIdentity(int version, const std::string& domain, uint32_t serial, const std::string& address, time_t t);

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_IDENTITY_H
