// Surrender records: the progress-and-cancel callback an object carries into its long operations.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/object.h"
#include "tn/algorithm.h"
#include "tn/key.h"

// Attaches a callback record to an object and calls it when a long operation reports progress. The
// record hangs off the object header and lives until TarnDestroyObjectBase frees it. Algorithm and
// key Params feed the same setter with their own codes, and a record can also be passed on from
// one object to another.
static constexpr const char* kTarnModule = "crypto/surrender/surrender";

// A zero setCode or getCode switches off the matching test, which lets internal callers attach a
// record without a Param code.
int TarnSetObjectSurrender(void* object, const TnSurrenderInfo* info, int code, int setCode, int getCode)
{
    int status = TN_SUCCESS;
    if (getCode && code == getCode) {
        status = TN_ERROR_INVALID_GET;
    } else if (setCode && code != setCode) {
        status = TN_ERROR_INVALID_TYPE;
    } else if (!TarnIsObject(object) || !(TarnHeader(object)->typeWord & TARN_OBJECT_CREATED) ||
               TarnHeader(object)->surrender) {
        // An object takes one record for its lifetime; a second set is refused, not treated as a
        // replacement. The next test wants copy and release both present or both absent: with copy
        // alone, false != true holds and the info is rejected.
        status = TN_ERROR_INVALID_SURRENDER_SET;
    } else if (!info || !info->callback || (!info->copy != !info->release)) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
        return status;
    }
    TnLibCtx* ctx = TarnObjectLibCtx(object);
    auto* record = static_cast<TarnSurrenderRecord*>(TARN_ALLOC_ZERO(ctx, sizeof(TarnSurrenderRecord), 0));
    if (!record) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    if (info->copy) {
        status = info->copy(ctx, info->appData, &record->appData);
        if (status != TN_SUCCESS) {
            // Only the record is freed, as the failed copy is not taken to have produced data to
            // release.
            ctx->memory->free(record, ctx->memory);
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
    } else {
        // Without a copy function the pointer is borrowed, so the data must outlive the object.
        record->appData = info->appData;
    }
    record->libCtx = ctx;
    record->callback = info->callback;
    record->copy = info->copy;
    record->release = info->release;
    TarnHeader(object)->surrender = record;
    return TN_SUCCESS;
}

int TarnSetObjectSurrenderCtx(void* object, const TarnSurrenderRecord* source)
{
    if (!source) return TN_SUCCESS;
    // Leaving out copy and release makes the new record borrow the source's data, so that data
    // must stay valid as long as the receiving object can report.
    TnSurrenderInfo info{source->callback, source->appData, nullptr, nullptr};
    return TarnSetObjectSurrender(object, &info, 0, 0, 0);
}

int TarnSurrenderReport(void* object, int32_t event, int32_t value, int32_t step)
{
    if (!TarnIsObject(object)) return TN_SUCCESS;
    TarnSurrenderRecord* record = TarnHeader(object)->surrender;
    if (!record || !record->callback) return TN_SUCCESS;
    record->event.event = event;
    record->event.value = value;
    record->event.step = step;
    // The callback's status goes back unchanged, so a nonzero value tells the running operation to
    // stop. With no record the result is success.
    return record->callback(record->libCtx, record->appData, &record->event);
}

int TnAlgorithmParamSurrenderCtx(void* alg, void* info, int code)
{
    return TarnSetObjectSurrender(alg, static_cast<const TnSurrenderInfo*>(info), code, TN_CODE_ALGORITHM_SET,
                                  TN_CODE_ALGORITHM_GET);
}

int TnKeyParamSurrenderCtx(void* key, void* info, int code)
{
    return TarnSetObjectSurrender(key, static_cast<const TnSurrenderInfo*>(info), code, TN_CODE_KEY_SET,
                                  TN_CODE_KEY_GET);
}
