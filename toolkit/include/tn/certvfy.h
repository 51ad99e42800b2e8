// Certificate verification: a verification context holding the policy (element and signature
// verifiers, the current-district check), TnVerifyCert that runs it over a certificate and the
// candidate issuers, and the verify-failure list that records every reason for refusal.
//
// Refusals are not failures: a certificate that does not verify leaves *outVerified 0, records its
// reasons in the failure list and returns 0. A non-zero status means the verification could not
// be carried out (missing objects, undecodable certificates, memory).
#ifndef TN_CERTVFY_H
#define TN_CERTVFY_H

#include <cstdint>

#include "tn/cert.h"
#include "tn/object.h"
#include "tn/time.h"

struct TnCertVerifyCtx;
struct TnVerifyFailureList;
struct TnStorageCtx;

// What the certificate must satisfy: valid at time, allowed for every bit of usage (the 16-bit
// form of tn/cert.h; only bits within 0xFF80).
struct TnCertVerifyInfo {
    TnTime time;
    uint32_t usage;
};

// Reasons (their names are also their texts). The low byte orders them: the smaller the more
// significant.
#define TN_VFY_FAIL_REASON_NO_CERT 1
#define TN_VFY_FAIL_REASON_MSG_SIGNATURE 2
#define TN_VFY_FAIL_REASON_CERT_CHAIN 263
#define TN_VFY_FAIL_REASON_CERT_KEY_USAGE 266
#define TN_VFY_FAIL_REASON_CERT_VALIDITY 267
#define TN_VFY_FAIL_REASON_P7_ATTR_DIGEST 515
#define TN_VFY_FAIL_REASON_P7_ATTR_CONTENT_TYPE 521
#define TN_VFY_FAIL_REASON_DIST_UNAVAILABLE 772
#define TN_VFY_FAIL_REASON_DIST_UNTRUSTED 773
#define TN_VFY_FAIL_REASON_DIST_NOT_CURRENT 774
#define TN_VFY_FAIL_REASON_UNKNOWN_VALUE 65288

// One recorded reason; owned by its list.
struct TnVerifyFailureEntry {
    uint32_t reason;
    char* reasonText;
    uint32_t reasonTextLength;
    TnCertObject* cert;  // a clone of the certificate concerned, or null
    TnVerifyFailureEntry* prev;
    TnVerifyFailureEntry* next;
};

// Verification context (set code 400; thread-safe reference count). TN_ERROR_NO_IMPL without an
// Impl.
int TnCreateCertVerifyCtx(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertVerifyCtx** outCtx);
int TnDestroyCertVerifyCtx(TnCertVerifyCtx** ctx);  // another kind: TN_ERROR_INVALID_CERT_VFY_CTX
int TnSetCertVerifyParam(TnCertVerifyCtx* ctx, TnParamFunction param, void* info);
// The default verifiers; the info must be null.
int TnCertVerifyImplBasic(void* handleAddress, void* info, int code);
// Info: the address of a uint32_t mode. 1: no district check (the default). 2 and 256: a district
// certificate must name the district's current parameter generation, found through storage and
// then the district itself (key acquisition); otherwise the failure list gets
// TN_VFY_FAIL_REASON_DIST_NOT_CURRENT. 256 stops there; 2 still accepts a certificate of an older
// generation for which the district answers.
#define TN_CERT_VERIFY_DISTRICT_NONE 1
#define TN_CERT_VERIFY_DISTRICT_FALLBACK 2
#define TN_CERT_VERIFY_DISTRICT_STRICT 256
int TnCertVerifyParamCurrentDistrictCheck(void* ctx, void* info, int code);

// Verifies cert at info->time for info->usage. Certificates of trustedList are trusted issuers,
// those of otherList candidate intermediates; either may be null. Null context, failure list,
// storage and coders are taken from the library context. *outVerified is 1 only when the
// certificate's elements pass and a chain of valid issuers (each a CA within its path length,
// allowed to sign certificates) ends in a trusted certificate.
int TnVerifyCert(TnCertObject* cert, TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnDerCoder* coders,
                 uint32_t coderCount, const TnCertList* trustedList, const TnCertList* otherList, TnStorageCtx* storage,
                 TnVerifyFailureList* failures, int* outVerified);

// Verify-failure lists (set code 408).
int TnCreateVerifyFailureList(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnVerifyFailureList** outList);
int TnVerifyFailureListImplBasic(void* handleAddress, void* info, int code);  // texts in ASCII
int TnDestroyVerifyFailureList(TnVerifyFailureList** list);  // another kind: TN_ERROR_INVALID_VERIFY_FAIL_LIST
int TnGetVerifyFailureCount(TnVerifyFailureList* list, uint32_t* outCount);
// The entry at index (from the first); TN_ERROR_NO_ELEMENT_AT_INDEX past the end.
int TnGetVerifyFailureEntry(TnVerifyFailureList* list, uint32_t index, TnVerifyFailureEntry** outEntry);
int TnClearVerifyFailureList(TnVerifyFailureList* list);

#endif  // TN_CERTVFY_H
