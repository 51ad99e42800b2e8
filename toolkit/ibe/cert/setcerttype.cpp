// Certificate Params (DER, subject, identity encoding, district, usage) and the key Params that
// turn a certificate into a public key or attach it to its private key.
#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/x500name.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/memory.h"

// Loads a DER certificate into a certificate object, answers questions about it, and connects
// certificates with keys. TnCertParamX509Der must succeed first: it stores the DER copy, the
// decoded form and the public key that the getters and the partner check rely on. The getters for
// derived fields work on first use, keep the result in the certificate object and return pointers
// into it, so callers must not free what they get. The key Params go the other way, filling an
// empty key from a certificate or attaching a clone of a certificate to its private key.
static constexpr const char* kTarnModule = "ibe/cert/setcerttype";

namespace {

// The object may be of the wrong kind or no object at all when a kind check has just failed, so it
// is passed to the log only if TarnIsObject accepts it.
int Fail(const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

// Kind and code checks of the derived gets; a fixed certificate answers none of them.
int CheckGet(void* object, int code, bool derived)
{
    // The kind has to be checked first, because the tests below read certificate fields. A set
    // code gets an error of its own since these Params can only be read.
    if (!TarnIsKind(object, TN_KIND_CERT)) return TN_ERROR_INVALID_CERT_OBJ;
    if (code == TN_CODE_CERT_SET) return TN_ERROR_INVALID_SET;
    if (code != TN_CODE_CERT_GET) return TN_ERROR_INVALID_TYPE;
    auto* cert = static_cast<TnCertObject*>(object);
    // derived is false only for the raw DER, which needs neither the decoded form nor an object
    // that is not fixed.
    if (derived && (!cert->decoded || (cert->header.typeWord & TARN_OBJECT_FIXED)))
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    return TN_SUCCESS;
}

// Makes a key object from the public key element of a decoded certificate. The caller owns the key
// on success; on failure it is destroyed here and outKey stays as it was.
int KeyFromDer(TnLibCtx* lib, TnMpIntCtx* mpCtx, const Asn1X509Cert* decoded, TnDerCoder* coders, uint32_t count,
               TnKeyObject** outKey)
{
    TnKeyObject* key = nullptr;
    int status = TnCreateKeyObject(lib, TnKeyImplMpCtx, mpCtx, &key);
    const Asn1Encoded* pubKey = decoded->innerCert->pubKey;
    // Points into the decoded certificate without copying, so decoded has to outlive the call that
    // reads it.
    TnBerInfo ber{coders, count, pubKey->data, pubKey->length};
    if (status == TN_SUCCESS) status = TnSetKeyParam(key, TnKeyParamBer, &ber);
    if (status != TN_SUCCESS) {
        if (key) TnDestroyKeyObject(&key);
        return status;
    }
    *outKey = key;
    return TN_SUCCESS;
}

}  // namespace

// Set only, and once per object. All results are held in locals until the last step that can fail
// is done, so a failed set leaves the certificate empty and it can be tried again.
int TnCertParamX509Der(void* object, void* info, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    if (code == TN_CODE_CERT_GET) return Fail(cert, TN_ERROR_INVALID_GET, true, __func__);
    if (code != TN_CODE_CERT_SET) return Fail(cert, TN_ERROR_INVALID_TYPE, true, __func__);
    // A certificate that already has DER or a key is refused, which keeps pointers handed out by
    // the getters from going stale.
    if (!TarnIsKind(cert, TN_KIND_CERT) || cert->der.data || cert->publicKey)
        return Fail(cert, TN_ERROR_INVALID_CERT_OBJ, true, __func__);
    auto* der = static_cast<const TnCertDerInfo*>(info);
    if (!der || !der->der) return Fail(cert, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    if (!cert->mpCtx) return Fail(cert, TN_ERROR_INVALID_CERT_OBJ, true, __func__);
    TnLibCtx* lib = cert->header.libCtx;
    void** coders = reinterpret_cast<void**>(der->coders);
    uint32_t count = der->coders ? der->count : 0;
    // The coder list and its count go in by address and may come back changed, so the test for an
    // empty list has to follow this call.
    TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &coders, &count, nullptr,
                            nullptr);
    if (!coders || count == 0) return Fail(cert, TN_ERROR_NO_DER_CODERS, true, __func__);
    Asn1X509Cert* decoded = nullptr;
    int status = TarnDecodeX509CertCreate(lib, der->der, der->derLength, &decoded);
    TnKeyObject* key = nullptr;
    if (status == TN_SUCCESS)
        status = KeyFromDer(lib, cert->mpCtx, decoded, reinterpret_cast<TnDerCoder*>(coders), count, &key);
    unsigned char* copy = nullptr;
    if (status == TN_SUCCESS) {
        // The caller keeps its own buffer, so the object needs a copy that lasts as long as it
        // does.
        copy = static_cast<unsigned char*>(TarnDupBytes(lib, der->der, der->derLength, 0, __func__, __LINE__));
        if (!copy) status = TN_ERROR_MEMORY;
    }
    // The copy needs no release here, because making it is the last step that can fail.
    if (status != TN_SUCCESS) {
        Asn1X509Cert_free(decoded);
        if (key) TnDestroyKeyObject(&key);
        return Fail(cert, status, false, __func__);
    }
    // Nothing from here on can fail, so the DER, decoded form and key always appear together.
    cert->der = TnItem{copy, der->derLength};
    cert->decoded = decoded;
    cert->publicKey = key;
    cert->keyCoder = reinterpret_cast<TnDerCoder>(key->derCoder);
    TarnSetConfigured(cert);
    return TN_SUCCESS;
}

// Returns the address of the object's own item. The DER is looked at only once CheckGet has
// accepted the kind.
int TnCertParamX509DerData(void* object, void* out, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    int status = CheckGet(object, code, false);
    if (status == TN_SUCCESS && !cert->der.data) status = TN_ERROR_GET_INFO_UNAVAILABLE;
    if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
    *static_cast<TnItem**>(out) = &cert->der;
    return TN_SUCCESS;
}

// Extracts the name on the first call and keeps it; later calls return the same text. A failed
// extraction stores nothing, so the next call tries again.
int TnCertParamSubjectCommonName(void* object, void* out, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    int status = CheckGet(object, code, true);
    if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
    if (!cert->subjectCN.text) {
        const Asn1Encoded* subject = cert->decoded->innerCert->subject;
        char* text = nullptr;
        uint32_t length = 0;
        status = TarnX500CommonNameAlloc(cert->header.libCtx, subject->data, subject->length, &text, &length, __func__);
        if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
        cert->subjectCN = TnCertText{text, length};
    }
    *static_cast<TnCertText**>(out) = &cert->subjectCN;
    return TN_SUCCESS;
}

int TnCertParamSubjectEncodedID(void* object, void* out, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    int status = CheckGet(object, code, true);
    if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
    uint32_t length = 0;
    // Called for its effect on cert->encodedId, which is returned below. With no buffer given,
    // TN_ERROR_BUFFER_TOO_SMALL means the encoding was found, and the length is not used.
    status = TarnGetEncodedIdFromCert(cert, nullptr, 0, &length);
    if (status == TN_ERROR_ENTRY_NOT_FOUND) return Fail(cert, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
    if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    *static_cast<TnItem**>(out) = &cert->encodedId;
    return TN_SUCCESS;
}

// Finds the district inside the identity encoding, so it needs the identity extension as well as a
// district that can be decoded. The text is cached like the common name.
int TnCertParamDistrictName(void* object, void* out, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    int status = CheckGet(object, code, true);
    if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
    if (!cert->districtName.text) {
        TnLibCtx* lib = cert->header.libCtx;
        uint32_t length = 0;
        status = TarnGetEncodedIdFromCert(cert, nullptr, 0, &length);
        if (status == TN_ERROR_ENTRY_NOT_FOUND) return Fail(cert, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
        if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_SUCCESS) return Fail(cert, status, false, __func__);
        const TnItem& id = cert->encodedId;
        status = TnDecodeIdentityDistrict(lib, id.data, id.len, nullptr, 0, &length);
        // A name always needs some room, so success without a buffer means there is no district to
        // return.
        if (status == TN_SUCCESS) return Fail(cert, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(cert, status, false, __func__);
        auto* text = static_cast<char*>(TarnAlloc(lib, length, 0, __func__, __LINE__));
        if (!text) return Fail(cert, TN_ERROR_MEMORY, true, __func__);
        status = TnDecodeIdentityDistrict(lib, id.data, id.len, text, length, &length);
        if (status != TN_SUCCESS) {
            TnFree(lib, &text);
            return Fail(cert, status, false, __func__);
        }
        // The decoded length counts the closing NUL and the stored one does not: "example.com#12"
        // takes 15 bytes and is kept with length 14.
        cert->districtName = TnCertText{text, length - 1};
    }
    *static_cast<TnCertText**>(out) = &cert->districtName;
    return TN_SUCCESS;
}

// Combines keyUsage and basicConstraints into one cached record. An absent or unsuitable keyUsage
// becomes TN_ERROR_GET_INFO_UNAVAILABLE, while an error in basicConstraints is passed on as it is.
int TnCertParamBasicUsage(void* object, void* out, int code)
{
    auto* cert = static_cast<TnCertObject*>(object);
    int status = CheckGet(object, code, true);
    if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
    if (!cert->usageRead) {
        // Only a keyUsage of one usage byte counts here (the verifier reads two itself): the
        // value is exactly 03 02, the unused-bits byte, the usage byte.
        static const unsigned char kKeyUsageOid[] = {0x55, 0x1D, 0x0F};
        const Asn1X509Extension* ku = TarnFindCertExtension(cert->decoded, kKeyUsageOid, sizeof kKeyUsageOid);
        const unsigned char* value = ku ? ASN1_STRING_get0_data(ku->value) : nullptr;
        uint32_t usage = 0, bytes = 0;
        // 03 02 07 80 passes with usage 80. 03 03 07 80 00 is five bytes long and is turned away
        // before the decoder sees it.
        if (!value || ASN1_STRING_length(ku->value) != 4 ||
            TarnDecodeKeyUsage(value, 4, &usage, &bytes) != TN_SUCCESS || bytes != 1)
            return Fail(cert, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
        uint32_t ca = 0, pathLength = TN_CERT_PATH_LENGTH_NONE;
        status = TarnReadBasicConstraints(cert->decoded, &ca, &pathLength);
        if (status != TN_SUCCESS) return Fail(cert, status, true, __func__);
        // Marked as read only after both extensions have been read, so a failure is not cached.
        cert->usage = TnCertBasicUsage{usage, ca, pathLength};
        cert->usageRead = 1;
    }
    *static_cast<TnCertBasicUsage**>(out) = &cert->usage;
    return TN_SUCCESS;
}

// Fills an empty key object with the public key of a certificate. The certificate is decoded just
// for this and is not kept with the key.
int TnKeyParamX509Cert(void* object, void* info, int code)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (code == TN_CODE_KEY_GET) return Fail(key, TN_ERROR_INVALID_GET, true, __func__);
    if (code != TN_CODE_KEY_SET) return Fail(key, TN_ERROR_INVALID_TYPE, true, __func__);
    if (!TarnIsKind(key, TN_KIND_KEY)) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true, __func__);
    // A non-zero keyType means the key already has a value, and it cannot be replaced.
    if (key->keyType) return Fail(key, TN_ERROR_INVALID_SET, true, __func__);
    auto* der = static_cast<const TnCertDerInfo*>(info);
    // Unlike TnCertParamX509Der, this has no fallback for the coders: the caller must supply them.
    if (!der || !der->coders || !der->count || !der->der || !der->derLength)
        return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    TnLibCtx* lib = key->header.libCtx;
    Asn1X509Cert* decoded = nullptr;
    int status = TarnDecodeX509CertCreate(lib, der->der, der->derLength, &decoded);
    if (status == TN_SUCCESS) {
        const Asn1Encoded* pubKey = decoded->innerCert->pubKey;
        TnBerInfo ber{der->coders, der->count, pubKey->data, pubKey->length};
        status = TnKeyParamBer(key, &ber, TN_CODE_KEY_SET);
    }
    // Can be freed only now, since ber pointed into it during the call above.
    Asn1X509Cert_free(decoded);
    if (status != TN_SUCCESS) return Fail(key, status, false, __func__);
    return TN_SUCCESS;
}

// Destroys the attached clone and clears both fields, so a second call does nothing. Its address
// also serves as a mark: attachment2 is taken for a partner certificate only when
// attachment2Release points here.
void TarnReleasePartnerCert(TnKeyObject* key, void* cert)
{
    if (!key || !cert || key->attachment2 != cert) return;
    auto* partner = static_cast<TnCertObject*>(cert);
    TnDestroyCertObject(&partner);
    key->attachment2 = nullptr;
    key->attachment2Release = nullptr;
}

// Reads or attaches the certificate that belongs to a private key. The get returns the key's own
// clone, which the caller must not destroy.
int TnKeyParamPartnerCert(void* object, void* info, int code)
{
    auto* key = static_cast<TnKeyObject*>(object);
    if (!TarnIsKind(key, TN_KIND_KEY)) return Fail(key, TN_ERROR_INVALID_KEY_OBJ, true, __func__);
    if (code == TN_CODE_KEY_GET) {
        if (key->attachment2Release != TarnReleasePartnerCert || !key->attachment2)
            return Fail(key, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
        *static_cast<TnCertObject**>(info) = static_cast<TnCertObject*>(key->attachment2);
        return TN_SUCCESS;
    }
    if (code != TN_CODE_KEY_SET) return Fail(key, TN_ERROR_INVALID_TYPE, true, __func__);
    if (!(key->keyType & 0x1000u)) return Fail(key, TN_ERROR_INVALID_SET, true, __func__);
    auto* cert = static_cast<TnCertObject*>(info);
    // Compares just the low byte of the key types, so the 0x1000 bit required above cannot cause a
    // mismatch.
    if (!TarnIsKind(cert, TN_KIND_CERT) || !cert->publicKey ||
        (cert->publicKey->keyType & 0xFFu) != (key->keyType & 0xFFu))
        return Fail(key, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    // Attaching the same DER again succeeds and changes nothing; different DER is refused. The
    // lengths are compared first so that memcmp does not run past the shorter buffer.
    if (key->attachment2Release == TarnReleasePartnerCert && key->attachment2) {
        auto* current = static_cast<TnCertObject*>(key->attachment2);
        bool same =
            current->der.len == cert->der.len && std::memcmp(current->der.data, cert->der.data, cert->der.len) == 0;
        return same ? TN_SUCCESS : Fail(key, TN_ERROR_INVALID_SET, true, __func__);
    }
    // The slot is in use for something other than a partner certificate and must not be
    // overwritten.
    if (key->attachment2Release) return Fail(key, TN_ERROR_INVALID_SET, true, __func__);
    if (!key->pairTest) return Fail(key, TN_ERROR_INVALID_PRI_KEY_OBJ, true, __func__);
    TnCertBasicUsage* usage = nullptr;
    // The usage value itself is not used. The call acts as a gate: a certificate without a
    // readable one-byte keyUsage cannot be attached.
    int status = TnCertParamBasicUsage(cert, &usage, TN_CODE_CERT_GET);
    if (status == TN_SUCCESS)
        status = key->pairTest(key->header.libCtx, key->header.surrender, nullptr, cert->publicKey, key, nullptr);
    TnCertObject* clone = nullptr;
    // The key gets its own clone, so the caller may destroy cert afterwards.
    if (status == TN_SUCCESS) status = TnCloneObject(cert, &clone);
    if (status != TN_SUCCESS) return Fail(key, status, false, __func__);
    key->attachment2 = clone;
    key->attachment2Release = TarnReleasePartnerCert;
    TarnSetConfigured(key);
    return TN_SUCCESS;
}

// Keeps two answers apart: the return value says whether the test could be run, and outResult says
// whether the pair matches, 0 for yes and -1 for no.
int TarnCheckDSAKeyAndCert(TnKeyObject* privateKey, TnCertObject* cert, TnRandomObject* random, int* outResult)
{
    *outResult = -1;
    TnLibCtx* lib = TarnObjectLibCtx(privateKey);
    if (!TarnIsKind(privateKey, TN_KIND_KEY) || !TarnIsKind(cert, TN_KIND_CERT) || !cert->der.data)
        return Fail(privateKey, TN_ERROR_INVALID_INPUT, true, __func__);
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
    TnKeyObject* publicKey = nullptr;
    // Builds a new public key from the stored DER through TnKeyParamX509Cert instead of using
    // cert->publicKey, so it has to be destroyed below.
    int status = TnCreateKeyObject(lib, TnKeyImplMpCtx, cert->mpCtx, &publicKey);
    TnDerCoder coders[1] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, cert->der.data, cert->der.len};
    if (status == TN_SUCCESS) status = TnSetKeyParam(publicKey, TnKeyParamX509Cert, &info);
    if (status == TN_SUCCESS) {
        status = TarnTestKeyPairDSA(lib, nullptr, nullptr, publicKey, privateKey, random);
        if (status == TN_SUCCESS) {
            *outResult = 0;
        } else if (status == TN_ERROR_BAD_KEY_GEN || status == TN_ERROR_UNMATCHED_KEY_PAIR) {
            // A mismatch is a valid answer, not a failure: the status is cleared and outResult
            // keeps its -1.
            status = TN_SUCCESS;
        }
    }
    if (publicKey) TnDestroyKeyObject(&publicKey);
    if (status != TN_SUCCESS) return Fail(privateKey, status, false, __func__);
    return TN_SUCCESS;
}
