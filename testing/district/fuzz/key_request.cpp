// The key server's request reader: a form body or a bare document. What it accepts must read
// back the same after being written again, and no token from outside may pass as valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.h"
#include "tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace krdistrict;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (bool form : {true, false}) {
        KeyRequest r;
        const bool ok = form ? ParseKeyRequestBody(input, &r, nullptr) : ParseKeyRequestXml(input, &r, nullptr);
        if (!ok) continue;
        if (r.identity.empty()) __builtin_trap();
        KeyRequest plain = r;
        plain.attributes.clear();
        KeyRequest back;
        if (!ParseKeyRequestBody(FormBody(BuildKeyRequestXml(plain)), &back, nullptr)) __builtin_trap();
        if (back.identity != r.identity || back.pkcs10 != r.pkcs10 || back.tokens != r.tokens) __builtin_trap();
        Identity id;
        if (DecodeIdentity(r.identity, &id, nullptr)) {
            DistrictSettings s;
            s.domain = id.domain;
            s.delegated = {{"*", ToBytes("fuzz secret")}};
            for (const std::string& t : r.tokens)
                if (CheckToken(t, id, s, Bytes(32, 1), 1800000000) == TokenVerdict::kValid) __builtin_trap();
        }
    }
    return 0;
}
