// The recipient whom the fuzz targets of enveloped content choose, with her private key.
#ifndef IBE_PKCS7_FUZZ_P7FUZZRECIPIENT_H
#define IBE_PKCS7_FUZZ_P7FUZZRECIPIENT_H

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "p7fuzzenv.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/parameter.h"

namespace p7fuzz {

namespace kt = kribetesting;

// alice@example.com of district example.com#1 (the toy test parameters) with her private key,
// made once per process: the recipient whom the enveloped-content targets choose.
struct Alice {
    // Both objects belong to the static in TheRecipient and are kept for later inputs, so a target
    // borrows them and must not destroy them.
    TnIdentityObject* identity = nullptr;
    TnKeyObject* key = nullptr;
};

// Wraps the bytes without copying them: the item points into b, so b must outlive each use of the
// item and must not be a temporary. The const_cast is there because the item's pointer is not
// const.
inline TnItem Item(const kt::Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

// The static's initializer runs on the first call, and later calls return the same objects.
inline const Alice& TheRecipient()
{
    static Alice alice = [] {
        Alice a;
        TnLibCtx* lib = Lib();
        const kt::BfParams& set = kt::ToyBf();
        // Named locals, because the items in info point into these buffers until the parameter
        // object has been set.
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
        // The length is not used afterwards. The extraction below reads the encoding from the
        // identity object's own fields, so this call has to come first, after the address, time
        // and district are set.
        TnEncodeIdentity(a.identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length);
        kt::Env env;
        kt::KeyExtractor extractor(env, set);
        kt::BfPrivateKey d;
        // The private key is extracted for exactly these encoded bytes, and keyInfo below names
        // the same bytes, so key and identity match. A change to the address, the time or the
        // district has to be made above this point.
        extractor.ExtractBf(kt::Bytes(a.identity->encoding, a.identity->encoding + a.identity->encodingLength), &d);
        TnBFType1IBEPrivateKeyInfo keyInfo{
            params, {a.identity->encoding, a.identity->encodingLength}, {0, Item(d.compressed), {}}};
        TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &a.key);
        // Checked, so that a key that could not be set shows up here and not as enveloped content
        // that no input can open.
        KR_FUZZ_CHECK(TnSetKeyParam(a.key, TnKeyParamBFType1IBEPrivate, &keyInfo) == 0);
        TnDestroyDistrictObject(&district);
        TnDestroyParameterObject(&params);
        return a;
    }();
    return alice;
}

}  // namespace p7fuzz

#endif  // IBE_PKCS7_FUZZ_P7FUZZRECIPIENT_H
