// The local policy provider: a client-policy document parsed into a policy handle that the
// context keeps, with the document's text.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/policy/policyctx.h"
#include "providers/transport/secure/clientpolicy.h"
#include "tn/memory.h"

// Builds a policy from XML text: the Impl parses it, stores the handle and a copy of the text in
// the context, and installs the functions that answer questions and free the answers. The context
// owns both from then on; DestroyPolicyBody gives the handle to localRelease and the text to
// TnFree.
static constexpr const char* kTarnModule = "providers/policy/localdefault/localpolicy";

namespace {

void TarnPolicyXmlBufferRelease(TnPolicyCtx* /*ctx*/, void* data)
{
    m_kr_cp_free(static_cast<m_kr_cp*>(data));
}

void FreeAnswer(TnPolicyCtx* ctx, void* result)
{
    TnFree(ctx->header.libCtx, &result);
}

}  // namespace

int TnPolicyImplXmlBuffer(void* handleAddress, void* info, int code)
{
    auto* ctx = handleAddress ? *static_cast<TnPolicyCtx**>(handleAddress) : nullptr;
    if (code != TN_CODE_POLICY_SET) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    const char* xml = static_cast<const char*>(info);
    if (!ctx || !xml) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    int parsed = 0;
    m_kr_cp* handle = m_kr_cp_new(lib, xml, &parsed);
    char* text = handle ? TarnDupText(lib, xml, __func__, __LINE__) : nullptr;
    // Nothing is stored in the context until both exist, so destroying it after a failure here
    // cannot reach the handle; it has to be freed on the spot.
    if (!handle || !text) {
        m_kr_cp_free(handle);
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    ctx->policyText = text;
    ctx->localData = handle;
    ctx->localRelease = TarnPolicyXmlBufferRelease;
    ctx->getInfo = TarnLocalPolicyGetInfoAlloc;
    ctx->freeInfo = FreeAnswer;
    // An unparsed document does not fail the creation; only this status tells.
    ctx->documentStatus = parsed ? TN_SUCCESS : TN_ERROR_UNKNOWN_POLICY;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}
