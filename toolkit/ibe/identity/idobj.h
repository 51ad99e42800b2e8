// Internal view of identity objects: the fields, the e-mail schema record, key-request attributes
// and the operations other identity modules call.
#ifndef TARN_IBE_IDENTITY_IDOBJ_H
#define TARN_IBE_IDENTITY_IDOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/identity.h"

struct TarnSchemaRecord;

// encoder(identity, record, address of the version, out bytes, out length): the schema bytes as a
// new block (TnFree); the version may be normalised.
typedef int (*TarnSchemaEncoder)(TnIdentityObject* identity, TarnSchemaRecord* record, uint32_t* version,
                                 unsigned char** outBytes, uint32_t* outLength);
typedef void (*TarnSchemaRecordDestroy)(TnLibCtx* libCtx, TarnSchemaRecord** record);

// The e-mail validity record; starts with the caller-visible TnEmailValidityInfo.
struct TarnEmailValidity {
    TnEmailValidityInfo info;  // info.address: the address as given (inline copy)
    uint32_t baseSeconds;
    uint32_t timeSeconds;
    char* lowerAddress;  // inline copy
    uint32_t addressLength;
    uint32_t atIndex;  // index of the first '@'
};

// The e-mail schema record: one allocation holding the identifier bytes and both address copies.
struct TarnSchemaRecord {
    const unsigned char* schemaId;
    uint32_t schemaIdLength;
    TarnEmailValidity* validity;
    TnIdentityCommonName commonName;
    TnTime keyPeriodStart;  // all zero before the first encoding or decoding
    TnParamFunction param;
    TarnSchemaEncoder encoder;
    TarnSchemaRecordDestroy destroy;
    TarnEmailValidity email;
    unsigned char idBytes[10];
};

// One key-request attribute; name and value live inline behind the record.
struct TarnKeyRequestAttr {
    char* name;
    unsigned char* value;  // null when empty
    uint32_t valueLength;
    uint32_t nameLength;
    TarnKeyRequestAttr* next;
};

// Info of TarnIdentityParamKeyRequestAttr.
struct TarnKeyRequestAttrInfo {
    const char* name;
    const unsigned char* value;
    uint32_t valueLength;
};

typedef void (*TarnDownloadRecordRelease)(TnIdentityObject* identity, void* record);

struct TnIdentityObject {
    TarnObjectHeader header;
    TnImplFunction impl;
    void* implInfo;
    TarnSchemaRecord* schema;  // owned
    uint32_t selector;         // identity-based algorithm selector; 1 once an e-mail is set
    uint32_t bbVariant;
    uint32_t encodingFlag;  // TN_IDENTITY_ENCODING_DETERMINE_FLAG of the cached encoding's request
    uint32_t cachedVersion;
    unsigned char* encoding;  // owned
    uint32_t encodingLength;
    TnMpIntCtx* mpCtx;               // owned
    TnDistrictObject* district;      // owned
    TarnKeyRequestAttr* attributes;  // owned, insertion order
    uint32_t downloadState;
    void* downloadRecord;
    TarnDownloadRecordRelease downloadRelease;
    // The validity a later decoding reads its encoding under (TnIdentityParamDecodingValidity);
    // decodingPeriod 0: the default validity.
    TnTime decodingBase;
    uint32_t decodingPeriod;
    uint32_t decodingSegments;
};

// The e-mail schema identifier 2.16.840.1.114334.2.1.1 (content bytes).
extern const unsigned char kTarnEmailSchemaOid[10];

int TarnCloneIdentityObject(void* identity, void* newHandleAddress);
// 0 when the identity has no schema record, no cached encoding and no district; else
// TN_ERROR_INVALID_ID_OBJ (logged).
int TarnIsIdentityObjectEmpty(TnIdentityObject* identity);
// Returns the identity to the empty state (schema, cache, district and key period dropped).
void TarnClearIdentityContent(TnIdentityObject* identity);
// Drops the cached encoding.
void TarnClearIdentityEncoding(TnIdentityObject* identity);

// Key-request attributes (set only): the info is a TarnKeyRequestAttrInfo / another identity.
int TarnIdentityParamKeyRequestAttr(void* identity, void* info, int code);
int TarnIdentityParamKeyRequestAttrId(void* identity, void* info, int code);

int TarnIdentityGetDistrict(TnIdentityObject* identity, TnDistrictObject** outDistrict);
int TarnIdentityGet822Email(TnIdentityObject* identity, TnEmailValidityInfo** outInfo);
// Splits the lower-case address at its first '@'; without '@' all outputs are null or 0.
int TarnGetEmailAddressParts(TnIdentityObject* identity, const char** outAddress, uint32_t* outAddressLength,
                             const char** outDomain, uint32_t* outDomainLength);
// The district's parameter set that serves this identity (no new reference); it becomes the
// district's current set.
int TarnGetIdAlgParams(TnIdentityObject* identity, TnParameterObject** outParams);
// *outMatch 1 when both identities hold cached encodings of the same bytes, else 0.
void TarnIdentityEncodingsMatch(TnIdentityObject* identity, TnIdentityObject* other, int* outMatch);

// ---- Encoding internals. ----
int TarnEncodeIdentity(TnIdentityObject* identity, uint32_t version, unsigned char* output, uint32_t outputSize,
                       uint32_t* outLength);
int EncodeSchemaEmailAlloc(TnIdentityObject* identity, TarnSchemaRecord* record, uint32_t* version,
                           unsigned char** outBytes, uint32_t* outLength);
// (first byte of SHA-1(address) mod segments) * (period / segments).
int DetermineOffset(TnLibCtx* libCtx, const char* lowerAddress, uint32_t length, uint32_t period, uint32_t segments,
                    uint32_t* outOffset);
int TarnEncodeV2SchemaAlloc(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, const unsigned char* value,
                            uint32_t valueLength, unsigned char** outBytes, uint32_t* outLength);
int TarnDecodeIdentity(const unsigned char* encoding, uint32_t encodingLength, TnSchemaDecoder* decoders,
                       uint32_t decoderCount, uint32_t* outIndex, TnIdentityObject* identity);
int TarnDecodeIdentityDistrict(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength, char* output,
                               uint32_t outputSize, uint32_t* outLength);
// Ensures the identifier is in the list: present already, or copied into the first empty slot;
// a full list gives TN_ERROR_INVALID_INPUT.
int TarnCopyOidToList(TnLibCtx* libCtx, const unsigned char* oid, uint32_t oidLength, TnItem* slots,
                      uint32_t slotCount);

#endif  // TARN_IBE_IDENTITY_IDOBJ_H
