// Certificate access of the stores (see certseam.h).
#include "providers/storage/filestorage/certseam.h"

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"

// Wraps the certificate parameter calls so that the stores can handle certificates as untyped
// pointers. Reads hand out pointers into the certificate's own item, so the caller must not free
// them and must keep the certificate alive meanwhile. The partner calls fetch the certificate from
// the key first and then use the plain certificate calls. The boolean tests stay quiet, while the
// calls returning a status also log a failure.
static constexpr const char* kTarnModule = "providers/storage/filestorage/defaultstorageprov";

#include "tn/cert.h"
#include "tn/dercoders.h"

bool TarnStoreIsCert(const void* object)
{
    return object && TarnIsKind(object, TN_KIND_CERT);
}

bool TarnStoreCertHasDer(void* cert)
{
    TnItem* item = nullptr;
    return TnGetCertParam(static_cast<TnCertObject*>(cert), TnCertParamX509DerData, &item) == TN_SUCCESS && item &&
           item->data && item->len;
}

int TarnStoreCertGetDer(void* cert, const unsigned char** outDer, uint32_t* outLength)
{
    TnItem* item = nullptr;
    int status = TnGetCertParam(static_cast<TnCertObject*>(cert), TnCertParamX509DerData, &item);
    // Success without an item or its data counts as a broken entry, so the out values are only
    // ever set from a real buffer.
    if (status == TN_SUCCESS && (!item || !item->data)) status = TN_ERROR_INVALID_STORAGE_ENTRY;
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, cert, status);
        return status;
    }
    *outDer = item->data;
    *outLength = item->len;
    return TN_SUCCESS;
}

int TarnStoreCertSetDer(void* cert, const unsigned char* der, uint32_t length)
{
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, der, length};
    int status = TnSetCertParam(static_cast<TnCertObject*>(cert), TnCertParamX509Der, &info);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, cert, status);
    return status;
}

bool TarnStoreKeyHasPartnerCert(TnKeyObject* key)
{
    TnCertObject* cert = nullptr;
    return TnGetKeyParam(key, TnKeyParamPartnerCert, &cert) == TN_SUCCESS && cert && TarnStoreCertHasDer(cert);
}

int TarnStoreKeyPartnerCertDer(TnKeyObject* key, const unsigned char** outDer, uint32_t* outLength)
{
    TnCertObject* cert = nullptr;
    int status = TnGetKeyParam(key, TnKeyParamPartnerCert, &cert);
    if (status == TN_SUCCESS && !cert) status = TN_ERROR_INVALID_PRI_KEY_OBJ;
    if (status == TN_SUCCESS) status = TarnStoreCertGetDer(cert, outDer, outLength);
    if (status != TN_SUCCESS) {
        // Every failure reaches the caller as this one code; the more exact one from
        // TarnStoreCertGetDer is only logged.
        TARN_LOG_APPEND(nullptr, key, TN_ERROR_INVALID_PRI_KEY_OBJ);
        return TN_ERROR_INVALID_PRI_KEY_OBJ;
    }
    return TN_SUCCESS;
}

int TarnStoreKeyAttachCert(TnKeyObject* key, const unsigned char* der, uint32_t length)
{
    TnCertObject* cert = nullptr;
    int status = TnCreateCertObject(key->header.libCtx, TnCertImplMpCtx, key->mpCtx, &cert);
    TnDerCoder coders[] = {TnDerCoderDSAPrivateKey, TnDerCoderDSAPublicKey};
    // The count must match the array: two coders here, one in TarnStoreCertSetDer.
    TnCertDerInfo info{coders, 2, der, length};
    if (status == TN_SUCCESS) status = TnSetCertParam(cert, TnCertParamX509Der, &info);
    if (status == TN_SUCCESS) status = TnSetKeyParam(key, TnKeyParamPartnerCert, cert);
    // Runs on failure too, when cert may still be null, so this function's own handle is given up
    // on every path.
    TnDestroyCertObject(&cert);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, key, status);
    return status;
}
