// The access header: HMAC-SHA-256 and the ablock keys checked with OpenSSL, a header made with the
// fixed random object equal to a kept fixture, its envelopes opened by OpenSSL, the access blocks
// as tables, the stream reader as a table (with a DOM that fails where the real one does not), the
// header objects, the builder, and a document shared with a user who first fetches a key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/KrDocHeaderFormat.h"
#include "header_fixture.h"
#include "kribetesting.h"
#include "officedoc_tools.h"
#include "platform/com_testing.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskPkcs7.h"

namespace officedoctest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

using Ablock = KrDocAblockController;

// Rights are plain text that goes into a header as it stands and is compared whole, so the order
// of the words and the lack of spaces count as much as the words.
const std::u16string kOwnerRights = u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";
const std::u16string kEditorRights = u"View,Edit,Save,Extract";

// A second, independent HMAC-SHA-256 to hold the product's own against. The buffer fits OpenSSL's
// longest digest, and n cuts the result to the 32 bytes that SHA-256 fills. The key comes first
// here and the message second.
std::string OpensslHmac(const std::string& key, const std::string& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// The header text framed as the document's header stream: byte count, UTF-16LE, a NUL.
std::string Framed(const std::u16string& text, long count = -1)
{
    std::string bytes;
    // The NUL is added before the bytes are counted, so an empty text still gives two zero bytes
    // and a count of 2.
    for (char16_t c : text + std::u16string(1, u'\0')) {
        // The low byte goes first, whatever the byte order of the machine the test runs on.
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    // A negative count stands for the true size. Any other value, 0 included, is written as given,
    // which lets a test state a count that does not fit the bytes that follow.
    uint32_t n = count < 0 ? static_cast<uint32_t>(bytes.size()) : static_cast<uint32_t>(count);
    std::string out;
    // The count takes four bytes, lowest first: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    return out + bytes;
}

// The lines of a text.
std::vector<std::u16string> SplitLines(const std::u16string& text)
{
    // Starting with one empty line keeps back() valid for the first character. An empty text gives
    // one empty line, and a text that ends in a newline gives an empty last line.
    std::vector<std::u16string> lines(1);
    for (char16_t c : text) {
        if (c == u'\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

// One DER element: tag, header size, content length (definite lengths).
struct Der {
    unsigned char tag;
    size_t header, length;
};
// Reads the tag and length at pos without checking which tag it is; the caller has to know what
// stands there. Reading past the end throws through at(), so a cut envelope ends the test with an
// exception instead of stray reads.
Der At(const std::string& d, size_t pos)
{
    // Starts from the short form: one tag byte, one length byte, and the length in the second byte
    // itself.
    Der e{static_cast<unsigned char>(d.at(pos)), 2, static_cast<unsigned char>(d.at(pos + 1))};
    // In the long form the low seven bits tell how many length bytes follow, highest first. For 82
    // 01 00, n is 2, the header grows to 4 bytes and the length is 1 * 256 + 0 = 256.
    if (e.length & 0x80) {
        size_t n = e.length & 0x7F;
        e.length = 0;
        for (size_t i = 0; i < n; ++i) e.length = e.length << 8 | static_cast<unsigned char>(d.at(pos + 2 + i));
        e.header += n;
    }
    return e;
}

// What OpenSSL sees of one envelope: the number of recipients, the content algorithm's OID bytes,
// and the content decrypted with EVP under the given key.
struct OutsideView {
    int recipients = 0;
    std::string algorithm;
    std::string clear;
    bool decrypted = false;
};
// Walks the envelope by position, independently of the product's own reader. Adding only the
// header size steps into an element, while adding header and length steps over it. The order of
// the steps is the layout of the envelope, so an optional element that turned up in between would
// shift everything read after it.
OutsideView Outside(const std::string& envelope, const std::string& key)
{
    OutsideView view;
    size_t pos = 0;
    pos += At(envelope, pos).header;                             // ContentInfo
    pos += At(envelope, pos).header + At(envelope, pos).length;  // contentType
    pos += At(envelope, pos).header;                             // [0]
    pos += At(envelope, pos).header;                             // EnvelopedData
    pos += At(envelope, pos).header + At(envelope, pos).length;  // version
    // The position stays on the set while p runs over its content, one whole element for each
    // recipient. Only afterwards does pos move past the set.
    Der set = At(envelope, pos);                                 // RecipientInfos
    for (size_t p = pos + set.header; p < pos + set.header + set.length;
         p += At(envelope, p).header + At(envelope, p).length)
        ++view.recipients;
    pos += set.header + set.length;
    pos += At(envelope, pos).header;                             // EncryptedContentInfo
    pos += At(envelope, pos).header + At(envelope, pos).length;  // contentType
    Der alg = At(envelope, pos);                                 // AlgorithmIdentifier
    size_t inner = pos + alg.header;
    Der oid = At(envelope, inner);
    // Only the content bytes of the OID are kept, without tag and length, which is the form the
    // expected constant has.
    view.algorithm = envelope.substr(inner + oid.header, oid.length);
    // The IV is the parameter that directly follows the OID inside the algorithm element.
    Der ivElement = At(envelope, inner + oid.header + oid.length);
    std::string iv = envelope.substr(inner + oid.header + oid.length + ivElement.header, ivElement.length);
    pos += alg.header + alg.length;
    Der content = At(envelope, pos);  // [0] encrypted content
    // Takes the ciphertext as one run of bytes directly under this tag. Content split into several
    // nested strings would not be put together here.
    std::string ciphertext = envelope.substr(pos + content.header, content.length);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The extra 16 bytes are one AES block of room, because EVP_DecryptUpdate may be given an
    // output buffer that must hold more than it finally writes.
    std::string out(ciphertext.size() + 16, '\0');
    int n = 0, m = 0;
    // The chain stops at the first failure. The two size checks come first because EVP takes bare
    // pointers and would read 32 key bytes and 16 IV bytes whatever the strings hold. The last
    // step checks the padding, so a wrong key normally shows up there.
    view.decrypted =
        iv.size() == 16 && key.size() == 32 &&
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    // Freed before the result is looked at, so both outcomes release it.
    EVP_CIPHER_CTX_free(ctx);
    // n + m is the length without the padding. After a failed decryption the clear text stays
    // empty.
    if (view.decrypted) view.clear = out.substr(0, static_cast<size_t>(n + m));
    return view;
}

// Nine content bytes without the DER tag and length. The array also holds a closing NUL, so
// comparisons have to pass the length 9 themselves.
const char kAes256CbcOid[] = "\x60\x86\x48\x01\x65\x03\x04\x01\x2A";

// Builds the clear block the product is expected to write, down to the last byte: newlines, the
// kind of quotes and the missing newline at the end all count. The keys are given as Base64 text,
// not as raw bytes.
std::u16string ClearBlockText(const std::u16string& contentKey, const std::u16string& accessKey,
                              const std::u16string& rights)
{
    std::u16string text = u"<ice:clearablock xmlns:ice='" + std::u16string(kIceNamespaceUri) + u"'>\n";
    text += u"<ice:contentkey key=\"" + contentKey + u"\"/>\n";
    // An empty access key leaves the whole line out instead of writing an empty attribute; that is
    // how the blocks of editors and viewers look.
    if (!accessKey.empty()) text += u"<ice:accesskey key=\"" + accessKey + u"\"/>\n";
    text += u"<ice:rightsbits app=\"MS Office 2007\" bits=\"" + rights + u"\"/>\n</ice:clearablock>";
    return text;
}

// The included file holds a complete string literal, so its text becomes this array when the test
// is built. A changed fixture takes effect only after a rebuild.
const char kGoldenHeader[] =
#include "fixtures/doc_header_golden.inc"
    ;

// Adds nothing to its base; it gives the tests below their own suite name.
class DocHeaderFormatTest : public DocHeaderTest {};

TEST_F(DocHeaderFormatTest, HmacSha256MatchesRfc4231AndTheAblockKeyOpenSsl)
{
    // Keys longer than SHA-256's 64-byte block, such as the two of 131 bytes, take the path where
    // the key is hashed before use; the shorter ones are used as they are.
    const struct {
        std::string key, data, mac;
    } vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The message comes first and the key second, the reverse of OpensslHmac. Swapping them would
    // compile just as well.
    for (const auto& v : vectors) EXPECT_EQ(Hex(ComputeHmacSha256(v.data, v.key)), v.mac);
    EXPECT_EQ(ComputeHmacSha256("", "key"), "") << "an empty message gives nothing";

    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test");
    ASSERT_TRUE(alice);
    std::string accessKey = TestKey(1);
    std::u16string encodingText = KrBase::Base64EncodeToWString(alice->Encoding());
    // The encoding is handed over as Base64 but the HMAC covers the decoded bytes, which is why
    // OpenSSL gets the raw encoding.
    EXPECT_EQ(ComputeIdentityEncodingHmac(encodingText, accessKey), OpensslHmac(accessKey, alice->Encoding()));
    // Surplus padding and a line end do not change the result, so the text's outward form has no
    // influence on the key derived from it.
    EXPECT_EQ(ComputeIdentityEncodingHmac(encodingText + u"==\r\n", accessKey),
              OpensslHmac(accessKey, alice->Encoding()));
    // Both an empty encoding and one that is not Base64 give an empty string instead of an
    // exception, so a caller has to look for the empty result.
    EXPECT_EQ(ComputeIdentityEncodingHmac(u"", accessKey), "");
    EXPECT_EQ(ComputeIdentityEncodingHmac(u"!!!", accessKey), "");
    // An empty HMAC key is a key of zero bytes.
    EXPECT_EQ(ComputeHmacSha256("message", ""), OpensslHmac("", "message"));
}

// A header for an owner, an editor and a viewer, made with the fixed random object and a fixed
// time, is the kept fixture byte for byte; each envelope opens with OpenSSL to its clear block.
TEST_F(DocHeaderFormatTest, HeaderMadeWithTheFixedRandomObjectEqualsTheFixture)
{
    const int64_t kTime = 1767225600;  // 2026-01-01
    // A library set up as the shared one is, with the fixed random object in place of the
    // system's.
    auto fixed = std::make_shared<ToskLib>("test-client");
    fixed->SetError(fixed->NewError());
    fixed->AddContext(fixed->NewIBECache());
    fixed->AddContext(fixed->NewMpInt());
    TnRandomObject* random = kribetesting::MakeFixedRandom(fixed->LibCtx(), 58);
    ASSERT_NE(random, nullptr);
    fixed->SetRandom(std::make_shared<ToskRandom>(random, fixed));
    fixed->AddContext(fixed->NewFile());
    fixed->SetTransport(fixed->NewTransport(nullptr, 20000, 5));
    fixed->SetPolicy(fixed->NewPolicy("<clientPolicy version=\"2\"/>"));
    // The storage lies in the test's own folder, apart from that of the shared library object.
    fixed->SetStorage(fixed->NewStorage((root().path() / "fixed").string()));
    // The identity is made for kTime instead of the current time, so that its encoding, and the
    // HMAC keys derived from it, do not change with the day of the run.
    auto person = [&](const char* address) {
        std::shared_ptr<ToskIdentity> identity = fixed->NewIdentity();
        identity->SetAccountNameWithCustomTime(address, kTime);
        identity->EncodeForEncryption(fixed->NewTransport(nullptr, 20000, 0));
        return identity;
    };
    std::shared_ptr<ToskIdentity> owner = person("alice@doc.test"), editor = person("ed@doc.test"),
                                  viewer = person("vic@doc.test");
    // The clock stands still while the envelopes are written (their IVs mix in the time).
    struct Clock {
        // Holds the clock for as long as the object lives. The reset sits in the destructor, so it
        // also happens when an ASSERT leaves the test early; otherwise later tests would run with
        // the stopped clock.
        explicit Clock(int64_t unix)
        {
            // A FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of
            // seconds from then to 1970. For kTime that is (1767225600 + 11644473600) * 10000000 =
            // 134116992000000000.
            ULONGLONG ticks = static_cast<ULONGLONG>(unix + 11644473600LL) * 10000000ULL;
            // The low half comes first in a FILETIME; the cast to DWORD drops the upper 32 bits.
            FILETIME now{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
            platform::SetFixedTime(now);
        }
        ~Clock() { platform::ResetClock(); }
    } clock(kTime);
    KrDocHeaderController controller;
    // The owner's header is made first and then serves as the base of the full one. Both calls
    // work with the same fixed random object, so adding, dropping or reordering calls that draw
    // from it can change the fixture's bytes.
    std::shared_ptr<KrDocHeader> first = controller.CreateDocHeaderWithSingleOwner(fixed, owner);
    std::shared_ptr<KrDocHeader> header = controller.CreateDocHeaderFromUserList(
        fixed, first, {{u"ed", kEditorRights, editor}, {u"vic", u"View", viewer}});
    const std::u16string& text = header->HeaderXml();
    // With this variable set, the test writes the header it has just made as a new fixture. The
    // comparison below still uses the fixture that was built in, so the run that writes a changed
    // one fails, and passes only after a rebuild.
    if (const char* path = getenv("KR_WRITE_DOC_HEADER_GOLDEN")) {
        std::string utf8 = KrBase::UTF8StringFromW(text);
        FILE* f = fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        // The text is wrapped in a raw string literal, which lets the XML's quotes stand
        // unescaped. The newline at the end falls outside the literal and does not become part of
        // the header.
        fputs("R\"ICE(", f);
        fwrite(utf8.data(), 1, utf8.size(), f);
        fputs(")ICE\"\n", f);
        fclose(f);
    }
    // Compared inside EXPECT_TRUE, a mismatch prints the short message and not both headers in
    // full.
    EXPECT_TRUE(KrBase::UTF8StringFromW(text) == kGoldenHeader) << "the header's bytes changed";

    // The shape the fixture holds.
    std::string utf8 = KrBase::UTF8StringFromW(text);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(utf8.rfind("<ice:header xmlns:ice='http://", 0), 0u) << "no XML declaration";
    EXPECT_EQ(utf8.find('\r'), std::string::npos);
    EXPECT_NE(utf8.back(), '\n');
    EXPECT_EQ(std::count(utf8.begin(), utf8.end(), '\''), 2) << "single quotes only around the namespace";
    std::vector<std::u16string> lines = SplitLines(text);
    // Opening tag, params and closing tag make 3 lines, and each of the 3 users adds an opening
    // line, an envelope and a closing line: 12 in all.
    ASSERT_EQ(lines.size(), 3u + 3 * 3);
    EXPECT_EQ(lines[1], u"    <ice:params kdfhash=\"HMAC-SHA-256\"/>");
    EXPECT_EQ(lines.back(), u"</ice:header>");
    // The class for the encoding has no equals sign, so padded Base64 would not match.
    std::regex open(R"(    <ice:ablock fname="[a-z]+@doc\.test" encoding="[A-Za-z0-9+/]+" outerbits="[A-Za-z,]+">)");
    const std::u16string rights[] = {kOwnerRights, kEditorRights, u"View"};
    const std::shared_ptr<ToskIdentity> people[] = {owner, editor, viewer};
    // The current item is the owner's, and hers is the access key from which the keys of all three
    // blocks are derived below.
    std::string accessKey = KrBase::Base64DecodeFromWString(header->CurrentItem()->AccessKey());
    std::u16string contentText = header->ContentKey();
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters once the padding is
    // left off.
    ASSERT_EQ(contentText.size(), 43u);
    ASSERT_EQ(header->CurrentItem()->AccessKey().size(), 43u);
    ASSERT_EQ(accessKey.size(), 32u);
    for (size_t u = 0; u < 3; ++u) {
        std::string line = KrBase::UTF8StringFromW(lines[2 + 3 * u]);
        EXPECT_TRUE(std::regex_match(line, open)) << line;
        EXPECT_NE(line.find("outerbits=\"" + KrBase::UTF8StringFromW(rights[u]) + "\""), std::string::npos);
        EXPECT_EQ(lines[4 + 3 * u], u"    </ice:ablock>");
        std::string envelope = KrBase::Base64DecodeFromWString(lines[3 + 3 * u]);
        // Decoding alone would also accept padding or stray characters; encoding the result again
        // and comparing shows that there are none.
        EXPECT_EQ(KrBase::Base64EncodeToWString(envelope), lines[3 + 3 * u]) << "unpadded Base64 on one line";

        // Each user's block has its own key: the HMAC of that user's encoding under the common
        // access key. Whoever holds the access key can therefore derive the key of each block.
        std::string ablockKey = OpensslHmac(accessKey, people[u]->Encoding());
        EXPECT_EQ(ablockKey,
                  ComputeIdentityEncodingHmac(KrBase::Base64EncodeToWString(people[u]->Encoding()), accessKey));
        // The derived key decrypts the envelope's content directly, so no recipient's private key
        // is needed here.
        OutsideView view = Outside(envelope, ablockKey);
        EXPECT_EQ(view.recipients, 1);
        EXPECT_EQ(view.algorithm, std::string(kAes256CbcOid, 9));
        ASSERT_TRUE(view.decrypted) << u;
        // Only the owner's clear block carries the access key.
        std::u16string expected =
            ClearBlockText(contentText, u == 0 ? header->CurrentItem()->AccessKey() : u"", rights[u]);
        EXPECT_EQ(KrBase::WStringFromUTF8(view.clear), expected) << u;
        TempFile clear(view.clear);
        // Checks that the clear block is well-formed XML on its own; the exit code 0 means that
        // xmllint found no error.
        EXPECT_EQ(RunProgram({"xmllint", "--noout", "--nonet", clear.path()}), 0);
        if (u == 0) {
            TempFile der(envelope);
            EXPECT_EQ(RunOpenssl({"asn1parse", "-inform", "DER", "-in", der.path()}), 0);
        }
    }
    TempFile whole(utf8);
    EXPECT_EQ(RunProgram({"xmllint", "--noout", "--nonet", whole.path()}), 0);
}

// The access block controller as tables: build and open both ways, the criteria, the empty
// access key and rights, envelopes with two recipients, and clear blocks that miss a part.
TEST_F(DocHeaderFormatTest, AccessBlocks)
{
    Ablock blocks;
    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test"), bob = Person("bob@open.test");
    ASSERT_TRUE(alice && bob);
    // Only alice gets a private key. Bob's blocks can therefore be opened in this test only by way
    // of the access key.
    FetchKey(alice);
    const std::string contentKey = TestKey(2), accessKey = TestKey(3);
    const std::u16string contentText = KrBase::Base64EncodeToWString(contentKey),
                         accessText = KrBase::Base64EncodeToWString(accessKey);
    auto envelopeOf = [](const std::u16string& block) { return SplitLines(block).at(1); };
    std::u16string aliceEncoding = KrBase::Base64EncodeToWString(alice->Encoding()),
                   bobEncoding = KrBase::Base64EncodeToWString(bob->Encoding());

    // The owner's block opens with her private key and with the access key alike.
    Ablock::AblockValues owner = blocks.BuildAblock(lib, alice, contentKey, accessKey, kOwnerRights);
    EXPECT_EQ(SplitLines(owner.first).at(0), u"    <ice:ablock fname=\"alice@open.test\" encoding=\"" + aliceEncoding +
                                                 u"\" outerbits=\"" + kOwnerRights + u"\">");
    EXPECT_EQ(owner.second, contentText);
    EXPECT_EQ(owner.third, accessText);
    for (const Ablock::AblockValues& opened :
         {blocks.OpenAblock(lib, envelopeOf(owner.first)),
          blocks.OpenAblockWithAccessKey(lib, aliceEncoding, envelopeOf(owner.first), accessKey)}) {
        EXPECT_EQ(opened.first, contentText);
        EXPECT_EQ(opened.second, accessText);
        EXPECT_EQ(opened.third, kOwnerRights);
    }
    // An editor's block holds no access key, yet the owner opens it with the access key.
    Ablock::AblockValues editor = blocks.BuildAblock(lib, bob, contentKey, accessKey, kEditorRights);
    // The access key was passed in, but the editor's rights keep it out of the block, and the
    // empty third field reports that.
    EXPECT_EQ(editor.third, u"");
    Ablock::AblockValues opened = blocks.OpenAblockWithAccessKey(lib, bobEncoding, envelopeOf(editor.first), accessKey);
    EXPECT_EQ(opened.first, contentText);
    EXPECT_EQ(opened.second, u"");
    EXPECT_EQ(opened.third, kEditorRights);
    // Another access key derives another block key, so the envelope cannot be opened with it.
    EXPECT_THROW(blocks.OpenAblockWithAccessKey(lib, bobEncoding, envelopeOf(editor.first), TestKey(9)),
                 Ablock::UnexpectedException)
        << "another access key";
    // No access key: no accesskey line; empty rights: built, then refused on opening.
    Ablock::AblockValues keyless = blocks.BuildAblock(lib, alice, contentKey, "", kOwnerRights);
    // Owner's rights alone do not produce an access key: with none given the block is still built,
    // and it opens with an empty one.
    EXPECT_EQ(keyless.third, u"");
    EXPECT_EQ(blocks.OpenAblock(lib, envelopeOf(keyless.first)).second, u"");
    Ablock::AblockValues rightless = blocks.BuildAblock(lib, alice, contentKey, accessKey, u"");
    EXPECT_NE(SplitLines(rightless.first).at(0).find(u" outerbits=\"\">"), std::u16string::npos);
    EXPECT_THROW(blocks.OpenAblock(lib, envelopeOf(rightless.first)), Ablock::MalformedAblockException);
    // A missing identity and an empty content key are refused when building, unlike empty rights.
    EXPECT_THROW(blocks.BuildAblock(lib, nullptr, contentKey, accessKey, kOwnerRights), Ablock::UnexpectedException);
    EXPECT_THROW(blocks.BuildAblock(lib, alice, "", accessKey, kOwnerRights), Ablock::UnexpectedException);

    // Two recipients are refused before anything is decrypted (no private key is local for bob).
    std::shared_ptr<ToskIdentityList> both = lib->NewIdentityList();
    both->Add(alice);
    both->Add(bob);
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> writer = lib->NewPkcs7WriteEnvelopeIBE();
    writer->SetRecipients(both);
    // The content is only "x" and no clear block, which does not matter because opening has to
    // stop at the number of recipients.
    std::u16string twoRecipients = KrBase::Base64EncodeToWString(writer->Write("x"));
    EXPECT_THROW(blocks.OpenAblock(lib, twoRecipients), Ablock::MalformedAblockException);
    // Text that is not Base64 counts as a malformed block, while text that decodes but holds no
    // envelope gives the other exception. The two types are not interchangeable for a caller.
    EXPECT_THROW(blocks.OpenAblock(lib, u"!!!"), Ablock::MalformedAblockException);
    EXPECT_THROW(blocks.OpenAblock(lib, u"AAAA"), Ablock::UnexpectedException);

    // Block criteria.
    const struct {
        // An empty address, an empty district and dutInvalid each leave that criterion open. The
        // ones that are set must all hold, so a fitting address with dutEditor still fails on a
        // block with the rights "View". Addresses and districts are compared without regard to
        // case.
        const char16_t* email;
        const char16_t* district;
        IBEDocUserType type;
        // Address and district are taken from this encoding, as no other source for them is passed
        // in; the row with alice's address and bob's encoding shows that the encoding decides.
        const std::u16string* encoding;
        const char16_t* rights;
        bool match;
    } criteria[] = {
        {u"ALICE@Open.Test", u"", dutInvalid, &aliceEncoding, u"View", true},
        {u"", u"OPEN.test#1", dutInvalid, &aliceEncoding, u"View", true},
        {u"", u"other.test#1", dutInvalid, &aliceEncoding, u"View", false},
        {u"alice@open.test", u"", dutEditor, &aliceEncoding, u"View", false},
        {u"alice@open.test", u"", dutViewer, &aliceEncoding, u"View", true},
        {u"alice@open.test", u"", dutInvalid, &bobEncoding, u"View", false},
        {u"", u"", dutOwner, &bobEncoding, u"Owner", true},
    };
    for (const auto& c : criteria) {
        Ablock::BlockCriteria select(lib, c.email, c.district, c.type);
        // The type is judged from the rights text: "View" counts as a viewer and "Owner" as an
        // owner.
        EXPECT_EQ(blocks.MatchesAblock(select, *c.encoding, c.rights), c.match)
            << KrBase::UTF8StringFromW(c.email) << "|" << KrBase::UTF8StringFromW(c.district) << "|" << c.type;
    }
    EXPECT_EQ(blocks.EmailFromEncoding(lib, bobEncoding), u"bob@open.test");
    // Base64 that holds no identity gives an empty address and no exception.
    EXPECT_EQ(blocks.EmailFromEncoding(lib, u"QUJD"), u"");

    // Clear blocks.
    const std::string ns = "<ice:clearablock xmlns:ice='" + KrBase::UTF8StringFromW(kIceNamespaceUri) + "'>";
    // The two failures are kept apart: a missing rightsbits element is unexpected, but one that is
    // there with empty bits is malformed, as is a missing or empty content key.
    enum Outcome { kOk, kMalformed, kUnexpected };
    const struct {
        std::string text;
        Outcome outcome;
    } clears[] = {
        {ns + "<ice:contentkey key=\"C\"/><ice:accesskey key=\"A\"/><ice:rightsbits bits=\"View\"/></ice:clearablock>",
         kOk},
        {ns + "<ice:contentkey key=\"C\"/><ice:rightsbits bits=\"Owner\"/></ice:clearablock>", kOk},
        {ns + "<ice:contentkey key=\"C\"/></ice:clearablock>", kUnexpected},
        {ns + "<ice:contentkey key=\"C\"/><ice:rightsbits bits=\"\"/></ice:clearablock>", kMalformed},
        {ns + "<ice:rightsbits bits=\"View\"/></ice:clearablock>", kMalformed},
        {ns + "<ice:contentkey key=\"\"/><ice:rightsbits bits=\"View\"/></ice:clearablock>", kMalformed},
        {"<ice:clearablock xmlns:ice='http://other.test/ice'><ice:contentkey key=\"C\"/></ice:clearablock>",
         kMalformed},
        {"not xml", kUnexpected},
        {"", kUnexpected},
        // Bytes that are not UTF-8 are a damaged block, refused rather than read with replacement
        // characters; a leading byte-order mark is not damage.
        {ns + "<ice:contentkey key=\"C\"/><ice:rightsbits bits=\"View\xFF\"/></ice:clearablock>", kUnexpected},
        {ns + "<ice:contentkey key=\"C\"/><!-- \xC3 --><ice:rightsbits bits=\"View\"/></ice:clearablock>", kUnexpected},
        {"\xEF\xBB\xBF" + ns + "<ice:contentkey key=\"C\"/><ice:rightsbits bits=\"View\"/></ice:clearablock>", kOk},
    };
    for (const auto& c : clears) {
        // Stays kOk unless one of the two expected exceptions arrives. An exception of another
        // type is not caught here and fails the test.
        Outcome got = kOk;
        try {
            Ablock::AblockValues values = blocks.ParseClearAblock(c.text);
            EXPECT_EQ(values.first, u"C");
        } catch (const Ablock::MalformedAblockException&) {
            got = kMalformed;
        } catch (const Ablock::UnexpectedException&) {
            got = kUnexpected;
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

// A DOM document that stands in for the real one in the tests of the reader's last two failures,
// which the real DOM never produces: its selection fails, or its list hands out no node.
int gFakeDomMode = 0;
// Wraps a real DOM document and passes each call on to it except selectNodes. Mode 1 makes the
// selection fail; in the other modes it succeeds but returns a list without nodes. Loading and
// parsing stay real, so the reader gets as far as its selection in the usual way.
class FakeDom final : public platform::com::Object<FakeDom, IXMLDOMDocument2> {
    PLATFORM_DISPATCH_FROM_TABLE(FakeDom, Members())

public:
    FakeDom()
    {
        // Asks for the real class factory directly. The test registers FakeDom under this same
        // class id, so creating the document by its id would lead back here.
        platform::xml::detail::DomClassObject(CLSID_DOMDocument30, IID_IClassFactory,
                                              reinterpret_cast<void**>(&factory_));
        factory_->CreateInstance(nullptr, IID_IXMLDOMDocument2, reinterpret_cast<void**>(&real_));
    }
    STDMETHODIMP get_nodeName(BSTR* v) override { return real_->get_nodeName(v); }
    STDMETHODIMP get_nodeValue(VARIANT* v) override { return real_->get_nodeValue(v); }
    STDMETHODIMP get_nodeType(DOMNodeType* v) override { return real_->get_nodeType(v); }
    STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** v) override { return real_->get_attributes(v); }
    STDMETHODIMP get_text(BSTR* v) override { return real_->get_text(v); }
    STDMETHODIMP get_xml(BSTR* v) override { return real_->get_xml(v); }
    STDMETHODIMP selectNodes(BSTR e, IXMLDOMNodeList** r) override
    {
        if (gFakeDomMode == 1) {
            *r = nullptr;
            // The out parameter is cleared before failing, as COM callers expect.
            return E_FAIL;
        }
        ComPtr<IXMLDOMNodeList> list;
        // The real selection runs first, so a true failure is passed on and the list to be wrapped
        // has its true length.
        HRESULT hr = real_->selectNodes(e, &list);
        if (FAILED(hr)) return hr;
        return NullItems::CreateInstance(nullptr, IID_IXMLDOMNodeList, reinterpret_cast<void**>(r), list);
    }
    STDMETHODIMP selectSingleNode(BSTR e, IXMLDOMNode** r) override { return real_->selectSingleNode(e, r); }
    STDMETHODIMP get_async(VARIANT_BOOL* v) override { return real_->get_async(v); }
    STDMETHODIMP put_async(VARIANT_BOOL v) override { return real_->put_async(v); }
    STDMETHODIMP loadXML(BSTR t, VARIANT_BOOL* ok) override { return real_->loadXML(t, ok); }
    STDMETHODIMP setProperty(BSTR n, VARIANT v) override { return real_->setProperty(n, v); }
    STDMETHODIMP getProperty(BSTR n, VARIANT* v) override { return real_->getProperty(n, v); }

private:
    // A list that reports the real number of nodes but never hands one out.
    class NullItems final : public platform::com::Object<NullItems, IXMLDOMNodeList> {
        PLATFORM_DISPATCH_FROM_TABLE(NullItems, Members())

    public:
        explicit NullItems(ComPtr<IXMLDOMNodeList> list) : list_(std::move(list)) {}
        STDMETHODIMP get_item(LONG, IXMLDOMNode** node) override
        {
            *node = nullptr;
            // S_FALSE is a success code, so a check with FAILED does not notice it. The caller has
            // to look at the node pointer itself, and that is the check mode 2 is after.
            return S_FALSE;
        }
        // The true length makes a reader that counts go into its loop; a length of 0 would look
        // like a header without blocks, which is read without error.
        STDMETHODIMP get_length(LONG* n) override { return list_->get_length(n); }
        STDMETHODIMP nextNode(IXMLDOMNode** node) override { return get_item(0, node); }
        STDMETHODIMP reset() override { return S_OK; }

    private:
        static const platform::com::DispatchTable<NullItems>& Members()
        {
            // The table is empty, so no member can be called by name through IDispatch. Being a
            // local static, it is built once and shared by all objects of the class.
            static const platform::com::DispatchTable<NullItems> table{
                std::initializer_list<platform::com::DispatchMember<NullItems>>{}};
            return table;
        }
        ComPtr<IXMLDOMNodeList> list_;
    };
    static const platform::com::DispatchTable<FakeDom>& Members()
    {
        static const platform::com::DispatchTable<FakeDom> table{
            std::initializer_list<platform::com::DispatchMember<FakeDom>>{}};
        return table;
    }
    ComPtr<IClassFactory> factory_;
    // The document that all forwarded calls go to; its pointer is used without a check for null.
    ComPtr<IXMLDOMDocument2> real_;
};

TEST_F(DocHeaderFormatTest, HeaderStreamReader)
{
    const std::u16string open = u"<ice:header xmlns:ice='" + std::u16string(kIceNamespaceUri) + u"'>\n";
    // Encoding and envelope are mere Base64 filler. The reader only takes them out of the XML and
    // does not open them.
    const std::u16string block =
        u"<ice:ablock fname=\"a@b.test\" encoding=\"QUJD\" outerbits=\"View\">\nRU5W\n</ice:ablock>";
    const std::u16string header = open + block + u"\n" + block + u"\n</ice:header>";
    const char kLog[] = "KrCOM3.KrDocHeaderReader.ReadHeaderFromStream";
    const struct {
        const char* name;
        // A correct frame for the header counts header.size() * 2 + 2 bytes, NUL included. Thus +
        // 1 gives an odd count that still lies within the stream, and + 4 gives an even one that
        // runs two bytes past its end.
        std::string stream;
        const char* error;  // null: read
        // A case that fails must also leave no block behind in the reader.
        size_t blocks;
    } cases[] = {
        {"whole", Framed(header), nullptr, 2},
        {"count 0", Framed(u"", 0), "Empty DocHeader", 0},
        {"only the NUL", Framed(u""), "Empty DocHeader", 0},
        {"odd count", Framed(header, static_cast<long>(header.size() * 2 + 1)), "Empty DocHeader", 0},
        {"count beyond the stream", Framed(header, static_cast<long>(header.size() * 2 + 4)), "Empty DocHeader", 0},
        {"count beyond the limit", Framed(header, static_cast<long>(kMaxDocHeaderBytes + 2)), "Empty DocHeader", 0},
        {"short prefix", std::string("\x10\x00", 2), "Empty DocHeader", 0},
        {"not xml", Framed(u"<ice:header"), "Malformed DocHeader.", 0},
        {"external entity",
         Framed(u"<!DOCTYPE h [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + open + u"&x;</ice:header>"),
         "Malformed DocHeader.", 0},
        {"nested entities",
         Framed(u"<!DOCTYPE h [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" + open +
                u"&b;</ice:header>"),
         "Malformed DocHeader.", 0},
        {"no ablocks", Framed(open + u"<ice:params/></ice:header>"), nullptr, 0},
        {"empty encoding", Framed(open + u"<ice:ablock encoding=\"\">RU5W</ice:ablock></ice:header>"),
         "No DocUser for ablock-node.", 0},
        {"no encoding", Framed(open + u"<ice:ablock outerbits=\"View\">RU5W</ice:ablock></ice:header>"),
         "No DocUser for ablock-node.", 0},
        {"no text", Framed(open + u"<ice:ablock encoding=\"QUJD\"/></ice:header>"), "No DocUser for ablock-node.", 0},
        {"no outerbits", Framed(open + u"<ice:ablock encoding=\"QUJD\">RU5W</ice:ablock></ice:header>"), nullptr, 1},
        {"nested", Framed(open + u"<x><y>" + block + u"</y></x></ice:header>"), nullptr, 1},
        {"other uri", Framed(u"<ice:header xmlns:ice='http://other.test/ice'>" + block + u"</ice:header>"), nullptr, 0},
    };
    for (const auto& c : cases) {
        // Called for its effect: it takes out lines left by earlier reads, so that the call after
        // the read returns those of this case alone.
        Lines(kLog);
        KrDocHeaderReader reader;
        bool threw = false;
        try {
            reader.ReadHeaderFromStream(MemoryStream(c.stream).Get());
        } catch (const KrDocHeaderReader::MalformedHeaderException&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.error != nullptr) << c.name;
        std::vector<std::string> errors;
        // Only lines that begin with "2:" are compared, with that mark cut off; others may be in
        // the log without failing the case.
        for (const std::string& line : Lines(kLog))
            if (line.rfind("2:", 0) == 0) errors.push_back(line.substr(2));
        // The whole list is compared, so a failing read must log its one error exactly once and a
        // good read none.
        EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(reader.Ablocks().size(), c.blocks) << c.name;
        if (std::string(c.name) == "not xml") {
            // The text is kept even though it could not be parsed, and without the closing NUL.
            EXPECT_EQ(reader.HeaderXml(), u"<ice:header");
        }
    }

    // What the blocks hold, and a second read appends.
    KrDocHeaderReader reader;
    reader.ReadHeaderFromStream(
        MemoryStream(Framed(open + u"<ice:ablock encoding=\"QUJD\">\nRU5W\n</ice:ablock>" + block + u"</ice:header>"))
            .Get());
    std::list<std::shared_ptr<KrDocAblock>> ablocks = reader.Ablocks();
    ASSERT_EQ(ablocks.size(), 2u);
    EXPECT_EQ(ablocks.front()->Encoding(), u"QUJD");
    EXPECT_EQ(ablocks.front()->OuterBits(), u"");
    // The newlines around the envelope are handed on as they stand in the XML; whoever decodes the
    // text has to cope with them.
    EXPECT_EQ(ablocks.front()->EnvelopeText(), u"\nRU5W\n");
    EXPECT_EQ(ablocks.back()->OuterBits(), u"View");
    // The block's text declares the namespace it takes from the header, so that it parses alone.
    EXPECT_EQ(ablocks.back()->AblockXml(), u"<ice:ablock xmlns:ice=\"" + std::u16string(kIceNamespaceUri) +
                                               u"\" fname=\"a@b.test\" encoding=\"QUJD\" outerbits=\"View\">"
                                               u"\nRU5W\n</ice:ablock>");
    // Reading does not empty the reader first: two blocks from the first stream and two from this
    // one make four. Use a new reader where only one header's blocks are wanted.
    reader.ReadHeaderFromStream(MemoryStream(Framed(header)).Get());
    EXPECT_EQ(reader.Ablocks().size(), 4u);

    // The two failures the real DOM never gives.
    platform::com::testing::ScopedClassOverride<FakeDom> fake(CLSID_DOMDocument30);
    // The header itself is valid in both rounds, so the exception can come only from the
    // selection, or from the null node.
    for (int mode : {1, 2}) {
        gFakeDomMode = mode;
        Lines(kLog);
        KrDocHeaderReader failing;
        EXPECT_THROW(failing.ReadHeaderFromStream(MemoryStream(Framed(header)).Get()),
                     KrDocHeaderReader::MalformedHeaderException);
        std::vector<std::string> lines = Lines(kLog);
        // The line is searched for among all those logged, so further lines beside it do not fail
        // the test.
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), mode == 1 ? "2:Header missing ablocks." : "2:Null ablock node."),
            lines.end());
    }
    // The variable is global and outlives the class override, so it is put back for whatever runs
    // later.
    gFakeDomMode = 0;
}

// A header stream cut anywhere reads as no header; a flipped character of a block either stops
// the reading or the opening of the block, or changes nothing that is read from it.
TEST_F(DocHeaderFormatTest, CutAndFlippedHeadersFail)
{
    std::shared_ptr<ToskIdentity> alice = Person("alice@open.test");
    ASSERT_TRUE(alice);
    const std::string contentKey = TestKey(4), accessKey = TestKey(5);
    KrDocAblockController blocks;
    KrDocAblockController::AblockValues built = blocks.BuildAblock(lib, alice, contentKey, accessKey, kOwnerRights);
    // The header holds a single block, so that each flip below can be judged by that one alone.
    const std::u16string text = DocHeaderOpening() + built.first + u"\n" + kDocHeaderClosing;
    const std::string stream = Framed(text);
    // The prefix keeps stating the full count, so even losing the last byte of the NUL leaves the
    // stream too short. The first cuts fall within the prefix itself, and cut 0 is an empty
    // stream.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        KrDocHeaderReader reader;
        EXPECT_THROW(reader.ReadHeaderFromStream(MemoryStream(stream.substr(0, cut)).Get()),
                     KrDocHeaderReader::MalformedHeaderException)
            << cut;
    }
    // The range covers the block's opening tag with its attributes and the envelope text, but not
    // the closing tag.
    const size_t from = text.find(u"<ice:ablock"), to = text.find(u"</ice:ablock>");
    // Counts the flips after which the block still opens. Without it the loop would pass even if
    // every flip were refused and no value had been compared.
    size_t opened = 0;
    for (size_t i = from; i < to; ++i) {
        std::u16string flipped = text;
        // Turns over the lowest bit only, so the character becomes its neighbour: B (0x42) becomes
        // C (0x43), and A (0x41) becomes @ (0x40), which is not Base64.
        flipped[i] = static_cast<char16_t>(flipped[i] ^ 1);
        KrDocHeaderReader reader;
        try {
            reader.ReadHeaderFromStream(MemoryStream(Framed(flipped)).Get());
        } catch (const KrDocHeaderReader::MalformedHeaderException&) {
            continue;
        }
        // A flip may also leave a readable header in which the block is no longer found; that
        // counts as refused.
        if (reader.Ablocks().size() != 1) continue;
        const std::shared_ptr<KrDocAblock> block = reader.Ablocks().front();
        try {
            // Both the encoding and the envelope come from the flipped header. A changed encoding
            // derives another key, so it stops the opening just as damaged content does.
            KrDocAblockController::AblockValues values =
                blocks.OpenAblockWithAccessKey(lib, block->Encoding(), block->EnvelopeText(), accessKey);
            // The fields shift between building and opening: the content key is second in what was
            // built and first in what was opened, and the access key is third there and second
            // here.
            EXPECT_EQ(values.first, built.second) << i;
            EXPECT_EQ(values.second, built.third) << i;
            EXPECT_EQ(values.third, kOwnerRights) << i;
            ++opened;
        } catch (const KrDocAblockController::AnyException&) {
        }
    }
    // Flips in what the access key's way does not read (the address, the outer rights, the
    // recipient's part of the envelope) leave the values whole.
    EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace officedoctest
