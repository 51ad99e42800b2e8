// PKCS#10 requests for DSA keys: the subject name, the attributes carrying the identity encoding,
// the request info and its dsa-with-SHA1 signature.
#include "ibe/cert/p10request.h"

#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/x500name.h"
#include "ibe/identity/encoding/encodeschema.h"
#include "ibe/identity/idobj.h"
#include "providers/der/source/derhelp.h"
#include "providers/qxlib/source/qxutils.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

// Turns an identity and a DSA key pair into a signed PKCS#10 request and stores its DER in a
// request object. TnCertRequestTypeP10DSA settles the random source and tests the key pair, then
// BuildP10DsaRequestAlloc encodes the subject name, the public key and the attributes and joins
// them into the request info. Those exact bytes are hashed, signed and then embedded unchanged in
// the outer request, so nothing may re-encode them after the digest. A status value carries the
// first failure past the later steps to one shared cleanup.
static constexpr const char* kTarnModule = "ibe/cert/p10request";

// clang-format off
ASN1_SEQUENCE(Asn1P10RequestInfo) = {
    ASN1_SIMPLE(Asn1P10RequestInfo, version, ASN1_INTEGER),
    ASN1_SIMPLE(Asn1P10RequestInfo, name, Asn1Encoded),
    ASN1_SIMPLE(Asn1P10RequestInfo, pubKey, Asn1Encoded),
    ASN1_SIMPLE(Asn1P10RequestInfo, attributes, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1P10RequestInfo)
IMPLEMENT_ASN1_FUNCTIONS(Asn1P10RequestInfo)

ASN1_SEQUENCE(Asn1P10Request) = {
    ASN1_SIMPLE(Asn1P10Request, requestInfo, Asn1Encoded),
    ASN1_SIMPLE(Asn1P10Request, sigAlgId, Asn1AlgorithmId),
    ASN1_SIMPLE(Asn1P10Request, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Asn1P10Request)
IMPLEMENT_ASN1_FUNCTIONS(Asn1P10Request)
    // clang-format on

    namespace
{
    // The content bytes of the OID alone, because they go into the algorithm identifier's oid
    // field. The two OID arrays below are complete elements, 06 09 and nine content bytes, because
    // they are copied straight into the output.
    const unsigned char kDsaWithSha1[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
    const unsigned char kExtensionRequest[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0E};
    const unsigned char kIdentityExtension[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x03, 0x01};
    // DER writes TRUE as FF. The flag has to be present because an extension without it counts as
    // not critical.
    const unsigned char kCriticalTrue[] = {0x01, 0x01, 0xFF};
    constexpr uint32_t kPrintableString = 0x13;
    // Room for a DER signature with a 160-bit q: two integers of at most 21 content bytes give 2 +
    // 2 * (2 + 21) = 48.
    constexpr uint32_t kSignatureBuffer = 56;

    // Full size of an element with a one-byte tag: tag, DER length field, content. Content of 100
    // bytes gives 1 + 1 + 100 = 102, while 135 needs a two-byte length field and gives 138.
    uint32_t Wrapped(uint32_t content)
    {
        return 1 + TarnDerLengthSize(content, 0) + content;
    }

    // Logs the status and hands it back, so that a caller can log and return in one statement. Set
    // origin where the error arises here and clear it where a callee's status is passed on.
    int Fail(TnLibCtx * lib, int status, bool origin, const char* function)
    {
        TarnLogErrorFromContext(lib, nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule, function, __LINE__,
                                nullptr);
        return status;
    }

    // Hashes the data in one call; digest must have room for 20 bytes. The algorithm object is
    // destroyed after a failed step as well as after success.
    int Sha1(TnLibCtx * lib, const unsigned char* data, uint32_t length, unsigned char* digest)
    {
        TnAlgorithmObject* sha1 = nullptr;
        uint32_t digestLength = 0;
        int status = TnCreateAlgorithmObject(lib, TnAlgorithmImplSHA1, nullptr, &sha1);
        if (status == TN_SUCCESS) status = TnDigestInit(sha1);
        if (status == TN_SUCCESS) status = TnDigestFinal(sha1, data, length, digest, 20, &digestLength);
        if (sha1) TnDestroyAlgorithmObject(&sha1);
        return status;
    }

    // Joins the parts under version 0, the number PKCS#10 gives its first version. The name, key
    // and attributes must arrive as complete DER elements, since the template adds no header of
    // its own to them.
    int EncodeRequestInfo(TnLibCtx * lib, const unsigned char* name, uint32_t nameLength, const unsigned char* spki,
                          uint32_t spkiLength, const unsigned char* attributes, uint32_t attributesLength,
                          unsigned char** outDer, uint32_t* outLength)
    {
        Asn1P10RequestInfo* info = Asn1P10RequestInfo_new();
        int status = info ? TN_SUCCESS : TN_ERROR_MEMORY;
        // The status test comes first so that a failed allocation of info is not dereferenced. A
        // setter that fails is reported as a memory error.
        if (status == TN_SUCCESS &&
            (!ASN1_INTEGER_set(info->version, 0) || !TarnAsn1StringSetData(info->name, name, nameLength) ||
             !TarnAsn1StringSetData(info->pubKey, spki, spkiLength) ||
             !TarnAsn1StringSetData(info->attributes, attributes, attributesLength)))
            status = TN_ERROR_MEMORY;
        if (status == TN_SUCCESS) status = TARN_I2D_ALLOC(lib, info, Asn1P10RequestInfo, outDer, outLength);
        Asn1P10RequestInfo_free(info);
        return status;
    }

    // Wraps the signed bytes, the algorithm and the signature in the outer SEQUENCE. requestInfo
    // must be the very buffer that was hashed, or the signature will not verify.
    int EncodeRequest(TnLibCtx * lib, const unsigned char* requestInfo, uint32_t requestInfoLength,
                      const unsigned char* signature, uint32_t signatureLength, unsigned char** outDer,
                      uint32_t* outLength)
    {
        Asn1P10Request* request = Asn1P10Request_new();
        int status = request ? TN_SUCCESS : TN_ERROR_MEMORY;
        // ASN1_BIT_STRING_set takes a non-const pointer but copies the bytes, so the cast does not
        // let it change the signature.
        if (status == TN_SUCCESS &&
            (!TarnAsn1StringSetData(request->requestInfo, requestInfo, requestInfoLength) ||
             !TarnAsn1StringSetData(request->sigAlgId->oid, kDsaWithSha1, sizeof kDsaWithSha1) ||
             !ASN1_BIT_STRING_set(request->signature, const_cast<unsigned char*>(signature),
                                  static_cast<int>(signatureLength))))
            status = TN_ERROR_MEMORY;
        if (status == TN_SUCCESS) {
            // Zero unused bits, stated explicitly rather than derived from the last byte.
            request->signature->flags &= ~0x07L;
            // With this flag set, OpenSSL takes the unused-bit count from the low three flag bits
            // cleared above. Without it, a signature ending in 0x40 would be written with six
            // unused bits, and trailing zero bytes would be dropped.
            request->signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
            status = TARN_I2D_ALLOC(lib, request, Asn1P10Request, outDer, outLength);
        }
        Asn1P10Request_free(request);
        return status;
    }

}  // namespace

// Encodes twice, first to learn the size and then into a buffer of that size. The caller frees the
// result with TnFree; on failure the output arguments are left untouched.
int BuildSubjectNameAlloc(TnLibCtx* libCtx, const char* commonName, uint32_t length, unsigned char** outDer,
                          uint32_t* outLength)
{
    // The name is passed on below as a C string without its length, so an embedded NUL would cut
    // it short. "ab\0c" with length 4 has a strlen of 2 and is refused.
    if (!commonName || std::strlen(commonName) != length) return Fail(libCtx, TN_ERROR_INVALID_INPUT, true, __func__);
    TarnX500Name* name = nullptr;
    int status = TarnCreateX500NameObject(libCtx, &name);
    if (status == TN_SUCCESS) status = TarnAddAttributeToX500Name(name, 1, TarnAttributeTypeCommonName, commonName);
    uint32_t size = 0;
    if (status == TN_SUCCESS) {
        // With no buffer, TN_ERROR_BUFFER_TOO_SMALL is the expected answer and brings the size, so
        // it is turned back into success.
        status = TarnEncodeX500Name(name, nullptr, 0, &size);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TN_SUCCESS;
    }
    unsigned char* der = nullptr;
    if (status == TN_SUCCESS) {
        der = static_cast<unsigned char*>(TarnAlloc(libCtx, size, 0, __func__, __LINE__));
        if (!der) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) status = TarnEncodeX500Name(name, der, size, &size);
    // Released before the status is looked at, so success and failure share this one call.
    TarnDestroyX500Name(&name);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &der);
        return Fail(libCtx, status, false, __func__);
    }
    *outDer = der;
    *outLength = size;
    return TN_SUCCESS;
}

// Works out the sizes from the innermost element outwards, allocates once, then writes from the
// outermost header inwards. The caller frees the result with TnFree.
int BuildRequestAttributesAlloc(const unsigned char* encoding, uint32_t encodingLength, TnLibCtx* libCtx,
                                unsigned char** outDer, uint32_t* outLength)
{
    char* text = nullptr;
    uint32_t n = 0;
    int status = qxBase64Encode(&text, &n, encoding, encodingLength, 1, libCtx);
    if (status != TN_SUCCESS) return Fail(libCtx, status, false, __func__);
    // Each variable holds the full size of its element, header included. For n = 100 they run 102,
    // 104, 120, 122, 124, 138 and 141; the step from 124 to 138 adds the 11-byte OID and a
    // three-byte header.
    uint32_t printable = Wrapped(n);
    uint32_t octets = Wrapped(printable);
    uint32_t extension = Wrapped(sizeof kIdentityExtension + sizeof kCriticalTrue + octets);
    uint32_t extensions = Wrapped(extension);
    uint32_t set = Wrapped(extensions);
    uint32_t attribute = Wrapped(sizeof kExtensionRequest + set);
    uint32_t total = Wrapped(attribute);
    auto* der = static_cast<unsigned char*>(TarnAlloc(libCtx, total, 0, __func__, __LINE__));
    if (!der) {
        // The Base64 text is already allocated here, so this exit has to free it too.
        TnFree(libCtx, &text);
        return Fail(libCtx, TN_ERROR_MEMORY, true, __func__);
    }
    unsigned char* at = der;
    // Each header is written from the content length the sizes above were built from, so no
    // length has to be found again from its wrapped size.
    auto header = [&at](uint32_t tag, uint32_t content) { at += TarnDerEncodeTagAndLen(at, tag, content, 0); };
    // Neither helper checks the room left: the writes must add up to exactly total. Change the
    // sizes above and the writes below together.
    auto bytes = [&at](const unsigned char* data, uint32_t length) {
        std::memcpy(at, data, length);
        at += length;
    };
    // The header helper takes content sizes, so the outer [0] gets the full size of the attribute,
    // and the attribute's own SEQUENCE gets the OID plus the SET.
    header(0xA0, attribute);
    header(0x30, sizeof kExtensionRequest + set);
    bytes(kExtensionRequest, sizeof kExtensionRequest);
    header(0x31, extensions);
    header(0x30, extension);
    header(0x30, sizeof kIdentityExtension + sizeof kCriticalTrue + octets);
    bytes(kIdentityExtension, sizeof kIdentityExtension);
    bytes(kCriticalTrue, sizeof kCriticalTrue);
    // The octet string's content is itself a DER element, hence two headers in a row. For n = 100
    // they are 04 66 and 13 64.
    header(0x04, printable);
    header(kPrintableString, n);
    bytes(reinterpret_cast<const unsigned char*>(text), n);
    TnFree(libCtx, &text);
    *outDer = der;
    *outLength = total;
    return TN_SUCCESS;
}

// Builds the three parts, then the request info, then the signature over it. Every intermediate
// buffer starts as null and is released at the end whichever step failed; the DER handed out is a
// separate allocation for the caller to free.
int BuildP10DsaRequestAlloc(TnLibCtx* libCtx, TarnSurrenderRecord* surrender, TnIdentityObject* identity,
                            TnKeyObject* publicKey, TnKeyObject* privateKey, TnRandomObject* random,
                            unsigned char** outDer, uint32_t* outLength)
{
    TnIdentityCommonName* cn = nullptr;
    int status = TnGetIdentityParam(identity, TnIdentityParamCommonName, &cn);
    unsigned char *name = nullptr, *spki = nullptr, *attributes = nullptr, *requestInfo = nullptr;
    uint32_t nameLength = 0, spkiLength = 0, attributesLength = 0, requestInfoLength = 0;
    if (status == TN_SUCCESS) status = BuildSubjectNameAlloc(libCtx, cn->name, cn->length, &name, &nameLength);
    if (status == TN_SUCCESS) {
        status = TnDerEncodeAlgId(libCtx, TnDerCoderDSAPublicKey, publicKey, nullptr, 0, &spkiLength);
        // No key encodes into zero bytes, so success without a buffer is treated as an error. Only
        // TN_ERROR_BUFFER_TOO_SMALL leads on to the allocation.
        if (status == TN_SUCCESS) status = TN_ERROR_INVALID_INPUT;
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            spki = static_cast<unsigned char*>(TarnAlloc(libCtx, spkiLength, 0, __func__, __LINE__));
            status = spki ? TnDerEncodeAlgId(libCtx, TnDerCoderDSAPublicKey, publicKey, spki, spkiLength, &spkiLength)
                          : TN_ERROR_MEMORY;
        }
    }
    if (status == TN_SUCCESS)
        status = BuildRequestAttributesAlloc(identity->encoding, identity->encodingLength, libCtx, &attributes,
                                             &attributesLength);
    if (status == TN_SUCCESS)
        status = EncodeRequestInfo(libCtx, name, nameLength, spki, spkiLength, attributes, attributesLength,
                                   &requestInfo, &requestInfoLength);
    // Digest, then signature: both live in one buffer that is wiped before return.
    unsigned char buffer[20 + kSignatureBuffer] = {};
    // The digest takes bytes 0 to 19 and the signature bytes 20 to 75.
    unsigned char* digest = buffer;
    unsigned char* signature = buffer + 20;
    uint32_t signatureLength = 0;
    if (status == TN_SUCCESS) status = Sha1(libCtx, requestInfo, requestInfoLength, digest);
    TnAlgorithmObject* signer = nullptr;
    uint32_t format = TN_DSA_SIGNATURE_DER;
    if (status == TN_SUCCESS) status = TnCreateAlgorithmObject(libCtx, TnAlgorithmImplDSASign, &format, &signer);
    if (status == TN_SUCCESS && surrender) status = TarnSetObjectSurrenderCtx(signer, surrender);
    // The capacity goes in and the real length comes back, because the DER integers of a DSA
    // signature vary in size. The random object is needed since DSA uses a new secret number for
    // each signature.
    if (status == TN_SUCCESS)
        status = TnSign(signer, privateKey, random, 1, digest, 20, signature, kSignatureBuffer, &signatureLength);
    if (signer) TnDestroyAlgorithmObject(&signer);
    if (status == TN_SUCCESS)
        status = EncodeRequest(libCtx, requestInfo, requestInfoLength, signature, signatureLength, outDer, outLength);
    // A plain memset before return could be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(buffer, sizeof buffer);
    TnFree(libCtx, &name);
    TnFree(libCtx, &spki);
    TnFree(libCtx, &attributes);
    TnFree(libCtx, &requestInfo);
    if (status != TN_SUCCESS) return Fail(libCtx, status, false, __func__);
    return TN_SUCCESS;
}

// Entry point that fills a request object. The pair is tested before anything is built, because a
// request signed by a key that does not match its public key could not be verified.
int TnCertRequestTypeP10DSA(TnIdentityObject* identity, TnKeyObject* publicKey, TnKeyObject* privateKey,
                            TnCertRequestObject* request, TnRandomObject* random, int code)
{
    // Checked before request is touched, so there is no library context to log with yet.
    if (code != TN_CERT_REQUEST_TYPE_CODE) return Fail(nullptr, TN_ERROR_INVALID_TYPE, true, __func__);
    TnLibCtx* lib = request->header.libCtx;
    if (!random) random = static_cast<TnRandomObject*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_RANDOM_OBJ));
    // Covers both the caller's random object and the one taken from the library context, which may
    // not have been set.
    if (!TarnIsKind(random, TN_KIND_RANDOM)) return Fail(lib, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    TarnSurrenderRecord* surrender = request->header.surrender;
    int status = TarnTestDsaKeyPair(lib, surrender, publicKey, privateKey, random);
    unsigned char* der = nullptr;
    uint32_t length = 0;
    if (status == TN_SUCCESS)
        status = BuildP10DsaRequestAlloc(lib, surrender, identity, publicKey, privateKey, random, &der, &length);
    if (status == TN_SUCCESS) {
        TnDerCoder coders[1] = {TnDerCoderDSAPublicKey};
        TnCertDerInfo info{coders, 1, der, length};
        status = TnSetCertRequestParam(request, TnCertRequestParamP10Der, &info);
    }
    // Freed after success as well, so nothing may keep info.der once the setter has returned.
    TnFree(lib, &der);
    if (status != TN_SUCCESS) return Fail(lib, status, false, __func__);
    return TN_SUCCESS;
}
