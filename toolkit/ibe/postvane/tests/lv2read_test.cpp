// Version-2 protected files, built by the fixture generator from the PKCS#7 writers (signed and
// unsigned), read in any pieces; their attribute blocks, the block ends and bad input.
#include "lv2fixture.h"
#include "lvworld.h"

namespace satest {
namespace {

using krlv2::Block;

// Holds what the tests here share: one signer and a recipient list of two, of whom only Bob is
// given a key, so reads go through his entry. The world has to be declared before the signer,
// because members are initialised in that order and the signer is made from it.
struct V2World {
    World w;
    Signer sam = w.NewSigner("sam@alpha.test");
    TnIdentityList* recipients = nullptr;
    V2World()
    {
        TnIdentityObject* bob = w.Person("bob@alpha.test");
        w.GiveKey(bob);
        recipients = w.ListOf({w.Person("ann@alpha.test"), bob});
    }
    Bytes Make(const krlv2::V2File& file)
    {
        Bytes out;
        EXPECT_EQ(krlv2::Write(w.lib, recipients, file, &out), 0);
        return out;
    }
    // Gives a well-formed file description that a test then alters, for example by replacing one
    // block, before passing it to Make. Without signedContent the key and certificate keep their
    // defaults, which yields the unsigned form.
    krlv2::V2File File(const Bytes& content, bool signedContent = true)
    {
        krlv2::V2File f;
        f.outer = Block(krlv2::OuterChildren());
        f.inner = Block(krlv2::InnerChildren("report.txt"));
        f.content = content;
        if (signedContent) {
            f.signingKey = sam.key;
            f.signingCert = sam.cert;
        }
        return f;
    }
    // Each read gets a new reader, so a failed or half-finished read can't influence the next one.
    Opened Open(const Bytes& file, size_t piece = 0, size_t outSize = 4096)
    {
        TnLeafvaneObject* reader = NewLeafvaneReader(w, TnLeafvane2ImplRead);
        Opened o = ReadWith(w, reader, Family::kFile, file, Every(piece), 1, outSize);
        TnDestroyLeafvaneObject(&reader);
        return o;
    }
};

V2World& TheWorld()
{
    // Built on first use and deliberately kept until the process ends, so the set-up is paid for
    // once. Since the tests share it, they should not change it in ways that other tests would
    // notice.
    static V2World* world = new V2World;
    return *world;
}

TEST(Leafvane2, SignedAndUnsignedFilesReadInAnyPieces)
{
    V2World& v = TheWorld();
    for (bool signedContent : {true, false}) {
        for (bool aes : {true, false}) {
            // Twelve files (two signing forms, two ciphers, three sizes) are each read with three
            // piece settings. Size 0 covers a file with no content at all, and the 16-byte output
            // buffer makes the 5000-byte one come out in many small portions.
            for (size_t size : {0, 1, 5000}) {
                krlv2::V2File f = v.File(Pattern(size, 3), signedContent);
                f.aes = aes;
                Bytes file = v.Make(f);
                for (size_t piece : {0, 1, 7}) {
                    Opened o = v.Open(file, piece, 16);
                    ASSERT_EQ(o.status, 0) << signedContent << aes << size << " " << piece;
                    EXPECT_TRUE(o.content == f.content);
                    EXPECT_EQ(o.chooseCount, 1);
                    EXPECT_EQ(o.fileName, "report.txt");
                    if (signedContent) {
                        EXPECT_EQ(o.verified, 1);
                        EXPECT_EQ(o.signer, "sam@alpha.test");
                    } else {
                        // An unsigned file reads normally, but asking for verification gives its
                        // own status, which keeps "not signed" apart from "signed, but wrong".
                        EXPECT_EQ(o.verifyStatus, TN_ERROR_NO_SIGNED_CONTENT);
                    }
                }
            }
        }
    }
}

TEST(Leafvane2, BlocksAndTheirEnds)
{
    V2World& v = TheWorld();
    const Bytes content = Pattern(300, 4);
    // A closing tag and the blank line that ends a block, for the cases that spell out their own
    // opening. The blank lines placed inside some blocks show that a block ends only after its
    // closing tag, not at the first empty line.
    const std::string tail = "</LeafvaneAttributes>\n\n";
    struct Case {
        const char* what;
        std::string outer, inner;
        int status;
        const char* fileName;  // expected; null: none (15)
    } cases[] = {
        {"typical", Block(krlv2::OuterChildren()), Block(krlv2::InnerChildren("a.txt")), 0, "a.txt"},
        {"lower case", "<leafvaneattributes></leafvaneattributes>\n\n", Block("<FileName>b</FileName>"), 0, "b"},
        {"upper case", "<LEAFVANEATTRIBUTES></LEAFVANEATTRIBUTES>\n\n", Block("<FileName>b</FileName>"), 0, "b"},
        {"no attributes", Block(""), Block(""), 0, nullptr},
        {"CR LF CR LF inside", "<LeafvaneAttributes>\r\n\r\n<Version>2</Version>\r\n\r\n" + tail, Block(""), 0,
         nullptr},
        {"inner CR LF CR LF", Block(""), "<x>\r\n\r\n<FileName>c</FileName>\r\n\r\n</x>\n\n", 0, "c"},
        {"other tag", "<LeafvaneAttribute >" + tail, Block(""), TN_ERROR_INVALID_LEAFVANE_MSG, nullptr},
        {"longer tag", "<LeafvaneAttributesX>" + tail, Block(""), TN_ERROR_INVALID_LEAFVANE_MSG, nullptr},
        {"version 1 header", "version: 1\r\n\r\n", Block(""), TN_ERROR_INVALID_LEAFVANE_MSG, nullptr},
        {"bad Version", Block("<Version>two</Version>"), Block(""), TN_ERROR_DATA_NODE_WRONG_TYPE, nullptr},
        {"bad CompatibleVersion", Block("<CompatibleVersion>2.0</CompatibleVersion>"), Block(""),
         TN_ERROR_DATA_NODE_WRONG_TYPE, nullptr},
        {"bad Timestamp", Block("<Timestamp>20261214</Timestamp>"), Block(""), TN_ERROR_INVALID_ENCODING, nullptr},
        {"bad inner Version", Block(""), Block("<Version>x</Version>"), TN_ERROR_DATA_NODE_WRONG_TYPE, nullptr},
        {"inner never ends", Block(""), "<LeafvaneAttributes>\r\n\r\n", TN_ERROR_INVALID_LEAFVANE_MSG, nullptr},
    };
    for (const Case& c : cases) {
        krlv2::V2File f = v.File(content);
        f.outer = c.outer;
        f.inner = c.inner;
        Bytes file = v.Make(f);
        for (size_t piece : {0, 1}) {
            Opened o = v.Open(file, piece, 64);
            EXPECT_EQ(o.status, c.status) << c.what << " " << piece;
            // The other fields are compared only when the read was both expected to succeed and
            // did; a wrong status has already been reported above.
            if (c.status || o.status) continue;
            EXPECT_TRUE(o.content == content) << c.what;
            EXPECT_EQ(o.fileName, c.fileName ? c.fileName : "") << c.what;
            EXPECT_EQ(o.verified, 1) << c.what;
        }
    }
}

// The file name asked of a reader is 15 until the inner block was read, and for a file without
// one; the block of a file is never longer than 1 MiB.
TEST(Leafvane2, FileNameAndBlockLimit)
{
    V2World& v = TheWorld();
    TnLeafvaneObject* reader = NewLeafvaneReader(v.w, TnLeafvane2ImplRead);
    const char* name = nullptr;
    EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamFileName, &name), TN_ERROR_GET_INFO_UNAVAILABLE);
    // The opening tag has 20 characters, so with 1048576 + 10 blanks the input is 1048606 bytes,
    // past the limit and without a closing tag. The reader has to refuse it in this one call
    // instead of waiting for more.
    std::string huge = "<LeafvaneAttributes>" + std::string((1 << 20) + 10, ' ');
    uint32_t taken = 0, produced = 0;
    unsigned char out[16];
    EXPECT_EQ(TnLeafvaneReadUpdate(reader, reinterpret_cast<const unsigned char*>(huge.data()), uint32_t(huge.size()),
                                   &taken, out, sizeof out, &produced),
              TN_ERROR_INVALID_LEAFVANE_MSG);
    TnDestroyLeafvaneObject(&reader);
}

// Cut anywhere, the file never reads to success; read-final inside the outer block gives 542.
// A flipped byte in the encrypted content never gives a verified read of the content (the other
// recipients' infos are not the reader's to check).
TEST(Leafvane2, CutsAndFlippedBytes)
{
    V2World& v = TheWorld();
    const Bytes file = v.Make(v.File(Pattern(100, 5)));
    // File() sets the outer block without regard to the content, so an empty description gives the
    // length of the block in the real file.
    const size_t outerLength = v.File({}).outer.size();
    // Cuts go byte by byte through the outer block and 40 bytes beyond, where the reader changes
    // over to the encrypted part, then in steps of 13. With a block of 200 bytes the cuts run 0 to
    // 240, then 253, 266 and so on. The bound leaves out the uncut file, which would succeed.
    for (size_t cut = 0; cut < file.size(); cut += cut < outerLength + 40 ? 1 : 13) {
        Opened o = v.Open(Bytes(file.begin(), file.begin() + cut));
        EXPECT_NE(o.status, 0) << cut;
        if (cut < outerLength) {
            EXPECT_EQ(o.status, TN_ERROR_INVALID_LEAFVANE_MSG) << cut;
        }
    }
    // The file has to be at least 600 bytes long, because the subtraction is unsigned and would
    // wrap. Steps of 7 then give 86 damaged copies.
    for (size_t at = file.size() - 600; at < file.size(); at += 7) {
        Bytes bad = file;
        bad[at] ^= 0x20;
        Opened o = v.Open(bad, 7);
        // A status of 0 alone is acceptable, since content can be handed out before the signature
        // is checked. What must not happen is a successful read that also verifies.
        EXPECT_FALSE(o.status == 0 && o.verified == 1) << at;
    }
}

}  // namespace
}  // namespace satest
