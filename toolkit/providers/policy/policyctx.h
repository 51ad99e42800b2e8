// Internal view of policy contexts: the provider's get-info and free-info functions and the
// cached answers.
#ifndef TARN_PROVIDERS_POLICY_POLICYCTX_H
#define TARN_PROVIDERS_POLICY_POLICYCTX_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/policy.h"

typedef int (*TarnPolicyGetInfoFunction)(TnPolicyCtx* ctx, int id, void* argument, void** result);
typedef void (*TarnPolicyFreeInfoFunction)(TnPolicyCtx* ctx, void* result);

struct TnPolicyCtx {
    TarnObjectHeader header;
    void* localData;
    void (*localRelease)(TnPolicyCtx* ctx, void* data);
    TnPolicyText* brandResult;
    TnPolicyText* localeResult;
    char* policyText;
    int32_t strict;  // -1: the policy decides
    TarnPolicyGetInfoFunction getInfo;
    TarnPolicyFreeInfoFunction freeInfo;
    int32_t documentStatus;
};

// Asks the context's provider; *result is null or an answer to free with TarnPolicyFreeInfo.
int TarnPolicyGetInfo(TnPolicyCtx* ctx, int id, void* argument, void** result);
void TarnPolicyFreeInfo(TnPolicyCtx* ctx, void** result);
// Statuses that count as an answer (the result may still be null).
inline bool TarnPolicyAnswered(int status)
{
    return status == TN_SUCCESS || status == TN_ERROR_UNIMPLEMENTED || status == TN_ERROR_UNSUPPORTED;
}

// The trivial provider: answers 263 with 0, 264 with 0x7FFFFFFF, everything else with
// TN_ERROR_POLICY_NOT_SUPPORTED. Info must be null.
int TarnPolicyDoNothing(void* handleAddress, void* info, int code);
// The local policy's get-info function.
int TarnLocalPolicyGetInfoAlloc(TnPolicyCtx* ctx, int id, void* argument, void** result);

#endif  // TARN_PROVIDERS_POLICY_POLICYCTX_H
