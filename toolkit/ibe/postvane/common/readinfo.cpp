// The read info of the secure-message readers: copied lists and a cloned MP-integer context.
#include "ibe/postvane/common/readinfo.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/der.h"
#include "tn/memory.h"

// Builds a reader's own set of decoding tools from what the caller gave, with the library context
// filling the gaps. TarnMakeFormatReadInfo settles both lists and the MP context, then copies the
// lists and clones the context into *out. Each step runs only while the status is still success,
// and a failure at any step releases what was built. TarnFreeFormatReadInfo serves both that path
// and the reader's later cleanup.
static constexpr const char* kTarnModule = "ibe/postvane/common/readinfo";

namespace {

// The coder list with the SHA-256 key-transport coder after the first plain one.
int CopyCoders(TnLibCtx* lib, void** coders, uint32_t count, TarnFormatReadInfo* out)
{
    // One slot more than count, for the single coder that may be inserted.
    int status = TnMalloc(lib, (static_cast<size_t>(count) + 1) * sizeof(TnDerCoder), 0, &out->coders);
    if (status != TN_SUCCESS) return status;
    bool inserted = false;
    for (uint32_t i = 0; i < count; ++i) {
        auto coder = reinterpret_cast<TnDerCoder>(coders[i]);
        out->coders[out->coderCount++] = coder;
        // The flag limits the insertion to one, which the allocation relies on. With X for
        // TnDerCoderBFType1IBE, the list {A, X, B, X} becomes {A, X, SHA-256 variant, B, X}: 5
        // entries from 4.
        if (!inserted && coder == TnDerCoderBFType1IBE) {
            out->coders[out->coderCount++] = TnDerCoderBFType1IBEwSHA256;
            inserted = true;
        }
    }
    return TN_SUCCESS;
}

}  // namespace

int TarnMakeFormatReadInfo(TnLibCtx* libCtx, const TnPkcs7ReadInfo* given, TarnFormatReadInfo* out, int* lastDefault)
{
    if (lastDefault) *lastDefault = 0;
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *out = TarnFormatReadInfo{};
    TnPkcs7ReadInfo info = given ? *given : TnPkcs7ReadInfo{};
    int looked = 0;
    void** coders = reinterpret_cast<void**>(info.coders);
    uint32_t coderCount = info.coderCount;
    // A pointer without a count, or a count without a pointer, is treated as a missing list, and
    // both are cleared so that they agree.
    if (!coders || !coderCount) {
        looked = TN_ERROR_NO_DER_CODERS;
        coders = nullptr;
        coderCount = 0;
    }
    void** schemas = info.schemaDecoders;
    uint32_t schemaCount = info.schemaDecoderCount;
    if (!schemas || !schemaCount) {
        looked = TN_ERROR_NO_SCHEMA_DECODERS;
        schemas = nullptr;
        schemaCount = 0;
    }
    // The lists go in by address so that defaults can replace the missing ones; the tests below
    // catch those still empty.
    int status = TarnCheckSupportObjects(libCtx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &coders,
                                         &coderCount, &schemas, &schemaCount);
    if (status == TN_SUCCESS && (!coders || !coderCount)) status = TN_ERROR_NO_DER_CODERS;
    if (status == TN_SUCCESS && (!schemas || !schemaCount)) status = TN_ERROR_NO_SCHEMA_DECODERS;
    TnMpIntCtx* mp = info.mpCtx;
    if (!mp) {
        looked = TN_ERROR_NO_MATH_LIBRARY;
        mp = static_cast<TnMpIntCtx*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_MP_INT_CTX));
    }
    // Written before the failures are acted on, so the caller learns of the last default even when
    // the build fails.
    if (lastDefault) *lastDefault = looked;
    if (status == TN_SUCCESS && !mp) status = TN_ERROR_NO_MATH_LIBRARY;
    if (status == TN_SUCCESS && !TarnIsKind(mp, TN_KIND_MP_INT_CTX)) status = TN_ERROR_INVALID_MP_INT_CTX;
    if (status == TN_SUCCESS) status = CopyCoders(libCtx, coders, coderCount, out);
    if (status == TN_SUCCESS) status = TnMalloc(libCtx, schemaCount * sizeof(void*), 0, &out->schemaDecoders);
    if (status == TN_SUCCESS) {
        std::memcpy(out->schemaDecoders, schemas, schemaCount * sizeof(void*));
        out->schemaDecoderCount = schemaCount;
        // Only the context is cloned; the list entries are copied as pointers, so what they point
        // to stays shared.
        status = TnCloneObject(mp, &out->mpCtx);
    }
    // Members not reached yet are still null from the clearing of *out at the top.
    if (status != TN_SUCCESS) {
        TarnFreeFormatReadInfo(libCtx, out);
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
    }
    return status;
}

void TarnFreeFormatReadInfo(TnLibCtx* libCtx, TarnFormatReadInfo* info)
{
    if (!info) return;
    TnFree(libCtx, &info->coders);
    TnFree(libCtx, &info->schemaDecoders);
    TnReleaseObjectReference(&info->mpCtx);
    *info = TarnFormatReadInfo{};
}
