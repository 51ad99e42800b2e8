// Secure archives written and read back: bodies and attachments of the sizes that meet the
// writer's and the reader's piece sizes, compression on and off, both ciphers, entries selected
// in any order and again, the archive fed in pieces of every kind, and the recipient dialogue.
#include "ibe/pkcs7/tests/allocation_counter.h"
#include "safixture.h"

namespace satest {
namespace {

class SecureArchiveRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = w.NewSigner("sam@alpha.test");
        ann = w.Person("ann@alpha.test");
        bob = w.Person("bob@alpha.test");
        w.GiveKey(ann);
        w.GiveKey(bob);
        recipients = w.ListOf({ann, bob});
    }
    World w;
    Signer s;
    TnIdentityObject* ann = nullptr;
    TnIdentityObject* bob = nullptr;
    TnIdentityList* recipients = nullptr;
};

// Sizes around the decryption piece (4096), the writer's piece (5000) and a large one; the body
// takes each size in turn while the attachments take all of them.
TEST_F(SecureArchiveRoundTrip, SizesCompressionAndCiphers)
{
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 5000, 1 << 20};
    int round = 0;
    for (bool compress : {true, false}) {
        for (bool aes : {true, false}) {
            SCOPED_TRACE(std::string(compress ? "compressed " : "stored ") + (aes ? "aes" : "3des"));
            Message m;
            m.compress = compress;
            m.tripleDes = !aes;
            m.body = Pattern(sizes[(round++ * 2) % 7], 99);
            for (size_t i = 0; i < 7; ++i)
                m.entries.push_back({TN_SA_ENTRY_SECURE, "f" + std::to_string(i), Pattern(sizes[i], unsigned(i)), {}});
            int status = -1;
            Bytes archive = w.Write(s, recipients, m, &status);
            ASSERT_EQ(status, 0);
            Archive reader;
            ASSERT_EQ(OpenReader(w, reader, archive), 0);
            ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 0), 0);
            EXPECT_EQ(ReadEntry(reader, 4096, &status), m.body);
            // Backwards, in small pieces for the small ones.
            for (size_t i = 7; i-- > 0;) {
                SCOPED_TRACE(sizes[i]);
                ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, uint32_t(i)), 0);
                EXPECT_EQ(ReadEntry(reader, sizes[i] < 5000 ? 1 : 4093, &status), m.entries[i].data);
                EXPECT_EQ(status, 0);
                TnSecureArchiveAttribute compression{"Compression", nullptr};
                ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryAttribute, &compression), 0);
                EXPECT_STREQ(compression.value, compress ? "1" : "0");
            }
            EXPECT_EQ(VerifyFlag(w, reader), 1);
        }
    }
}

TEST_F(SecureArchiveRoundTrip, TwentyMegabytes)
{
    Message m;
    m.body = B("big one attached");
    m.entries.push_back({TN_SA_ENTRY_SECURE, "big.bin", Pattern(20 << 20, 5), {}});
    int status = -1;
    Bytes archive = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0, nullptr, 1), 0);
    EXPECT_TRUE(ReadEntry(reader, 1 << 20, &status) == m.entries[0].data);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(VerifyFlag(w, reader), 1);
}

// An entry that does not compress is inflated as it is decrypted: the reader takes room for its
// content once, never for its plaintext beside it.
TEST_F(SecureArchiveRoundTrip, AnEntryIsHeldOnce)
{
    Message m;
    m.body = B("noise attached");
    Bytes noise(4 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (unsigned char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<unsigned char>(x >> 24);
    }
    m.entries.push_back({TN_SA_ENTRY_SECURE, "noise.bin", noise, {}});
    int status = -1;
    Bytes archive = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    AllocationCounter counter(w.lib);
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0, nullptr, 1), 0);
    EXPECT_TRUE(ReadEntry(reader, 1 << 20, &status) == noise);
    EXPECT_EQ(status, 0);
    EXPECT_LT(counter.total(), noise.size() + noise.size() / 4);
}

// The archive fed in pieces of one byte, an odd size and whole; entries selected in any order and
// again; the recipient dialogue.
TEST_F(SecureArchiveRoundTrip, PiecesOrderAndTheRecipientDialogue)
{
    Message m;
    m.body = B("body text");
    m.attributes = {{"Subject", "hello"}};
    m.entries.push_back({TN_SA_ENTRY_SECURE, "zero.txt", B("entry zero"), {}});
    m.entries.push_back({TN_SA_ENTRY_PLAIN, "note.txt", B("plain note"), {}});
    m.entries.push_back({TN_SA_ENTRY_SECURE, "one.txt", B("entry one"), {}});
    int status = -1;
    Bytes archive = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    for (size_t piece : {size_t(1), size_t(333), size_t(0)}) {
        SCOPED_TRACE(piece);
        Archive reader;
        TnPkcs7ReadInfo info = w.ReadInfo();
        ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplRead, &info, reader.out()), 0);
        ASSERT_EQ(Feed(reader, archive, piece), 0);
        // A read before anything is selected has no input to take.
        uint32_t got = 0;
        unsigned char b[64];
        EXPECT_EQ(TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, b, 64, &got),
                  TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
        // A plain entry needs no key.
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, "NOTE.TXT", -1), 0);
        EXPECT_EQ(S(ReadEntry(reader, 3, &status, -1)), "plain note");
        uint32_t left = 0;
        EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamRemainingOutputSize, &left),
                  TN_ERROR_UNSUPPORTED);
        // The first decryption asks for the recipient; the list can be read meanwhile.
        TnSecureArchiveEntry one{TN_SA_ENTRY_SECURE, 1, nullptr};
        EXPECT_EQ(TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &one), TN_ERROR_CHOOSE_RECIPIENT);
        TnIdentityList* listed = nullptr;
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamRecipientList, &listed), 0);
        uint32_t active = 0, highest = 0;
        ASSERT_EQ(TnGetIdentityListCount(listed, &active, &highest), 0);
        EXPECT_EQ(active, 2u);
        EXPECT_EQ(TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, b, 64, &got), TN_ERROR_CHOOSE_RECIPIENT);
        TnPkcs7RecipientIndex choice{1, nullptr, nullptr, nullptr};
        ASSERT_EQ(TnSetSecureArchiveParam(reader, TnSecureArchiveParamRecipientIndex, &choice), 0);
        // The same read goes on.
        EXPECT_EQ(S(ReadEntry(reader, 4, &status, -1)), "entry one");
        EXPECT_EQ(status, 0);
        TnTime signed_{};
        EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamMessageTime, &signed_), 0);
        EXPECT_GE(signed_.year, 2024u);
        TnIdentityList* signers = nullptr;
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamSignerList, &signers), 0);
        ASSERT_EQ(TnGetIdentityListCount(signers, &active, &highest), 0);
        EXPECT_EQ(active, 1u);
        // Entry 0, then entry 0 again: decrypted again each time.
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0, nullptr, -1), 0);
            EXPECT_EQ(S(ReadEntry(reader, 0, &status, -1)), "entry zero");
        }
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, -1), 0);
        EXPECT_EQ(S(ReadEntry(reader, 2, &status, -1)), "body text");
        TnSecureArchiveAttribute subject{"Subject", nullptr};
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamArchiveAttribute, &subject), 0);
        EXPECT_STREQ(subject.value, "hello");
        TnSecureArchiveAttribute missing{"Nothing", nullptr};
        EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamArchiveAttribute, &missing),
                  TN_ERROR_DATA_NODE_NOT_FOUND);
        // Input after an entry was selected is refused.
        EXPECT_EQ(TnSecureArchiveReadUpdate(reader, b, 1, &got, b, 64, &got), TN_ERROR_INVALID_CALL_ORDER);
        EXPECT_EQ(VerifyFlag(w, reader), 1);
    }
}

// A reader whose recipient has no key in storage gets the acquisition's status, not content.
TEST_F(SecureArchiveRoundTrip, ARecipientWithoutKeyReadsNothing)
{
    TnIdentityObject* carol = w.Person("carol@alpha.test");
    Message m;
    m.body = B("for carol");
    int status = -1;
    Bytes archive = w.Write(s, w.ListOf({carol}), m, &status);
    ASSERT_EQ(status, 0);
    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    int selected = Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 0);
    EXPECT_NE(selected, 0);
    Bytes out = ReadEntry(reader, 0, &status, -1);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace satest
