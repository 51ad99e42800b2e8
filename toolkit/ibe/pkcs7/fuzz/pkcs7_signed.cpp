// Fuzz target: the signed-data reader over arbitrary input in arbitrary pieces, then verification.
// Without a certificate-chain check nothing may ever come out verified, the content-intact answer is
// given for whatever was read, and reading the same input
// in one piece must succeed or fail alike, with the same content.
#include "krfuzz.h"
#include "p7fuzzenv.h"

namespace {

int ReadSigned(const uint8_t* data, size_t size, std::vector<unsigned char>* content, int* verified)
{
    TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnPkcs7ReadInfo info{coders, 3, nullptr, 0, nullptr};
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(p7fuzz::Lib(), TnPkcs7ImplReadSignedData, &info, &reader) != 0) return -1;
    int status = p7fuzz::Feed(reader, data, size, content);
    *verified = 0;
    if (status == 0) {
        KR_FUZZ_CHECK(TnPkcs7VerifyAll(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, verified) == 0);
        // The integrity answer needs no storage or network and is always given once read.
        uint64_t intact = 2;
        KR_FUZZ_CHECK(TnGetPkcs7Param(reader, TnPkcs7ParamContentIntact, &intact) == 0);
        KR_FUZZ_CHECK(intact == 0 || intact == 1);
    }
    TnDestroyPkcs7Object(&reader);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<unsigned char> pieces, whole;
    int verified = 0, verifiedWhole = 0;
    int status = ReadSigned(data, size, &pieces, &verified);
    KR_FUZZ_CHECK(verified == 0);
    std::vector<uint8_t> oneStep(data, data + size);
    oneStep[0] = 63;  // the largest step the driver takes
    if (size - 1 <= 64) {
        int again = ReadSigned(oneStep.data(), oneStep.size(), &whole, &verifiedWhole);
        KR_FUZZ_CHECK((again == 0) == (status == 0));
        if (status == 0) KR_FUZZ_CHECK(whole == pieces);
    }
    return 0;
}
