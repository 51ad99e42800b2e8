// Fuzz target: the encrypted-data reader over arbitrary input in arbitrary pieces, with the key the
// seeds were written under. Reading in pieces of another size must succeed or fail alike with the
// same plaintext; what it accepts must decrypt with OpenSSL to the same plaintext, and the input
// cut short before its trailer must be refused.
#include <openssl/evp.h>

#include <cstring>

#include "krfuzz.h"
#include "p7fuzzenv.h"

namespace {

const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

int Read(const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    TnDerCoder coders[] = {TnDerCoderAES128CBCPad, TnDerCoderAES256CBCPad, TnDerCoder3DESEDEwCBCPad};
    TnDerCoderList list{3, coders};
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(p7fuzz::Lib(), TnPkcs7ImplReadEncryptedIndef, &list, &reader) != 0) return -1;
    TnItem key{const_cast<unsigned char*>(kKey), sizeof kKey};
    int status = TnSetPkcs7Param(reader, TnPkcs7ParamSpecifiedSymKey, &key);
    if (status == 0) status = p7fuzz::Feed(reader, data, size, content);
    TnDestroyPkcs7Object(&reader);
    return status;
}

// An independent walk of an accepted message: the IV (the last 16 bytes of the identifier) and
// the ciphertext; the offset where the trailer starts.
size_t Length(const uint8_t* d, size_t left, size_t* header)
{
    if (left < 2) return SIZE_MAX;
    size_t length = d[1];
    *header = 2;
    if (length & 0x80) {
        size_t n = length & 0x7F;
        if (n == 0 || n > 4 || left < 2 + n) return SIZE_MAX;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | d[2 + i];
        *header += n;
    }
    return length;
}

bool Walk(const uint8_t* m, size_t size, std::vector<unsigned char>* iv, std::vector<unsigned char>* ciphertext,
          size_t* trailer)
{
    size_t pos = 33, header = 0;
    size_t algLength = Length(m + pos, size - pos, &header);
    if (algLength == SIZE_MAX || pos + header + algLength > size || algLength < 16) return false;
    pos += header + algLength;
    iv->assign(m + pos - 16, m + pos);
    if (pos + 2 > size || m[pos] != 0x80 || m[pos + 1] != 0x80) return false;
    pos += 2;
    while (pos < size && m[pos] == 0x04) {
        size_t length = Length(m + pos, size - pos, &header);
        if (length == SIZE_MAX || pos + header + length > size) return false;
        ciphertext->insert(ciphertext->end(), m + pos + header, m + pos + header + length);
        pos += header + length;
    }
    *trailer = pos;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<unsigned char> first;
    if (p7fuzz::ReadInTwoPieceSizes(Read, data, size, &first) != 0) return 0;

    std::vector<unsigned char> iv, ciphertext;
    size_t trailer = 0;
    KR_FUZZ_CHECK(Walk(data + 1, size - 1, &iv, &ciphertext, &trailer));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> plain(ciphertext.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    KR_FUZZ_CHECK(ok);
    plain.resize(static_cast<size_t>(n + m));
    KR_FUZZ_CHECK(plain == first);

    // Cut inside the trailer: refused.
    std::vector<unsigned char> cut;
    KR_FUZZ_CHECK(Read(data, 1 + trailer + 9, &cut) != 0);
    return 0;
}
