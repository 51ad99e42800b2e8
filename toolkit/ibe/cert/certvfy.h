// Internal view of verification contexts and verify-failure lists.
#ifndef TARN_IBE_CERT_CERTVFY_H
#define TARN_IBE_CERT_CERTVFY_H

#include "crypto/api/object.h"
#include "tn/certvfy.h"

// Ties a verification context to the two functions that check a certificate, one for its elements
// and one for its signature. Both return a status and give their outcome separately through
// outFlag, and both receive the failure list in which reasons are collected. The Default functions
// declared below match these two types.
typedef int (*TarnVerifyElements)(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                                  TnVerifyFailureList* failures, int* outFlag);
typedef int (*TarnVerifySignature)(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                                   TnStorageCtx* storage, const TnCertList* trustedList, const TnCertList* otherList,
                                   TnDerCoder* coders, uint32_t coderCount, TnVerifyFailureList* failures,
                                   int* outFlag);
typedef void (*TarnImplDataRelease)(TnLibCtx* libCtx, void* data);
// Hands over a block that the list later releases with TnFree, so it must not return static text.
typedef int (*TarnReasonText)(TnLibCtx* libCtx, uint32_t reason, char** outText, uint32_t* outLength);

struct TnCertVerifyCtx {
    TarnObjectHeader header;
    TarnImplDataRelease implDataRelease;
    uint32_t districtMode;
    void* policy;
    void* storage;
    void* transport;
    TnCertList trusted;  // owned; empty with the basic Impl
    TnCertList other;    // owned
    TarnVerifyElements elements;
    TarnVerifySignature signature;
};

struct TnVerifyFailureList {
    TarnObjectHeader header;
    // 1 while the list is empty, 0 once a reason has been added.
    uint32_t noFailure;
    // Points at an entry of the chain under first and is not freed separately; null when the list
    // is empty.
    TnVerifyFailureEntry* primary;
    // Must equal the number of entries linked from first, because lookup by index checks its bound
    // against it.
    uint32_t count;
    TnVerifyFailureEntry* first;
    // Set by the Impl. While it is null, adding a reason succeeds without recording anything.
    TarnReasonText reasonText;
};

// Appends a reason (a clone of cert when given). A null list or reason 0 does nothing.
int TarnAddVerifyListEntry(TnVerifyFailureList* list, uint32_t reason, TnCertObject* cert);
int TarnAsciiVfyListStringReasonAlloc(TnLibCtx* libCtx, uint32_t reason, char** outText, uint32_t* outLength);

int DefaultVerifyCertElements(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                              TnVerifyFailureList* failures, int* outFlag);
int DefaultVerifyCertSignature(TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnCertObject* cert,
                               TnStorageCtx* storage, const TnCertList* trustedList, const TnCertList* otherList,
                               TnDerCoder* coders, uint32_t coderCount, TnVerifyFailureList* failures, int* outFlag);
int CheckBasicVerifyInfo(const TnCertVerifyInfo* info, TnLibCtx* libCtx, TnCertObject* cert);
int TarnCheckCertCurrentDistrict(TnCertVerifyCtx* ctx, TnCertObject* cert, TnVerifyFailureList* failures,
                                 int* outResult);

#endif  // TARN_IBE_CERT_CERTVFY_H
