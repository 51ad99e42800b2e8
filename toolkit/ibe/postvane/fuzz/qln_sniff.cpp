// Fuzz target of the page recognition: compared with a plain reference scan of the same rules, and
// a page recognised from its first bytes is recognised alike with more bytes after them.
#include <cstdint>
#include <string>

#include "krfuzz.h"
#include "kribetesting.h"
#include "tn/qln.h"

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

// The rules written plainly: the first version tag whose value is 1 to 3 digits-only within 31
// characters, then the first type tag (anywhere) whose value is one of the two types.
int Reference(const std::string& data, uint32_t* version, uint32_t* type)
{
    const std::string text = Lower(data);
    const std::string vtag = Lower("<meta name=\"OrvantaQPTVersion\" content=\"");
    const std::string ttag = Lower("<meta name=\"OrvantaQPTType\" content=\"");
    *version = *type = 0;
    for (size_t at = text.find(vtag); at != std::string::npos && !*version; at = text.find(vtag, at + 1)) {
        const size_t from = at + vtag.size(), close = text.find("\">", from);
        if (close == std::string::npos || close - from > 31 || close == from) continue;
        const std::string value = text.substr(from, close - from);
        if (value.find_first_not_of("0123456789") != std::string::npos) continue;
        const size_t digit = value.find_first_not_of('0');
        if (digit == std::string::npos || value.size() - digit != 1 || value[digit] > '3') continue;
        *version = uint32_t(value[digit] - '0');
    }
    if (!*version) return TN_ERROR_INVALID_QLN_MSG;
    for (size_t at = text.find(ttag); at != std::string::npos && !*type; at = text.find(ttag, at + 1)) {
        const size_t from = at + ttag.size(), close = text.find("\">", from);
        if (close == std::string::npos) break;
        const std::string value = text.substr(from, close - from);
        if (value == "orvantaqptmsg") *type = 1;
        if (value == "orvantaqptdoc") *type = 2;
    }
    return *type ? 0 : TN_ERROR_INVALID_QLN_MSG;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kribetesting::Env env;
    if (size > 4096) return 0;
    uint32_t version = 9, type = 9, refVersion = 0, refType = 0;
    const int status = TnQLNDetermineVersionAndType(env.lib(), data, uint32_t(size), &version, &type);
    const int expected = Reference(std::string(reinterpret_cast<const char*>(data), size), &refVersion, &refType);
    KR_FUZZ_CHECK(status == expected);
    KR_FUZZ_CHECK(version == refVersion && type == refType);
    if (status == 0) {
        // What the first bytes decided stands when the page goes on.
        std::string longer(reinterpret_cast<const char*>(data), size);
        longer += "<meta name=\"OrvantaQPTVersion\" content=\"2\"><meta name=\"OrvantaQPTType\" content=\"x\">";
        uint32_t v = 0, t = 0;
        KR_FUZZ_CHECK(TnQLNDetermineVersionAndType(env.lib(), reinterpret_cast<const unsigned char*>(longer.data()),
                                                   uint32_t(longer.size()), &v, &t) == 0);
        KR_FUZZ_CHECK(v == version && t == type);
    }
    return 0;
}
