// What the reader refuses: entries whose signature fails (verify looks at every entry read, not
// only the last), entries that do not match their index (another signer, another size, taken
// from another archive), entries that inflate past their size, damaged and cut archives. And how
// it splits an index made by another writer: blanks before the header, letter case, CR LF or LF
// line ends, a missing or unknown compression.
#include "safixture.h"

namespace satest {
namespace {

class SecureArchiveChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = w.NewSigner("sam@alpha.test");
        ann = w.Person("ann@alpha.test");
        w.GiveKey(ann);
        recipients = w.ListOf({ann});
    }

    // An archive with a body and the given attachments, made by hand.
    Bytes Hand(const std::vector<std::pair<std::string, Bytes>>& files, const std::string& extraXml = "",
               const Signer* entrySigner = nullptr, int spoilEntry = -1, bool spoilIndex = false)
    {
        std::string xml = "<QLNAttributes>" + extraXml;
        std::vector<Piece> pieces;
        if (!files.empty()) xml += "<Attachments>";
        for (size_t i = 0; i < files.size(); ++i) {
            Bytes plain = EntryPlaintext(files[i].second, 1);
            xml += AttachmentXml(files[i].first, files[i].second.size(), 1, plain.size());
            pieces.push_back({"File_" + std::to_string(i), plain, true, int(i) == spoilEntry});
        }
        if (!files.empty()) xml += "</Attachments>";
        xml += "</QLNAttributes>";
        std::vector<Piece> all;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (entrySigner) {
                Bytes one = Craft(w, *entrySigner, recipients, {pieces[i]});
                all.push_back({pieces[i].path, ZipEntries(w.lib, one)[0].second, false});
            } else {
                all.push_back(pieces[i]);
            }
        }
        all.push_back({"Index", IndexPlaintext(xml, B("the body")), true, spoilIndex});
        return Craft(w, s, recipients, all);
    }

    Bytes ReadSecure(const Bytes& archive, uint32_t number, int* status, Archive* keep = nullptr)
    {
        Archive own;
        Archive& reader = keep ? *keep : own;
        *status = OpenReader(w, reader, archive);
        if (*status == 0) *status = Select(reader, TN_SA_ENTRY_SECURE, number);
        Bytes out;
        if (*status == 0) out = ReadEntry(reader, 0, status);
        return out;
    }

    World w;
    Signer s;
    TnIdentityObject* ann = nullptr;
    TnIdentityList* recipients = nullptr;
};

TEST_F(SecureArchiveChecks, VerifyLooksAtEveryEntryRead)
{
    const Bytes one = B("first file"), two = B("second file");
    for (int spoiled : {-1, 0, 1}) {
        SCOPED_TRACE(spoiled);
        Bytes archive = Hand({{"a", one}, {"b", two}}, "", nullptr, spoiled, spoiled == 1);
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, archive), 0);
        int status = -1;
        // A spoiled signature is found by verification, not by reading.
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0), 0);
        EXPECT_EQ(ReadEntry(reader, 0, &status), one);
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 1), 0);
        EXPECT_EQ(ReadEntry(reader, 0, &status), two);
        std::vector<uint32_t> reasons;
        EXPECT_EQ(VerifyFlag(w, reader, &reasons), spoiled < 0 ? 1 : 0);
        EXPECT_EQ(reasons.empty(), spoiled < 0);
        // The entry read last is sound; the failure is remembered all the same.
        if (spoiled == 0) {
            ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN), 0);
            EXPECT_EQ(S(ReadEntry(reader, 0, &status)), "the body");
            EXPECT_EQ(VerifyFlag(w, reader), 0);
        }
    }
}

TEST_F(SecureArchiveChecks, EntriesMustMatchTheirIndex)
{
    const Bytes one = B("first file");
    int status = -1;
    // Sound, as a reference.
    EXPECT_EQ(ReadSecure(Hand({{"a", one}}), 0, &status), one);
    EXPECT_EQ(status, 0);
    // Signed by someone else than the index's signer, though that signer's certificate is good.
    Signer mallory = w.NewSigner("mallory@alpha.test");
    EXPECT_TRUE(ReadSecure(Hand({{"a", one}}, "", &mallory), 0, &status).empty());
    EXPECT_EQ(status, TN_ERROR_ARCHIVE_READ);

    // Sizes the index gives that the entry does not have: inflated size, stored size.
    Bytes plain = EntryPlaintext(one, 1);
    for (const std::string& attachment :
         {AttachmentXml("a", one.size() + 1, 1, plain.size()), AttachmentXml("a", one.size() - 1, 1, plain.size()),
          AttachmentXml("a", one.size(), 1, plain.size() + 1), AttachmentXml("a", one.size(), 1, 0)}) {
        SCOPED_TRACE(attachment);
        std::string xml = "<QLNAttributes><Attachments>" + attachment + "</Attachments></QLNAttributes>";
        Bytes archive = Craft(w, s, recipients,
                              {{"File_0", plain, true, false}, {"Index", IndexPlaintext(xml, B("b")), true, false}});
        EXPECT_TRUE(ReadSecure(archive, 0, &status).empty());
        EXPECT_NE(status, 0);
    }

    // An entry taken from another archive of the same sender.
    Message m;
    m.body = B("one message");
    m.entries.push_back({TN_SA_ENTRY_SECURE, "a", B("the real one"), {}});
    Bytes real = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    m.entries[0].data = B("an older, other one");
    Bytes other = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    auto entries = ZipEntries(w.lib, real);
    ASSERT_EQ(entries[0].first, "File_0");
    entries[0].second = ZipEntries(w.lib, other)[0].second;
    EXPECT_TRUE(ReadSecure(MakeZip(w.lib, entries), 0, &status).empty());
    EXPECT_EQ(status, TN_ERROR_ARCHIVE_READ);
}

TEST_F(SecureArchiveChecks, InflationStopsAtTheIndexSize)
{
    // 4 MiB of zeros deflate to a few kilobytes; the index says 100 bytes.
    Bytes bomb = EntryPlaintext(Bytes(4 << 20, 0), 1);
    std::string xml =
        "<QLNAttributes><Attachments>" + AttachmentXml("a", 100, 1, bomb.size()) + "</Attachments></QLNAttributes>";
    Bytes archive =
        Craft(w, s, recipients, {{"File_0", bomb, true, false}, {"Index", IndexPlaintext(xml, B("b")), true, false}});
    int status = -1;
    Archive reader;
    EXPECT_TRUE(ReadSecure(archive, 0, &status, &reader).empty());
    EXPECT_EQ(status, TN_ERROR_DECOMPRESS);
    uint32_t left = 0;
    EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamRemainingOutputSize, &left), TN_ERROR_DECOMPRESS);
}

TEST_F(SecureArchiveChecks, IndexHeaderAndSplit)
{
    const std::string tree = "<QLNAttributes><Subject>s</Subject></QLNAttributes>";
    struct Case {
        std::string plaintext;
        int status;
        std::string body;
    } cases[] = {
        {"QLNv2Headers: " + tree + "\n\nbody", 0, "body"},
        {" \t QLNv2Headers: " + tree + "\n\nbody", 0, "body"},
        {"qlnV2HEADERS: " + tree + "\n\nbody", 0, "body"},
        {"QLNv2Headers:" + tree + "\r\n\r\nbody\r\n", 0, "body\r\n"},
        {"QLNv2Headers: " + tree + "\n\n\nbody", 0, "\nbody"},
        {"QLNv2Headers: " + tree + "\r\n\r\n\r\nbody", 0, "\r\nbody"},
        {"QLNv2Headers: " + tree + "\n\n", 0, ""},
        {"QLNv2Headers: " + tree, 0, ""},
        {"QLNv2Header: " + tree + "\n\nbody", TN_ERROR_ARCHIVE_READ, ""},
        {"QLNv2Headers " + tree + "\n\nbody", TN_ERROR_ARCHIVE_READ, ""},
        {"\nQLNv2Headers: " + tree + "\n\nbody", TN_ERROR_ARCHIVE_READ, ""},
        {"QLNv2Headers: <QLNAttributes><a></b>\n\nbody", TN_ERROR_DATA_NODE_XML_PARSE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.plaintext));
        Bytes archive = Craft(w, s, recipients, {{"Index", B(c.plaintext), true, false}});
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, archive), 0);
        int status = Select(reader, TN_SA_ENTRY_MAIN);
        EXPECT_EQ(status, c.status);
        if (status == 0) {
            EXPECT_EQ(S(ReadEntry(reader, 0, &status)), c.body);
            TnSecureArchiveAttribute subject{"Subject", nullptr};
            ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamArchiveAttribute, &subject), 0);
            EXPECT_STREQ(subject.value, "s");
        }
    }
}

TEST_F(SecureArchiveChecks, CompressionMissingUnknownAndEmptyPlainEntries)
{
    const Bytes data = B("kept as it is");
    std::string xml = "<QLNAttributes><Attachments>" + AttachmentXml("missing", data.size(), -1, 0) +
                      AttachmentXml("two", data.size(), 2, 0) + AttachmentXml("text", data.size(), 1, 0) +
                      "</Attachments></QLNAttributes>";
    xml.replace(xml.rfind("<Compression>1"), 14, "<Compression>x");
    Bytes archive = Craft(w, s, recipients,
                          {{"File_0", EntryPlaintext(data, 0), true, false},
                           {"File_1", EntryPlaintext(data, 0), true, false},
                           {"File_2", EntryPlaintext(data, 0), true, false},
                           {"empty", {}, false, false},
                           {"Index", IndexPlaintext(xml, B("b")), true, false}});
    int status = -1;
    Archive reader;
    // Compression missing: stored as it is.
    EXPECT_EQ(ReadSecure(archive, 0, &status, &reader), data);
    EXPECT_EQ(status, 0);
    // Compression 2 is no method; "x" is no number.
    EXPECT_TRUE(ReadSecure(archive, 1, &status).empty());
    EXPECT_EQ(status, TN_ERROR_INVALID_COMPRESSION_ALG);
    EXPECT_TRUE(ReadSecure(archive, 2, &status).empty());
    EXPECT_EQ(status, TN_ERROR_NUMERIC_CONVERSION);
    // An entry the index does not know.
    EXPECT_TRUE(ReadSecure(archive, 3, &status).empty());
    EXPECT_EQ(status, TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS);
    // An empty plain entry ends at the first read; a missing one cannot be selected.
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, "empty"), 0);
    unsigned char b[8];
    uint32_t got = 9;
    EXPECT_EQ(TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, b, 8, &got), TN_ERROR_END_OF_STREAM);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, "absent"), TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND);
    EXPECT_EQ(Select(reader, TN_SA_ENTRY_PLAIN, 0, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
}

// Damaged archives end in a status: never content that verifies.
TEST_F(SecureArchiveChecks, CutAndFlippedArchives)
{
    Message m;
    m.body = B("body");
    m.entries.push_back({TN_SA_ENTRY_SECURE, "a.txt", Pattern(300, 1), {}});
    m.entries.push_back({TN_SA_ENTRY_PLAIN, "p.txt", B("plain"), {}});
    int status = -1;
    Bytes archive = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    enum Outcome { kRefused, kSame, kPlainDiffers, kWrong };
    // Reads everything: refused (a status, or verify not 1), read back unchanged, or read with only
    // the plain entry changed (it is not signed, by design). Anything else is a fault.
    auto readAll = [&](const Bytes& bytes) {
        Archive reader;
        int st = OpenReader(w, reader, bytes);
        if (st == 0) st = Select(reader, TN_SA_ENTRY_MAIN);
        Bytes body, file, plain;
        if (st == 0) body = ReadEntry(reader, 0, &st);
        if (st == 0) st = Select(reader, TN_SA_ENTRY_SECURE, 0);
        if (st == 0) file = ReadEntry(reader, 0, &st);
        if (st == 0) st = Select(reader, TN_SA_ENTRY_PLAIN, 0, "p.txt");
        if (st == 0) plain = ReadEntry(reader, 0, &st);
        if (st || VerifyFlag(w, reader) != 1) return kRefused;
        if (body != m.body || file != m.entries[0].data) return kWrong;
        return plain == m.entries[1].data ? kSame : kPlainDiffers;
    };
    EXPECT_EQ(readAll(archive), kSame);
    // Cuts: every length near the ends, and a stride through the middle.
    for (size_t cut = 0; cut < archive.size(); cut += (cut < 64 || archive.size() - cut < 64) ? 1 : 97) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(readAll(Bytes(archive.begin(), archive.begin() + cut)), kRefused);
    }
    // Flipped bytes: a stride through the entries and every third byte of the zip directory. A
    // flip in a field nobody reads (a time stamp) leaves the archive as it was.
    size_t directory = archive.size() - 22;
    while (directory > 0 && !(archive[directory] == 'P' && archive[directory + 1] == 'K' &&
                              archive[directory + 2] == 1 && archive[directory + 3] == 2))
        --directory;
    int refused = 0, flips = 0;
    for (size_t at = 0; at < archive.size(); at += at < directory ? 53 : 3) {
        Bytes bad = archive;
        bad[at] ^= 0x20;
        SCOPED_TRACE(at);
        Outcome got = readAll(bad);
        EXPECT_NE(got, kWrong) << (at >= directory ? "directory" : "entries");
        refused += got == kRefused;
        ++flips;
    }
    EXPECT_GT(refused, flips / 2);
}

}  // namespace
}  // namespace satest
