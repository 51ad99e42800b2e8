// The PKCS#7 wrappers of the document server: EncryptedData through the streaming classes, the
// envelope opened by recipient choice (private key from the local district) and by known content
// key, the edge cases of the classes as one table, HMAC-SHA-256 against RFC 4231, and the wiping
// of the bytes that held keys or clear content.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "district_fixture.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskPkcs7.h"
#include "pluginlib/ToskSecretBytes.h"
#include "tn/crypto.h"
#include "tn/status.h"

namespace tosktest {
namespace {

using Vec = std::vector<unsigned char>;

// Turns pairs of hex digits into bytes, so "0b10" gives the two bytes 11 and 16. The loop needs
// two digits per round, so an odd last digit is dropped, and a pair that starts with no hex digit
// makes std::stoi throw.
std::string Hex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable matters: as a signed char, 0xb0 would be negative and index
    // before the table. Here it gives digits 11 and 0, "b0".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Fills n bytes with 5, 18, 31 and so on, modulo 256. As 13 is odd, the values repeat only after
// 256 bytes, so the 16-byte blocks within such a run differ and a lost or swapped block shows up
// in a comparison.
Vec Pattern(size_t n)
{
    Vec v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 13 + 5);
    return v;
}

// 64 digits make the 32 bytes that an AES-256 key needs. The edge cases cut it to 16 bytes to get
// a refusal.
const std::string kKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

class ToskPkcs7Test : public ToskDistrictTest {};

// Writes through the class in chunks and reads the result back in other chunks.
TEST_F(ToskPkcs7Test, EncryptedDataRoundTripAndOpenSslAgrees)
{
    // The sizes cover no content at all, content shorter than the first piece of 5, exactly one
    // cipher block, which needs a whole block of padding after it, and lengths that take one or
    // many updates.
    for (size_t size : {0u, 3u, 16u, 1000u, 100000u}) {
        Vec content = Pattern(size);
        std::shared_ptr<ToskPkcs7WriteEncryptedData> writer = lib->NewPkcs7WriteEncryptedData();
        writer->SetContentKey(kKey);
        std::string message = writer->WriteInit(Vec(content.begin(), content.begin() + std::min<size_t>(size, 5)));
        // 4093 is no multiple of 16, so the pieces end inside cipher blocks and the writer has to
        // carry the remainder over. For 100000 bytes, the 99995 left after the first 5 take 25
        // updates, the last one of 1763 bytes.
        for (size_t pos = std::min<size_t>(size, 5); pos < size; pos += 4093)
            message += writer->WriteUpdate(Vec(content.begin() + pos, content.begin() + std::min(size, pos + 4093)));
        message += writer->WriteFinal({});
        // 94 is the length for empty content: 66 bytes before the first chunk, 2 bytes of chunk
        // header, 16 of padding block and 10 of trailer. The fixed offsets below rely on at least
        // this much being there.
        ASSERT_GE(message.size(), 94u);

        // OpenSSL decrypts the concatenated chunk contents under the key and the identifier's IV.
        std::string iv = message.substr(48, 16), ciphertext;
        size_t pos = 66;
        // Walks the octet strings, tag 0x04, and joins their contents. The first byte with another
        // tag belongs to the trailer and ends the loop.
        while (static_cast<unsigned char>(message[pos]) == 0x04) {
            size_t length = static_cast<unsigned char>(message[pos + 1]), header = 2;
            // With the top bit set, the low seven bits tell how many length bytes follow, highest
            // first. For 82 03 E8 that is two bytes, giving 3 * 256 + 232 = 1000 and a header of 4
            // bytes. Without the bit, the byte is the length itself.
            if (length & 0x80) {
                size_t n = length & 0x7F;
                length = 0;
                for (size_t i = 0; i < n; ++i) length = length << 8 | static_cast<unsigned char>(message[pos + 2 + i]);
                header += n;
            }
            ciphertext += message.substr(pos + header, length);
            pos += header + length;
        }
        EXPECT_EQ(message.size() - pos, 10u);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // EVP_DecryptUpdate may write up to one block more than it was given, hence the 16 spare
        // bytes.
        Vec plain(ciphertext.size() + 16);
        int n = 0, m = 0;
        ASSERT_EQ(
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                                    static_cast<int>(ciphertext.size())),
                  1);
        // The last block is written behind the n bytes already there. The call succeeds only if
        // the padding is well formed, so it also proves that the writer finished its last block.
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &m), 1);
        EVP_CIPHER_CTX_free(ctx);
        plain.resize(static_cast<size_t>(n + m));
        EXPECT_EQ(plain, content) << size;

        // A chunk of 0 stands for the whole message in one read. Single-byte reads are left to
        // contents of up to 1000 bytes, so the largest content is read in thousands and whole.
        for (size_t chunk : {1u, 1000u, 0u}) {
            if (chunk == 1 && size > 1000) continue;
            std::shared_ptr<ToskPkcs7ReadEncryptedData> reader = lib->NewPkcs7ReadEncryptedData();
            reader->SetContentKey(kKey);
            Vec in(message.begin(), message.end());
            size_t step = chunk ? chunk : in.size();
            // Starting with no input sends the whole message through ReadUpdate, so the prefix too
            // arrives in pieces, in the smallest case byte by byte.
            std::string out = reader->ReadInit({});
            for (size_t p = 0; p < in.size(); p += step)
                out += reader->ReadUpdate(Vec(in.begin() + p, in.begin() + std::min(in.size(), p + step)));
            out += reader->ReadFinal({});
            EXPECT_EQ(Vec(out.begin(), out.end()), content) << size << " in reads of " << chunk;
            // The total counts content bytes, without padding or framing.
            EXPECT_EQ(reader->Total(), size);
        }
    }
}

TEST_F(ToskPkcs7Test, EnvelopeOpensByRecipientChoiceAndByKnownKeyAlike)
{
    std::shared_ptr<ToskIdentityList> recipients = lib->NewIdentityList();
    for (const char* address : {"ann@open.test", "bob@open.test"}) recipients->Add(Person(address));
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> writer = lib->NewPkcs7WriteEnvelopeIBE();
    writer->SetRecipients(recipients);
    // The list given first stays in force, and the envelope below is written for it.
    EXPECT_EQ(StatusOf([&] { writer->SetRecipients(recipients); }), TN_ERROR_GENERAL) << "only once";
    writer->SetContentKey(kKey);
    std::string content = "the document key and more: " + std::string(300, 'k');
    std::string envelope = writer->Write(content);
    ASSERT_GT(envelope.size(), content.size());

    std::shared_ptr<ToskPkcs7ReadEnvelopedData> byChoice = lib->NewPkcs7ReadEnvelopedData();
    byChoice->ReadRecipients(envelope);
    ASSERT_EQ(byChoice->RecipientCount(), 2);
    auto* list = static_cast<TnIdentityList*>(byChoice->GetParam(TnPkcs7ParamRecipientList));
    // Bob's index is looked up by name and not taken from the order of adding. It stays -1 if he
    // is not found, which the assertion below catches before the index is used.
    int bob = -1;
    for (uint32_t i = 0; i < ToskIdentityList::Count(list); ++i)
        if (ToskIdentity::CommonNameFromIdentityObject(ToskIdentityList::Identity(list, i)) == "bob@open.test")
            bob = static_cast<int>(i);
    ASSERT_GE(bob, 0);
    // Content becomes available only after a recipient is chosen or a known key is set. Before
    // that the size is -1, as the edge cases show.
    byChoice->SetRecipientIndex(bob);
    EXPECT_EQ(byChoice->ContentSize(), static_cast<int>(content.size()));
    EXPECT_EQ(byChoice->Content(), content);

    std::shared_ptr<ToskPkcs7ReadEnvelopedData> byKey = lib->NewPkcs7ReadEnvelopedData();
    byKey->ReadRecipients(envelope);
    // With the content key given, no recipient has to be chosen, but the envelope still has to be
    // read first.
    byKey->SetKnownContentKey(kKey);
    EXPECT_EQ(byKey->Content(), content);

    // A wrong key never yields the content. Only the padding of the last block tells it, which a
    // wrong key passes about once in 256 envelopes (each has an IV of its own): then what comes out
    // is noise.
    std::shared_ptr<ToskPkcs7ReadEnvelopedData> wrongKey = lib->NewPkcs7ReadEnvelopedData();
    wrongKey->ReadRecipients(envelope);
    wrongKey->SetKnownContentKey(std::string(32, 'x'));
    std::string garbled;
    // The status is ignored because both outcomes are acceptable. If Content throws, the
    // assignment does not happen and garbled stays empty, which also differs from the content.
    StatusOf([&] { garbled = wrongKey->Content(); });
    EXPECT_NE(garbled, content);

    // Without a key of its own the writer draws one: a known key from elsewhere does not open it.
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> randomKey = lib->NewPkcs7WriteEnvelopeIBE();
    randomKey->SetRecipients(recipients);
    std::shared_ptr<ToskPkcs7ReadEnvelopedData> other = lib->NewPkcs7ReadEnvelopedData();
    other->ReadRecipients(randomKey->Write(content));
    other->SetKnownContentKey(kKey);
    std::string opened;
    // As above, a refusal leaves the string empty and noise fills it with something else, and
    // either passes.
    StatusOf([&] { opened = other->Content(); });
    EXPECT_NE(opened, content);
}

TEST_F(ToskPkcs7Test, EdgeCases)
{
    std::shared_ptr<ToskIdentityList> recipients = lib->NewIdentityList();
    recipients->Add(Person("ann@open.test"));
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> writer = lib->NewPkcs7WriteEnvelopeIBE();
    writer->SetRecipients(recipients);
    // One envelope for a single recipient serves several cases. They only read it, each through a
    // reader of its own, so the order of the cases does not matter.
    const std::string envelope = writer->Write("content");

    // The name is put into the failure output and the body holds the checks. The bodies capture by
    // reference, so they have to run while the locals above are alive, as the loop at the end
    // does.
    struct Case {
        const char* name;
        std::function<void()> body;
    } cases[] = {
        {"an empty update gives nothing and a final still gives the last block and trailer",
         [&] {
             auto w = lib->NewPkcs7WriteEncryptedData();
             w->SetContentKey(kKey);
             EXPECT_EQ(w->WriteInit({}), "");
             EXPECT_EQ(w->WriteUpdate({}), "");
             // Nothing came out of the two calls before, so the prefix is in here as well: 66
             // bytes, then an 18-byte chunk with the padding block, then 10 of trailer, 94 in all.
             EXPECT_EQ(w->WriteFinal({}).size(), 94u);
         }},
        {"updates before the start and a second start are call-order errors",
         [&] {
             auto w = lib->NewPkcs7WriteEncryptedData();
             // Wrong order is reported as std::logic_error and not with a toolkit status, so
             // callers that catch only ToskException do not see it.
             EXPECT_THROW(w->WriteUpdate(Pattern(3)), std::logic_error);
             EXPECT_THROW(w->WriteFinal({}), std::logic_error);
             w->WriteInit({});
             EXPECT_THROW(w->WriteInit({}), std::logic_error);
             auto r = lib->NewPkcs7ReadEncryptedData();
             EXPECT_THROW(r->ReadUpdate(Pattern(3)), std::logic_error);
             r->SetContentKey(kKey);
             r->ReadInit({});
             EXPECT_THROW(r->ReadInit({}), std::logic_error);
         }},
        {"a read that ends inside the prefix gives nothing and takes it all",
         [&] {
             auto w = lib->NewPkcs7WriteEncryptedData();
             w->SetContentKey(kKey);
             std::string m = w->WriteInit(Pattern(40));
             m += w->WriteFinal({});
             auto r = lib->NewPkcs7ReadEncryptedData();
             r->SetContentKey(kKey);
             // 20 bytes end well inside the 66-byte prefix. The next read goes on at byte 20
             // without repeating them, so the reader has to keep what it was given even though it
             // returned nothing.
             EXPECT_EQ(r->ReadInit(Vec(m.begin(), m.begin() + 20)), "");
             std::string rest = r->ReadUpdate(Vec(m.begin() + 20, m.end()));
             EXPECT_EQ(Vec(rest.begin(), rest.end()), Pattern(40));
         }},
        {"an empty content key is refused",
         [&] { EXPECT_EQ(StatusOf([&] { lib->NewPkcs7WriteEncryptedData()->SetContentKey(""); }), TN_ERROR_GENERAL); }},
        {"a 16-byte key on the AES-256 writer is refused",
         [&] {
             // The key is not empty, so it gets past the check of the case above and fails with a
             // different status because of its length.
             EXPECT_EQ(StatusOf([&] { lib->NewPkcs7WriteEncryptedData()->SetContentKey(kKey.substr(0, 16)); }),
                       TN_ERROR_INVALID_ASSOCIATED_INFO);
         }},
        {"the reader without a key fails at the algorithm identifier",
         [&] {
             auto w = lib->NewPkcs7WriteEncryptedData();
             std::string m = w->WriteInit({});
             // Content may also come with the final call. No key was set on this writer, and the
             // message is still complete enough for the reader to reach the identifier.
             m += w->WriteFinal(Pattern(5));
             auto r = lib->NewPkcs7ReadEncryptedData();
             EXPECT_EQ(StatusOf([&] { r->ReadInit(Vec(m.begin(), m.end())); }), TN_ERROR_NO_KEY);
         }},
        {"content size is -1 and content throws before a choice",
         [&] {
             auto r = lib->NewPkcs7ReadEnvelopedData();
             r->ReadRecipients(envelope);
             EXPECT_EQ(r->ContentSize(), -1);
             EXPECT_EQ(StatusOf([&] { r->Content(); }), TN_ERROR_GENERAL);
         }},
        {"reading the recipients twice does not parse again",
         [&] {
             auto r = lib->NewPkcs7ReadEnvelopedData();
             r->ReadRecipients(envelope);
             // Neither this text nor the empty one below may throw or change the count: after a
             // successful read, further input is ignored.
             r->ReadRecipients("no envelope at all");
             EXPECT_EQ(r->RecipientCount(), 1);
             r->ReadRecipients("");
         }},
        {"empty recipients are refused",
         [&] {
             EXPECT_EQ(StatusOf([&] { lib->NewPkcs7WriteEnvelopeIBE()->SetRecipients(nullptr); }), TN_ERROR_GENERAL);
         }},
        {"the recipient count is -1 before the recipients are read",
         [&] { EXPECT_EQ(lib->NewPkcs7ReadEnvelopedData()->RecipientCount(), -1); }},
        {"a known key without the recipients read decrypts nothing",
         [&] {
             auto r = lib->NewPkcs7ReadEnvelopedData();
             r->SetKnownContentKey(kKey);
             // The size is 0 here, not the -1 of a reader that waits for a choice, so callers have
             // to tell the two values apart.
             EXPECT_EQ(r->ContentSize(), 0);
             EXPECT_EQ(StatusOf([&] { r->SetKnownContentKey(""); }), TN_ERROR_GENERAL);
         }},
        {"random bytes",
         [&] {
             std::shared_ptr<ToskRandom> random = lib->Random();
             // An assertion in a lambda returns from the lambda only. It protects the lines below
             // it, while the table goes on with the next case.
             ASSERT_TRUE(random);
             std::string a = random->GenerateBytes(32), b = random->GenerateBytes(32);
             EXPECT_EQ(a.size(), 32u);
             // Two honest draws of 32 bytes agree with a chance of 1 in 2 to the power 256, so
             // equality means a generator that repeats itself.
             EXPECT_NE(a, b);
             EXPECT_NE(StatusOf([&] { random->GenerateBytes(0); }), 0);
         }},
    };
    for (const Case& c : cases) {
        // Failures inside a body are reported with the case's name, which lasts until the end of
        // this round.
        SCOPED_TRACE(c.name);
        c.body();
    }
}

// The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC has to hash them first.
// The shorter ones are padded instead.
TEST_F(ToskPkcs7Test, HmacSha256ReproducesRfc4231)
{
    struct Vector {
        std::string key, data, mac;
    } vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // One algorithm object serves all the vectors, so TnMACInit has to start afresh after the
    // final of the previous one.
    std::shared_ptr<ToskAlgorithm> hmac = lib->NewHmacSha256Algorithm();
    for (const Vector& v : vectors) {
        std::shared_ptr<ToskKeyDefault> key = lib->NewDefaultKey();
        key->SetHMACKey(v.key);
        ASSERT_EQ(TnMACInit(hmac->Handle(), key->Handle()), 0);
        auto* data = reinterpret_cast<const unsigned char*>(v.data.data());
        // Splitting the data sends a part through the update and the rest through the final call,
        // 4 and 4 bytes for "Hi There". A final that ignored its input would give a wrong code.
        size_t half = v.data.size() / 2;
        ASSERT_EQ(TnMACUpdate(hmac->Handle(), data, static_cast<uint32_t>(half)), 0);
        std::string mac(32, '\0');
        uint32_t n = 0;
        ASSERT_EQ(TnMACFinal(hmac->Handle(), data + half, static_cast<uint32_t>(v.data.size() - half),
                             reinterpret_cast<unsigned char*>(mac.data()), 32, &n),
                  0);
        // Only the n bytes reported as written are compared, so a code that is too short fails
        // too.
        EXPECT_EQ(ToHex(mac.substr(0, n)), v.mac);
    }
}

// A heap that records what a block held when it was handed back.
struct RecordingHeap {
    // One record for the whole process, created on first use, since the heap's functions are
    // static and have no object to keep it in. A test has to clear it before it starts.
    static std::vector<std::string>& Freed()
    {
        static std::vector<std::string> freed;
        return freed;
    }
    static void* Allocate(std::size_t bytes) { return ::operator new(bytes); }
    static void Free(void* p, std::size_t bytes) noexcept
    {
        // The copy has to be taken before the block is released. The record uses the ordinary
        // allocator, so storing it does not come back into this function.
        Freed().emplace_back(static_cast<const char*>(p), bytes);
        ::operator delete(p);
    }
};

TEST(ToskSecretBytesTest, BlocksAreWipedWhenReleasedReplacedOrGrown)
{
    using Bytes = std::vector<unsigned char, KrWipingAllocator<unsigned char, RecordingHeap>>;
    // The inner scope below ends the key's life before the record is read, so the last block is in
    // it as well.
    RecordingHeap::Freed().clear();
    {
        Bytes key(kKey.begin(), kKey.end());
        key.insert(key.end(), kKey.begin(), kKey.end());  // grown: the first block goes back
        key = Bytes(5, 0x42);                             // replaced
    }
    // Growth, replacement and the end of the scope hand back one block each. The minimum also
    // keeps the loop below from passing on an empty record.
    ASSERT_GE(RecordingHeap::Freed().size(), 3u);
    // A block is recorded at its full allocated size, so spare capacity has to be zero too, not
    // just the elements in use.
    for (const std::string& block : RecordingHeap::Freed())
        EXPECT_EQ(block, std::string(block.size(), '\0')) << "a block went back with its bytes";
}

}  // namespace
}  // namespace tosktest
