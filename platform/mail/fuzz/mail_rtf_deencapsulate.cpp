// HTML and text taken out of RTF by the extended library. Whatever the bytes, the reader ends, gives
// the same answer twice, never more characters than bytes, and text only for a marked document.
#include <string>

#include "krfuzz.h"
#include "platform/mapi.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    std::string rtf(reinterpret_cast<const char*>(data), size);
    ULONG type = 0, again = 0;
    std::u16string text = platform::mail::DeencapsulateRtf(rtf, 1252, &type);
    KR_FUZZ_CHECK(platform::mail::DeencapsulateRtf(rtf, 1252, &again) == text && again == type);
    KR_FUZZ_CHECK(type == MAPI_NATIVE_BODY_TYPE_RTF || type == MAPI_NATIVE_BODY_TYPE_HTML ||
                  type == MAPI_NATIVE_BODY_TYPE_PLAINTEXT);
    KR_FUZZ_CHECK(text.size() <= rtf.size());
    if (type == MAPI_NATIVE_BODY_TYPE_RTF) KR_FUZZ_CHECK(text.empty());
    return 0;
}
