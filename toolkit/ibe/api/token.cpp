// Authentication tokens: the public entry that runs a token Impl.
#include "crypto/api/error.h"
#include "crypto/api/object.h"
#include "tn/keyacq.h"

// Checks the identity and then hands the caller's buffer to a token function that the caller
// chooses.
static constexpr const char* kTarnModule = "ibe/api/token";

int TnConstructAuthToken(TnIdentityObject* identity, TnAuthTokenImpl impl, void* info, char* buffer,
                         uint32_t bufferSize, uint32_t* outLength)
{
    if (!identity || !outLength) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(identity, TN_KIND_IDENTITY)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_INVALID_ID_OBJ);
        return TN_ERROR_INVALID_ID_OBJ;
    }
    // Having no token function counts as success; buffer and *outLength stay untouched, so the
    // caller must set *outLength beforehand.
    if (!impl) return TN_SUCCESS;
    int status = impl(identity, info, buffer, bufferSize, outLength, TN_AUTH_TOKEN_CODE);
    // A buffer that is too small is not logged, as the caller can retry with a larger one.
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(nullptr, identity, status);
    return status;
}
