// The trivial policy that district determination uses when no policy context exists: it answers
// the two refresh questions only.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/policy/policyctx.h"

// Turns a new context into a policy that needs no document: the Impl function rejects a wrong
// code, a null context or any info, then installs the get-info function and marks the context
// configured. Later questions reach that function through TarnPolicyGetInfo, and each answer is a
// new block that the asker gives back to TarnPolicyFreeInfo.
static constexpr const char* kTarnModule = "ibe/policy/dnpolicy";

namespace {

int TarnDoNothingPolicyGetInfoAlloc(TnPolicyCtx* ctx, int id, void* /*argument*/, void** result)
{
    if (id != TN_POLICY_INFO_REFRESH_SHORT && id != TN_POLICY_INFO_REFRESH_LONG) {
        return TN_ERROR_POLICY_NOT_SUPPORTED;
    }
    auto* number = static_cast<TnPolicyNumber*>(TARN_ALLOC(ctx->header.libCtx, sizeof(TnPolicyNumber), 0));
    if (!number) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    number->value = id == TN_POLICY_INFO_REFRESH_SHORT ? 0 : 0x7FFFFFFF;
    *result = number;
    return TN_SUCCESS;
}

}  // namespace

int TarnPolicyDoNothing(void* handleAddress, void* info, int code)
{
    auto* ctx = handleAddress ? *static_cast<TnPolicyCtx**>(handleAddress) : nullptr;
    if (code != TN_CODE_POLICY_SET) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    if (!ctx || info) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    ctx->getInfo = TarnDoNothingPolicyGetInfoAlloc;
    // With no free function set, TarnPolicyFreeInfo falls back to TnFree on the context's library
    // context.
    ctx->freeInfo = nullptr;  // answers are plain blocks
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}
