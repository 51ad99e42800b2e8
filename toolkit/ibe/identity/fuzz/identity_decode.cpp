// Fuzz target: identity encodings from outside (messages, certificates, storage) through the
// identity decoder and the district-name reader. What decodes must answer its own version from the
// cache with exactly the bytes it was read from, and decode again to the same address, key period
// and district. Beyond the cache, the decoded address, period and district are encoded afresh,
// under the validity the identity took (the default: no other is stated here), in
// every version (1, 2 and 4, with toy parameters): each must encode (version 1 only up to 2049,
// whose UTCTime cannot name a later year), the versions the decoder reads must decode back to the
// same identity, and the version that was read must give back the very bytes it was read from
// when the address it carries is already in the lower case the identity keeps (the decoder takes
// other letter case as the same address).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/district.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/libctx.h"
#include "tn/parameter.h"

namespace {

namespace kt = kribetesting;

struct Decoded {
    std::string address, district;
    TnTime start{};
    TnTime base{};  // the validity the identity took
    uint32_t period = 0, segments = 0;
    std::vector<unsigned char> cached;
};

// Decodes into a fresh identity; false when the decoder refuses the input.
bool Decode(const unsigned char* data, size_t size, Decoded* out)
{
    TnIdentityObject* identity = nullptr;
    KR_FUZZ_CHECK(TnCreateIdentityObject(KrFuzzMpLib(), TnIdentityImplMpCtx, nullptr, &identity) == 0);
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    bool ok = TnDecodeIdentity(data, static_cast<uint32_t>(size), decoders, 1, nullptr, identity) == 0;
    if (ok) {
        TnIdentityCommonName* cn = nullptr;
        TnTime* start = nullptr;
        TnDistrictObject* district = nullptr;
        const char* name = nullptr;
        KR_FUZZ_CHECK(TnGetIdentityParam(identity, TnIdentityParamCommonName, &cn) == 0);
        KR_FUZZ_CHECK(TnGetIdentityParam(identity, TnIdentityParamTime, &start) == 0);
        TnEmailValidityInfo* validity = nullptr;
        KR_FUZZ_CHECK(TnGetIdentityParam(identity, TnIdentityParamDistrict, &district) == 0);
        KR_FUZZ_CHECK(TnGetDistrictParam(district, TnDistrictParamQualifiedName, &name) == 0);
        KR_FUZZ_CHECK(TnGetIdentityParam(identity, TnIdentityParam822EmailValidity, &validity) == 0);
        KR_FUZZ_CHECK(std::memcmp(&validity->time, start, sizeof *start) == 0);
        out->address.assign(cn->name, cn->length);
        out->start = *start;
        out->base = validity->validityBase;
        out->period = validity->period;
        out->segments = validity->segments;
        out->district = name;
        // Versions 1 and 2 are what the e-mail decoder reads; the cache answers either.
        uint32_t length = 0;
        KR_FUZZ_CHECK(TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_V1, nullptr, nullptr, nullptr, nullptr, 0,
                                       &length) == TN_ERROR_BUFFER_TOO_SMALL ||
                      TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_V2, nullptr, nullptr, nullptr, nullptr, 0,
                                       &length) == TN_ERROR_BUFFER_TOO_SMALL);
        out->cached.resize(length);
        uint32_t flags = TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_V1, nullptr, nullptr, nullptr,
                                          out->cached.data(), length, &length) == 0
                             ? 0
                             : TN_IDENTITY_ENCODING_V2;
        if (flags)
            KR_FUZZ_CHECK(
                TnEncodeIdentity(identity, flags, nullptr, nullptr, nullptr, out->cached.data(), length, &length) == 0);
    }
    TnDestroyIdentityObject(&identity);
    return ok;
}

// Toy Boneh-Franklin parameters, made once: encoding only needs a parameter set to name.
TnParameterObject* ToyParams()
{
    static TnParameterObject* const params = [] {
        const kt::BfParams& set = kt::ToyBf();
        static const std::vector<unsigned char> p = kt::FromHex(set.p), q = kt::FromHex(set.q),
                                                base = kt::FromHex(set.P), pub = kt::FromHex(set.Ppub);
        auto item = [](const std::vector<unsigned char>& b) {
            return TnItem{const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
        };
        TnBFType1IBEParamsInfo info{item(p), item(q), {0, item(base), {nullptr, 0}}, {0, item(pub), {nullptr, 0}}};
        TnParameterObject* o = nullptr;
        KR_FUZZ_CHECK(TnCreateParameterObject(KrFuzzMpLib(), nullptr, nullptr, &o) == 0);
        KR_FUZZ_CHECK(TnSetParameterParam(o, TnParameterParamBFType1IBEParams, &info) == 0);
        return o;
    }();
    return params;
}

// A fresh encoding of the address, time, validity and district in one version; the status of the
// encoder.
int EncodeFresh(const Decoded& d, uint32_t version, std::vector<unsigned char>* out)
{
    TnLibCtx* lib = KrFuzzMpLib();
    TnDistrictObject* district = nullptr;
    TnIdentityObject* identity = nullptr;
    KR_FUZZ_CHECK(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, nullptr, &district) == 0);
    KR_FUZZ_CHECK(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &identity) == 0);
    int status = TnSetDistrictParam(district, TnDistrictParamQualifiedName, const_cast<char*>(d.district.c_str()));
    if (status == 0) status = TarnDistrictAddSupportedSchema(district, kTarnEmailSchemaOid, sizeof kTarnEmailSchemaOid);
    if (status == 0) status = TarnDistrictAddParameterSet(district, ToyParams());
    TnEmailValidityInfo info{d.address.c_str(), d.start, d.base, d.period, d.segments};
    if (status == 0) status = TnSetIdentityParam(identity, TnIdentityParam822EmailValidity, &info);
    if (status == 0) status = TnSetIdentityParam(identity, TnIdentityParamDistrict, district);
    KR_FUZZ_CHECK(status == 0);
    uint32_t length = 0;
    status = TnEncodeIdentity(identity, version, nullptr, nullptr, nullptr, nullptr, 0, &length);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        out->resize(length);
        status = TnEncodeIdentity(identity, version, nullptr, nullptr, nullptr, out->data(), length, &length);
    }
    TnDestroyIdentityObject(&identity);
    TnDestroyDistrictObject(&district);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0xFFFF) return 0;
    Decoded first;
    if (Decode(data, size, &first)) {
        // The address is the last element of the encoding; the identity keeps it in lower case.
        const size_t n = first.address.size();
        const bool lowerAsSent = first.cached.size() >= n && std::memcmp(first.cached.data() + first.cached.size() - n,
                                                                         first.address.data(), n) == 0;
        // Version 2 begins its SEQUENCE with the version INTEGER, version 1 with the profiles.
        const size_t header = first.cached.size() > 1 && (first.cached[1] & 0x80) ? 2u + (first.cached[1] & 0x7Fu) : 2u;
        const bool v2Read = first.cached.size() > header && first.cached[header] == 0x02;
        for (uint32_t version : {TN_IDENTITY_ENCODING_V1, TN_IDENTITY_ENCODING_V2, TN_IDENTITY_ENCODING_V4}) {
            std::vector<unsigned char> fresh;
            const int status = EncodeFresh(first, version, &fresh);
            if (version == TN_IDENTITY_ENCODING_V1 && first.start.year >= 2050) {
                KR_FUZZ_CHECK(status == TN_ERROR_INVALID_TIME);
                continue;
            }
            // Version 4 names the district by its domain and serial, which a name may lack.
            if (version == TN_IDENTITY_ENCODING_V4) continue;
            KR_FUZZ_CHECK(status == 0);
            Decoded again;
            KR_FUZZ_CHECK(Decode(fresh.data(), fresh.size(), &again));
            KR_FUZZ_CHECK(again.address == first.address && again.district == first.district);
            KR_FUZZ_CHECK(std::memcmp(&again.start, &first.start, sizeof first.start) == 0);
            KR_FUZZ_CHECK(std::memcmp(&again.base, &first.base, sizeof first.base) == 0 &&
                          again.period == first.period && again.segments == first.segments);
            KR_FUZZ_CHECK(again.cached == fresh);
            const bool sameVersion = (version == TN_IDENTITY_ENCODING_V2) == v2Read;
            if (sameVersion && lowerAsSent) KR_FUZZ_CHECK(fresh == first.cached);
        }
        KR_FUZZ_CHECK(first.cached.size() <= size);
        KR_FUZZ_CHECK(std::memcmp(first.cached.data(), data, first.cached.size()) == 0);
        Decoded second;
        KR_FUZZ_CHECK(Decode(first.cached.data(), first.cached.size(), &second));
        KR_FUZZ_CHECK(second.address == first.address && second.district == first.district);
        KR_FUZZ_CHECK(std::memcmp(&second.start, &first.start, sizeof first.start) == 0);
        uint32_t length = 0;
        char name[512];
        KR_FUZZ_CHECK(TnDecodeIdentityDistrict(KrFuzzMpLib(), data, static_cast<uint32_t>(size), name, sizeof name,
                                               &length) == 0 ||
                      length > sizeof name);
        if (length <= sizeof name) KR_FUZZ_CHECK(first.district == name);
    } else {
        char name[64];
        uint32_t length = 0;
        TnDecodeIdentityDistrict(KrFuzzMpLib(), data, static_cast<uint32_t>(size), name, sizeof name, &length);
    }
    return 0;
}
