// Policy contexts: creation, destruction, Param access and the brand, locale and strict-checking
// Params every provider shares.
#include "providers/policy/policyctx.h"

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

// Manages the life of a policy context and passes questions to the get-info function that its Impl
// installed. Creation makes the object, sets strict to -1 and runs the Impl; the Params then read
// answers or override the strict setting, and destruction frees the provider's data and the cached
// answers. Answers go back through TarnPolicyFreeInfo, because the provider decides how they are
// freed.
static constexpr const char* kTarnModule = "ibe/api/policyctx";

namespace {

int DestroyPolicyBody(void* handleAddress)
{
    auto* ctx = *static_cast<TnPolicyCtx**>(handleAddress);
    if (ctx->localRelease) ctx->localRelease(ctx, ctx->localData);
    ctx->localData = nullptr;
    void* brand = ctx->brandResult;
    void* locale = ctx->localeResult;
    // Freeing an answer uses ctx->freeInfo and the library context in the header, so it has to
    // happen before TarnDestroyObjectBase.
    TarnPolicyFreeInfo(ctx, &brand);
    TarnPolicyFreeInfo(ctx, &locale);
    TnFree(ctx->header.libCtx, &ctx->policyText);
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kPolicyKind{TN_KIND_POLICY_CTX,
                               sizeof(TnPolicyCtx),
                               DestroyPolicyBody,
                               TN_CODE_POLICY_SET,
                               TN_CODE_POLICY_GET,
                               TN_ERROR_INVALID_POLICY_CTX,
                               kTarnModule,
                               true,
                               false};  // the create function checks and applies the Impl itself

// Takes the caller's name so that the log entry names the Param function and not this helper.
int Fail(TnPolicyCtx* ctx, int status, const char* function)
{
    TARN_LOG_NAMED(nullptr, ctx, status, TN_LOG_ORIGIN, function);
    return status;
}

// The brand and locale Params: the answer is read once and kept in the context.
int CachedText(TnPolicyCtx* ctx, void* out, int code, int id, TnPolicyText** cache, const char* function)
{
    if (code == TN_CODE_POLICY_SET) return Fail(ctx, TN_ERROR_INVALID_SET, function);
    if (code != TN_CODE_POLICY_GET) return Fail(ctx, TN_ERROR_INVALID_TYPE, function);
    if (!out) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, function);
    auto* text = static_cast<const char**>(out);
    *text = nullptr;
    // The text handed out still belongs to the context. Once a usable text is cached it is not
    // replaced, so the pointer holds until the context is destroyed.
    if (*cache && (*cache)->text) {
        *text = (*cache)->text;
        return TN_SUCCESS;
    }
    // Reached when the slot is null or holds an answer without text; such an answer is dropped
    // before the provider is asked again.
    void* stale = *cache;
    TarnPolicyFreeInfo(ctx, &stale);
    *cache = nullptr;
    void* answer = nullptr;
    int status = TarnPolicyGetInfo(ctx, id, nullptr, &answer);
    // Unimplemented and unsupported pass this test and end as TN_ERROR_GET_INFO_UNAVAILABLE below
    // if no text came; other failures keep their own status.
    if (!TarnPolicyAnswered(status)) {
        TarnPolicyFreeInfo(ctx, &answer);
        TARN_LOG_NAMED(nullptr, ctx, status, 0, function);
        return status;
    }
    *cache = static_cast<TnPolicyText*>(answer);
    // A null answer leaves the slot empty, so the next read asks the provider again.
    if (!*cache || !(*cache)->text) return Fail(ctx, TN_ERROR_GET_INFO_UNAVAILABLE, function);
    *text = (*cache)->text;
    return TN_SUCCESS;
}

}  // namespace

int TarnPolicyGetInfo(TnPolicyCtx* ctx, int id, void* argument, void** result)
{
    *result = nullptr;
    // Covers a context whose Impl installed no get-info function.
    if (!ctx->getInfo) return TN_ERROR_POLICY_NOT_SUPPORTED;
    return ctx->getInfo(ctx, id, argument, result);
}

void TarnPolicyFreeInfo(TnPolicyCtx* ctx, void** result)
{
    // Askers may free without knowing whether an answer came back. Since the pointer is nulled at
    // the end, a second call does nothing.
    if (!result || !*result) return;
    if (ctx->freeInfo) {
        ctx->freeInfo(ctx, *result);
    } else {
        TnFree(ctx->header.libCtx, result);
    }
    *result = nullptr;
}

int TnCreatePolicyCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPolicyCtx** ctx)
{
    // The Impl check below runs before the library context has been validated, so the log only
    // gets it if it really is one.
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    if (!impl) {
        TARN_LOG_ORIGIN(logCtx, nullptr, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    int status = TarnCreateKindObject(kPolicyKind, libCtx, nullptr, nullptr, ctx, __func__);
    if (status != TN_SUCCESS) return status;
    (*ctx)->strict = -1;
    // The Impl receives the address of the handle, not the handle itself, and strict is already -1
    // when it runs.
    status = impl(ctx, info, TN_CODE_POLICY_SET);
    if (status != TN_SUCCESS) {
        // After a failed Impl the caller holds a null handle and has nothing to destroy.
        TnReleaseObjectReference(ctx);
        *ctx = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    return status;
}

int TnDestroyPolicyCtx(TnPolicyCtx** ctx)
{
    return TarnDestroyKindObject(kPolicyKind, ctx, __func__);
}

int TnSetPolicyParam(TnPolicyCtx* ctx, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kPolicyKind, ctx, param, info, __func__);
}

int TnGetPolicyParam(TnPolicyCtx* ctx, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kPolicyKind, ctx, param, out, __func__);
}

int TnPolicyParamBrand(void* object, void* out, int code)
{
    auto* ctx = static_cast<TnPolicyCtx*>(object);
    return CachedText(ctx, out, code, TN_POLICY_INFO_BRAND, &ctx->brandResult, __func__);
}

int TnPolicyParamLocale(void* object, void* out, int code)
{
    auto* ctx = static_cast<TnPolicyCtx*>(object);
    return CachedText(ctx, out, code, TN_POLICY_INFO_LOCALE, &ctx->localeResult, __func__);
}

int TnPolicyParamStrictParamCheck(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnPolicyCtx*>(object);
    // This Param can only be set; the value in force is read by asking TN_POLICY_INFO_STRICT.
    if (code == TN_CODE_POLICY_GET) return Fail(ctx, TN_ERROR_INVALID_GET, __func__);
    if (code != TN_CODE_POLICY_SET) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    const auto* value = static_cast<const int32_t*>(info);
    if (!value || (*value != 0 && *value != 1)) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    // The change is judged by the policy's own setting: once an override is in place the answer
    // to the strict question is the override, which would let a policy that forbids overriding
    // be overridden in two steps (first to the value it already has, then to the other).
    void* answer = nullptr;
    const int32_t held = ctx->strict;
    ctx->strict = -1;
    int status = TarnPolicyGetInfo(ctx, TN_POLICY_INFO_STRICT, nullptr, &answer);
    // Restored before the status is looked at, so a failed question leaves an earlier override in
    // place.
    ctx->strict = held;
    if (!TarnPolicyAnswered(status)) {
        TARN_LOG_NAMED(nullptr, ctx, status, 0, __func__);
        return status;
    }
    // A missing answer counts as 0: not strict, and open to overriding.
    const int32_t policy = answer ? static_cast<TnPolicyNumber*>(answer)->value : 0;
    TarnPolicyFreeInfo(ctx, &answer);
    // Bit 0 is the policy's value and bit 1 forbids changing it: policy 3 accepts 1 and refuses 0,
    // while policy 1 accepts both.
    if ((policy & 1) != *value && (policy & 2)) return Fail(ctx, TN_ERROR_INVALID_SET, __func__);
    ctx->strict = *value;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

// Writes an int32_t into out, unlike the brand and locale Params, which hand back a pointer into
// the context.
int TnPolicyParamDocumentStatus(void* object, void* out, int code)
{
    auto* ctx = static_cast<TnPolicyCtx*>(object);
    if (code == TN_CODE_POLICY_SET) return Fail(ctx, TN_ERROR_INVALID_SET, __func__);
    if (code != TN_CODE_POLICY_GET) return Fail(ctx, TN_ERROR_INVALID_TYPE, __func__);
    if (!out) return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, __func__);
    *static_cast<int32_t*>(out) = ctx->documentStatus;
    return TN_SUCCESS;
}
