// Cloning of toolkit objects.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/object.h"

static constexpr const char* kTarnModule = "crypto/api/state";

// Clones through the hook in the object's own header, then carries the surrender record over
// itself, so a type's hook need not deal with it.
int TnCloneObject(void* object, void* newHandleAddress)
{
    if (!object) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsObject(object)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_OBJ);
        return TN_ERROR_INVALID_OBJ;
    }
    TarnObjectHeader* header = TarnHeader(object);
    // A type opts in by setting this hook. A library context has none and ends here.
    if (!header->clone) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_NOT_CLONABLE);
        return TN_ERROR_NOT_CLONABLE;
    }
    if (!newHandleAddress) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The caller must pass a null handle. Overwriting a live one would lose the reference it
    // stands for.
    if (*static_cast<void**>(newHandleAddress)) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_NON_NULL_ARG);
        return TN_ERROR_NON_NULL_ARG;
    }
    int status = header->clone(object, newHandleAddress);
    if (status != TN_SUCCESS) {
        // Appended rather than logged as an origin, which would start a new trail and drop what
        // the hook logged.
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    void* clone = *static_cast<void**>(newHandleAddress);
    TarnSurrenderRecord* record = header->surrender;
    // The record is copied only when both headers carry the created bit and the hook really
    // produced an object.
    if (record && (header->typeWord & TARN_OBJECT_CREATED) && clone &&
        (TarnHeader(clone)->typeWord & TARN_OBJECT_CREATED)) {
        TnSurrenderInfo info{record->callback, record->appData, record->copy, record->release};
        status = TarnSetObjectSurrender(clone, &info, 0, 0, 0);
        if (status != TN_SUCCESS) {
            // A clone without its surrender record would silently lose cancel: give none back.
            TnReleaseObjectReference(newHandleAddress);
            *static_cast<void**>(newHandleAddress) = nullptr;
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
    }
    return TN_SUCCESS;
}
