/*
 * Tests CryptProtectData and CryptUnprotectData through their public calls, against real key files
 * below a scratch platform root. The fixture supplies that root and can add or switch roots to
 * play another user, while small helpers turn strings and vectors into DATA_BLOBs and release
 * returned buffers. Most tests protect some data and then vary one thing, such as entropy, a byte,
 * the root or the key file, before opening it. The last one builds a blob independently of
 * CryptProtectData, so a change made alike to both functions is still noticed.
 */
#include "platform/dpapi.h"

#include "platform/core_testroot.h"
#include "platform/kernel.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test runs under a root of its own, so each starts without a master key.
class DpapiTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = MakeRoot(); }
    void TearDown() override
    {
        while (!roots_.empty()) roots_.pop_back();  // restores the variable in reverse order
    }
    // Each call adds a root and keeps the earlier ones alive, so a test can go back to the first
    // root and find its key file still there.
    fs::path MakeRoot()
    {
        roots_.push_back(std::make_unique<platform::testing::ScopedPlatformRoot>());
        return roots_.back()->path();
    }
    // Points the platform at a root that already exists, without adding to or removing from
    // roots_.
    static void UseRoot(const fs::path& r) { setenv("KR_PLATFORM_ROOT", r.c_str(), 1); }

    fs::path root_;
    std::vector<std::unique_ptr<platform::testing::ScopedPlatformRoot>> roots_;
};

// Owns a buffer returned by the functions under test. It must not be copied, because both copies
// would release the same pointer.
struct Blob {
    DATA_BLOB b{0, nullptr};
    ~Blob() { LocalFree(b.pbData); }
    std::vector<BYTE> bytes() const { return {b.pbData, b.pbData + b.cbData}; }
};

DATA_BLOB In(const std::string& s)
{
    // DATA_BLOB has a non-const data pointer, so the cast drops the const of the string.
    return {static_cast<DWORD>(s.size()), (BYTE*)s.data()};
}
DATA_BLOB In(std::vector<BYTE>& v)
{
    return {static_cast<DWORD>(v.size()), v.data()};
}

// Twelve characters, so the description takes 24 bytes in a blob; the size check and the byte
// positions below rely on that.
constexpr char16_t kDesc[] = u"OrvantaStore";

TEST_F(DpapiTest, RoundTripsWithAndWithoutEntropy)
{
    // The appended null is part of the entropy, which is therefore 12 bytes long.
    const std::string entropyText = std::string("secret pass") + '\0';
    struct Case {
        const char* name;
        std::string plain;
        bool withEntropy;
    } cases[] = {
        {"empty, no entropy", "", false},
        {"short, no entropy", "hello", false},
        {"binary, entropy", std::string("\x00\x01\xff\x7f", 4), true},
        {"large, entropy", std::string(100000, 'x'), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DATA_BLOB in = In(c.plain);
        DATA_BLOB ent = In(entropyText);
        Blob prot;
        ASSERT_TRUE(CryptProtectData(&in, kDesc, c.withEntropy ? &ent : nullptr, nullptr, nullptr, 0, &prot.b));
        // The 64 is the 48-byte header plus the 16-byte tag, and 2 * 12 is the description. For
        // "hello" the sum is 64 + 24 + 5 = 93.
        EXPECT_EQ(prot.b.cbData, 64 + 2 * 12 + c.plain.size());
        // Short plaintexts are left out because a few bytes could turn up in the ciphertext by
        // chance.
        if (c.plain.size() > 16) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(prot.b.pbData), prot.b.cbData).find(c.plain.substr(0, 16)),
                      std::string::npos);
        }

        Blob out;
        LPWSTR desc = nullptr;
        ASSERT_TRUE(CryptUnprotectData(&prot.b, &desc, c.withEntropy ? &ent : nullptr, nullptr, nullptr, 0, &out.b));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.b.pbData), out.b.cbData), c.plain);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(std::u16string(desc), kDesc);
        LocalFree(desc);
    }
}

TEST_F(DpapiTest, EntropyMustMatchExactly)
{
    DATA_BLOB in = In(std::string("private key bytes"));
    // The two values differ only in the case of one letter, and their trailing null is counted as
    // entropy.
    std::string good = std::string("pw") + '\0', other = std::string("pW") + '\0', empty;
    DATA_BLOB goodB = In(good), otherB = In(other), emptyB = In(empty);

    Blob withEnt, withoutEnt;
    ASSERT_TRUE(CryptProtectData(&in, kDesc, &goodB, nullptr, nullptr, 0, &withEnt.b));
    ASSERT_TRUE(CryptProtectData(&in, kDesc, nullptr, nullptr, nullptr, 0, &withoutEnt.b));
    // Only the entropy changes: the record keeps its size, so it can be rewritten in place.
    EXPECT_EQ(withEnt.b.cbData, withoutEnt.b.cbData);

    struct Case {
        const char* name;
        DATA_BLOB* blob;
        DATA_BLOB* entropy;
    } failing[] = {
        {"entropy missing", &withEnt.b, nullptr},
        {"entropy wrong", &withEnt.b, &otherB},
        {"entropy empty", &withEnt.b, &emptyB},
        {"entropy given to a blob made without", &withoutEnt.b, &goodB},
    };
    for (auto& c : failing) {
        SCOPED_TRACE(c.name);
        // The marker values show whether a failed call touched the output. A plain DATA_BLOB is
        // used because Blob would try to release the made-up pointer.
        DATA_BLOB out{7, reinterpret_cast<BYTE*>(0x1)};
        // Clears the last error so that the value checked below must come from this call.
        SetLastError(0);
        EXPECT_FALSE(CryptUnprotectData(c.blob, nullptr, c.entropy, nullptr, nullptr, 0, &out));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(out.cbData, 7u);  // outputs untouched on failure
    }
    // No entropy and an empty one are the same thing.
    Blob ok;
    EXPECT_TRUE(CryptUnprotectData(&withoutEnt.b, nullptr, &emptyB, nullptr, nullptr, 0, &ok.b));
}

TEST_F(DpapiTest, DamagedOrForeignBlobsDoNotOpen)
{
    DATA_BLOB in = In(std::string("district parameters"));
    Blob prot;
    ASSERT_TRUE(CryptProtectData(&in, kDesc, nullptr, nullptr, nullptr, 0, &prot.b));
    const std::vector<BYTE> good = prot.bytes();

    // Every region of the blob is covered: header, description, ciphertext and tag.
    for (size_t pos : {size_t{0}, size_t{4}, size_t{8}, size_t{20}, size_t{40}, size_t{60}, size_t{66},
                       good.size() - 20, good.size() - 1}) {
        SCOPED_TRACE(pos);
        std::vector<BYTE> bad = good;
        // Flipping a single bit is the smallest damage possible.
        bad[pos] ^= 0x01;
        DATA_BLOB b = In(bad);
        Blob out;
        EXPECT_FALSE(CryptUnprotectData(&b, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
    }
    // Seventy bytes pass the 64-byte minimum, but the stored description length of 24 exceeds the
    // 6 bytes left, so the bounds check refuses the blob.
    std::vector<BYTE> shortBlob(good.begin(), good.begin() + 70);
    DATA_BLOB s = In(shortBlob);
    Blob out;
    EXPECT_FALSE(CryptUnprotectData(&s, nullptr, nullptr, nullptr, nullptr, 0, &out.b));

    // Another user (another platform root) has another master key.
    MakeRoot();
    DATA_BLOB g = In(const_cast<std::vector<BYTE>&>(good));
    EXPECT_FALSE(CryptUnprotectData(&g, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // Opening the same bytes under the first root shows that the refusal came from the key and not
    // from the blob.
    UseRoot(root_);
    EXPECT_TRUE(CryptUnprotectData(&g, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
}

TEST_F(DpapiTest, MasterKeyIsPrivateAndStable)
{
    DATA_BLOB in = In(std::string("x"));
    Blob a, b;
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &a.b));
    const fs::path key = root_ / "data" / "protect" / "masterkey";
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The mask removes the file-type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The key is created once and then reused; no description reads back as empty.
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &b.b));
    Blob out;
    LPWSTR desc = nullptr;
    // The first blob is opened after a second one was made, so this fails if the second call had
    // replaced the key.
    ASSERT_TRUE(CryptUnprotectData(&a.b, &desc, nullptr, nullptr, nullptr, 0, &out.b));
    EXPECT_EQ(std::u16string(desc), u"");
    LocalFree(desc);

    // A damaged key file is an error, never silently replaced.
    std::ofstream(key, std::ios::trunc) << "short";
    EXPECT_FALSE(CryptUnprotectData(&a.b, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

// Several first uses at once must agree on one master key: a blob made by any of them opens.
TEST_F(DpapiTest, ConcurrentFirstUseAgreesOnOneKey)
{
    constexpr int kThreads = 8;
    std::vector<Blob> blobs(kThreads);
    // Each thread writes only its own slot, so no lock is needed. The elements are int because
    // vector<bool> packs neighbours into shared storage, which would be a data race.
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    const std::string plain = "first use";
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, as the loop variable changes while threads start;
        // everything else outlives the joins.
        threads.emplace_back([&, i] {
            DATA_BLOB in = In(plain);
            ok[i] = CryptProtectData(&in, kDesc, nullptr, nullptr, nullptr, 0, &blobs[i].b);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(ok[i]);
        Blob out;
        ASSERT_TRUE(CryptUnprotectData(&blobs[i].b, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.b.pbData), out.b.cbData), plain);
    }
    // No temporary key files are left behind.
    int files = 0;
    // A leftover temporary file would sit beside the key and make the count 2.
    for (auto& e : fs::directory_iterator(root_ / "data" / "protect")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(DpapiTest, RefusesBadArgumentsAndMachineScope)
{
    DATA_BLOB in = In(std::string("x"));
    DATA_BLOB out{0, nullptr};
    // Claims four bytes but has no data pointer, which the argument check must catch before
    // anything is read.
    DATA_BLOB nullData{4, nullptr};
    struct Case {
        const char* name;
        DATA_BLOB* in;
        DATA_BLOB* out;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no input", nullptr, &out, 0, ERROR_INVALID_PARAMETER},
        {"no output", &in, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"length without data", &nullData, &out, 0, ERROR_INVALID_PARAMETER},
        {"machine scope", &in, &out, CRYPTPROTECT_LOCAL_MACHINE, ERROR_NOT_SUPPORTED},
        {"unknown flag", &in, &out, 0x100, ERROR_INVALID_FLAGS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has one defect, so the error code shows which check refused it.
        EXPECT_FALSE(CryptProtectData(c.in, nullptr, nullptr, nullptr, nullptr, c.flags, c.out));
        EXPECT_EQ(GetLastError(), c.error);
    }
    Blob ok;
    EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &ok.b));
}

// Builds a blob by the documented layout with OpenSSL as the reference, under a fixed master key,
// and checks that it opens: the layout is a stored format and must not drift.
TEST_F(DpapiTest, OpensBlobBuiltFromTheLayout)
{
    std::vector<unsigned char> master(32);
    // The key bytes are 1 to 32, so each position is distinct and a shifted or reordered read
    // would show.
    for (int i = 0; i < 32; ++i) master[i] = static_cast<unsigned char>(i + 1);
    fs::create_directories(root_ / "data" / "protect");
    // The key is in place before the first call, so the code under test reads this one and does
    // not generate its own.
    std::ofstream(root_ / "data" / "protect" / "masterkey", std::ios::binary)
        .write(reinterpret_cast<char*>(master.data()), 32);

    const std::string plain = "fixture record";
    const std::string entropy = std::string("pw") + '\0';
    std::vector<unsigned char> blob = {'K', 'R', 'D', 'P', 1, 0, 0, 0};
    unsigned char digest[32];
    unsigned int dlen = 0;
    // The label is joined without its terminating null, as in ComputeKeyId; only the first 8
    // digest bytes are stored.
    std::string idInput = std::string("KrDataProtection/key-id") + std::string(master.begin(), master.end());
    EVP_Digest(idInput.data(), idInput.size(), digest, &dlen, EVP_sha256(), nullptr);
    blob.insert(blob.end(), digest, digest + 8);
    std::vector<unsigned char> salt(16, 0xA5), nonce(12, 0x5A);
    blob.insert(blob.end(), salt.begin(), salt.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    const std::u16string desc = u"OrvantaStore";
    // Twelve characters of two bytes give 24, stored low byte first.
    blob.insert(blob.end(), {24, 0, 0, 0});
    // The high byte can be fixed at 0 because the description is plain ASCII.
    for (char16_t ch : desc) blob.insert(blob.end(), {static_cast<unsigned char>(ch), 0});

    std::string info = std::string("KrDataProtection/1") + '\x01' + entropy;
    unsigned char key[32];
    // Derives the key through OpenSSL's EVP_PKEY interface, not the EVP_KDF one used by DeriveKey,
    // so a mistake in the parameters there is not repeated here.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(pctx), 1);
    EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), 16);
    EVP_PKEY_CTX_set1_hkdf_key(pctx, master.data(), 32);
    EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()), info.size());
    size_t klen = 32;
    ASSERT_EQ(EVP_PKEY_derive(pctx, key, &klen), 1);
    EVP_PKEY_CTX_free(pctx);

    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    // One init call is enough here because 12 bytes is OpenSSL's default GCM nonce length.
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce.data());
    // At this point the blob holds exactly the 72 bytes of header and description, which are the
    // authenticated data. Ciphertext and tag may be appended only afterwards.
    EVP_EncryptUpdate(c, nullptr, &len, blob.data(), static_cast<int>(blob.size()));
    std::vector<unsigned char> ct(plain.size());
    EVP_EncryptUpdate(c, ct.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, ct.data() + len, &len);
    unsigned char tag[16];
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    blob.insert(blob.end(), ct.begin(), ct.end());
    // The finished blob is 72 + 14 + 16 = 102 bytes.
    blob.insert(blob.end(), tag, tag + 16);

    DATA_BLOB in = In(blob);
    DATA_BLOB ent = In(entropy);
    Blob out;
    LPWSTR d = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&in, &d, &ent, nullptr, nullptr, 0, &out.b));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.b.pbData), out.b.cbData), plain);
    EXPECT_EQ(std::u16string(d), desc);
    LocalFree(d);
}

}  // namespace
