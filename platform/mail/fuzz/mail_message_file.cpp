// Message files as the test mail clients deliver them: a file read whole is written back byte for
// byte, and every cut of a file it reads is refused with the reason.
#include <string>

#include "krfuzz.h"
#include "platform/mapi_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    platform::mail::MessageFile file;
    std::string error;
    if (!platform::mail::DecodeMessageFile(bytes, &file, &error)) {
        KR_FUZZ_CHECK(!error.empty());
        return 0;
    }
    KR_FUZZ_CHECK(platform::mail::EncodeMessageFile(file) == bytes);
    for (std::size_t n : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
        platform::mail::MessageFile cut;
        error.clear();
        KR_FUZZ_CHECK(!platform::mail::DecodeMessageFile(bytes.substr(0, n), &cut, &error));
        KR_FUZZ_CHECK(error.find("cut short") != std::string::npos);
    }
    return 0;
}
