// GUID text parsing. The first input byte picks narrow or UTF-16 text. A text that parses is the
// braced form of the GUID it gives, up to the case of its hex digits, and both parsers and both
// COM entry points agree on it.
#include <cctype>
#include <string>

#include "krfuzz.h"
#include "platform/core_errors.h"
#include "platform/core_guid.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1) return 0;
    GUID guid{}, other{};
    std::u16string wide;
    if (data[0] & 1) {
        for (size_t i = 1; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    } else {
        for (size_t i = 1; i < size; ++i) wide.push_back(data[i]);
    }
    const bool parsed = platform::GuidFromString(std::u16string_view(wide), &guid);
    std::string narrow;
    bool ascii = true;
    for (char16_t c : wide) {
        ascii &= c < 0x80;
        narrow.push_back(static_cast<char>(c));
    }
    if (ascii) KR_FUZZ_CHECK(platform::GuidFromString(std::string_view(narrow), &other) == parsed);
    IID iid{};
    const bool comParsed = !wide.empty() && wide.find(u'\0') == std::u16string::npos &&
                           IIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &iid) == S_OK;
    if (!wide.empty() && wide.find(u'\0') == std::u16string::npos) KR_FUZZ_CHECK(comParsed == parsed);
    if (!parsed) return 0;
    if (ascii) KR_FUZZ_CHECK(other == guid);
    if (comParsed) KR_FUZZ_CHECK(iid == guid);
    const std::u16string text = platform::GuidToString(guid);
    KR_FUZZ_CHECK(text.size() == wide.size());
    for (size_t i = 0; i < text.size(); ++i) KR_FUZZ_CHECK(std::toupper(wide[i] < 0x80 ? wide[i] : 0) == text[i]);
    return 0;
}
