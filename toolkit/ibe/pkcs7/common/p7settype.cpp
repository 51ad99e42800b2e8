// The content-cipher and content-key parameters of the enveloped-data writer and the
// encrypted-data types.
#include "ibe/pkcs7/common/p7settype.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/pkcs7/encrypted/indef.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/random.h"
#include "tn/symmetric.h"
#include "tn/time.h"

// Backs two parameter functions that choose the content cipher or hand over the content key. Each
// checks the set code and the associated info, then uses the kind of object to route the call:
// enveloped-data writers go to the TarnP7Env functions, encrypted-data objects to the TarnP7Enc
// ones. For an encrypted-data writer the AES-256 path also draws the initialisation vector,
// encodes it into the AlgorithmIdentifier and builds the cipher object here. On such a writer the
// cipher must be set before the key, because the key's length is checked against the cipher.
static constexpr const char* kTarnModule = "ibe/pkcs7/common/p7settype";

namespace {

// AlgorithmIdentifier of aes256-CBC (2.16.840.1.101.3.4.1.42) up to its 16-byte IV.
const unsigned char kAes256AlgIdHead[15] = {0x30, 0x1D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x01, 0x2A, 0x04, 0x10};
// The head and the IV make 15 + 16 = 31 bytes. That agrees with the encoded length 0x1D: 29
// content bytes (11 for the OID element, 18 for the IV's OCTET STRING) after a 2-byte header.
constexpr uint32_t kAes256AlgIdLength = sizeof kAes256AlgIdHead + 16;

// The name is passed in so that the log shows the public parameter function, not this helper. An
// object that fails TarnIsObject is logged as null.
int Fail(const void* object, int status, const char* name)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, name);
    return status;
}

// Separates a get request, which these parameters do not support, from a code that belongs to
// another kind of call.
int CheckSetCode(int code)
{
    if (code == TN_CODE_PKCS7_GET) return TN_ERROR_INVALID_GET;
    if (code != TN_CODE_PKCS7_SET) return TN_ERROR_INVALID_TYPE;
    return TN_SUCCESS;
}

// Works once per writer, and only before it is initialised. The cipher object belongs to this
// function until TarnP7EncSetCipher succeeds; from then on the writer's context owns it.
int SetEncAes256(TnPkcs7Object* object, TnRandomObject* random)
{
    TnLibCtx* lib = object->header.libCtx;
    const TarnP7EncCtx* ctx = TarnP7EncCtxOf(object);
    if (ctx->state != kTarnEncCreated || ctx->cipher) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    // Without a random object from the caller, the one registered in the library context is used.
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
    unsigned char algId[kAes256AlgIdLength];
    std::memcpy(algId, kAes256AlgIdHead, sizeof kAes256AlgIdHead);
    unsigned char* iv = algId + sizeof kAes256AlgIdHead;
    // The IV is written straight into the tail of the AlgorithmIdentifier, and the feedback info
    // points at the same bytes, so the cipher and the encoded message cannot disagree about it.
    int status = TarnP7GenerateInitVector(lib, random, iv, 16);
    TnFeedbackInfo feedback{iv, 16};
    TnBlockCipherInfo info{nullptr, TnFeedbackCBC, &feedback, TnPaddingPkcs5, nullptr};
    TnAlgorithmObject* cipher = nullptr;
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(lib, TnAlgorithmImplAES, &info, &cipher);
    if (status == TN_SUCCESS)
        status = TarnP7EncSetCipher(object, cipher, algId, kAes256AlgIdLength, 16, TnKeyParamAES, 256);
    if (status != TN_SUCCESS) {
        TnDestroyAlgorithmObject(&cipher);
        TARN_LOG_APPEND(nullptr, object, status);
    }
    return status;
}

}  // namespace

// Each round digests the 20-byte buffer followed by the time and puts the result back in the
// buffer, which makes it the next round's input. A 16-byte IV takes one round; 24 bytes would take
// two, giving 20 and then 4 bytes.
int TarnP7GenerateInitVector(TnLibCtx* lib, TnRandomObject* random, unsigned char* iv, uint32_t length)
{
    unsigned char buffer[20];
    TnTime now{};
    TnAlgorithmObject* sha1 = nullptr;
    int status = TnGenerateRandomBytes(random, buffer, sizeof buffer);
    if (status == TN_SUCCESS) status = TnGetTime(lib, &now);
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(lib, TnAlgorithmImplSHA1, nullptr, &sha1);
    for (uint32_t done = 0; status == TN_SUCCESS && done < length;) {
        uint32_t n = 0;
        status = TnDigestInit(sha1);
        if (status == TN_SUCCESS) status = TnDigestUpdate(sha1, buffer, sizeof buffer);
        if (status == TN_SUCCESS)
            status = TnDigestFinal(sha1, reinterpret_cast<const unsigned char*>(&now), sizeof now, buffer,
                                   sizeof buffer, &n);
        // Limits the copy to what is still wanted. After a failed digest n is 0, so nothing is
        // added and the loop ends on the status.
        uint32_t take = length - done < n ? length - done : n;
        if (status == TN_SUCCESS) std::memcpy(iv + done, buffer, take);
        done += take;
    }
    TnDestroyAlgorithmObject(&sha1);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, nullptr, status);
    return status;
}

int TnPkcs7ParamEnvAES256CBC(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = CheckSetCode(code);
    // A null info is allowed and means no random object was chosen.
    if (status == TN_SUCCESS && info && !TarnIsKind(info, TN_KIND_RANDOM)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(object, status, "TnPkcs7ParamEnvAES256CBC");
    auto* random = static_cast<TnRandomObject*>(info);
    if (TarnP7IsEnvWriter(object)) {
        status = TarnP7EnvWriterSetAES256(object, random);
    } else if (TarnP7IsEncWriter(object)) {
        status = SetEncAes256(object, random);
    } else {
        return Fail(object, TN_ERROR_INVALID_P7_OBJ, "TnPkcs7ParamEnvAES256CBC");
    }
    return status;
}

int TnPkcs7ParamSpecifiedSymKey(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = CheckSetCode(code);
    const auto* item = static_cast<const TnItem*>(info);
    // An empty key is refused here, before the object's kind is looked at. Whether the length
    // suits the cipher is left to the functions called below.
    if (status == TN_SUCCESS && (!item || !item->data || item->len == 0)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) return Fail(object, status, "TnPkcs7ParamSpecifiedSymKey");
    if (TarnP7IsEnvWriter(object)) {
        status = TarnP7EnvWriterSetKey(object, item->data, item->len);
    } else if (TarnP7IsEncWriter(object) || TarnP7IsEncReader(object)) {
        status = TarnP7EncSetKey(object, item->data, item->len);
    } else {
        return Fail(object, TN_ERROR_INVALID_P7_OBJ, "TnPkcs7ParamSpecifiedSymKey");
    }
    return status;
}
