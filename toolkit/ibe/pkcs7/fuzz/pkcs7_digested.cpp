// Fuzz target: the digested-data reader over arbitrary input in arbitrary pieces. Whatever it
// accepts carries a stored digest equal to the SHA-1 of the content it gave out, and the piece
// size never turns a failure into success or changes the content.
#include <openssl/sha.h>

#include "krfuzz.h"
#include "p7fuzzenv.h"

namespace {

int ReadDigested(const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    TnDerCoder coders[] = {TnDerCoderSHA1};
    TnPkcs7ReadInfo info{coders, 1, nullptr, 0, nullptr};
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(p7fuzz::Lib(), TnPkcs7ImplReadDigestedData, &info, &reader) != 0) return -1;
    int status = p7fuzz::Feed(reader, data, size, content);
    TnDestroyPkcs7Object(&reader);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<unsigned char> pieces, bytewise;
    int status = ReadDigested(data, size, &pieces);
    std::vector<uint8_t> oneByte(data, data + size);
    oneByte[0] = 0;
    int again = ReadDigested(oneByte.data(), oneByte.size(), &bytewise);
    KR_FUZZ_CHECK((again == 0) == (status == 0));
    if (status != 0) return 0;
    KR_FUZZ_CHECK(bytewise == pieces);
    // The content must be the one whose SHA-1 the input stores (its last 20 bytes).
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(pieces.data(), pieces.size(), digest);
    KR_FUZZ_CHECK(size >= 1 + SHA_DIGEST_LENGTH &&
                  std::equal(digest, digest + SHA_DIGEST_LENGTH, data + size - SHA_DIGEST_LENGTH));
    return 0;
}
