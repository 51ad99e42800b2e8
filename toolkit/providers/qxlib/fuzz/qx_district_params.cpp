// District parameter texts over arbitrary bytes: the parser ends with a status, a district filled
// from what it accepts is filled completely or not at all, nothing but line breaks may follow its
// last block, and the check of origin never takes a text for a district it does not name.
#include <cstring>
#include <string>

#include "ibe/district/distobj.h"
#include "krfuzz.h"
#include "providers/qxlib/source/qxdistrict.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/libctx.h"
#include "tn/status.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 18)) return 0;
    TnLibCtx* lib = KrFuzzMpLib();
    const char* text = reinterpret_cast<const char*>(data);
    TnDistrictObject* district = nullptr;
    KR_FUZZ_CHECK(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, nullptr, &district) == 0);
    QxDistrictParams* params = nullptr;
    if (qxDistrictParametersNew(&params, text, static_cast<uint32_t>(size), district->mpCtx, lib) == TN_SUCCESS) {
        // Nothing but line breaks may follow the last block: a text with a byte more is refused.
        std::string longer(text, size);
        longer += '-';
        QxDistrictParams* more = nullptr;
        KR_FUZZ_CHECK(qxDistrictParametersNew(&more, longer.data(), static_cast<uint32_t>(longer.size()),
                                              district->mpCtx, lib) != TN_SUCCESS);
        // No district is named "invalid": nothing may verify for it.
        KR_FUZZ_CHECK(qxDistrictParametersVerify(params, "invalid", nullptr, lib) != TN_SUCCESS);
        qxDistrictParametersVerify(params, nullptr, "seed.test#1", lib);
        const int filled =
            TarnSetDistFromQxParams(text, static_cast<uint32_t>(size), params, nullptr, nullptr, district);
        if (filled == TN_SUCCESS) {
            KR_FUZZ_CHECK(district->qualifiedName && district->providerText && district->paramCount > 0);
        } else {
            KR_FUZZ_CHECK(!district->qualifiedName && !district->providerText && district->paramCount == 0 &&
                          district->trustedCerts.count == 0 && district->extensions.count == 0);
        }
    }
    qxDistrictParametersFree(&params, lib);
    TnDestroyDistrictObject(&district);
    return 0;
}
