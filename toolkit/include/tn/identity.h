// Identity objects and the identity encoding.
//
// An identity is what identity-based encryption encrypts to: an e-mail address, seen at a moment in
// time, inside a district (the key-server domain, tn/district.h). The identity encoding is the one
// byte string that stands for it everywhere: the public key is derived from it, keys are requested
// and filed under it, messages name their recipients with it, and certificates embed it. Two
// parties that encode the same address for the same key period in the same district produce the
// same bytes.
//
// Key periods: an e-mail identity carries a validity base B, a period P and a segment count S
// (defaults 2002-01-06 00:00:00 UTC, one week, 7). The encoding names the start of the period that
// holds the identity's time, where periods are laid out from B shifted per address by
// (first byte of SHA-1(lower-case address) mod S) * (P / S) seconds, so every address changes keys
// weekly on a weekday of its own.
#ifndef TN_IDENTITY_H
#define TN_IDENTITY_H

#include <cstdint>

#include "tn/object.h"
#include "tn/time.h"

struct TnIdentityObject;
struct TnDistrictObject;
struct TnPolicyCtx;
struct TnStorageCtx;
struct TnTransportCtx;

// Info of TnIdentityParam822Email: the address (UTF-8, NUL-terminated) and the moment for which a
// key is wanted (normally the current UTC time from TnGetTime).
struct TnEmailIdentityInfo {
    const char* address;
    TnTime time;
};

// Info of TnIdentityParam822EmailValidity; also what the get form of both e-mail Params points at
// (owned by the identity). After an encoding or decoding, the time read back is the start of the
// key period the encoding stands for.
struct TnEmailValidityInfo {
    const char* address;
    TnTime time;
    TnTime validityBase;  // not after time
    uint32_t period;      // seconds, not 0
    uint32_t segments;    // 1 to 52, not above period
};

// What TnIdentityParamCommonName points at: the lower-case address (NUL-terminated) and its length.
struct TnIdentityCommonName {
    const char* name;
    uint32_t length;
};

// Creates an identity (set code 624) and calls the Impl when given; without an MP-integer context
// from the Impl it takes a clone of the library default (none: TN_ERROR_INVALID_SET). Any failure
// leaves *outIdentity null.
int TnCreateIdentityObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnIdentityObject** outIdentity);
// Releases the caller's reference and clears *identity; another kind: TN_ERROR_INVALID_ID_OBJ.
int TnDestroyIdentityObject(TnIdentityObject** identity);
int TnSetIdentityParam(TnIdentityObject* identity, TnParamFunction param, void* info);  // code 624
// Clears *out first, then param(identity, out, 632).
int TnGetIdentityParam(TnIdentityObject* identity, TnParamFunction param, void* out);

// Impls: Basic takes no info (else TN_ERROR_INVALID_ASSOCIATED_INFO); MpCtx takes an MP-integer
// context or null for the library default.
int TnIdentityImplBasic(void* handleAddress, void* info, int code);
int TnIdentityImplMpCtx(void* handleAddress, void* info, int code);

// The e-mail address (set once). Set refusals are TN_ERROR_INVALID_ASSOCIATED_INFO: no info, an
// invalid time or base, a base later than the time, a period of 0, segments of 0 or above 52 or
// the period, an address without '@'. Get: *(TnEmailValidityInfo**)out; no e-mail:
// TN_ERROR_GET_INFO_UNAVAILABLE.
int TnIdentityParam822Email(void* identity, void* info, int code);          // TnEmailIdentityInfo
int TnIdentityParam822EmailValidity(void* identity, void* info, int code);  // TnEmailValidityInfo
// Set only (get: TN_ERROR_INVALID_GET), on an empty identity before TnDecodeIdentity: the validity
// the encoding was written under (base, period and segments of a TnEmailValidityInfo; its address
// and time are not read). An encoding names only the start of its key period: decoding takes the
// start when it begins a period of this validity for the decoded address, and the identity gets
// the validity. Without it decoding takes the default validity. Refusals as for the validity of
// TnIdentityParam822EmailValidity (TN_ERROR_INVALID_ASSOCIATED_INFO); an identity that is not
// empty: TN_ERROR_INVALID_ID_OBJ.
int TnIdentityParamDecodingValidity(void* identity, void* info, int code);  // TnEmailValidityInfo
// Get only: *(TnIdentityCommonName**)out.
int TnIdentityParamCommonName(void* identity, void* out, int code);
// Get only: *(TnTime**)out, the start of the key period of the last encoding or decoding
// (TN_ERROR_GET_INFO_UNAVAILABLE before either).
int TnIdentityParamTime(void* identity, void* out, int code);
// Set: the identity keeps a clone of the district (once; TN_ERROR_INVALID_SET afterwards), which
// must be named. Get: *(TnDistrictObject**)out, owned by the identity (no new reference).
int TnIdentityParamDistrict(void* identity, void* info, int code);

// Encoding versions (flags of TnEncodeIdentity). TN_IDENTITY_ENCODING_DEFAULT currently gives
// version 1. TN_IDENTITY_ENCODING_DETERMINE_FLAG may be added to any of them; it is kept with the
// identity for district determination and is part of the cache key.
#define TN_IDENTITY_ENCODING_V1 1u
#define TN_IDENTITY_ENCODING_V2 2u
#define TN_IDENTITY_ENCODING_V4 4u
#define TN_IDENTITY_ENCODING_DEFAULT 255u
#define TN_IDENTITY_ENCODING_DETERMINE_FLAG 0x8000u

// Writes the identity encoding with the two-call sizing rule (tn/object.h); *outLength is always
// set. Repeated requests that the cached encoding answers are a copy. Policy, storage and
// transport contexts may be null (the library defaults are used). TN_ERROR_NULL_ARG,
// TN_ERROR_INVALID_ID_OBJ (not an identity, or no e-mail), TN_ERROR_INVALID_INPUT (other flags),
// TN_ERROR_SCHEMA_UNSUPPORTED_BY_DIST, TN_ERROR_ALG_UNSUPPORTED_BY_DIST, TN_ERROR_INVALID_TIME
// (a time before the first key period). An identity without a named district has its district
// determined, and a district without parameters has them fetched (storage, then the district's
// parameter server), through key acquisition with the contexts given; their failures are returned.
int TnEncodeIdentity(TnIdentityObject* identity, uint32_t flags, TnPolicyCtx* policy, TnStorageCtx* storage,
                     TnTransportCtx* transport, unsigned char* output, uint32_t outputSize, uint32_t* outLength);

// A schema decoder: decoder(identity, info, code). Code TN_SCHEMA_DECODE fills the identity from
// the decoded encoding (info, internal); TN_ERROR_INVALID_ENCODING or TN_ERROR_UNKNOWN_SCHEMA
// decline, so the next decoder is tried. Code TN_SCHEMA_REGISTER_OID adds the decoder's schema
// identifier to a TnSchemaOidList.
typedef int (*TnSchemaDecoder)(void* identity, void* info, int code);
#define TN_SCHEMA_DECODE 784
#define TN_SCHEMA_REGISTER_OID 788

// Slots of identifier content bytes; empty slots have null data. Filled slots are allocated
// through the library context (free them with TnFree).
struct TnSchemaOidList {
    TnItem* slots;
    uint32_t count;
};

// Fills an empty identity (else TN_ERROR_INVALID_ID_OBJ) from an encoding. Decoders: the given
// array, or the library context's list (info id 12; none: TN_ERROR_NO_SCHEMA_DECODERS).
// Malformed input: TN_ERROR_INVALID_ENCODING, and the identity stays empty; so is a time that
// starts no key period of the decoded address under the validity decoded with (the one stated by
// TnIdentityParamDecodingValidity, else the default). Bytes after the first
// element are ignored; only the element becomes the identity's cached encoding. *outIndex (may be
// null) receives the index of the decoder that succeeded.
int TnDecodeIdentity(const unsigned char* encoding, uint32_t encodingLength, TnSchemaDecoder* decoders,
                     uint32_t decoderCount, uint32_t* outIndex, TnIdentityObject* identity);

// The e-mail schema decoder (versions 1 and 2; a version-4 encoding gives
// TN_ERROR_INVALID_ENCODING).
int TnIdentitySchemaDecode822Email(void* identity, void* info, int code);

// The qualified district name an encoding names, NUL-terminated, two-call sizing (the length
// counts the NUL). TN_ERROR_NULL_ARG, TN_ERROR_INVALID_LIB_CTX, TN_ERROR_INVALID_ENCODING.
int TnDecodeIdentityDistrict(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength, char* output,
                             uint32_t outputSize, uint32_t* outLength);

#endif  // TN_IDENTITY_H
