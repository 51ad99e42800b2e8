// The shape both decryption targets share. The first input byte picks the mode:
//   even: the rest is a ciphertext, decrypted with a valid key. It may open only if it is one of
//         the ciphertexts this target makes (byte for byte): anything else that opens is a second
//         form of a ciphertext, that is a malleable encoding.
//   odd:  [message length][message][edits: offset (2 bytes), xor mask (1 byte)]...: the message
//         is encrypted, the edits applied, and the result decrypted. It must open to the message
//         exactly when the edits changed nothing, and must fail without output otherwise.
#ifndef TOOLKIT_IBE_FUZZ_DECRYPTFUZZ_H
#define TOOLKIT_IBE_FUZZ_DECRYPTFUZZ_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krfuzz.h"

namespace decryptfuzz {

using Bytes = std::vector<unsigned char>;

struct Scheme {
    // Encrypts with a fresh generator of the given seed, so that runs are reproducible.
    std::function<Bytes(const Bytes& message, uint32_t seed)> encrypt;
    // Decryption status; *out holds the message on success.
    std::function<int(const Bytes& ciphertext, Bytes* out)> decrypt;
};

inline const Bytes& Messages(size_t i)
{
    static const std::vector<Bytes> kMessages = {
        Bytes{}, Bytes(16, 0x42), Bytes{'c', 'o', 'n', 't', 'e', 'n', 't', ' ', 'k', 'e', 'y'}, Bytes(40, 0x00)};
    return kMessages[i % kMessages.size()];
}

// The ciphertexts made at start-up (and written as seeds when KR_FUZZ_WRITE_SEEDS names a folder).
inline std::set<Bytes> KnownCiphertexts(const Scheme& scheme)
{
    std::set<Bytes> known;
    const char* dir = std::getenv("KR_FUZZ_WRITE_SEEDS");
    for (uint32_t i = 0; i < 4; ++i) {
        Bytes ct = scheme.encrypt(Messages(i), 100 + i);
        KR_FUZZ_CHECK(!ct.empty());
        known.insert(ct);
        if (dir) {
            std::string path = std::string(dir) + "/ciphertext" + std::to_string(i);
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                const unsigned char mode = 0;
                std::fwrite(&mode, 1, 1, f);
                std::fwrite(ct.data(), 1, ct.size(), f);
                std::fclose(f);
            }
            path = std::string(dir) + "/edits" + std::to_string(i);
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                const Bytes& m = Messages(i);
                const unsigned char head[2] = {1, static_cast<unsigned char>(m.size())};
                std::fwrite(head, 1, 2, f);
                std::fwrite(m.data(), 1, m.size(), f);
                const unsigned char edit[3] = {0, static_cast<unsigned char>(i * 7), 0x01};
                std::fwrite(edit, 1, 3, f);
                std::fclose(f);
            }
        }
    }
    return known;
}

inline void Run(const Scheme& scheme, const std::set<Bytes>& known, const unsigned char* data, size_t size)
{
    if (size < 1) return;
    if ((data[0] & 1) == 0) {
        Bytes ct(data + 1, data + size);
        Bytes out;
        // The fuzzer learns whole ciphertexts from the comparisons decryption makes, so the odd mode's
        // encryptions (seed 7) count as made here too.
        if (scheme.decrypt(ct, &out) == 0) KR_FUZZ_CHECK(known.count(ct) == 1 || scheme.encrypt(out, 7) == ct);
        return;
    }
    if (size < 2) return;
    size_t length = data[1];
    if (2 + length > size) return;
    Bytes message(data + 2, data + 2 + length);
    Bytes ct = scheme.encrypt(message, 7);
    KR_FUZZ_CHECK(!ct.empty());
    Bytes edited = ct;
    for (size_t at = 2 + length; at + 3 <= size; at += 3) {
        size_t offset = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % edited.size();
        edited[offset] ^= data[at + 2];
    }
    Bytes out;
    const int status = scheme.decrypt(edited, &out);
    if (edited == ct) {
        KR_FUZZ_CHECK(status == 0);
        KR_FUZZ_CHECK(out == message);
    } else {
        KR_FUZZ_CHECK(status != 0);
    }
}

}  // namespace decryptfuzz

#endif  // TOOLKIT_IBE_FUZZ_DECRYPTFUZZ_H
