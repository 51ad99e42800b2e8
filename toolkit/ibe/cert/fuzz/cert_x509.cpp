// Fuzz target: X.509 certificates from outside (key-server answers, parameter sets, signed
// messages) through the certificate object and every reader of its fields. A certificate that is
// accepted must be accepted again from its own DER with the same subject and identity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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
    TnGetCertParam(cert, TnCertParamBasicUsage, &usage);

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
