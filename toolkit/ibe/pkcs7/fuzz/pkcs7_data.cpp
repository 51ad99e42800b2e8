// Fuzz target: the PKCS#7 data reader over arbitrary input in arbitrary pieces. Whatever it
// accepts must survive writing back and reading again unchanged.
#include "krfuzz.h"
#include "p7fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TnLibCtx* lib = p7fuzz::Lib();
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(lib, TnPkcs7ImplReadData, nullptr, &reader) != 0) return 0;
    std::vector<unsigned char> content;
    int status = p7fuzz::Feed(reader, data, size, &content);
    TnDestroyPkcs7Object(&reader);
    // Refused input and empty content both end here; only content of at least one byte is written
    // back.
    if (status != 0 || content.empty()) return 0;

    TnPkcs7Object* writer = nullptr;
    KR_FUZZ_CHECK(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, &writer) == 0);
    KR_FUZZ_CHECK(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr) == 0);
    uint32_t needed = 0;
    // Asks for the size only: with no output buffer, the call reports through needed how much room
    // the second call must have.
    TnPkcs7WriteFinal(writer, nullptr, content.data(), static_cast<uint32_t>(content.size()), nullptr, 0, &needed);
    // The extra byte in front is the one Feed takes its piece size from: 0 gives (0 % 64) + 1 = 1,
    // so the message is read back one byte at a time.
    std::vector<unsigned char> der(needed + 1);
    der[0] = 0;
    uint32_t written = 0;
    KR_FUZZ_CHECK(TnPkcs7WriteFinal(writer, nullptr, content.data(), static_cast<uint32_t>(content.size()),
                                    der.data() + 1, needed, &written) == 0);
    TnDestroyPkcs7Object(&writer);

    TnPkcs7Object* again = nullptr;
    KR_FUZZ_CHECK(TnCreatePkcs7Object(lib, TnPkcs7ImplReadData, nullptr, &again) == 0);
    std::vector<unsigned char> second;
    // The size is what was really written plus the leading byte, not the size asked for.
    KR_FUZZ_CHECK(p7fuzz::Feed(again, der.data(), written + 1, &second) == 0);
    TnDestroyPkcs7Object(&again);
    // Contents are compared, not encodings, so the input may be encoded differently from the
    // writer's output.
    KR_FUZZ_CHECK(second == content);
    return 0;
}
