// The Params that load a key or a parameter object from DER by asking the coders.
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/paramobj.h"
#include "providers/der/source/dercoder.h"

// Loads an empty key or parameter object from DER by offering the input to a list of coders until
// one claims it. The key side first decodes the input into one of three structures and passes that
// on, while the parameter side hands over the caller's info undecoded. Both take only their set
// code and get the list from TarnResolveDerCoders. TN_ERROR_UNKNOWN_BER from a coder means "not
// mine" and moves the search on; any other status ends it.
static constexpr const char* kTarnModule = "providers/der/source/keybertype";
static constexpr const char* kParamModule = "providers/der/source/parambertype";

int TnKeyParamBer(void* keyObject, void* info, int code)
{
    auto* key = static_cast<TnKeyObject*>(keyObject);
    TnLibCtx* libCtx = TarnObjectLibCtx(key);
    if (code == TN_CODE_KEY_GET) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_INVALID_GET);
        return TN_ERROR_INVALID_GET;
    }
    if (code != TN_CODE_KEY_SET) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* ber = static_cast<TnBerInfo*>(info);
    if (!key || !ber || !ber->der || !ber->derLength) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    // A key that already has a type is refused, so a load never replaces existing key data.
    if (key->keyType != 0) {
        TARN_LOG_ORIGIN(libCtx, key, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    TnDerCoder* coders = nullptr;
    uint32_t count = 0;
    int status = TarnResolveDerCoders(libCtx, ber->coders, ber->count, &coders, &count);
    if (status) {
        TARN_LOG_APPEND(libCtx, key, status);
        return status;
    }

    Asn1PrivateKeyInfo* priInfo = nullptr;
    Asn1IBEPrivateKey* ibeKey = nullptr;
    Asn1SubjectPublicKey* pubInfo = nullptr;
    uint32_t kind = 0;
    void* decoded = nullptr;
    // The private forms are tried first. After success a null priInfo means the bare
    // identity-based form matched, which is how kind is chosen below.
    status = TarnDecodePriKeyInfoCreate(libCtx, ber->der, ber->derLength, &priInfo, &ibeKey);
    if (status == 0) {
        kind = priInfo ? TN_DER_INPUT_PRI_KEY_INFO : TN_DER_INPUT_IBE_PRI_KEY;
        decoded = priInfo ? static_cast<void*>(priInfo) : static_cast<void*>(ibeKey);
    } else {
        status = TarnDecodeSubjPubKeyCreate(libCtx, ber->der, ber->derLength, &pubInfo);
        if (status == 0) {
            kind = TN_DER_INPUT_SUBJ_PUB_KEY;
            decoded = pubInfo;
        }
    }
    if (status == 0) {
        // Starting from this status lets the loop run and makes an empty list fail. If the first
        // of three coders answers TN_ERROR_UNKNOWN_BER and the second 0, the third is not asked.
        status = TN_ERROR_UNKNOWN_BER;
        for (uint32_t i = 0; i < count && status == TN_ERROR_UNKNOWN_BER; ++i) {
            TnDerCoderDecodeInfo decode{kind, decoded, info};
            status = coders[i](&decode, key, TN_DER_CODER_DECODE);
            if (status == 0) key->derCoder = reinterpret_cast<void*>(coders[i]);
        }
    }
    // Runs on success and failure alike. The coder was lent one of these structures, so it must
    // copy whatever the key is to keep.
    Asn1PrivateKeyInfo_free(priInfo);
    TarnFreeIBEPrivateKey(ibeKey);
    Asn1SubjectPublicKey_free(pubInfo);
    if (status) TARN_LOG_APPEND(libCtx, key, status);
    return status;
}

int TnParameterParamBer(void* paramObject, void* info, int code)
{
    auto* params = static_cast<TnParameterObject*>(paramObject);
    TnLibCtx* libCtx = TarnObjectLibCtx(params);
    // origin is true for an error found here and false for a status passed up from a call. The
    // line comes in as an argument because __LINE__ inside the lambda would name the lambda.
    auto fail = [&](int status, bool origin, int line) {
        TarnLogErrorFromContext(libCtx, params, status, 0, origin ? TN_LOG_ORIGIN : 0u, kParamModule,
                                "TnParameterParamBer", line, nullptr);
        return status;
    };
    if (code == TN_CODE_PARAMETER_GET) return fail(TN_ERROR_INVALID_GET, true, __LINE__);
    if (code != TN_CODE_PARAMETER_SET) return fail(TN_ERROR_INVALID_TYPE, true, __LINE__);
    auto* ber = static_cast<TnBerInfo*>(info);
    if (!params || !ber || !ber->der || !ber->derLength) return fail(TN_ERROR_INVALID_ASSOCIATED_INFO, true, __LINE__);
    if (params->paramType != 0) return fail(TN_ERROR_INVALID_TYPE, true, __LINE__);
    TnDerCoder* coders = nullptr;
    uint32_t count = 0;
    int status = TarnResolveDerCoders(libCtx, ber->coders, ber->count, &coders, &count);
    if (status) return fail(status, false, __LINE__);
    status = TN_ERROR_UNKNOWN_BER;
    for (uint32_t i = 0; i < count && status == TN_ERROR_UNKNOWN_BER; ++i) {
        // Nothing is decoded beforehand, so a coder has to read the DER from info itself.
        TnDerCoderDecodeInfo decode{TN_DER_INPUT_PARAMS, nullptr, info};
        status = coders[i](&decode, params, TN_DER_CODER_DECODE);
    }
    if (status) return fail(status, false, __LINE__);
    return 0;
}
