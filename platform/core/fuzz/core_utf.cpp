// UTF-8 and UTF-16 conversion. The first input byte picks the direction. Text that converts must
// convert back to exactly itself; text that does not convert is refused, never repaired.
#include <string>

#include "krfuzz.h"
#include "platform/core_string.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 1) {
        std::u16string wide;
        for (size_t i = 1; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        std::string narrow;
        if (!platform::Utf16ToUtf8(wide, narrow)) return 0;
        std::u16string back;
        KR_FUZZ_CHECK(platform::Utf8ToUtf16(narrow, back));
        KR_FUZZ_CHECK(back == wide);
    } else {
        std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
        std::u16string wide;
        if (!platform::Utf8ToUtf16(narrow, wide)) return 0;
        std::string back;
        KR_FUZZ_CHECK(platform::Utf16ToUtf8(wide, back));
        KR_FUZZ_CHECK(back == narrow);
        KR_FUZZ_CHECK(wide.size() <= narrow.size());
    }
    return 0;
}
