// Enveloped data end to end: districts pre-filled with the test parameter sets, private keys from
// the test key extractor, AES-128 and triple DES, one and three recipients, contents fed in pieces
// of every size, the recipient choice, and the content key checked independently with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ibe/api/reciplist.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/identity/tests/idfixture.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/recipinfo/p7recip.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "kribetesting.h"
#include "p7openssl.h"
#include "p7testutil.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/ibe.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/pkcs7.h"
#include "tn/policy.h"
#include "tn/random.h"

namespace {

namespace kt = kribetesting;

// Person passes this fixed time for each identity, so the time in it does not come from the clock.
const TnTime kNow{2026, 12, 14, 10, 0, 0};

// Holds what an end-to-end test needs: a random source in the library context, a district with
// parameters, and an extractor that plays the key server. Person, ListOf and PrivateKey make the
// inputs, Envelope writes a message, and Open reads it with a callback, usually from ChooseWith,
// that picks the recipient.
class EnvelopedTest : public IdentityFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first because lib, used by the calls after it, is set up there.
        // The random object is put into the library context before any test writes, as writers
        // draw content keys and IVs.
        IdentityFixture::SetUp();
        ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
        district = NewDistrict("example.com#1");
        extractor = std::make_unique<kt::KeyExtractor>(env, kt::ToyBf());
        ASSERT_TRUE(extractor->ok());
    }
    void TearDown() override
    {
        // Keys and lists collected by PrivateKey and ListOf are destroyed here, and the base
        // fixture is torn down last because these objects were created with its lib.
        for (TnKeyObject*& k : keys) TnDestroyKeyObject(&k);
        for (TnIdentityList*& l : lists) TnDestroyIdentityList(&l);
        TnDestroyRandomObject(&random);
        IdentityFixture::TearDown();
    }

    TnIdentityObject* Person(const std::string& address)
    {
        TnIdentityObject* id = Email(address, kNow, district);
        Encode(id, TN_IDENTITY_ENCODING_DEFAULT);
        return id;
    }
    // The private key the key server would issue for an identity.
    TnKeyObject* PrivateKey(TnIdentityObject* identity)
    {
        // The private key belongs to the exact encoding, so the same bytes go to the extractor and
        // into the key info. The key has to be used with the district's own parameters, here its
        // first set.
        Bytes encoding = Encode(identity, TN_IDENTITY_ENCODING_DEFAULT);
        kt::BfPrivateKey d;
        EXPECT_EQ(extractor->ExtractBf(encoding, &d), 0);
        TnParameterObject* params = district->params[0];
        TnBFType1IBEPrivateKeyInfo info{params,
                                        {encoding.data(), static_cast<uint32_t>(encoding.size())},
                                        {0, {d.compressed.data(), static_cast<uint32_t>(d.compressed.size())}, {}}};
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &key), 0);
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info), 0);
        // The fixture keeps the key until TearDown, so callers use the pointer and must not
        // destroy it. Each call makes a new key object, even for the same identity.
        keys.push_back(key);
        return key;
    }
    // An empty vector gives an empty list, which TnGetPkcs7EnvelopedDataElements needs as its
    // output. The fixture owns the list and destroys it in TearDown.
    TnIdentityList* ListOf(const std::vector<TnIdentityObject*>& people)
    {
        TnIdentityList* list = nullptr;
        EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &list), 0);
        for (TnIdentityObject* p : people) EXPECT_EQ(TnAddIdObjectToIdentityList(list, p, nullptr), 0);
        lists.push_back(list);
        return list;
    }

    // Writes content for the recipients; status of the first failing call in *status.
    Bytes Envelope(const Bytes& content, TnIdentityList* recipients, bool aes, size_t chunk, int* status)
    {
        TnPkcs7Object* writer = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &writer), 0);
        EXPECT_EQ(TnSetPkcs7Param(writer, aes ? TnPkcs7ParamEnvAES128CBC : TnPkcs7ParamEnv3DESCBC, nullptr), 0);
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamRecipientList, recipients), 0);
        uint64_t length = content.size();
        // The DER lengths stand before the content, so a message written in pieces must know its
        // total size before TnPkcs7WriteInit. With chunk 0 the content arrives whole in the final
        // call and the length is not announced.
        if (chunk) {
            EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamDataLen64, &length), 0);
        }
        *status = TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr);
        Bytes out;
        // Nothing is written when the init call failed; the caller then gets an empty result and
        // that call's status.
        if (*status == 0) out = p7test::WriteInPieces(writer, content, chunk, status);
        TnDestroyPkcs7Object(&writer);
        return out;
    }

    // Reads a message choosing the recipient with `choose` when asked; pieces of `chunk` bytes.
    Bytes Open(const Bytes& der, size_t chunk, const std::function<int(TnPkcs7Object*)>& choose, int* status,
               TnPkcs7Object** keep = nullptr, size_t firstPiece = 0)
    {
        // The list covers the ciphers and key transports written by these tests. The SHA-1 and DSA
        // coders are there for the signed content nested in SignedContentInsideAnEnvelope.
        TnDerCoder coders[] = {
            TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
            TnDerCoderSHA1,       TnDerCoderDSAPublicKey,      TnDerCoderDSAwSHA1,     TnDerCoderAES256CBCPad};
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        TnPkcs7ReadInfo info{coders, 8, reinterpret_cast<void**>(decoders), 1, mp};
        TnPkcs7Object* reader = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &info, &reader), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        // Sixteen bytes are too few for most contents here, so the reads also go through the
        // branch that enlarges the buffer and repeats the call.
        Bytes out, buffer(16);
        size_t pos = 0;
        *status = 0;
        size_t step = chunk ? chunk : der.size();
        // The bound ends a read that makes no progress. It is far above the turns needed for a
        // megabyte read byte by byte.
        for (int guard = 0; guard < 50000000; ++guard) {
            // firstPiece counts only while nothing has been consumed. It lets a test end the first
            // call at a chosen offset and go on with the normal step from there.
            size_t piece = std::min(pos == 0 && firstPiece ? firstPiece : step, der.size() - pos);
            // The final call is used for the piece that reaches the end of the message. If all
            // bytes are consumed but the read is not finished, the piece is empty and the final
            // call is repeated with no input.
            bool last = pos + piece == der.size();
            uint32_t consumed = 0, produced = 0;
            *status = (last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(
                reader, der.data() + pos, static_cast<uint32_t>(piece), &consumed, buffer.data(),
                static_cast<uint32_t>(buffer.size()), &produced);
            // Consumed bytes count even when the call returned an error, since a request for a
            // choice or for more room can come after part of the piece was taken. Advancing later
            // would feed those bytes twice.
            pos += consumed;
            // This status is a question and not a failure. The position is noted, the callback
            // sets the recipient's key, and the loop feeds the bytes that were not yet consumed; a
            // non-zero result of the callback ends the read and becomes the status.
            if (*status == TN_ERROR_CHOOSE_RECIPIENT) {
                chooseOffset = pos;
                *status = choose(reader);
                if (*status) break;
                continue;
            }
            // With this status produced is the size needed and no output is taken. The buffer
            // never shrinks, and the next turn repeats the call from the new position.
            if (*status == TN_ERROR_BUFFER_TOO_SMALL) {
                buffer.resize(std::max<size_t>(produced, buffer.size()));
                continue;
            }
            if (*status) break;
            out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
            // The last piece may be taken only in part, so the read is complete only when the
            // final call has consumed all of it.
            if (last && consumed == piece) break;
        }
        // With keep the reader passes to the caller, who must destroy it, also when the read
        // failed. Tests use this to look at the recipient infos afterwards.
        if (keep)
            *keep = reader;
        else
            TnDestroyPkcs7Object(&reader);
        return out;
    }

    // Makes a callback for Open that looks the identity up among the message's recipients and
    // hands over the key with the index found. The pointers are captured by value, so the identity
    // and the key must live until the read is over.
    std::function<int(TnPkcs7Object*)> ChooseWith(TnIdentityObject* who, TnKeyObject* key)
    {
        return [who, key](TnPkcs7Object* reader) {
            TnIdentityList* recipients = nullptr;
            int status = TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &recipients);
            if (status) return status;
            uint32_t index = 0;
            // For someone who is not a recipient this ends the callback with
            // TN_ERROR_ENTRY_NOT_FOUND, which Open then returns, and no key is set.
            status = TarnFindIdInList(TarnObjectLibCtx(reader), who, recipients, &index);
            if (status) return status;
            TarnP7RecipientKey choice{index, key};
            return TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientKey, &choice);
        };
    }

    kt::Env env;
    std::unique_ptr<kt::KeyExtractor> extractor;
    TnRandomObject* random = nullptr;
    TnDistrictObject* district = nullptr;
    std::vector<TnKeyObject*> keys;
    std::vector<TnIdentityList*> lists;
    // Offset in the message at which Open was last asked for a recipient; it is not reset between
    // reads, so a test that compares it clears it first.
    size_t chooseOffset = 0;
};

// The product alone would repeat after 256 bytes, so the higher bits of the index are mixed in:
// byte 0 is 0, while byte 256 has a product ending in 00 and becomes 0 ^ 1 = 1. Blocks exchanged
// over a larger distance are noticed that way.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8));
    return b;
}

TEST_F(EnvelopedTest, EachRecipientOpensWhatWasWrittenInAnyPieces)
{
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    TnIdentityObject* carol = Person("carol@example.com");
    TnIdentityObject* mallory = Person("mallory@example.com");
    struct Case {
        size_t size;
        std::vector<size_t> writeChunks;
        std::vector<size_t> readChunks;
    } cases[] = {
        {1, {0, 1}, {0, 1}},
        {16, {0, 1}, {1, 7}},
        {5000, {1, 4096, 0}, {1, 4096, 0}},
        {1 << 20, {4096, 0}, {4096, 0}},
    };
    for (bool aes : {true, false}) {
        for (size_t recipientCount : {1, 3}) {
            std::vector<TnIdentityObject*> people = {alice, bob, carol};
            people.resize(recipientCount);
            TnIdentityList* recipients = ListOf(people);
            for (const Case& c : cases) {
                Bytes content = Pattern(c.size);
                Bytes der;
                for (size_t chunk : c.writeChunks) {
                    int status = -1;
                    Bytes written = Envelope(content, recipients, aes, chunk, &status);
                    ASSERT_EQ(status, 0) << c.size << " " << chunk;
                    // The first message written is the one that is read below. The others are
                    // compared by size only, because each has its own content key and IV and so
                    // differs in its bytes.
                    if (der.empty()) der = written;
                    EXPECT_EQ(written.size(), der.size());
                }
                size_t block = aes ? 16 : 8;
                // The padding adds between one byte and a whole block: 16 bytes of content make 32
                // with AES and 24 with triple DES, and 5000 make 5008 with both. The message can't
                // be shorter than that.
                EXPECT_GE(der.size(), (c.size / block + 1) * block);
                for (size_t who = 0; who < recipientCount; ++who) {
                    for (size_t chunk : c.readChunks) {
                        int status = -1;
                        Bytes out = Open(der, chunk, ChooseWith(people[who], PrivateKey(people[who])), &status);
                        ASSERT_EQ(status, 0)
                            << "aes " << aes << " size " << c.size << " who " << who << " chunk " << chunk;
                        EXPECT_TRUE(out == content) << c.size;
                    }
                }
                // Someone who is not a recipient finds no recipient info of theirs.
                int status = 0;
                // Mallory's key comes from the same extractor and fits the district, so it is the
                // missing entry in the recipient list that stops the read.
                Open(der, 0, ChooseWith(mallory, PrivateKey(mallory)), &status);
                EXPECT_EQ(status, TN_ERROR_ENTRY_NOT_FOUND);
            }
        }
    }
    int status = 0;
    Envelope(Bytes{}, ListOf({alice}), true, 0, &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_P7_OBJ);  // an empty content cannot be written
}

// The reader's request for a recipient can fall on the very end of a piece. A first read finds
// that offset, a second one cuts the input there, and the content must still come out whole.
TEST_F(EnvelopedTest, ChoiceAtAChunkBoundaryAndSmallOutputsLoseNothing)
{
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    Bytes content = Pattern(3000);
    int status = -1;
    Bytes der = Envelope(content, ListOf({alice, bob}), true, 0, &status);
    ASSERT_EQ(status, 0);
    // Find where the recipient infos end with a first read.
    Open(
        der, 0, [](TnPkcs7Object*) { return -7; }, &status);
    ASSERT_EQ(status, -7);
    // The callback returned -7, which ends Open at the first request, so chooseOffset is the
    // number of bytes consumed up to the choice.
    size_t boundary = chooseOffset;
    ASSERT_GT(boundary, 100u);
    // A first piece that ends exactly there: 538 with every byte of it consumed.
    chooseOffset = 0;
    Bytes out = Open(der, 100, ChooseWith(bob, PrivateKey(bob)), &status, nullptr, boundary);
    EXPECT_EQ(status, 0);
    // The offset was cleared before, so this shows that the request came again in the second read,
    // with all of the first piece consumed and nothing beyond it.
    EXPECT_EQ(chooseOffset, boundary);
    EXPECT_TRUE(out == content);
    // Choosing twice is refused; the reader keeps waiting state otherwise.
    TnPkcs7Object* reader = nullptr;
    Open(
        der, 0,
        [&](TnPkcs7Object* r) {
            int first = ChooseWith(alice, PrivateKey(alice))(r);
            EXPECT_EQ(first, 0);
            TarnP7RecipientKey again{0, PrivateKey(alice)};
            EXPECT_EQ(TnSetPkcs7Param(r, TarnPkcs7ParamRecipientKey, &again), TN_ERROR_INVALID_CALL_ORDER);
            // Index 7 does not exist in this message, yet the answer is about call order: once a
            // recipient is chosen, that check comes before the index is looked at.
            // ChoosingByIdentity has the case of a bad index while the reader still waits.
            TarnP7RecipientKey absent{7, PrivateKey(alice)};
            EXPECT_EQ(TnSetPkcs7Param(r, TarnPkcs7ParamRecipientKey, &absent), TN_ERROR_INVALID_CALL_ORDER);
            return first;
        },
        &status, &reader);
    EXPECT_EQ(status, 0);
    TnDestroyPkcs7Object(&reader);
}

// The content-encryption AlgorithmIdentifier of a message: ContentInfo > [0] > EnvelopedData >
// version, recipientInfos, encryptedContentInfo > contentType, algorithm.
Element ContentAlgorithm(const Bytes& der)
{
    return DerEnvelopedAt(der).algorithm;
}

// The content key that a reader recovered for its chosen recipient.
Bytes ContentKey(TnPkcs7Object* reader)
{
    // Reads member 0, which is the only recipient in the messages of the test that calls this. The
    // bytes are copied out of the reader's own object, so call it before the reader is destroyed.
    // An empty result means that a step failed.
    TnRecipientInfoList* infos = nullptr;
    TnRecipientInfoObject* member = nullptr;
    TnItem* key = nullptr;
    if (TnGetPkcs7Param(reader, TnPkcs7ParamRecipientInfoList, &infos) != 0 ||
        TnGetRecipientInfoListMember(infos, 0, &member) != 0 ||
        TnGetRecipientInfoParam(member, TnRecipientInfoParamSymmetricKey, &key) != 0 || !key)
        return {};
    return Bytes(key->data, key->data + key->len);
}

// Recovers the content key with the reader and then decrypts the same ciphertext with OpenSSL, so
// an error shared by the writer and the reader can't hide. The message is also walked element by
// element to compare the identifiers with their exact bytes.
TEST_F(EnvelopedTest, ContentKeyDecryptsWithOpensslAndIdentifiersAreExact)
{
    TnIdentityObject* alice = Person("alice@example.com");
    Bytes content = Pattern(777);
    for (bool aes : {true, false}) {
        int status = -1;
        Bytes der = Envelope(content, ListOf({alice}), aes, 0, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(RunAsn1Parse(der), 0);
        TnPkcs7Object* reader = nullptr;
        Bytes out = Open(der, 0, ChooseWith(alice, PrivateKey(alice)), &status, &reader);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(out == content);
        TnRecipientInfoList* infos = nullptr;
        ASSERT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamRecipientInfoList, &infos), 0);
        TnRecipientInfoObject* member = nullptr;
        ASSERT_EQ(TnGetRecipientInfoListMember(infos, 0, &member), 0);
        TnItem* key = nullptr;
        ASSERT_EQ(TnGetRecipientInfoParam(member, TnRecipientInfoParamSymmetricKey, &key), 0);
        ASSERT_EQ(key->len, aes ? 16u : 24u);
        Bytes contentKey(key->data, key->data + key->len);
        DerEnvelopedParts parts = DerEnvelopedAt(der);
        const Element &recips = parts.recipientInfos, &alg = parts.algorithm, &ciphertext = parts.ciphertext;
        // 0x80 is the primitive context tag [0]: the ciphertext stands directly in it, without an
        // OCTET STRING inside.
        EXPECT_EQ(der[ciphertext.offset], 0x80);
        Bytes algId(der.begin() + alg.offset, der.begin() + alg.offset + alg.header + alg.length);
        // The AES identifier is 2 + 11 + 2 + 16 = 31 bytes: header, OID, IV header and IV. For
        // triple DES the OID element is one byte shorter and the IV has 8 bytes, which gives 2 +
        // 10 + 2 + 8 = 22.
        EXPECT_EQ(algId.size(), aes ? 31u : 22u);
        std::string prefix = aes ? "301D060960864801650304010204 10" : "3014 06082A864886F70D0307 0408";
        EXPECT_EQ(ToHex(algId).substr(0, Hex(prefix).size() * 2), ToHex(Hex(prefix)));
        // The IV is the last element of the identifier, so it is taken from the end.
        Bytes iv(algId.end() - (aes ? 16 : 8), algId.end());
        // The recipient info's key-transport identifier: 17 bytes, OID then NULL.
        Element ri = At(der, recips.offset + recips.header);
        // The first child of an element starts behind its header, and the next sibling behind
        // header and content. The walk goes through version and issuer to the key transport
        // identifier this way.
        Element riVersion = At(der, ri.offset + ri.header);
        Element issuer = At(der, riVersion.offset + riVersion.header + riVersion.length);
        Element keyAlg = At(der, issuer.offset + issuer.header + issuer.length);
        Bytes keyAlgId(der.begin() + keyAlg.offset, der.begin() + keyAlg.offset + keyAlg.header + keyAlg.length);
        unsigned char expected[17];
        uint32_t expectedLength = 0;
        ASSERT_EQ(TnDerEncodeAlgId(lib, TnDerCoderBFType1IBE, nullptr, expected, sizeof expected, &expectedLength), 0);
        EXPECT_EQ(keyAlgId, Bytes(expected, expected + expectedLength));
        // 30 0F opens a sequence of 15 bytes and 06 0B an OID of 11. That puts the closing NULL at
        // byte 15, which is position 30 in the hex text.
        EXPECT_EQ(ToHex(keyAlgId).substr(0, 8), "300F060B");
        EXPECT_EQ(ToHex(keyAlgId).substr(30), "0500");
        // The issuer ends with the serial number 1 and holds the identity's encoding in Base64.
        EXPECT_EQ(ToHex(Bytes(der.begin() + keyAlg.offset - 3, der.begin() + keyAlg.offset)), "020101");
        EXPECT_NE(ToHex(Bytes(der.begin() + issuer.offset, der.begin() + keyAlg.offset)).find("060355042913"),
                  std::string::npos);

        EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(evp, aes ? EVP_aes_128_cbc() : EVP_des_ede3_cbc(), nullptr, contentKey.data(),
                                     iv.data()),
                  1);
        Bytes plain(ciphertext.length + 32);
        int n1 = 0, n2 = 0;
        ASSERT_EQ(EVP_DecryptUpdate(evp, plain.data(), &n1, der.data() + ciphertext.offset + ciphertext.header,
                                    static_cast<int>(ciphertext.length)),
                  1);
        // The final call also checks the padding, so it fails if the recovered key or the IV is
        // wrong in a way that spoils the last block.
        ASSERT_EQ(EVP_DecryptFinal_ex(evp, plain.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(evp);
        plain.resize(n1 + n2);
        EXPECT_TRUE(plain == content);
        TnDestroyPkcs7Object(&reader);
    }
}

// Equal content to the same recipient never encrypts equally: each message draws its own content
// key and its own IV, and neither may stand in for the other.
TEST_F(EnvelopedTest, EachMessageHasItsOwnContentKeyAndIv)
{
    TnIdentityObject* alice = Person("alice@example.com");
    // One private key serves all the reads, so a difference between the messages can come only
    // from the writer.
    TnKeyObject* key = PrivateKey(alice);
    const Bytes content = Pattern(100);
    for (bool aes : {true, false}) {
        SCOPED_TRACE(aes ? "AES" : "3DES");
        Bytes keys[2], ivs[2];
        for (int i = 0; i < 2; ++i) {
            int status = -1;
            Bytes der = Envelope(content, ListOf({alice}), aes, 0, &status);
            ASSERT_EQ(status, 0);
            TnPkcs7Object* reader = nullptr;
            EXPECT_TRUE(Open(der, 0, ChooseWith(alice, key), &status, &reader) == content);
            ASSERT_EQ(status, 0);
            // The key bytes belong to the reader and are copied out before it is destroyed on the
            // next line.
            keys[i] = ContentKey(reader);
            TnDestroyPkcs7Object(&reader);
            Element alg = ContentAlgorithm(der);
            // The IV ends where the algorithm identifier ends: its last 16 bytes with AES, its
            // last 8 with triple DES.
            const size_t end = alg.offset + alg.header + alg.length;
            ivs[i] = Bytes(der.begin() + static_cast<long>(end - (aes ? 16 : 8)), der.begin() + static_cast<long>(end));
            ASSERT_EQ(keys[i].size(), aes ? 16u : 24u);
        }
        EXPECT_NE(keys[0], keys[1]);
        EXPECT_NE(ivs[0], ivs[1]);
    }
}

// A recipient given twice gets one recipient info. The test then takes the recipient-info list of
// an opened message and writes a new message to the same people with it.
TEST_F(EnvelopedTest, DuplicatesFreshKeysAndReuse)
{
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    TnIdentityList* recipients = ListOf({alice, bob, alice});
    Bytes content = Pattern(64);
    int status = -1;
    Bytes first = Envelope(content, recipients, true, 0, &status);
    ASSERT_EQ(status, 0);
    Bytes second = Envelope(content, recipients, true, 0, &status);
    ASSERT_EQ(status, 0);
    // A fresh content key and IV for every message: equal content never encrypts equally.
    EXPECT_NE(Bytes(first.end() - 64, first.end()), Bytes(second.end() - 64, second.end()));
    TnPkcs7Object* reader = nullptr;
    EXPECT_TRUE(Open(first, 0, ChooseWith(alice, PrivateKey(alice)), &status, &reader) == content);
    ASSERT_EQ(status, 0);
    TnRecipientInfoList* infos = nullptr;
    // The list is the reader's and is not destroyed here, so the reader has to stay alive until
    // the writer that uses the list is gone.
    ASSERT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamRecipientInfoList, &infos), 0);
    uint32_t count = 0;
    ASSERT_EQ(TnGetRecipientInfoListCount(infos, &count), 0);
    EXPECT_EQ(count, 2u);  // alice appears once
    // A new message for the same recipients from the recipient-info list. Its identities were
    // decoded from the message; their district gets its parameters as key acquisition would give.
    for (uint32_t i = 0; i < count; ++i) {
        // The view lists the identities in the order of the recipient infos, so one index runs
        // over both.
        TnIdentityObject* id = nullptr;
        ASSERT_EQ(TnGetIdentityListIdentity(infos->view, i, &id), 0);
        TnDistrictObject* d = nullptr;
        ASSERT_EQ(TarnIdentityGetDistrict(id, &d), 0);
        ASSERT_EQ(TarnDistrictAddParameterSet(d, ToyBfParams()), 0);
    }
    TnPkcs7Object* writer = nullptr;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &writer), 0);
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamRecipientInfoList, infos), 0);
    // The recipient-info list and a cipher parameter exclude each other in this order: once the
    // list is set, choosing a cipher is refused.
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamEnvAES128CBC, nullptr), TN_ERROR_INVALID_P7_OBJ);
    ASSERT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    Bytes third = p7test::WriteInPieces(writer, content, 0, &status);
    ASSERT_EQ(status, 0);
    // The writer goes first because it was given the list that belongs to the reader.
    TnDestroyPkcs7Object(&writer);
    TnDestroyPkcs7Object(&reader);
    // Sixty-four bytes of content become 80 of ciphertext, so the last 64 bytes of each message
    // are ciphertext alone, without any header.
    EXPECT_NE(Bytes(third.end() - 64, third.end()), Bytes(first.end() - 64, first.end()));
    // Bob never got a key object for the first message; opening the third shows that the
    // recipients taken over include those who were not chosen.
    EXPECT_TRUE(Open(third, 0, ChooseWith(bob, PrivateKey(bob)), &status) == content);
    EXPECT_EQ(status, 0);
}

TEST_F(EnvelopedTest, BadInputGetsItsStatus)
{
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    Bytes content = Pattern(100);
    int status = -1;
    Bytes der = Envelope(content, ListOf({alice}), true, 0, &status);
    ASSERT_EQ(status, 0);
    {
        // The wrong key for the chosen recipient: the key transport or the padding gives it away.
        Open(der, 0, ChooseWith(alice, PrivateKey(bob)), &status);
        // Alice is a recipient, so the lookup succeeds and the failure comes from the key. The
        // status is left open because it depends on the step that notices.
        EXPECT_NE(status, 0);
    }
    {
        // A changed last ciphertext byte spoils the block completion: a failure, never success.
        Bytes bad = der;
        bad.back() ^= 0x5A;
        for (size_t chunk : {0, 1}) {
            Bytes out = Open(bad, chunk, ChooseWith(alice, PrivateKey(alice)), &status);
            EXPECT_EQ(status, TN_ERROR_INVALID_PAD) << chunk;
        }
    }
    {
        Bytes cut(der.begin(), der.end() - 1);
        Open(cut, 0, ChooseWith(alice, PrivateKey(alice)), &status);
        // One missing byte leaves the outer length larger than the input, which the final call
        // reports as a length error and not as bad padding.
        EXPECT_EQ(status, TN_ERROR_INVALID_INPUT_LENGTH);
    }
    {
        // An issuer whose text is no identity: the only recipient is unusable.
        Bytes bad = der;
        std::string hex = ToHex(bad);
        size_t at = hex.find("0603550429");
        ASSERT_NE(at, std::string::npos);
        // Two hex digits make a byte, so at / 2 is the byte offset of the OID element. Its 5 bytes
        // and 2 more are stepped over to reach the byte that is changed to '!', which is no Base64
        // character.
        size_t text = at / 2 + 5 + 2;
        bad[text] = '!';
        Open(bad, 0, ChooseWith(alice, PrivateKey(alice)), &status);
        EXPECT_EQ(status, TN_ERROR_NO_ID_IN_P7_MESSAGE);
    }
    {
        // Version 1 is not enveloped data of this kind.
        Bytes bad = der;
        std::string hex = ToHex(bad);
        size_t at = hex.find("020100");
        ASSERT_NE(at, std::string::npos);
        // The match is the version element 02 01 00, whose value is its third byte. Reading it
        // byte by byte shows that the version is checked in pieces too.
        bad[at / 2 + 2] = 1;
        Open(bad, 1, ChooseWith(alice, PrivateKey(alice)), &status);
        EXPECT_EQ(status, TN_ERROR_UNSUPPORTED);
    }
}

// Builds a single recipient info with OpenSSL, decodes it, and then uses the decoded object to
// check the rules of recipient-info lists: one clear key for the whole list, and a refused entry
// is not added.
TEST_F(EnvelopedTest, RecipientInfoRoundTripAndListRules)
{
    TnIdentityObject* alice = Person("alice@example.com");
    Bytes encoding = Encode(alice, TN_IDENTITY_ENCODING_DEFAULT);
    unsigned char* issuer = nullptr;
    uint32_t issuerLength = 0;
    ASSERT_EQ(TarnBuildIssuerSerialAlloc(lib, encoding.data(), static_cast<uint32_t>(encoding.size()), &issuer,
                                         &issuerLength),
              0);
    Bytes issuerBytes(issuer, issuer + issuerLength);
    // TarnBuildIssuerSerialAlloc allocates its result from lib, so it is released with TnFree. The
    // bytes were copied before because the variable is used again below.
    TnFree(lib, &issuer);
    EXPECT_EQ(ToHex(issuerBytes).substr(ToHex(issuerBytes).size() - 6), "020101");
    // Three bytes of encoding are four Base64 characters.
    ASSERT_EQ(TarnBuildIssuerSerialAlloc(lib, reinterpret_cast<const unsigned char*>("\x01\x02\x03"), 3, &issuer,
                                         &issuerLength),
              0);
    // The bytes 01 02 03 become AQID, 41 51 49 44 in hex. From the inside out: 11 bytes of OID and
    // string, 13 and 15 with the headers around them, and 20 (0x14) once the three-byte serial 02
    // 01 01 is added.
    EXPECT_EQ(ToHex(issuer, issuerLength),
              "3014300F310D300B06035504291304415149440201"
              "01");
    TnFree(lib, &issuer);

    // A recipient info with that issuer, the key transport identifier and an encrypted key.
    unsigned char algId[17];
    uint32_t algIdLength = 0;
    ASSERT_EQ(TnDerEncodeAlgId(lib, TnDerCoderBFType1IBE, nullptr, algId, sizeof algId, &algIdLength), 0);
    Asn1RecipientInfo* info = Asn1RecipientInfo_new();
    ASSERT_TRUE(ASN1_INTEGER_set(info->version, 0));
    ASSERT_TRUE(
        TarnAsn1StringSetData(info->issuerSerial, issuerBytes.data(), static_cast<uint32_t>(issuerBytes.size())));
    ASSERT_TRUE(TarnAsn1StringSetData(info->keyEncAlg, algId, algIdLength));
    // The text is no real encrypted key. Decoding takes the recipient info apart without
    // decrypting anything, so any bytes will do.
    ASSERT_TRUE(ASN1_OCTET_STRING_set(info->encryptedKey, reinterpret_cast<const unsigned char*>("wrapped"), 7));
    Bytes der(512);
    uint32_t derLength = 0;
    ASSERT_EQ(TarnP7EncodeItem(info, ASN1_ITEM_rptr(Asn1RecipientInfo), der.data(), 512, &derLength), 0);
    der.resize(derLength);
    Asn1RecipientInfo_free(info);
    EXPECT_EQ(RunAsn1Parse(der), 0);

    TnDerCoder coders[] = {TnDerCoderAES128CBCPad, TnDerCoderBFType1IBE};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    // Creates a new object in each call, also when decoding then fails, so the caller has to
    // destroy *out in both cases.
    auto decode = [&](const Bytes& bytes, TnRecipientInfoObject** out) {
        EXPECT_EQ(TnCreateRecipientInfoObject(lib, TnRecipientInfoImplMpCtx, nullptr, out), 0);
        // The start value 9 is no valid index, so a coder index that was never set is noticed. The
        // key transport coder is second in the array, hence the 1 expected below.
        uint32_t coderIndex = 9;
        int rc = TnDecodeRecipientInfo(bytes.data(), static_cast<uint32_t>(bytes.size()), decoders, 1, nullptr, coders,
                                       2, &coderIndex, *out);
        if (rc == 0) {
            EXPECT_EQ(coderIndex, 1u);
        }
        return rc;
    };
    TnRecipientInfoObject* object = nullptr;
    ASSERT_EQ(decode(der, &object), 0);
    TnIdentityObject* decoded = nullptr;
    ASSERT_EQ(TnGetRecipientInfoParam(object, TnRecipientInfoParamIdentity, &decoded), 0);
    EXPECT_EQ(Bytes(decoded->encoding, decoded->encoding + decoded->encodingLength), encoding);
    // An object can be decoded into once; a second message needs a new object.
    EXPECT_EQ(TnDecodeRecipientInfo(der.data(), derLength, decoders, 1, nullptr, coders, 2, nullptr, object),
              TN_ERROR_INVALID_RECIP_INFO_OBJ);
    TnItem key{reinterpret_cast<unsigned char*>(const_cast<char*>("0123456789abcdef")), 16};
    TnItem other{reinterpret_cast<unsigned char*>(const_cast<char*>("fedcba9876543210")), 16};
    ASSERT_EQ(TnSetRecipientInfoParam(object, TnRecipientInfoParamSymmetricKey, &key), 0);
    // The clear key is set once, and even the same value is refused the second time.
    EXPECT_EQ(TnSetRecipientInfoParam(object, TnRecipientInfoParamSymmetricKey, &key), TN_ERROR_INVALID_SET);

    // An X.500 issuer without a PrintableString is not an identity.
    Bytes x500 = der;
    std::string hex = ToHex(x500);
    x500[hex.find("13") / 2 + 0] = 0x0C;
    TnRecipientInfoObject* plain = nullptr;
    EXPECT_EQ(decode(x500, &plain), TN_ERROR_INVALID_ENCODING);
    // The object was created before the decoding failed, so it still has to be destroyed.
    TnDestroyRecipientInfoObject(&plain);

    // Lists: capacity growth past five, one shared key, mismatches refused.
    TnRecipientInfoList* list = nullptr;
    ASSERT_EQ(TnCreateRecipientInfoList(lib, TnRecipientInfoListImplMpCtx, nullptr, &list), 0);
    for (int i = 0; i < 6; ++i) {
        uint32_t index = 99;
        // The same object may be added more than once: each call makes a new entry and reports its
        // position, counted from 0.
        ASSERT_EQ(TnAddRecipientInfoToList(list, object, &index), 0);
        EXPECT_EQ(index, static_cast<uint32_t>(i));
    }
    TnRecipientInfoObject* without = nullptr;
    ASSERT_EQ(decode(der, &without), 0);
    EXPECT_EQ(TnAddRecipientInfoToList(list, without, nullptr), 0);  // no clear key: accepted
    ASSERT_EQ(TnSetRecipientInfoParam(without, TnRecipientInfoParamSymmetricKey, &other), 0);
    // The list already has entries with the first key, and now that this object has another one it
    // no longer fits. An entry without a clear key was accepted above because there was nothing to
    // compare.
    EXPECT_EQ(TnAddRecipientInfoToList(list, without, nullptr), TN_ERROR_MISMATCHED_KEYS);
    uint32_t count = 0;
    ASSERT_EQ(TnGetRecipientInfoListCount(list, &count), 0);
    // Six entries with the key and one without; the refused one left the count alone.
    EXPECT_EQ(count, 7u);
    TnRecipientInfoObject* sixth = nullptr;
    ASSERT_EQ(TnGetRecipientInfoListMember(list, 5, &sixth), 0);
    TnItem* sixthKey = nullptr;
    ASSERT_EQ(TnGetRecipientInfoParam(sixth, TnRecipientInfoParamSymmetricKey, &sixthKey), 0);
    EXPECT_EQ(Bytes(sixthKey->data, sixthKey->data + 16), Bytes(key.data, key.data + 16));
    TnRecipientInfoList* clone = nullptr;
    ASSERT_EQ(TnCloneObject(list, &clone), 0);
    ASSERT_EQ(TnGetRecipientInfoListCount(clone, &count), 0);
    EXPECT_EQ(count, 7u);
    // algId names a key transport and no content cipher, so it can't be the list's symmetric
    // algorithm.
    TnRecipientInfoListAlgorithm notCipher{coders, 2, algId, algIdLength};
    EXPECT_EQ(TnSetRecipientInfoListParam(list, TnRecipientInfoListParamSymmetricAlgorithm, &notCipher),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnDestroyRecipientInfoList(&clone);
    TnDestroyRecipientInfoList(&list);
    TnDestroyRecipientInfoObject(&without);
    TnDestroyRecipientInfoObject(&object);
}

}  // namespace

namespace {

// Writes messages for alice@example.com as seeds of the enveloped-data fuzz target when
// KR_PKCS7_SEED_DIR names a folder (run by hand when the format changes).
TEST_F(EnvelopedTest, WritesFuzzSeeds)
{
    // Without the variable nothing is written and the test is skipped. The folder must exist
    // already, since fopen does not create it.
    const char* dir = std::getenv("KR_PKCS7_SEED_DIR");
    if (!dir) GTEST_SKIP() << "KR_PKCS7_SEED_DIR not set";
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    struct Seed {
        const char* name;
        size_t size;
        bool aes;
        unsigned char step;
        std::vector<TnIdentityObject*> to;
    } seeds[] = {{"aes_alice", 40, true, 63, {alice}},
                 {"tdes_alice_bytewise", 9, false, 0, {alice}},
                 {"aes_bob_alice", 20, true, 17, {bob, alice}}};
    for (const Seed& s : seeds) {
        int status = -1;
        Bytes der = Envelope(Pattern(s.size), ListOf(s.to), s.aes, 0, &status);
        ASSERT_EQ(status, 0);
        std::FILE* f = std::fopen((std::string(dir) + "/" + s.name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The first byte of the file is the step value and the message follows it, the same layout
        // as the seeds of the encrypted-data test.
        std::fputc(s.step, f);
        std::fwrite(der.data(), 1, der.size(), f);
        std::fclose(f);
    }
}

}  // namespace

namespace {

// The key transport follows the policy's algorithm mask when the district offers nothing else.
TEST_F(EnvelopedTest, PolicyChoosesTheKeyTransport)
{
    TnIdentityObject* alice = Person("alice@example.com");
    // Mask bit 1 allows the first transport and bit 2 the one with SHA-256. With both bits set, as
    // in "3", the first is taken, and with none the message can't be written.
    struct Case {
        const char* mask;
        TnDerCoder coder;
        int status;
    } cases[] = {{"1", TnDerCoderBFType1IBE, 0},
                 {"3", TnDerCoderBFType1IBE, 0},
                 {"2", TnDerCoderBFType1IBEwSHA256, 0},
                 {"0", nullptr, TN_ERROR_INVALID_ALGORITHM}};
    for (const Case& c : cases) {
        std::string xml =
            std::string("<clientPolicy version=\"2\"><ibeAlgorithm value=\"") + c.mask + "\"/></clientPolicy>";
        TnPolicyCtx* policy = nullptr;
        ASSERT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>(xml.c_str()), &policy), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, policy), 0);
        int status = -1;
        Bytes der = Envelope(Pattern(10), ListOf({alice}), true, 0, &status);
        // The policy is taken out of the library context before it is destroyed, so lib never
        // points to a dead object. It also means that the message is opened below without any
        // policy.
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, nullptr), 0);
        TnDestroyPolicyCtx(&policy);
        EXPECT_EQ(status, c.status) << c.mask;
        if (status) continue;
        unsigned char algId[17];
        uint32_t length = 0;
        ASSERT_EQ(TnDerEncodeAlgId(lib, c.coder, nullptr, algId, sizeof algId, &length), 0);
        // The identifier of the expected transport is searched for in the whole message, as its
        // place depends on the lengths in front of it.
        EXPECT_NE(ToHex(der).find(ToHex(algId, length)), std::string::npos) << c.mask;
        EXPECT_TRUE(Open(der, 0, ChooseWith(alice, PrivateKey(alice)), &status) == Pattern(10)) << c.mask;
        EXPECT_EQ(status, 0);
    }
}

}  // namespace

namespace {

// Signed data inside enveloped data, as the secure formats nest them: the outer writer feeds on
// the inner writer's output and the reader hands the decrypted content to a signed-data reader.
TEST_F(EnvelopedTest, SignedContentInsideAnEnvelope)
{
    TnIdentityObject* alice = Person("alice@example.com");
    const p7test::DsaSigner& signer = p7test::SharedSigner();
    TnKeyObject* signingKey = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &signingKey), 0);
    // Handing the key to the fixture's vector makes TearDown destroy it, even if a later check
    // ends the test.
    keys.push_back(signingKey);
    p7test::OBytes p = signer.p, q = signer.q, g = signer.g, y = signer.y, x = signer.x;
    auto u = [](const p7test::OBytes& b) { return static_cast<uint32_t>(b.size()); };
    TnDsaPriKeyInfo keyInfo{p.data(), u(p), q.data(), u(q), g.data(), u(g), y.data(), u(y), x.data(), u(x)};
    ASSERT_EQ(TnSetKeyParam(signingKey, TnKeyParamDSAPrivate, &keyInfo), 0);
    Bytes content = Pattern(5000);
    for (size_t chunk : {0, 1000}) {
        TnPkcs7Object* inner = nullptr;
        TnPkcs7Object* outer = nullptr;
        ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, &inner), 0);
        TarnP7SignerKeyCert input{signingKey, signer.certDer.data(), u(signer.certDer)};
        ASSERT_EQ(TnSetPkcs7Param(inner, TarnPkcs7ParamSignerKeyCertDer, &input), 0);
        ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &outer), 0);
        ASSERT_EQ(TnSetPkcs7Param(outer, TnPkcs7ParamEnv3DESCBC, nullptr), 0);
        ASSERT_EQ(TnSetPkcs7Param(outer, TnPkcs7ParamRecipientList, ListOf({alice})), 0);
        // The inner object is only configured; the test initialises and feeds the outer writer,
        // which drives the nested one. Both objects must therefore live until the writing is
        // finished.
        TnPkcs7NestedContent nested{TN_P7_SIGNED_DATA, inner};
        ASSERT_EQ(TnSetPkcs7Param(outer, TnPkcs7ParamNestedContent, &nested), 0);
        TnPkcs7NestedContent loop{TN_P7_ENVELOPED_DATA, outer};
        EXPECT_EQ(TnSetPkcs7Param(inner, TnPkcs7ParamNestedContent, &loop), TN_ERROR_INVALID_P7_OBJ);  // a cycle
        uint64_t length = content.size();
        if (chunk) {
            // This is the length of the plain content, 5000 bytes, and not of the signed data
            // around it. The writer works out the rest, as the comparison with total shows.
            ASSERT_EQ(TnSetPkcs7Param(outer, TnPkcs7ParamDataLen64, &length), 0);
        }
        ASSERT_EQ(TnPkcs7WriteInit(outer, nullptr, nullptr, nullptr, nullptr), 0);
        uint64_t total = 0;
        if (chunk) {
            // The total can be asked for after the init call and before any content, because the
            // content length was announced. It is compared with the size really written.
            ASSERT_EQ(TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, outer, &total), 0);
        }
        int status = -1;
        Bytes der = p7test::WriteInPieces(outer, content, chunk, &status);
        ASSERT_EQ(status, 0) << chunk;
        if (chunk) {
            EXPECT_EQ(der.size(), total);
        }
        // The outer writer was given a pointer to the inner one, so it is destroyed first.
        TnDestroyPkcs7Object(&outer);
        TnDestroyPkcs7Object(&inner);
        EXPECT_EQ(RunAsn1Parse(der), 0);
        Bytes out = Open(der, chunk ? 333 : 0, ChooseWith(alice, PrivateKey(alice)), &status);
        EXPECT_EQ(status, 0);
        // The reader removes both layers: what comes out is the content that was signed, not the
        // signed-data structure.
        EXPECT_TRUE(out == content) << chunk;
    }
}

}  // namespace

namespace {

// A megabyte written and read one byte at a time gives what one call gives.
TEST_F(EnvelopedTest, AMegabyteInOneBytePieces)
{
    // The length is announced to the writer because chunk is not 0. Single bytes put a call border
    // at each position of the headers, blocks and padding, in writing and in reading.
    TnIdentityObject* alice = Person("alice@example.com");
    Bytes content = Pattern(1 << 20);
    int status = -1;
    Bytes der = Envelope(content, ListOf({alice}), true, 1, &status);
    ASSERT_EQ(status, 0);
    Bytes out = Open(der, 1, ChooseWith(alice, PrivateKey(alice)), &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(out == content);
}

}  // namespace

namespace {

// Choosing by identity finds the recipient by its encoding and asks key acquisition for its key.
// Without storage or transport that fails, and the reader keeps waiting for a choice.
TEST_F(EnvelopedTest, ChoosingByIdentity)
{
    TnIdentityObject* alice = Person("alice@example.com");
    TnIdentityObject* bob = Person("bob@example.com");
    int status = -1;
    Bytes content = Pattern(10);
    Bytes der = Envelope(content, ListOf({alice}), true, 0, &status);
    ASSERT_EQ(status, 0);
    Bytes out = Open(
        der, 0,
        [&](TnPkcs7Object* reader) {
            TarnP7RecipientId other{bob, nullptr, nullptr, nullptr};
            // Bob has no recipient info in this message, so the lookup already fails and no key is
            // asked for.
            EXPECT_EQ(TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientId, &other), TN_ERROR_ENTRY_NOT_FOUND);
            TarnP7RecipientId mine{alice, nullptr, nullptr, nullptr};
            EXPECT_EQ(TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientId, &mine), TN_ERROR_NO_TRANSPORT_CTX);
            TnPkcs7RecipientIndex absent{7, nullptr, nullptr, nullptr};
            EXPECT_EQ(TnSetPkcs7Param(reader, TnPkcs7ParamRecipientIndex, &absent), TN_ERROR_NO_ID_AT_INDEX);
            // The refusals before this line left the reader waiting, so a valid choice in the same
            // callback still succeeds and the read goes on.
            return ChooseWith(alice, PrivateKey(alice))(reader);
        },
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, content);
}

}  // namespace

namespace {

// AES-256-CBC through OpenSSL EVP, PKCS #5 completion removed.
Bytes EvpDecrypt256(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Decryption gives at most the input's length and OpenSSL may need one block more on the way,
    // hence the extra 16 bytes.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A failed call, such as a final block with bad padding, gives an empty vector and no partial
    // plaintext.
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The content key is set by the test, so the ciphertext that TnGetPkcs7EnvelopedDataElements cuts
// out can be decrypted directly, without a recipient's private key. The second half damages the
// message one place at a time and checks the refusal.
TEST_F(EnvelopedTest, Aes256EnvelopeWithAGivenKeySplitsIntoItsElements)
{
    std::vector<TnIdentityObject*> people = {Person("alice@example.com"), Person("bob@example.com"),
                                             Person("carol@example.com")};
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes content = Pattern(1000);
    p7test::P7 writer;
    ASSERT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, writer.out()), 0);
    TnItem item{key.data(), 32};
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSpecifiedSymKey, &item), TN_ERROR_INVALID_P7_OBJ) << "no cipher yet";
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamEnvAES256CBC, nullptr), 0);
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamEnvAES256CBC, nullptr), TN_ERROR_INVALID_P7_OBJ);
    // The length must match the cipher, 32 bytes for AES-256. The refused short key leaves the
    // parameter unset, which is why the right key is still accepted next, and only a further one
    // is refused.
    TnItem shortKey{key.data(), 16};
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSpecifiedSymKey, &shortKey), TN_ERROR_INVALID_ASSOCIATED_INFO);
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSpecifiedSymKey, &item), 0);
    EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSpecifiedSymKey, &item), TN_ERROR_INVALID_P7_OBJ);
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamRecipientList, ListOf(people)), 0);
    ASSERT_EQ(TnPkcs7WriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
    int status = -1;
    Bytes der = p7test::WriteInPieces(writer, content, 0, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(RunAsn1Parse(der), 0);

    // Each recipient still opens it with the private key.
    Bytes opened = Open(der, 0, ChooseWith(people[1], PrivateKey(people[1])), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(opened == content);

    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    // Copies the two elements into vectors on success. The function returns pointers and lengths
    // for them, and nothing is freed here.
    auto split = [&](const Bytes& bytes, TnIdentityList* list, uint32_t* inner, Bytes* algId, Bytes* encrypted) {
        const unsigned char *a = nullptr, *e = nullptr;
        uint32_t al = 0, el = 0;
        int s = TnGetPkcs7EnvelopedDataElements(lib, bytes.data(), static_cast<uint32_t>(bytes.size()), decoders, 1,
                                                inner, list, &a, &al, &e, &el);
        if (s == 0) {
            algId->assign(a, a + al);
            encrypted->assign(e, e + el);
        } else {
            // Both pointers start as null and must still be null after a failure, so a caller
            // never sees half a result.
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(e, nullptr);
        }
        return s;
    };
    TnIdentityList* found = ListOf({});
    uint32_t inner = 0;
    Bytes algId, encrypted;
    ASSERT_EQ(split(der, found, &inner, &algId, &encrypted), 0);
    // The value is the last arc of the inner content type's OID, 1 for plain data.
    EXPECT_EQ(inner, 1u);
    ASSERT_EQ(algId.size(), 31u);
    EXPECT_EQ(ToHex(Bytes(algId.begin(), algId.begin() + 15)), "301D060960864801650304012A0410");
    EXPECT_TRUE(EvpDecrypt256(key, Bytes(algId.begin() + 15, algId.end()), encrypted) == content);
    uint32_t active = 0, highest = 0;
    ASSERT_EQ(TnGetIdentityListCount(found, &active, &highest), 0);
    ASSERT_EQ(active, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        TnIdentityObject* id = nullptr;
        ASSERT_EQ(TnGetIdentityListIdentity(found, i, &id), 0);
        int match = 0;
        // The identities were decoded from the message, so they are other objects than those in
        // people and are compared by encoding. The order of the recipients is kept.
        TarnIdentityEncodingsMatch(id, people[i], &match);
        EXPECT_TRUE(match) << i;
    }

    // Refusals: a list that is not empty, a wrong tag, OID or length, a cut at every length.
    EXPECT_EQ(split(der, found, &inner, &algId, &encrypted), TN_ERROR_INVALID_ID_LIST_OBJ);
    Element outer = At(der, 0);
    // The content type OID is the first child of the outer sequence. Its element has 11 bytes, so
    // oidAt + 10 is the last arc, where 2 stands for signed data.
    size_t oidAt = outer.header;
    size_t innerOidAt = 0;
    // Searches the 80 bytes in front of the ciphertext for the data OID. It starts 46 bytes before
    // the ciphertext: 11 for the OID itself, 31 for the algorithm and 4 for the content header.
    for (size_t i = der.size() - encrypted.size() - 80; i < der.size() - encrypted.size(); ++i)
        if (der[i] == 0x06 && der[i + 1] == 0x09 && der[i + 10] == 0x01 && der[i + 9] == 0x07) innerOidAt = i;
    ASSERT_GT(innerOidAt, 0u);
    // The 1000 bytes of content are 1008 (0x03F0) when encrypted, so the header takes four bytes:
    // the tag, 82 and two length bytes. Adding 1 to the last one claims a byte more than the
    // message has.
    size_t contentTagAt = der.size() - encrypted.size() - 4;  // 80 82 hi lo
    ASSERT_EQ(der[contentTagAt], 0x80);
    struct Case {
        const char* name;
        size_t offset;
        unsigned char value;
        int status;
    } cases[] = {
        {"outer tag", 0, 0x31, TN_ERROR_INVALID_INPUT},
        {"content type is signed data", oidAt + 10, 0x02, TN_ERROR_INVALID_INPUT},
        {"content type OID arc", oidAt + 4, 0x87, TN_ERROR_INVALID_INPUT},
        {"inner type 7", innerOidAt + 10, 0x07, TN_ERROR_INVALID_INPUT},
        {"content tag A0", contentTagAt, 0xA0, TN_ERROR_INVALID_INPUT},
        {"content longer than the bytes", der.size() - encrypted.size() - 1,
         static_cast<unsigned char>(der[der.size() - encrypted.size() - 1] + 1), TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        Bytes bad = der;
        bad[c.offset] = c.value;
        // Each call needs a list of its own, because a list that already has entries is refused
        // with a different status.
        EXPECT_EQ(split(bad, ListOf({}), &inner, &algId, &encrypted), c.status) << c.name;
    }
    // Tries each length up to 600, where the headers and recipient infos begin, and then steps by
    // 97 to keep the number of calls low.
    for (size_t cut = 0; cut < der.size(); cut += cut < 600 ? 1 : 97) {
        Bytes part(der.begin(), der.begin() + cut);
        EXPECT_NE(split(part, ListOf({}), &inner, &algId, &encrypted), 0) << "cut at " << cut;
    }
}

}  // namespace
