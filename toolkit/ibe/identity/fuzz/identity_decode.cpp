// Fuzz target: identity encodings from outside (messages, certificates, storage) through the
// identity decoder and the district-name reader. What decodes must answer its own version from the
// cache with exactly the bytes it was read from, and decode again to the same address, key period
// and district.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "krfuzz.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/libctx.h"

namespace {

struct Decoded {
    std::string address, district;
    TnTime start{};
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
        KR_FUZZ_CHECK(TnGetIdentityParam(identity, TnIdentityParamDistrict, &district) == 0);
        KR_FUZZ_CHECK(TnGetDistrictParam(district, TnDistrictParamQualifiedName, &name) == 0);
        out->address.assign(cn->name, cn->length);
        out->start = *start;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0xFFFF) return 0;
    Decoded first;
    if (Decode(data, size, &first)) {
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
