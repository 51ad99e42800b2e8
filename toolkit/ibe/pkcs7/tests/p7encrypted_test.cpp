// Encrypted data in indefinite-length BER: the fixed layout byte for byte, the chunks written per
// call, reading in pieces of every size, the reader's refusals, a NIST AES-256-CBC vector through
// the reader, and every written message decrypted independently with OpenSSL (no standard BER
// reader takes the primitive indefinite 80 80, so the header is checked byte for byte instead).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ibe/pkcs7/encrypted/indef.h"
#include "p7testutil.h"
#include "tn/dercoders.h"
#include "tn/pkcs7.h"

namespace {

using p7test::P7;

// The AES-256 example key of NIST SP 800-38A, which NistVectorThroughTheReader depends on. Writer
// and Reader take it by default, so EvpCbc can decrypt what Writer produced; a null key pointer
// leaves the key parameter unset.
const Bytes kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// The fixed start, the head of the aes256-CBC identifier up to its IV.
const Bytes kHead =
    Hex("3080 06092A864886F70D010706 A080 3080 020100 3080 06092A864886F70D010701"
        "301D 0609 608648016503 04012A 0410");

// Takes the characters up to the terminating zero, whatever their number, as with the four bytes
// of "same".
Bytes Bytes3(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// Repeatable content: Pattern(3) is 03 0A 11. The cast keeps the low byte, and as 7 is odd the
// sequence repeats only after 256 bytes, so a block that is lost or swapped within that distance
// fails the comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// AES-256-CBC with PKCS #5 completion through OpenSSL EVP.
Bytes EvpCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad = true)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    // The calls are chained because each needs the one before: padding is set on the initialised
    // context, and the final call writes behind the n bytes of the update. A failure ends the
    // chain, and the context is still freed below.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The parts of a written message: IV and the concatenated OCTET STRING contents.
struct Parsed {
    // Stays false on the early returns of Parse, so check it before using the other fields.
    bool ok = false;
    Bytes iv, ciphertext;
    std::vector<size_t> chunks;
};
// Takes a message apart by fixed offsets: kHead fills bytes 0 to 47, the IV 48 to 63, the marker
// 80 80 is at 64 and 65, and the chunks start at 66. With the 10-byte trailer that makes 76 bytes
// the least that can be indexed, hence the size check first.
Parsed Parse(const Bytes& m)
{
    Parsed p;
    if (m.size() < 76 || !std::equal(kHead.begin(), kHead.end(), m.begin())) return p;
    p.iv.assign(m.begin() + 48, m.begin() + 64);
    if (m[64] != 0x80 || m[65] != 0x80) return p;
    size_t pos = 66;
    while (pos < m.size() && m[pos] == 0x04) {
        Element e = At(m, pos);
        // The length comes from the message, so the end is compared with the buffer before any
        // iterator is formed from it.
        if (e.end() > m.size()) return p;
        p.ciphertext.insert(p.ciphertext.end(), m.begin() + pos + e.header, m.begin() + e.end());
        p.chunks.push_back(e.length);
        pos = e.end();
    }
    // Five constructions are open here (30 80, A0 80, 30 80, 30 80 and 80 80) and each is closed
    // by 00 00, so exactly ten zero bytes must remain.
    p.ok = m.size() - pos == 10 && std::all_of(m.begin() + pos, m.end(), [](unsigned char c) { return c == 0; });
    return p;
}

class EncryptedTest : public p7test::P7Fixture {
protected:
    // The cipher must be set before the key, and both before TnPkcs7WriteInit; SizingAndCallOrder
    // shows the refusals. With a null key the writer draws a random one. The returned pointer is
    // the object held by w, so w has to outlive its use.
    TnPkcs7Object* Writer(P7& w, const Bytes* key = &kKey)
    {
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEncryptedIndef, nullptr, w.out()), 0);
        EXPECT_EQ(TnSetPkcs7Param(w, TnPkcs7ParamEnvAES256CBC, nullptr), 0);
        if (key) {
            TnItem item{const_cast<unsigned char*>(key->data()), static_cast<uint32_t>(key->size())};
            EXPECT_EQ(TnSetPkcs7Param(w, TnPkcs7ParamSpecifiedSymKey, &item), 0);
        }
        EXPECT_EQ(TnPkcs7WriteInit(w, nullptr, nullptr, nullptr, nullptr), 0);
        return w;
    }
    // Without a key the object is still created and initialised: the lack of one is reported only
    // when the algorithm identifier has been read.
    TnPkcs7Object* Reader(P7& r, const Bytes* key = &kKey)
    {
        TnDerCoderList list{2, coders};
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadEncryptedIndef, &list, r.out()), 0);
        if (key) {
            TnItem item{const_cast<unsigned char*>(key->data()), static_cast<uint32_t>(key->size())};
            EXPECT_EQ(TnSetPkcs7Param(r, TnPkcs7ParamSpecifiedSymKey, &item), 0);
        }
        EXPECT_EQ(TnPkcs7ReadInit(r), 0);
        return r;
    }
    Bytes Write(const Bytes& content, size_t chunk)
    {
        P7 w;
        int status = -1;
        Bytes out = p7test::WriteInPieces(Writer(w), content, chunk, &status);
        EXPECT_EQ(status, 0);
        return out;
    }
    Bytes Read(const Bytes& message, size_t chunk, int* status, const Bytes* key = &kKey)
    {
        P7 r;
        return p7test::ReadInPieces(Reader(r, key), message, chunk, status);
    }

    // A member and not a local of Reader, so the array still exists while the reader made from it
    // is being fed.
    TnDerCoder coders[2] = {TnDerCoderAES128CBCPad, TnDerCoderAES256CBCPad};
};

// A call writes its whole blocks as one OCTET STRING. Sixteen bytes in one final give a chunk of
// 32, since a whole block is followed by a full block of padding; 20 bytes in an update give 16,
// and the 4 carried bytes are padded to 16 by the final call.
TEST_F(EncryptedTest, LayoutOfSmallMessages)
{
    struct Case {
        const char* name;
        Bytes content;
        size_t chunk;  // 0: all in the final call
        std::vector<size_t> chunks;
    } cases[] = {
        {"abc in one final", Bytes3("abc"), 0, {16}},
        {"empty message", {}, 0, {16}},
        {"20 bytes in one update", Pattern(20), 20, {16, 16}},
        {"a whole block", Pattern(16), 0, {32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P7 w;
        Writer(w);
        Bytes out;
        uint32_t n = 0;
        if (c.chunk) {
            Bytes buffer(200);
            ASSERT_EQ(TnPkcs7WriteUpdate(w, nullptr, c.content.data(), 20, buffer.data(), 200, &n), 0);
            EXPECT_EQ(n, 66u + 2 + 16) << "header and one chunk, four bytes carried";
            out.assign(buffer.begin(), buffer.begin() + n);
            ASSERT_EQ(TnPkcs7WriteFinal(w, nullptr, nullptr, 0, buffer.data(), 200, &n), 0);
            EXPECT_EQ(n, 2u + 16 + 10);
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        } else {
            // The helper reports through an int, so n holds a status here and not a length.
            out = p7test::WriteInPieces(w, c.content, 0, reinterpret_cast<int*>(&n));
            ASSERT_EQ(n, 0u);
        }
        // Less than one block of content is padded to 16 bytes: 66 of header, 2 of tag and length,
        // 16 of ciphertext and 10 of trailer make 94.
        if (c.content.size() < 16) {
            EXPECT_EQ(out.size(), 94u);
        }
        Parsed p = Parse(out);
        ASSERT_TRUE(p.ok) << ToHex(out);
        EXPECT_EQ(p.chunks, c.chunks);
        EXPECT_EQ(EvpCbc(false, kKey, p.iv, p.ciphertext), c.content);
        int status = -1;
        EXPECT_EQ(Read(out, 0, &status), c.content);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(EncryptedTest, WrittenInPiecesReadInPieces)
{
    for (size_t size : {1u, 15u, 16u, 17u, 1000u, 70000u}) {
        Bytes content = Pattern(size);
        for (size_t chunk : {0u, 1u, 7u, 16u, 4096u}) {
            // For 70000 bytes the writes of 1 and 7 are left out, and below the reads of 1 and 5,
            // which limits the number of calls; a chunk of 0 is let through.
            if (size > 5000 && chunk && chunk < 16) continue;
            SCOPED_TRACE(testing::Message() << size << " bytes in writes of " << chunk);
            Bytes message = Write(content, chunk);
            Parsed p = Parse(message);
            ASSERT_TRUE(p.ok);
            ASSERT_EQ(EvpCbc(false, kKey, p.iv, p.ciphertext), content);
            for (size_t piece : {0u, 1u, 5u, 67u, 1000u}) {
                if (size > 5000 && piece && piece < 67) continue;
                int status = -1;
                EXPECT_EQ(Read(message, piece, &status), content) << "reads of " << piece;
                EXPECT_EQ(status, 0);
            }
        }
    }
}

TEST_F(EncryptedTest, RandomKeyEveryMessage)
{
    P7 a, b;
    int sa = -1, sb = -1;
    Bytes first = p7test::WriteInPieces(Writer(a, nullptr), Bytes3("same"), 0, &sa);
    Bytes second = p7test::WriteInPieces(Writer(b, nullptr), Bytes3("same"), 0, &sb);
    ASSERT_EQ(sa, 0);
    ASSERT_EQ(sb, 0);
    EXPECT_NE(Parse(first).iv, Parse(second).iv);
    EXPECT_NE(Parse(first).ciphertext, Parse(second).ciphertext);
    // Another key does not open it. Its padding check fails but for about one message in 256,
    // whose last block happens to end in valid padding; what comes out then is still not the content.
    int status = -1;
    const Bytes opened = Read(first, 0, &status);
    EXPECT_TRUE(status != 0 || opened != Bytes3("same")) << "another key opens it";
}

// The message is put together by hand because the writer picks its own IV, while the vector needs
// a given one.
TEST_F(EncryptedTest, NistVectorThroughTheReader)
{
    // SP 800-38A F.2.5 (CBC-AES256), followed by one block of completion.
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    Bytes plain =
        Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Bytes cipher =
        Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    // The vector ends on a block border, so the padding is a further 16 bytes. OpenSSL supplies
    // that block, after its first 64 bytes have been compared with the published ones.
    Bytes padded = EvpCbc(true, kKey, iv, plain);
    ASSERT_EQ(padded.size(), 80u);
    ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), padded.begin()));
    Bytes message = kHead;
    message.insert(message.end(), iv.begin(), iv.end());
    // The ciphertext is split into chunks of 64 (0x40) and 16 (0x10) bytes, so the CBC chain has
    // to carry over a chunk border.
    for (unsigned char c : Hex("8080 0440")) message.push_back(c);
    message.insert(message.end(), cipher.begin(), cipher.end());
    for (unsigned char c : Hex("0410")) message.push_back(c);
    message.insert(message.end(), padded.begin() + 64, padded.end());
    message.insert(message.end(), 10, 0);
    for (size_t piece : {0u, 1u, 16u}) {
        int status = -1;
        EXPECT_EQ(Read(message, piece, &status), plain);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(EncryptedTest, ReaderRefusals)
{
    // Forty bytes give 48 of ciphertext, so the message has 66 + 2 + 48 + 10 = 126 bytes and
    // good.size() - 3 falls inside the trailer.
    Bytes good = Write(Pattern(40), 0);
    // Changes one byte in a copy, so the cases stay independent. Offset 12 is the last byte of the
    // outer content type, 64 and 65 are the content marker, and 66 is the first chunk's tag.
    auto with = [&](size_t offset, unsigned char value) {
        Bytes m = good;
        m[offset] = value;
        return m;
    };
    Bytes missingTrailer(good.begin(), good.end() - 10);
    Bytes shortTrailer(good.begin(), good.end() - 1);
    Bytes unknownCipher = good;
    unknownCipher[46] = 0x16;  // aes192-CBC: no coder of the reader's list knows it
    Bytes key16(kKey.begin(), kKey.begin() + 16);
    struct Case {
        const char* name;
        Bytes message;
        int status;
        const Bytes* key;
    } cases[] = {
        {"content marker A0 80", with(64, 0xA0), TN_ERROR_INVALID_ENCODING, &kKey},
        {"content marker 80 81", with(65, 0x81), TN_ERROR_INVALID_ENCODING, &kKey},
        {"prefix changed", with(12, 0x07), TN_ERROR_INVALID_ENCODING, &kKey},
        {"chunk tag", with(66, 0x05), TN_ERROR_INVALID_ENCODING, &kKey},
        {"non-zero trailer byte", with(good.size() - 3, 0x01), TN_ERROR_INVALID_ENCODING, &kKey},
        {"missing trailer", missingTrailer, TN_ERROR_INVALID_INPUT, &kKey},
        {"one trailer byte short", shortTrailer, TN_ERROR_INVALID_INPUT, &kKey},
        {"unknown cipher", unknownCipher, TN_ERROR_UNKNOWN_BER, &kKey},
        {"no key", good, TN_ERROR_NO_KEY, nullptr},
        {"16-byte key for AES-256", good, TN_ERROR_INVALID_KEY_LENGTH, &key16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {0u, 1u}) {
            int status = 0;
            Read(c.message, piece, &status, c.key);
            EXPECT_EQ(status, c.status) << "pieces of " << piece;
        }
    }
}

// The identifier takes bytes 33 to 63, its 2-byte header and 29 bytes ending with the IV. The
// reader needs a key only when it is complete, so the 63 bytes before the last one are accepted.
TEST_F(EncryptedTest, NoKeyFailsAtTheAlgorithmIdentifierNotBefore)
{
    Bytes message = Write(Bytes3("abc"), 0);
    P7 r;
    Reader(r, nullptr);
    Bytes out(64);
    for (size_t i = 0; i < message.size(); ++i) {
        uint32_t consumed = 0, n = 0;
        int status = TnPkcs7ReadUpdate(r, message.data() + i, 1, &consumed, out.data(), 64, &n);
        if (i < 63) {
            ASSERT_EQ(status, 0) << "byte " << i;
            ASSERT_EQ(consumed, 1u);
        } else {
            EXPECT_EQ(status, TN_ERROR_NO_KEY) << "the byte that completes the identifier";
            EXPECT_EQ(i, 63u);
            break;
        }
    }
}

TEST_F(EncryptedTest, CutAtEveryLengthIsRefused)
{
    Bytes message = Write(Pattern(37), 5);
    for (size_t cut = 0; cut < message.size(); ++cut) {
        Bytes part(message.begin(), message.begin() + cut);
        for (size_t piece : {0u, 1u}) {
            int status = 0;
            Read(part, piece, &status);
            EXPECT_NE(status, 0) << "cut at " << cut << ", pieces of " << piece;
        }
    }
    // Bytes after the trailer are left to the caller.
    P7 r;
    Reader(r);
    Bytes extra = message;
    extra.push_back(0x42);
    Bytes out(200);
    uint32_t consumed = 0, n = 0;
    ASSERT_EQ(TnPkcs7ReadFinal(r, extra.data(), static_cast<uint32_t>(extra.size()), &consumed, out.data(), 200, &n),
              0);
    EXPECT_EQ(consumed, message.size());
}

// A call refused for lack of room reports the size needed in n and can be repeated with the same
// input. Here 33 bytes give two whole blocks in the update, with one byte carried into the final
// call.
TEST_F(EncryptedTest, SizingAndCallOrder)
{
    P7 w;
    Writer(w);
    Bytes content = Pattern(33), buffer(200);
    uint32_t n = 0;
    ASSERT_EQ(TnPkcs7WriteUpdate(w, nullptr, content.data(), 33, nullptr, 0, &n), TN_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(n, 66u + 2 + 32);
    ASSERT_EQ(TnPkcs7WriteUpdate(w, nullptr, content.data(), 33, buffer.data(), n - 1, &n), TN_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(TnPkcs7WriteUpdate(w, nullptr, content.data(), 33, buffer.data(), n, &n), 0);
    Bytes message(buffer.begin(), buffer.begin() + n);
    ASSERT_EQ(TnPkcs7WriteFinal(w, nullptr, nullptr, 0, nullptr, 0, &n), TN_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(n, 2u + 16 + 10);
    ASSERT_EQ(TnPkcs7WriteFinal(w, nullptr, nullptr, 0, buffer.data(), n, &n), 0);
    message.insert(message.end(), buffer.begin(), buffer.begin() + n);
    int status = -1;
    EXPECT_EQ(Read(message, 0, &status), content) << "the refused calls changed nothing";

    // Reading into no buffer takes the header and asks for the plaintext's room.
    P7 r;
    Reader(r);
    uint32_t consumed = 0;
    ASSERT_EQ(TnPkcs7ReadUpdate(r, message.data(), static_cast<uint32_t>(message.size()), &consumed, nullptr, 0, &n),
              TN_ERROR_BUFFER_TOO_SMALL);
    // The header stays consumed although the call failed, so a retry has to continue behind it.
    // The 48 is the room for the chunks of 32 and 16 bytes.
    EXPECT_EQ(consumed, 66u);
    EXPECT_EQ(n, 48u);

    P7 noCipher, twice, late;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEncryptedIndef, nullptr, noCipher.out()), 0);
    EXPECT_EQ(TnPkcs7WriteInit(noCipher, nullptr, nullptr, nullptr, nullptr), TN_ERROR_INVALID_CALL_ORDER);
    TnItem item{const_cast<unsigned char*>(kKey.data()), 32};
    EXPECT_EQ(TnSetPkcs7Param(noCipher, TnPkcs7ParamSpecifiedSymKey, &item), TN_ERROR_INVALID_P7_OBJ);
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEncryptedIndef, nullptr, twice.out()), 0);
    ASSERT_EQ(TnSetPkcs7Param(twice, TnPkcs7ParamEnvAES256CBC, nullptr), 0);
    EXPECT_EQ(TnSetPkcs7Param(twice, TnPkcs7ParamEnvAES256CBC, nullptr), TN_ERROR_INVALID_P7_OBJ);
    // AES-256 takes 32 bytes, so 16 and 0 are refused as soon as the key is set; the reader can
    // tell a wrong length only once the message has named the cipher.
    TnItem key16{const_cast<unsigned char*>(kKey.data()), 16};
    EXPECT_EQ(TnSetPkcs7Param(twice, TnPkcs7ParamSpecifiedSymKey, &key16), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnItem empty{const_cast<unsigned char*>(kKey.data()), 0};
    EXPECT_EQ(TnSetPkcs7Param(twice, TnPkcs7ParamSpecifiedSymKey, &empty), TN_ERROR_INVALID_ASSOCIATED_INFO);
    void* got = nullptr;
    EXPECT_EQ(TnGetPkcs7Param(twice, TnPkcs7ParamEnvAES256CBC, &got), TN_ERROR_INVALID_GET);
    Writer(late);
    // Writer has already called TnPkcs7WriteInit on this object, after which the key can no longer
    // be set.
    EXPECT_EQ(TnSetPkcs7Param(late, TnPkcs7ParamSpecifiedSymKey, &item), TN_ERROR_INVALID_P7_OBJ);
    EXPECT_EQ(TnPkcs7ReadInit(r), TN_ERROR_INVALID_CALL_ORDER);
    P7 withInfo;
    EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEncryptedIndef, &n, withInfo.out()),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
}

TEST_F(EncryptedTest, WritesFuzzSeeds)
{
    const char* dir = std::getenv("KR_PKCS7_SEED_DIR");
    if (!dir) GTEST_SKIP() << "KR_PKCS7_SEED_DIR not set";
    struct Seed {
        const char* name;
        size_t size, chunk;
        unsigned char step;
    } seeds[] = {{"abc_whole", 3, 0, 63}, {"empty_bytewise", 0, 0, 0}, {"chunks_of_7", 40, 7, 12}};
    for (const Seed& s : seeds) {
        Bytes message = Write(Pattern(s.size), s.chunk);
        std::FILE* f = std::fopen((std::string(dir) + "/" + s.name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // A seed file is one step byte followed by the message, so the message starts at offset 1.
        std::fputc(s.step, f);
        std::fwrite(message.data(), 1, message.size(), f);
        std::fclose(f);
    }
}

}  // namespace
