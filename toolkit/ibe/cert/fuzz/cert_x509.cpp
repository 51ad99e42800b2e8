// Fuzz target: X.509 certificates from outside (key-server answers, parameter sets, signed
// messages) through the certificate object and every reader of its fields. A certificate that is
// accepted must be accepted again from its own DER with the same subject and identity, and a key
// usage the toolkit reads is the one OpenSSL reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/x509v3.h>

#include "ibe/cert/certobj.h"
#include "krfuzz.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/libctx.h"

namespace {

TnCertObject* Load(const uint8_t* data, size_t size)
{
    TnCertObject* cert = nullptr;
    KR_FUZZ_CHECK(TnCreateCertObject(KrFuzzMpLib(), TnCertImplMpCtx, nullptr, &cert) == 0);
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, data, static_cast<uint32_t>(size)};
    if (TnSetCertParam(cert, TnCertParamX509Der, &info) != 0) TnDestroyCertObject(&cert);
    return cert;
}

std::string Subject(TnCertObject* cert)
{
    TnCertText* cn = nullptr;
    return TnGetCertParam(cert, TnCertParamSubjectCommonName, &cn) == 0 ? std::string(cn->text, cn->length) : "-";
}

std::string Identity(TnCertObject* cert)
{
    TnItem* id = nullptr;
    return TnGetCertParam(cert, TnCertParamSubjectEncodedID, &id) == 0
               ? std::string(reinterpret_cast<char*>(id->data), id->len)
               : "-";
}

// OpenSSL's reading of the key usage in the 16-bit form; -1 when OpenSSL does not take the
// certificate or finds an extension malformed.
int OpenSslKeyUsage(const uint8_t* data, size_t size)
{
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (!x) return -1;
    const uint32_t flags = X509_get_extension_flags(x);
    const uint32_t bits = X509_get_key_usage(x);
    X509_free(x);
    if ((flags & EXFLAG_INVALID) || !(flags & EXFLAG_KUSAGE)) return -1;
    return static_cast<int>((bits & 0xFF) << 8 | (bits >> 8 & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFF) return 0;
    TnCertObject* cert = Load(data, size);
    if (!cert) return 0;
    std::string subject = Subject(cert), identity = Identity(cert);
    TnCertText* district = nullptr;
    TnGetCertParam(cert, TnCertParamDistrictName, &district);
    TnCertBasicUsage* usage = nullptr;
    if (TnGetCertParam(cert, TnCertParamBasicUsage, &usage) == 0) {
        uint32_t bits = 0;
        int present = 0;
        KR_FUZZ_CHECK(TarnReadKeyUsage(cert->decoded, &bits, &present) == 0 && present && bits == usage->keyUsage);
    }
    uint32_t bits = 0;
    int present = 0;
    if (TarnReadKeyUsage(cert->decoded, &bits, &present) == 0 && present) {
        const int reference = OpenSslKeyUsage(data, size);
        KR_FUZZ_CHECK(reference < 0 || static_cast<uint32_t>(reference) == bits);
    }

    TnItem* der = nullptr;
    KR_FUZZ_CHECK(TnGetCertParam(cert, TnCertParamX509DerData, &der) == 0);
    KR_FUZZ_CHECK(der->len == size && std::memcmp(der->data, data, size) == 0);
    TnCertObject* again = Load(der->data, der->len);
    KR_FUZZ_CHECK(again != nullptr);
    KR_FUZZ_CHECK(Subject(again) == subject && Identity(again) == identity);

    // Verification against itself as the only trusted certificate: never an error but for the
    // refusals of malformed parts.
    TnCertVerifyCtx* ctx = nullptr;
    KR_FUZZ_CHECK(TnCreateCertVerifyCtx(KrFuzzMpLib(), TnCertVerifyImplBasic, nullptr, &ctx) == 0);
    TnVerifyFailureList* failures = nullptr;
    KR_FUZZ_CHECK(TnCreateVerifyFailureList(KrFuzzMpLib(), TnVerifyFailureListImplBasic, nullptr, &failures) == 0);
    TnCertVerifyInfo info{{2024, 1, 10, 0, 0, 0}, 0};
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnCertObject* list[] = {again};
    TnCertList trusted{1, list};
    int verified = 0;
    TnVerifyCert(cert, ctx, &info, coders, 2, &trusted, nullptr, nullptr, failures, &verified);
    TnDestroyVerifyFailureList(&failures);
    TnDestroyCertVerifyCtx(&ctx);
    TnDestroyCertObject(&again);
    TnDestroyCertObject(&cert);
    return 0;
}
