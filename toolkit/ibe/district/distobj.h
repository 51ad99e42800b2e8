// Internal view of district objects: the fields, the list copies, the name operations and the
// fillers the district provider uses when parameters are obtained.
#ifndef TARN_IBE_DISTRICT_DISTOBJ_H
#define TARN_IBE_DISTRICT_DISTOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/time.h"

struct TnAuthTokenList;
// Releases a district's token list (storage owns the kind).
void TarnDestroyAuthTokenListObject(TnAuthTokenList** list);

// A parameter-set encoding with the object built from it.
struct TarnEncodedParamSet {
    unsigned char* bytes;
    uint32_t length;
    TnParameterObject* params;  // owned
};

// Identifier content bytes of the schemas a district accepts.
struct TarnOidList {
    uint32_t count;
    TnItem* oids;  // each owned
};

struct TnDistrictObject {
    TarnObjectHeader header;
    TnImplFunction impl;
    void* implInfo;
    char* domainName;  // owned, NUL-terminated
    uint32_t domainNameLength;
    char* qualifiedName;  // owned, NUL-terminated
    uint32_t qualifiedNameLength;
    uint32_t serialNumber;  // 0 until parsed
    uint32_t domainDerived;
    TnTime validFrom;
    TnTime validUntil;
    TnDistrictExtensionList extensions;  // owned
    char* keyServer;                     // cache, owned
    uint32_t supportedIBE;               // cache; 0 until computed
    TarnOidList schemas;                 // owned
    TnMpIntCtx* mpCtx;                   // owned
    TnDsaParamsInfo* dsaParams;          // owned, one block
    TnParameterObject* currentParams;    // one of params (not a separate reference)
    uint32_t paramCount;
    TnParameterObject** params;  // owned references
    uint32_t encodedCount;
    TarnEncodedParamSet* encoded;  // owned
    TnCertList trustedCerts;       // owned references
    char* providerText;            // owned
    TnAuthTokenList* authTokens;   // owned; made by storage on the first token retrieval
};

// Bits of the supported-algorithm mask.
#define TARN_DISTRICT_IBE_BF 1u
#define TARN_DISTRICT_IBE_BF_SHA256 2u
#define TARN_DISTRICT_IBE_BB 4u

// Get only: *(uint32_t**)out, the district's supported-algorithm mask (cached; 1 when the
// parameter certificate does not say).
int TarnDistrictParamSupportedIBE(void* district, void* out, int code);

int TarnCloneDistrictObject(void* district, void* newHandleAddress);
// Frees what the provider filled; mode 1 keeps both names, any other mode frees them too.
void TarnResetDistrictObject(TnDistrictObject* district, int mode);

// The domain name (derived from the qualified name and stored when needed) and the qualified name.
// TN_ERROR_GET_INFO_UNAVAILABLE without a name.
int TarnDistrictGetDomainName(TnDistrictObject* district, const char** outName, uint32_t* outLength);
int TarnDistrictGetQualifiedName(TnDistrictObject* district, const char** outName, uint32_t* outLength);
// A new copy (TnFree) of the qualified name cut at its first '#'. No name:
// TN_ERROR_DISTRICT_INFO_UNKNOWN; no '#': TN_ERROR_INVALID_ASSOCIATED_INFO.
int TarnUnqualFromQual(TnLibCtx* libCtx, const char* qualifiedName, char** outDomain, uint32_t* outLength);

// The district named by an identity encoding (Impl MpCtx with mpCtx when given, else Basic).
int TarnDistrictObjectFromId(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const unsigned char* encoding,
                             uint32_t encodingLength, TnDistrictObject** outDistrict);

// What TarnDistrictObjectFromCert found; every pointer refers into the certificate (its decoded
// structure or its cached identity encoding) or into the returned district, and the record owns
// nothing.
struct TnCertDistrictInfo {
    const char* subjectCommonName;
    uint32_t subjectCommonNameLength;
    const char* subjectDomain;  // after the first '@' of the subject's common name
    uint32_t subjectDomainLength;
    const char* idCommonName;  // the identity's common name inside the identity encoding
    uint32_t idCommonNameLength;
    const char* issuerCommonName;
    uint32_t issuerCommonNameLength;
    const char* qualifiedName;
    uint32_t qualifiedNameLength;
    uint32_t failureReason;  // TN_VFY_FAIL_REASON_DIST_UNAVAILABLE while parameters are obtained
    uint32_t reserved;
};

// The district that issued a user certificate, with its parameters. Without an identity encoding
// in the certificate, or one whose common name it does not contain: TN_ERROR_UNKNOWN_DISTRICT.
// The parameters are obtained through the given contexts (key acquisition); when they cannot be,
// failureReason is 772 and the acquisition's status is returned.
int TarnDistrictObjectFromCert(TnLibCtx* libCtx, TnCertObject* cert, void* policy, void* storage, void* transport,
                               TnSchemaDecoder* decoders, uint32_t decoderCount, TnCertDistrictInfo* record,
                               TnDistrictObject** outDistrict);

// DSA parameters for a certificate request: the district's (given, else the identity's), *outSource
// 1; else the built-in set, *outSource 2. A new parameter object made with TnParameterImplMpCtx.
#define TARN_DSA_PARAMS_FROM_DISTRICT 1u
#define TARN_DSA_PARAMS_BUILT_IN 2u
int TarnGetDsaParamsCreate(TnIdentityObject* identity, TnDistrictObject* district, TnMpIntCtx* mpCtx,
                           uint32_t* outSource, TnParameterObject** outParams);
// The built-in set itself (big-endian p, q, g), for those who build DSA keys outside the toolkit.
struct TarnDsaSet {
    const unsigned char *p, *q, *g;
    uint32_t pLength, qLength, gLength;
};
TarnDsaSet TarnBuiltInDsaSet();

// Deep copies; the destination is zeroed first.
int TarnCopyExtensionListAlloc(TnLibCtx* libCtx, const TnDistrictExtensionList* source,
                               TnDistrictExtensionList* destination);
int TarnCopyOidListAlloc(TnLibCtx* libCtx, const TarnOidList* source, TarnOidList* destination);
void TarnFreeExtensionList(TnLibCtx* libCtx, TnDistrictExtensionList* list);
void TarnFreeOidList(TnLibCtx* libCtx, TarnOidList* list);

// ---- Fillers of the district provider (and of tests that stand in for it). ----

// Keeps a clone of params; the first set added becomes the current one.
int TarnDistrictAddParameterSet(TnDistrictObject* district, TnParameterObject* params);
// Keeps a copy of the bytes and a clone of the object built from them.
int TarnDistrictAddEncodedParameterSet(TnDistrictObject* district, const unsigned char* bytes, uint32_t length,
                                       TnParameterObject* params);
// Adds an identifier (content bytes) to the supported schemas; present already: nothing changes.
int TarnDistrictAddSupportedSchema(TnDistrictObject* district, const unsigned char* oid, uint32_t oidLength);
// Appends a copy of an extension and drops the caches derived from the extensions.
int TarnDistrictAddExtension(TnDistrictObject* district, const unsigned char* oid, uint32_t oidLength,
                             uint32_t critical, const unsigned char* value, uint32_t valueLength);
// Stores a copy of the DSA parameters (replacing any).
int TarnDistrictSetDsaParams(TnDistrictObject* district, const TnDsaParamsInfo* params);
// Keeps a clone of the certificate.
int TarnDistrictAddTrustedCert(TnDistrictObject* district, TnCertObject* cert);
// Stores a copy of the provider's text (replacing any).
int TarnDistrictSetProviderText(TnDistrictObject* district, const char* text);

#endif  // TARN_IBE_DISTRICT_DISTOBJ_H
