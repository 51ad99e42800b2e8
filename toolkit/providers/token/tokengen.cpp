// The suite's token format: "name:district:time:" followed by the Base64 of an HMAC-SHA1 over the
// first three parts, keyed with the district's delegated secret.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include <platform/kernel_time.h>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "providers/qxlib/source/qxutils.h"
#include "providers/token/tokengen.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Builds an authentication token for an identity in one pass. The name and the district come from
// the identity object and the time from the platform clock; they are joined, put into lower case,
// and only then authenticated by the HMAC helper, which runs on the toolkit's own algorithm and
// key objects. The caller supplies the secret in the info struct and may ask for the size first.
// The token depends on the current second, so two calls can give different tokens.
static constexpr const char* kTarnModule = "providers/token/tokengen";

// Each step runs only if the ones before it succeeded, and the first failure is what gets
// returned. Both object pointers start as null because the destroy calls at the end run on every
// path, including those where nothing was created. The data goes in whole with the final call.
int DoHmacWithSha1(TnLibCtx* libCtx, const unsigned char* secret, uint32_t secretLength, const unsigned char* data,
                   uint32_t dataLength, unsigned char* mac, uint32_t macSize, uint32_t* outLength)
{
    TnAlgorithmObject* alg = nullptr;
    TnKeyObject* key = nullptr;
    TnHMACInfo info{TnAlgorithmImplSHA1, nullptr};
    int status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplHMAC, &info, &alg);
    if (status == TN_SUCCESS) status = TnCreateKeyObject(libCtx, TnKeyImplDefault, nullptr, &key);
    TnItem keyBytes{const_cast<unsigned char*>(secret), secretLength};
    if (status == TN_SUCCESS) status = TnSetKeyParam(key, TnKeyParamHMAC, &keyBytes);
    if (status == TN_SUCCESS) status = TnMACInit(alg, key);
    if (status == TN_SUCCESS) status = TnMACFinal(alg, data, dataLength, mac, macSize, outLength);
    TnDestroyKeyObject(&key);
    TnDestroyAlgorithmObject(&alg);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TnAuthTokenImplOrvanta(TnIdentityObject* identity, void* infoArg, char* buffer, uint32_t bufferSize,
                           uint32_t* outLength, int code)
{
    TnLibCtx* lib = TarnObjectLibCtx(identity);
    // The code tells what infoArg points to, so it is checked before the cast.
    if (code != TN_AUTH_TOKEN_CODE) {
        TARN_LOG_ORIGIN(lib, identity, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* info = static_cast<TnAuthTokenInfo*>(infoArg);
    if (!info || !identity || !outLength) {
        TARN_LOG_ORIGIN(lib, identity, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    int status = TN_SUCCESS;
    if (!identity->encoding) {
        uint32_t length = 0;
        // Called without a buffer, so the expected answer is TN_ERROR_BUFFER_TOO_SMALL. A success
        // would make no sense here and is turned into an error; other failures are passed on.
        status = TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT | TN_IDENTITY_ENCODING_DETERMINE_FLAG,
                                  info->policy, info->storage, info->transport, nullptr, 0, &length);
        if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
        if (status != TN_ERROR_BUFFER_TOO_SMALL) {
            TARN_LOG_APPEND(lib, identity, status);
            return status;
        }
    }
    TnIdentityCommonName* name = nullptr;
    TnDistrictObject* district = nullptr;
    const char* qualified = nullptr;
    status = TnGetIdentityParam(identity, TnIdentityParamCommonName, &name);
    if (status == TN_SUCCESS) status = TnGetIdentityParam(identity, TnIdentityParamDistrict, &district);
    if (status == TN_SUCCESS) status = TnGetDistrictParam(district, TnDistrictParamQualifiedName, &qualified);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, identity, status);
        return status;
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char stamp[32];
    // UTC, as in 20261214090005 for 09:00:05 on 14 December 2026. The width is fixed for
    // four-digit years, so a size obtained in one second still holds in the next.
    std::snprintf(stamp, sizeof stamp, "%d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    // Counts the two colons but not the terminator, because this is also the length that is
    // authenticated: "bob", "example.com" and a 14-digit time give 30.
    size_t textLength = std::strlen(name->name) + 1 + std::strlen(qualified) + 1 + std::strlen(stamp);
    char* text = static_cast<char*>(TARN_ALLOC(lib, textLength + 1, 0));
    if (!text) {
        TARN_LOG_ORIGIN(lib, identity, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::snprintf(text, textLength + 1, "%s:%s:%s", name->name, qualified, stamp);
    // Must happen before the HMAC, which covers the text exactly as it is sent. Only A to Z are
    // changed, whatever the locale.
    for (char* p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    unsigned char mac[20];
    uint32_t macLength = 0;
    char* base64 = nullptr;
    uint32_t base64Length = 0;
    status = DoHmacWithSha1(lib, info->secret, info->secretLength, reinterpret_cast<unsigned char*>(text),
                            static_cast<uint32_t>(textLength), mac, sizeof mac, &macLength);
    if (status == TN_SUCCESS) status = qxBase64Encode(&base64, &base64Length, mac, macLength, 1, lib);
    // Runs on failure too, once the encoder has no more need of the raw bytes.
    OPENSSL_cleanse(mac, sizeof mac);
    if (status == TN_SUCCESS) {
        // The two extra bytes are the third colon and the terminator, so the reported length
        // includes the terminator. It is set before the buffer is checked, which lets a caller
        // pass null to learn the size.
        uint32_t needed = static_cast<uint32_t>(textLength) + 1 + base64Length + 1;
        *outLength = needed;
        if (!buffer || bufferSize < needed) {
            status = TN_ERROR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(buffer, text, textLength);
            buffer[textLength] = ':';
            std::memcpy(buffer + textLength + 1, base64, base64Length);
            buffer[needed - 1] = '\0';
        }
    }
    TnFree(lib, &base64);
    TnFree(lib, &text);
    // A short buffer is the normal answer to a size query, so it is returned without a log entry.
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL) TARN_LOG_APPEND(lib, identity, status);
    return status;
}
