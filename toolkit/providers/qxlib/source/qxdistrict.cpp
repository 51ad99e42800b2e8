// District parameter texts: the parameter-set types, the parser, the check of origin and the
// retrieval from the parameter server.
#include "providers/qxlib/source/qxdistrict.h"

#include <cstring>
#include <string>
#include <string_view>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "providers/qxlib/source/qxhost.h"
#include "providers/qxlib/source/qxutils.h"
#include "providers/transport/transctx.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/memory.h"
#include "tn/pkcs7.h"
#include "tn/time.h"

// Turns a district parameter text, made of a signed PKCS#7 block followed by certificate blocks,
// into a QxDistrictParams, and checks such texts against a district's name. Retrieval builds a URL
// from the domain or qualified name, passes the reply to the parser and then to the verifier, and
// hands out object and text when both succeed. Parsing alone checks structure but neither
// signature nor names. The parser keeps the certificates in text order, and verification depends
// on it: index 0 is taken as the CA, index 1 as the signer. Verification works on the PKCS#7
// object kept from parsing, with a chain-check callback installed for that one call.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxdistrict";

// These OpenSSL templates generate the d2i, i2d, new and free functions of each type. The order of
// the fields is the order on the wire, so moving a line changes the format. Inner types come first
// because the later templates refer to them. The parser decodes two of them directly,
// QxPublicParameters and Asn1IETFDistrict.
ASN1_SEQUENCE(QxFieldId) =
    {
        ASN1_SIMPLE(QxFieldId, fieldType, Asn1ObjectId),
        ASN1_SIMPLE(QxFieldId, p, ASN1_INTEGER),
} ASN1_SEQUENCE_END(QxFieldId) IMPLEMENT_ASN1_FUNCTIONS(QxFieldId)

        ASN1_SEQUENCE(QxCurve) =
            {
                ASN1_OPT(QxCurve, type, Asn1ObjectId),
                ASN1_SIMPLE(QxCurve, a, ASN1_OCTET_STRING),
                ASN1_SIMPLE(QxCurve, b, ASN1_OCTET_STRING),
                ASN1_OPT(QxCurve, seed, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(QxCurve) IMPLEMENT_ASN1_FUNCTIONS(QxCurve)

                ASN1_SEQUENCE(QxEcParameters) =
                    {
                        ASN1_SIMPLE(QxEcParameters, version, ASN1_INTEGER),
                        ASN1_SIMPLE(QxEcParameters, fieldId, QxFieldId),
                        ASN1_SIMPLE(QxEcParameters, curve, QxCurve),
                        ASN1_SIMPLE(QxEcParameters, base, ASN1_OCTET_STRING),
                        ASN1_SIMPLE(QxEcParameters, order, ASN1_INTEGER),
                        ASN1_OPT(QxEcParameters, cofactor, ASN1_INTEGER),
} ASN1_SEQUENCE_END(QxEcParameters) IMPLEMENT_ASN1_FUNCTIONS(QxEcParameters)

                        ASN1_SEQUENCE(QxUsageParams) =
                            {
                                ASN1_SIMPLE(QxUsageParams, usage, Asn1ObjectId),
                                ASN1_SIMPLE(QxUsageParams, reference, ASN1_OCTET_STRING),
                                ASN1_OPT(QxUsageParams, ecParams, QxEcParameters),
} ASN1_SEQUENCE_END(QxUsageParams) IMPLEMENT_ASN1_FUNCTIONS(QxUsageParams)

                                ASN1_SEQUENCE(QxPublicParameters) =
                                    {
                                        ASN1_SIMPLE(QxPublicParameters, version, ASN1_INTEGER),
                                        ASN1_SIMPLE(QxPublicParameters, defReference, ASN1_OCTET_STRING),
                                        ASN1_SIMPLE(QxPublicParameters, defECParams, QxEcParameters),
                                        ASN1_SET_OF_OPT(QxPublicParameters, usageParams, QxUsageParams),
                                        ASN1_SIMPLE(QxPublicParameters, validity, Asn1Encoded),
                                        ASN1_SET_OF_OPT(QxPublicParameters, extensions, Asn1X509Extension),
} ASN1_SEQUENCE_END(QxPublicParameters) IMPLEMENT_ASN1_FUNCTIONS(QxPublicParameters)

                                        ASN1_SEQUENCE(Asn1IBEPubParameter) =
                                            {
                                                ASN1_SIMPLE(Asn1IBEPubParameter, oid, Asn1ObjectId),
                                                ASN1_SIMPLE(Asn1IBEPubParameter, paramData, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1IBEPubParameter) IMPLEMENT_ASN1_FUNCTIONS(Asn1IBEPubParameter)

                                                ASN1_SEQUENCE(Asn1IETFDistrict) =
                                                    {
                                                        ASN1_SIMPLE(Asn1IETFDistrict, version, ASN1_INTEGER),
                                                        ASN1_SIMPLE(Asn1IETFDistrict, districtName, ASN1_UTF8STRING),
                                                        ASN1_SIMPLE(Asn1IETFDistrict, serialNum, ASN1_INTEGER),
                                                        ASN1_SIMPLE(Asn1IETFDistrict, validity, Asn1Encoded),
                                                        ASN1_SEQUENCE_OF(Asn1IETFDistrict, pubParams,
                                                                         Asn1IBEPubParameter),
                                                        ASN1_SIMPLE(Asn1IETFDistrict, schema, Asn1ObjectId),
                                                        ASN1_SEQUENCE_OF_OPT(Asn1IETFDistrict, extensions,
                                                                             Asn1X509Extension),
} ASN1_SEQUENCE_END(Asn1IETFDistrict) IMPLEMENT_ASN1_FUNCTIONS(Asn1IETFDistrict)

                                                        const
    unsigned char kQxOldCurveOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x01, 0x01};
const unsigned char kQxExtCertsOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x04};
const unsigned char kQxExtSchemasOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x05};
// Holds the content bytes of the object identifier without tag and length, because
// qxDistrictQualifiedNameOf compares it by size and memcmp with the decoded oid.
const unsigned char kQxExtQualifiedNameOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x06};
const unsigned char kQxExtDsaParamsOid[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x09};

// Shared by the PKCS#7 reader, the certificate objects and the chain verification. The count 3 is
// written out at those three uses, so a change in the size of this array must be carried there
// too.
TnDerCoder kQxDistrictCoders[3] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};

namespace {

// Skips one line break as it stands: CR LF, LF or CR.
size_t SkipLineBreak(std::string_view text, size_t pos)
{
    // At most one break is taken: in CR LF CR LF, position 0 gives 2, not 4. A position at the end
    // of the text, or on another character, comes back unchanged.
    if (pos < text.size() && text[pos] == '\r')
        ++pos;
    else if (pos < text.size() && text[pos] == '\n')
        return pos + 1;
    else
        return pos;
    // A CR has been passed here, so a following LF belongs to the same break.
    if (pos < text.size() && text[pos] == '\n') ++pos;
    return pos;
}

bool StartsWith(std::string_view text, size_t pos, std::string_view prefix)
{
    // pos must not exceed text.size(): the unsigned difference would wrap and compare would throw.
    // The parser's positions keep to this, since they follow a marker already found in the text.
    return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

int Fail(TnLibCtx* lib, int status)
{
    // Logs under the parser's name rather than this helper's, so that an error exit there is a
    // single return.
    TARN_LOG_NAMED(lib, nullptr, status, TN_LOG_ORIGIN, "qxDistrictParametersNew");
    return status;
}

// The signed content of a PKCS#7 block, read with the district coders.
int ReadSignedData(TnLibCtx* lib, TnMpIntCtx* mp, const unsigned char* der, uint32_t length, TnPkcs7Object** outP7,
                   unsigned char** outContent, uint32_t* outContentLength)
{
    void* decoders[1] = {reinterpret_cast<void*>(TnIdentitySchemaDecode822Email)};
    // The reader takes the shared coders, one identity decoder and the integer context. This
    // struct and the decoder array live on the stack of this call, which also does all the
    // reading.
    TnPkcs7ReadInfo info{kQxDistrictCoders, 3, decoders, 1, mp};
    TnPkcs7Object* p7 = nullptr;
    unsigned char* content = nullptr;
    uint32_t consumed = 0, size = 0;
    int status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadSignedData, &info, &p7);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(p7);
    if (status == TN_SUCCESS) {
        // The first pass offers no output buffer and so serves to learn the content size.
        // TN_ERROR_BUFFER_TOO_SMALL is the expected answer when there is content. The second pass
        // continues behind the bytes already consumed instead of starting again: with 900 bytes
        // given and 200 consumed, it gets the remaining 700.
        status = TnPkcs7ReadFinal(p7, der, length, &consumed, nullptr, 0, &size);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            // Keeps the unsigned length - consumed below from wrapping round.
            if (consumed > length) consumed = length;
            // A size of zero still asks for one byte, so the second pass has a real buffer to
            // write to.
            status = TnMalloc(lib, size ? size : 1, 0, &content);
            if (status == TN_SUCCESS) {
                uint32_t rest = 0;
                status = TnPkcs7ReadFinal(p7, der + consumed, length - consumed, &rest, content, size, &size);
            }
        } else if (status == TN_SUCCESS) {
            size = 0;  // no content
        }
    }
    // On failure both objects are released here and the outputs stay untouched. On success the
    // caller owns them, and content is null with length 0 when the block carried none.
    if (status != TN_SUCCESS) {
        TnFree(lib, &content);
        TnDestroyPkcs7Object(&p7);
        return status;
    }
    *outP7 = p7;
    *outContent = content;
    *outContentLength = size;
    return TN_SUCCESS;
}

int AppendCert(TnLibCtx* lib, TnMpIntCtx* mp, QxDistrictParams* params, const unsigned char* der, uint32_t length)
{
    // The certificate belongs to this function until the array has grown, hence the destroy on
    // failure. The count goes up together with the store, so qxDistrictParametersFree meets only
    // filled slots whatever step failed.
    TnCertObject* cert = nullptr;
    int status = qxDistrictCertFromDer(lib, mp, der, length, &cert);
    if (status == TN_SUCCESS)
        status = TnRealloc(lib, (params->certCount + 1) * sizeof(TnCertObject*), 0, &params->certs);
    if (status != TN_SUCCESS) {
        TnDestroyCertObject(&cert);
        return status;
    }
    params->certs[params->certCount++] = cert;
    return TN_SUCCESS;
}

// Decodes one whole DER value with a template; null when it does not fill the bytes exactly.
template <class T>
T* DecodeWhole(T* (*d2i)(T**, const unsigned char**, long), void (*freeValue)(T*), const unsigned char* der,
               uint32_t length)
{
    // d2i moves this pointer past what it read, which shows whether bytes are left over. A
    // 300-byte input whose value ends after 298 bytes is therefore refused, and the decoded value
    // is freed.
    const unsigned char* at = der;
    T* value = d2i(nullptr, &at, static_cast<long>(length));
    if (value && at != der + length) {
        freeValue(value);
        value = nullptr;
    }
    return value;
}

// ---- the check of origin ----

// A name of the district: "<domain>[#serial][:suffix]". *outSerial is empty without a serial.
bool SplitName(std::string_view name, std::string_view* outDomain, std::string_view* outSerial)
{
    // The suffix is cut before the serial is looked for, so a '#' behind the colon does not count.
    // "example.org#7:x" gives domain "example.org" and serial "7", while "example.org:a#7" gives
    // no serial. Without a colon, find returns npos and substr keeps the whole name.
    name = name.substr(0, name.find(':'));
    const size_t hash = name.find('#');
    *outDomain = name.substr(0, hash);
    *outSerial = hash == std::string_view::npos ? std::string_view() : name.substr(hash + 1);
    // A name such as "#7" has no domain and is reported as unusable.
    return !outDomain->empty();
}

bool SameText(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only, so the result does not depend on the locale. Bytes outside A to Z
    // must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The district asked for, as views into the caller's strings. Those strings must outlive the
// verification.
struct Wanted {
    std::string_view domain;
    std::string_view serial;  // empty when only the domain was asked for
};

bool NamesDistrict(std::string_view name, const Wanted& wanted)
{
    std::string_view domain, serial;
    if (!SplitName(name, &domain, &serial) || !SameText(domain, wanted.domain)) return false;
    // A serial missing on either side matches any serial. Where both are given they are compared
    // as text: "example.org#7" matches a request for "example.org" or "example.org#7", but not
    // "example.org#8" or "example.org#07".
    return serial.empty() || wanted.serial.empty() || serial == wanted.serial;
}

bool CertNamesDistrict(TnCertObject* cert, const Wanted& wanted)
{
    TnCertText* cn = nullptr;
    // A certificate whose common name is missing or cannot be read counts as not naming the
    // district, rather than as an error.
    if (TnGetCertParam(cert, TnCertParamSubjectCommonName, &cn) != TN_SUCCESS || !cn || !cn->text) return false;
    return NamesDistrict(std::string_view(cn->text, cn->length), wanted);
}

bool IsCa(TnCertObject* cert)
{
    TnCertBasicUsage* usage = nullptr;
    // Both marks are required, the CA flag and the right to sign certificates. A certificate
    // without basic usage data is no CA.
    return TnGetCertParam(cert, TnCertParamBasicUsage, &usage) == TN_SUCCESS && usage && usage->ca == 1 &&
           (usage->keyUsage & TN_CERT_USAGE_KEY_CERT_SIGN);
}

bool SameDer(TnCertObject* cert, const unsigned char* der, uint32_t length)
{
    // Compares the encodings byte for byte, so another certificate with the same names or key does
    // not pass for this one.
    TnItem* item = nullptr;
    return TnGetCertParam(cert, TnCertParamX509DerData, &item) == TN_SUCCESS && item && item->len == length &&
           std::memcmp(item->data, der, length) == 0;
}

// Reaches DistrictChainCheck as an untyped pointer. It lives on the stack of
// qxDistrictParametersVerify and owns nothing it points to.
struct ChainCheckCtx {
    TnLibCtx* lib;
    QxDistrictParams* params;
    Wanted wanted;
};

// The signer must be the text's second certificate, name the district, be valid now for signing
// and chain to the text's first certificate, a CA that names the district.
int DistrictChainCheck(void* checkCtx, TnPkcs7Object*, uint32_t, const unsigned char* certDer, uint32_t certDerLength,
                       const TarnP7VerifyArgs*, int* outTrusted)
{
    auto* ctx = static_cast<ChainCheckCtx*>(checkCtx);
    QxDistrictParams* params = ctx->params;
    *outTrusted = 0;
    // A refusal is reported as TN_SUCCESS with *outTrusted left at 0. An error status is kept for
    // the case that the check itself could not be carried out.
    if (params->certCount != 2) return TN_SUCCESS;
    TnCertObject* ca = params->certs[0];
    TnCertObject* signer = params->certs[1];
    // certDer is the signer's certificate as handed over by the PKCS#7 verification. Comparing it
    // with certs[1] ties the signature to the certificate block in the text. These comparisons
    // come before the costlier chain verification.
    if (!SameDer(signer, certDer, certDerLength) || !IsCa(ca) || !CertNamesDistrict(ca, ctx->wanted) ||
        !CertNamesDistrict(signer, ctx->wanted))
        return TN_SUCCESS;
    TnCertVerifyCtx* verifier = nullptr;
    TnCertVerifyInfo info{};
    // The current time goes into the verification info, so a text accepted earlier can be refused
    // once a certificate has run out.
    int status = TnGetTime(ctx->lib, &info.time);
    info.usage = TN_CERT_USAGE_DIGITAL_SIGNATURE;
    if (status == TN_SUCCESS) status = TnCreateCertVerifyCtx(ctx->lib, TnCertVerifyImplBasic, nullptr, &verifier);
    if (status != TN_SUCCESS) return status;
    TnCertList trusted{1, &params->certs[0]};
    int verified = 0;
    status =
        TnVerifyCert(signer, verifier, &info, kQxDistrictCoders, 3, &trusted, nullptr, nullptr, nullptr, &verified);
    TnDestroyCertVerifyCtx(&verifier);
    // A certificate the check cannot judge (unknown algorithm, unreadable element) is one that
    // does not chain: the text is refused as not the district's, not taken for a failure to reach
    // the district. Only a failure of the machinery itself stops the verification.
    if (status == TN_ERROR_MEMORY || status == TN_ERROR_NO_CERT_VERIFY_CTX || status == TN_ERROR_INVALID_CERT_VFY_CTX)
        return status;
    *outTrusted = status == TN_SUCCESS ? verified : 0;
    return TN_SUCCESS;
}

bool ContentNamesDistrict(const QxDistrictParams* params, const Wanted& wanted)
{
    // The IETF form carries name and serial in separate fields, so the name is compared with an
    // empty wanted serial and the number is checked on its own below.
    if (params->ietf) {
        const Asn1IETFDistrict* d = params->ietf;
        std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d->districtName)),
                              static_cast<size_t>(ASN1_STRING_length(d->districtName)));
        if (!NamesDistrict(name, Wanted{wanted.domain, {}})) return false;
        uint64_t serial = 0;
        // The serial is compared in decimal form: serialNum 7 matches "7" but not "07". A negative
        // number, or one too large for 64 bits, fails the conversion and so does not match.
        if (!wanted.serial.empty() &&
            (ASN1_INTEGER_get_uint64(&serial, d->serialNum) != 1 || std::to_string(serial) != wanted.serial))
            return false;
    }
    // The parser leaves exactly one of the two forms set, so oldForm can be used whenever ietf is
    // null.
    STACK_OF(ASN1_VALUE)* extensions = params->ietf ? params->ietf->extensions : params->oldForm->extensions;
    std::string_view qualified;
    bool found = false;
    if (qxDistrictQualifiedNameOf(extensions, &qualified, &found) != TN_SUCCESS) return false;
    // An extension that is present must agree, also where the IETF fields already matched. For the
    // old form it is the one name compared here, and without it the result is true. An extension
    // that cannot be read was refused above.
    return !found || NamesDistrict(qualified, wanted);
}

}  // namespace

// Looks up the qualified name extension, and the first match decides. Absence is a success with
// *outFound false, and only a malformed value gives an error. The returned view points into the
// extension's own data, so it is valid only as long as the extensions are.
int qxDistrictQualifiedNameOf(STACK_OF(ASN1_VALUE) * extensions, std::string_view* outName, bool* outFound)
{
    *outFound = false;
    // The extensions are optional in both forms, so a null stack counts as empty.
    const int count = extensions ? sk_ASN1_VALUE_num(extensions) : 0;
    for (int i = 0; i < count; ++i) {
        auto* e = reinterpret_cast<Asn1X509Extension*>(sk_ASN1_VALUE_value(extensions, i));
        if (!e->oid || e->oid->length != sizeof kQxExtQualifiedNameOid ||
            std::memcmp(e->oid->data, kQxExtQualifiedNameOid, sizeof kQxExtQualifiedNameOid) != 0 || !e->value)
            continue;
        uint32_t tag = 0, fieldSize = 0, low = 0, high = 0;
        const auto length = static_cast<uint32_t>(ASN1_STRING_length(e->value));
        const unsigned char* data = ASN1_STRING_get0_data(e->value);
        // The value must be one element that fills it exactly: one tag byte, fieldSize bytes of
        // length and low bytes of content. For a 14-byte value with a one-byte length of 12 the
        // sum is 1 + 1 + 12 = 14. Adding in 64 bits keeps a huge length from wrapping to a
        // matching sum.
        if (TarnDecodeTagAndLen(nullptr, data, length, &tag, &fieldSize, &low, &high, 4) != TN_SUCCESS || high ||
            uint64_t(1) + fieldSize + low != length)
            return TN_ERROR_INVALID_ENCODING;
        *outName = std::string_view(reinterpret_cast<const char*>(data) + 1 + fieldSize, low);
        *outFound = true;
        return TN_SUCCESS;
    }
    return TN_SUCCESS;
}

int qxDistrictCertFromDer(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const unsigned char* der, uint32_t length,
                          TnCertObject** outCert)
{
    TnCertObject* cert = nullptr;
    TnCertDerInfo info{kQxDistrictCoders, 3, der, length};
    // Two steps are needed: an object is created with the integer context, then filled from the
    // DER bytes. If the second fails, the half-built object is destroyed and *outCert is not
    // written.
    int status = TnCreateCertObject(libCtx, TnCertImplMpCtx, mpCtx, &cert);
    if (status == TN_SUCCESS) status = TnSetCertParam(cert, TnCertParamX509Der, &info);
    if (status != TN_SUCCESS) {
        TnDestroyCertObject(&cert);
        return status;
    }
    *outCert = cert;
    return TN_SUCCESS;
}

int qxDistrictParametersNew(QxDistrictParams** outParams, const char* textArg, uint32_t length, TnMpIntCtx* mpCtx,
                            TnLibCtx* libCtx)
{
    if (!outParams || !textArg) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    const std::string_view text(textArg, length);
    // The exits up to the allocation of params have nothing to release, so they can return
    // directly.
    if (length <= 20) return Fail(libCtx, TN_ERROR_INVALID_DIST_PARAMS);
    // The optional first line chooses the form of the content, which is decoded only after all
    // blocks have been read.
    const bool ietf = StartsWith(text, 0, QX_IETF_LINE);
    size_t pos = 0;
    if (ietf) {
        // sizeof counts the literal's terminating NUL, hence the - 1 here and at the other
        // markers.
        pos = SkipLineBreak(text, sizeof QX_IETF_LINE - 1);
        if (!StartsWith(text, pos, QX_PKCS7_BEGIN)) return Fail(libCtx, TN_ERROR_INVALID_DIST_PARAMS);
    } else if (!StartsWith(text, 0, QX_PKCS7_BEGIN)) {
        return Fail(libCtx, TN_ERROR_INVALID_DIST_PARAMS);
    }
    pos = SkipLineBreak(text, pos + sizeof QX_PKCS7_BEGIN - 1);
    const size_t end = text.find(QX_PKCS7_END, pos);
    if (end == std::string_view::npos) return Fail(libCtx, TN_ERROR_INVALID_DIST_PARAMS);

    // Zeroed memory makes the object fit for qxDistrictParametersFree at once: null pointers and a
    // certificate count of 0. From here on errors are collected in status and lead to the one
    // cleanup at the end.
    auto* params = static_cast<QxDistrictParams*>(TARN_ALLOC_ZERO(libCtx, sizeof(QxDistrictParams), 0));
    if (!params) return Fail(libCtx, TN_ERROR_MEMORY);
    unsigned char* der = nullptr;
    unsigned char* content = nullptr;
    uint32_t derLength = 0, contentLength = 0;
    // The object takes its own reference to the context, which qxDistrictParametersFree releases.
    int status = TnCloneObject(mpCtx, &params->mpCtx);
    if (status == TN_SUCCESS &&
        qxBase64DecodeStrict(&der, &derLength, textArg + pos, static_cast<int32_t>(end - pos), libCtx) != TN_SUCCESS)
        status = TN_ERROR_INVALID_DIST_PARAMS;
    if (status == TN_SUCCESS)
        status = ReadSignedData(libCtx, mpCtx, der, derLength, &params->p7, &content, &contentLength);
    TnFree(libCtx, &der);

    // Certificate blocks, each line break taken as it stands.
    pos = SkipLineBreak(text, end + sizeof QX_PKCS7_END - 1);
    // An earlier failure skips the loop. Otherwise it takes blocks as long as a BEGIN line stands
    // exactly at pos, so a blank line between two blocks ends it and the second block is then
    // refused as leftover text.
    while (status == TN_SUCCESS && StartsWith(text, pos, QX_CERT_BEGIN)) {
        const size_t start = SkipLineBreak(text, pos + sizeof QX_CERT_BEGIN - 1);
        const size_t stop = text.find(QX_CERT_END, start);
        // A block without its end is a cut or damaged text: dropping the certificate would accept
        // the rest as if whole.
        if (stop == std::string_view::npos) {
            status = TN_ERROR_INVALID_DIST_PARAMS;
            break;
        }
        // The certificate is built only if the Base64 decoding succeeded. Either failure is
        // reported as invalid parameters, and der is freed in both cases before the next round
        // uses it again.
        if (qxBase64DecodeStrict(&der, &derLength, textArg + start, static_cast<int32_t>(stop - start), libCtx) !=
                TN_SUCCESS ||
            AppendCert(libCtx, mpCtx, params, der, derLength) != TN_SUCCESS)
            status = TN_ERROR_INVALID_DIST_PARAMS;
        TnFree(libCtx, &der);
        pos = SkipLineBreak(text, stop + sizeof QX_CERT_END - 1);
    }
    // Whatever follows the last whole block is a block whose BEGIN line was damaged, or text that
    // does not belong: taking the text without it would drop that certificate and every later
    // one in silence. Only line breaks (and a stored text's terminating NULs) may end the text.
    if (status == TN_SUCCESS && text.find_first_not_of(std::string_view("\r\n\0", 3), pos) != std::string_view::npos)
        status = TN_ERROR_INVALID_DIST_PARAMS;

    // The content is decoded only in the form the first line announced, with no second try in the
    // other. Success therefore means exactly one of ietf and oldForm is set, which
    // ContentNamesDistrict relies on.
    if (status == TN_SUCCESS) {
        if (ietf)
            params->ietf = DecodeWhole(d2i_Asn1IETFDistrict, Asn1IETFDistrict_free, content, contentLength);
        else
            params->oldForm = DecodeWhole(d2i_QxPublicParameters, QxPublicParameters_free, content, contentLength);
        if (!params->ietf && !params->oldForm) status = TN_ERROR_INVALID_DIST_PARAMS;
    }
    TnFree(libCtx, &content);
    if (status != TN_SUCCESS) {
        qxDistrictParametersFree(&params, libCtx);
        return Fail(libCtx, status);
    }
    *outParams = params;
    return TN_SUCCESS;
}

void qxDistrictParametersFree(QxDistrictParams** params, TnLibCtx* libCtx)
{
    // Accepts a null object, so error paths may call this before anything was parsed. It also
    // copes with a partly filled object, as the parser leaves one after a failure.
    if (!params || !*params) return;
    QxDistrictParams* p = *params;
    for (uint32_t i = 0; i < p->certCount; ++i) TnDestroyCertObject(&p->certs[i]);
    TnFree(libCtx, &p->certs);
    if (p->domainCert) TnDestroyCertObject(&p->domainCert);
    TnDestroyPkcs7Object(&p->p7);
    QxPublicParameters_free(p->oldForm);
    Asn1IETFDistrict_free(p->ietf);
    if (p->mpCtx) TnReleaseObjectReference(&p->mpCtx);
    TnFree(libCtx, params);
}

int qxDistrictParametersGetDomainCert(QxDistrictParams* params, TnCertObject** outCert, TnLibCtx* libCtx)
{
    if (!params || !outCert) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The signer is at index 1 only in a text with exactly two certificates. The parser accepts
    // other counts, so the test belongs here.
    if (params->certCount != 2) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_DIST_PARAMS);
        return TN_ERROR_INVALID_DIST_PARAMS;
    }
    // The reference is made at the first call and kept, so later calls return the same object. It
    // stays owned by params: the caller must not destroy it or use it after
    // qxDistrictParametersFree. Since the first call writes to params, threads sharing one object
    // need a lock of their own.
    if (!params->domainCert) {
        int status = TnCloneObject(params->certs[1], &params->domainCert);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    *outCert = params->domainCert;
    return TN_SUCCESS;
}

int qxDistrictParametersVerify(QxDistrictParams* params, const char* domain, const char* qualifiedName,
                               TnLibCtx* libCtx)
{
    if (!params || (!domain && !qualifiedName)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    Wanted wanted;
    // The qualified name takes precedence, as only it can carry a serial: "example.org#7" asks for
    // domain "example.org" and serial "7". With a domain alone, any serial is accepted.
    if (qualifiedName) {
        std::string_view asked(qualifiedName);
        const size_t hash = asked.find('#');
        wanted.domain = asked.substr(0, hash);
        if (hash != std::string_view::npos) wanted.serial = asked.substr(hash + 1);
        // A district named both ways is one district: a domain that the qualified name does not
        // share asks for another district than the one the text is fetched and checked for.
        if (domain && !SameText(domain, wanted.domain)) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_DISTRICT_NOT_VERIFIED);
            return TN_ERROR_DISTRICT_NOT_VERIFIED;
        }
    } else {
        wanted.domain = domain;
    }
    ChainCheckCtx ctx{libCtx, params, wanted};
    int verified = 0;
    // The callback holds a pointer to ctx on this stack, while params->p7 lives on after the
    // return. It is therefore removed right after the verification, before status is looked at, so
    // that no exit leaves a dangling pointer behind.
    int status = TarnP7SetChainCheck(params->p7, DistrictChainCheck, &ctx);
    if (status == TN_SUCCESS)
        status = TnPkcs7VerifyAll(params->p7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified);
    TarnP7SetChainCheck(params->p7, nullptr, nullptr);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    // verified is tested apart from status, because a signer refused by the chain check is not an
    // error there. The names inside the signed content are compared only once the signature has
    // been accepted.
    if (!verified || wanted.domain.empty() || !ContentNamesDistrict(params, wanted)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_DISTRICT_NOT_VERIFIED);
        return TN_ERROR_DISTRICT_NOT_VERIFIED;
    }
    return TN_SUCCESS;
}

int qxRetrieveDistrictParameters(QxDistrictParams** outParams, char** outText, const char* domain,
                                 const char* qualifiedName, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                                 uint32_t timeoutMs, TnTransportCtx* transport, TnMpIntCtx* mpCtx, TnLibCtx* libCtx)
{
    if (!outParams || !outText || !http) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    char* host = nullptr;
    char* path = nullptr;
    char* url = nullptr;
    int status = TN_SUCCESS;
    // As in the verification, the qualified name wins over the domain, so the address and the
    // later check refer to the same district.
    if (qualifiedName) {
        status = qxDistrictToParameterServer(libCtx, qualifiedName, &host);
        if (status == TN_SUCCESS) {
            path = TarnDupText(libCtx, qualifiedName, __func__, __LINE__);
            // In a URL a bare '#' starts the fragment, which is not sent to the server, and the
            // serial would be lost. "example.org#7" becomes "example.org%237".
            status = path ? qxStrrepl(&path, "#", "%23", libCtx) : TN_ERROR_MEMORY;
        }
    } else if (domain) {
        status = qxDomainToParameterServer(libCtx, domain, &host);
        if (status == TN_SUCCESS) {
            path = TarnDupText(libCtx, domain, __func__, __LINE__);
            if (!path) status = TN_ERROR_MEMORY;
        }
    } else {
        status = TN_ERROR_INVALID_PARAMS;
    }
    if (status == TN_SUCCESS) status = qxBuildURLAlloc(libCtx, QX_URL_KIND_PARAMS, "https://", host, path, &url);
    TnFree(libCtx, &host);
    TnFree(libCtx, &path);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    char* text = nullptr;
    int32_t httpStatus = 0;
    TnHttpRequest request{TN_HTTP_REQUEST_FETCH, libCtx, nullptr};
    status = http(&request, &text, &httpStatus, url, 0, reserved, timeoutMs, parentWindow);
    // The trace is told of failed fetches too, and it needs the URL, so it runs before url is
    // freed. Its own error becomes the result only if the fetch had succeeded, so it does not hide
    // the first failure.
    if (transport && transport->traceAdd) {
        int traced = transport->traceAdd(transport, TN_DOWNLOAD_DISTRICT_PARAMETERS, url, domain, qualifiedName,
                                         nullptr, httpStatus, status);
        if (status == TN_SUCCESS) status = traced;
    }
    // A completed request is not enough: a status other than 200, such as 404, or a reply without
    // text counts as a failed download.
    if (status == TN_SUCCESS && (httpStatus != 200 || !text)) {
        status = TN_ERROR_DOWNLOAD_FAILURE;
        TARN_LOG_FULL(libCtx, nullptr, status, httpStatus, TN_LOG_ORIGIN, url);
    }
    TnFree(libCtx, &url);
    // Starts as null so that the cleanup below also works when the download failed and nothing was
    // parsed.
    QxDistrictParams* params = nullptr;
    if (status == TN_SUCCESS)
        status = qxDistrictParametersNew(&params, text, static_cast<uint32_t>(std::strlen(text)), mpCtx, libCtx);
    if (status == TN_SUCCESS) status = qxDistrictParametersVerify(params, domain, qualifiedName, libCtx);
    // The outputs are written only after parsing and verification have both succeeded. The caller
    // then owns both, and frees params with qxDistrictParametersFree and the text with TnFree.
    if (status != TN_SUCCESS) {
        qxDistrictParametersFree(&params, libCtx);
        TnFree(libCtx, &text);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *outParams = params;
    *outText = text;
    return TN_SUCCESS;
}
