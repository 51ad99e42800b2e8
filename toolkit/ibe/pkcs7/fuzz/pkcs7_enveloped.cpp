// Fuzz target: the enveloped-data reader over arbitrary input in arbitrary pieces, choosing
// alice@example.com (district example.com#1 with the toy test parameters) whenever she is among the
// recipients. Reading in pieces of another size must succeed or fail alike, with the same content.
#include "ibe/api/reciplist.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "p7fuzzenv.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/parameter.h"
#include "tn/random.h"

namespace {

namespace kt = kribetesting;

struct Alice {
    TnIdentityObject* identity = nullptr;
    TnKeyObject* key = nullptr;
};

TnItem Item(const kt::Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

const Alice& TheRecipient()
{
    static Alice alice = [] {
        Alice a;
        TnLibCtx* lib = p7fuzz::Lib();
        const kt::BfParams& set = kt::ToyBf();
        kt::Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), base = kt::FromHex(set.P),
                  pub = kt::FromHex(set.Ppub);
        TnBFType1IBEParamsInfo info{Item(p), Item(q), {0, Item(base), {}}, {0, Item(pub), {}}};
        TnParameterObject* params = nullptr;
        TnCreateParameterObject(lib, nullptr, nullptr, &params);
        TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info);
        TnDistrictObject* district = nullptr;
        TnCreateDistrictObject(lib, TnDistrictImplMpCtx, nullptr, &district);
        TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1"));
        TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid);
        TarnDistrictAddParameterSet(district, params);
        TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &a.identity);
        TnEmailIdentityInfo email{"alice@example.com", TnTime{2026, 12, 14, 10, 0, 0}};
        TnSetIdentityParam(a.identity, TnIdentityParam822Email, &email);
        TnSetIdentityParam(a.identity, TnIdentityParamDistrict, district);
        uint32_t length = 0;
        TnEncodeIdentity(a.identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length);
        kt::Env env;
        kt::KeyExtractor extractor(env, set);
        kt::BfPrivateKey d;
        extractor.ExtractBf(kt::Bytes(a.identity->encoding, a.identity->encoding + a.identity->encodingLength), &d);
        TnBFType1IBEPrivateKeyInfo keyInfo{
            params, {a.identity->encoding, a.identity->encodingLength}, {0, Item(d.compressed), {}}};
        TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &a.key);
        KR_FUZZ_CHECK(TnSetKeyParam(a.key, TnKeyParamBFType1IBEPrivate, &keyInfo) == 0);
        TnDestroyDistrictObject(&district);
        TnDestroyParameterObject(&params);
        return a;
    }();
    return alice;
}

int Read(const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    TnLibCtx* lib = p7fuzz::Lib();
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderAES128CBCPad,
                           TnDerCoder3DESEDEwCBCPad};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 4, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &info, &reader) != 0) return -1;
    int status = TnPkcs7ReadInit(reader);
    size_t step = (data[0] % 64) + 1;
    const uint8_t* in = data + 1;
    size_t left = size - 1;
    std::vector<unsigned char> out(64);
    for (int guard = 0; status == 0 && guard < 100000; ++guard) {
        size_t piece = left < step ? left : step;
        bool last = piece == left;
        uint32_t consumed = 0, produced = 0;
        status =
            (last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(reader, in, static_cast<uint32_t>(piece), &consumed,
                                                          out.data(), static_cast<uint32_t>(out.size()), &produced);
        in += consumed;
        left -= consumed;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            TnIdentityList* recipients = nullptr;
            uint32_t index = 0;
            status = TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &recipients);
            if (status == 0) status = TarnFindIdInList(lib, TheRecipient().identity, recipients, &index);
            TarnP7RecipientKey choice{index, TheRecipient().key};
            if (status == 0) status = TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientKey, &choice);
            continue;
        }
        if (status == TN_ERROR_BUFFER_TOO_SMALL && produced > out.size() && produced < (1u << 24)) {
            out.resize(produced);
            status = 0;
            continue;
        }
        if (status != 0) break;
        content->insert(content->end(), out.begin(), out.begin() + produced);
        if (last && consumed == piece) break;
    }
    TnDestroyPkcs7Object(&reader);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<unsigned char> first, second;
    int status = Read(data, size, &first);
    std::vector<uint8_t> other(data, data + size);
    other[0] = static_cast<uint8_t>(data[0] + 29);
    int again = Read(other.data(), other.size(), &second);
    KR_FUZZ_CHECK((status == 0) == (again == 0));
    if (status == 0) KR_FUZZ_CHECK(first == second);
    return 0;
}
