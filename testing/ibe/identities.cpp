/*
 * Builds an encoded e-mail identity entirely in memory: the toy Boneh-Franklin set goes into a
 * parameter object, that object and the e-mail schema go into a district, and the district goes
 * into an identity that is then encoded. Each step needs the objects made before it, so the calls
 * form one chain that stops at the first failure and leaves the result empty.
 */
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/parameter.h"

namespace kribetesting {

std::string EncodeToyEmailIdentity(TnLibCtx* lib, const std::string& address, const TnTime& time,
                                   const std::string& qualifiedName)
{
    TnMpIntCtx* mp = nullptr;
    TnParameterObject* params = nullptr;
    TnDistrictObject* district = nullptr;
    TnIdentityObject* identity = nullptr;
    std::string encoding;
    const BfParams& set = ToyBf();
    // The items built from these buffers only point into them, so the buffers must stay alive and
    // unresized while info is in use.
    Bytes p = FromHex(set.p), q = FromHex(set.q), base = FromHex(set.P), pub = FromHex(set.Ppub);
    auto item = [](Bytes& b) { return TnItem{b.data(), static_cast<uint32_t>(b.size())}; };
    TnBFType1IBEParamsInfo info{item(p), item(q), {0, item(base), {nullptr, 0}}, {0, item(pub), {nullptr, 0}}};
    TnEmailIdentityInfo email{address.c_str(), time};
    uint32_t length = 0;
    // The last call of the chain passes no buffer and asks only for the length, so here
    // TN_ERROR_BUFFER_TOO_SMALL is the answer that means success.
    if (TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp) == 0 &&
        TnCreateParameterObject(lib, nullptr, nullptr, &params) == 0 &&
        TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &info) == 0 &&
        TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &district) == 0 &&
        TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>(qualifiedName.c_str())) == 0 &&
        TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid) == 0 &&
        TarnDistrictAddParameterSet(district, params) == 0 &&
        TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &identity) == 0 &&
        TnSetIdentityParam(identity, TnIdentityParam822Email, &email) == 0 &&
        TnSetIdentityParam(identity, TnIdentityParamDistrict, district) == 0 &&
        TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr, nullptr, 0, &length) ==
            TN_ERROR_BUFFER_TOO_SMALL) {
        encoding.resize(length);
        if (TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr,
                             reinterpret_cast<unsigned char*>(encoding.data()), length, &length) == 0)
            encoding.resize(length);
        else
            encoding.clear();
    }
    // Runs on success and failure alike; pointers still null were not reached. The integer context
    // goes last because the district and the identity were created with it.
    if (identity) TnDestroyIdentityObject(&identity);
    if (district) TnDestroyDistrictObject(&district);
    if (params) TnDestroyParameterObject(&params);
    if (mp) TnDestroyMpIntCtx(&mp);
    return encoding;
}

}  // namespace kribetesting
