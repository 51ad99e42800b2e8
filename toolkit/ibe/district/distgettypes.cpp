// Districts built from what names them: an identity encoding.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "ibe/district/distgettypes";

int TarnDistrictObjectFromId(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const unsigned char* encoding,
                             uint32_t encodingLength, TnDistrictObject** outDistrict)
{
    uint32_t length = 0;
    int status = TnDecodeIdentityDistrict(libCtx, encoding, encodingLength, nullptr, 0, &length);
    if (status == TN_SUCCESS) status = TN_ERROR_INVALID_INPUT;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    char* name = static_cast<char*>(TarnAlloc(libCtx, length, 0, __func__, __LINE__));
    if (!name) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TnDistrictObject* district = nullptr;
    status = TnDecodeIdentityDistrict(libCtx, encoding, encodingLength, name, length, &length);
    if (status == TN_SUCCESS)
        status = mpCtx ? TnCreateDistrictObject(libCtx, TnDistrictImplMpCtx, mpCtx, &district)
                       : TnCreateDistrictObject(libCtx, TnDistrictImplBasic, nullptr, &district);
    if (status == TN_SUCCESS) status = TnSetDistrictParam(district, TnDistrictParamQualifiedName, name);
    TnFree(libCtx, &name);
    if (status != TN_SUCCESS) {
        if (district) TnDestroyDistrictObject(&district);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outDistrict = district;
    return TN_SUCCESS;
}
