// The writer's cases: an archive without attachments, an attachment selected and never written,
// the end selected twice, the entry table growing, the archive read out in pieces, and the
// encrypted index alone.
#include "safixture.h"
#include "tn/archive.h"
#include "tn/datanode.h"

namespace satest {
namespace {

// A writer with signer and recipients set and write-init done.
void StartWriter(World& w, const Signer& s, TnIdentityList* recipients, Archive& writer)
{
    // ASSERT macros return only from the function they stand in, so a failed step here ends this
    // helper while the calling test carries on.
    ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
    TnSecureArchiveSignerInfo info{s.key, s.cert, s.identity};
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info), 0);
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamRecipientList, recipients), 0);
    // Signer and recipients are in place before write-init, and the tests select or write entries
    // only after it.
    ASSERT_EQ(TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
}

int SelectW(TnSecureArchiveObject* writer, uint32_t kind)
{
    TnSecureArchiveEntry entry{kind, 0, nullptr};
    // The status is handed back instead of asserted here, so that each test can assert it in its
    // own body and stop there.
    return TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &entry);
}

// Reads the writer's output in pieces; *last gets the status that ended it.
Bytes ReadOut(TnSecureArchiveObject* writer, size_t piece, int* last)
{
    Bytes out, buffer(piece);
    for (;;) {
        uint32_t got = 0;
        *last = TnSecureArchiveWriteUpdate(writer, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
        // Any nonzero status ends the loop, so a failure and the normal end of stream look alike
        // here; callers must look at *last to tell them apart.
        if (*last) return out;
        // Only the bytes reported by this call are appended; the buffer itself keeps the piece
        // size for the next round.
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
}

// Reads one stored entry with the plain zip reader instead of the secure archive reader, so the
// result is the entry's bytes as they lie in the zip. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
Bytes ZipEntry(TnLibCtx* lib, const Bytes& zip, const char* name)
{
    TnArchiveObject* archive = nullptr;
    EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipRead, nullptr, &archive), 0);
    uint32_t none = 0;
    // The whole zip goes in as input before read-init, and the entry is picked by path only after
    // it.
    EXPECT_EQ(TnArchiveReadUpdate(archive, zip.data(), uint32_t(zip.size()), nullptr, 0, &none), 0);
    EXPECT_EQ(TnArchiveReadInit(archive), 0);
    EXPECT_EQ(TnSetArchiveParam(archive, TnArchiveParamCurrentEntryPath, const_cast<char*>(name)), 0);
    Bytes out, buffer(4096);
    uint32_t got = 0;
    // The first nonzero status stops the loop, whatever it means, so a failed read shows up only
    // as a short or empty result for the caller to compare.
    while (TnArchiveReadUpdate(archive, nullptr, 0, buffer.data(), 4096, &got) == 0)
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    TnArchiveReadFinal(archive, nullptr, 0, &none);
    TnDestroyArchiveObject(&archive);
    return out;
}

// GoogleTest builds a new fixture for each test, so each one gets its own world, signer and
// recipient list. The readers open the archives in the same world, where ann is the only recipient
// and has been given a key.
class SecureArchiveWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = w.NewSigner("sam@alpha.test");
        ann = w.Person("ann@alpha.test");
        w.GiveKey(ann);
        recipients = w.ListOf({ann});
    }
    World w;
    Signer s;
    TnIdentityObject* ann = nullptr;
    TnIdentityList* recipients = nullptr;
};

// Writes an archive with a body only, reads it back and checks both the entry count and the
// attribute tree.
TEST_F(SecureArchiveWriter, NoAttachmentsMeansNoAttachmentsElement)
{
    Message m;
    m.body = B("only a body");
    int status = -1;
    Bytes archive = w.Write(s, recipients, m, &status);
    ASSERT_EQ(status, 0);
    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN), 0);
    EXPECT_EQ(S(ReadEntry(reader, 7, &status)), "only a body");
    // Starts at 9 so that the expected zero can only come from the call.
    uint32_t count = 9;
    EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryCount, &count), 0);
    EXPECT_EQ(count, 0u);
    TnDataNodeObject* tree = nullptr;
    ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamAttributesNode, &tree), 0);
    const char* name = nullptr;
    ASSERT_EQ(TnDataNodeGetName(tree, &name), 0);
    EXPECT_STREQ(name, "QLNAttributes");
    TnDataNodeObject* attachments = nullptr;
    // The child has to be missing altogether; an Attachments element without children would fail
    // here.
    EXPECT_EQ(TnDataNodeLookupChild(tree, "Attachments", &attachments), TN_ERROR_DATA_NODE_NOT_FOUND);
}

// Writes five attachments, one of them left empty, counts the signatures, reads the output twice,
// and then checks each entry's name, size and content through a reader.
TEST_F(SecureArchiveWriter, EntriesSelectedAndNeverWrittenAndTheTableGrowing)
{
    Archive writer;
    StartWriter(w, s, recipients, writer);
    // The format signs each entry and the index once: six DSA signatures, whatever length each
    // signature's minimal DER has (counted when made, at the last step of the signing event).
    int signatures = 0;
    // A lambda without captures converts to a plain function pointer, so the counter travels as
    // the void pointer argument. It is a local of this test and has to outlive the signing.
    TnSurrenderInfo surrender{[](TnLibCtx*, void* count, TnSurrenderEvent* event) {
                                  if (event->event == 0x102 && event->step == 3) ++*static_cast<int*>(count);
                                  return 0;
                              },
                              &signatures, nullptr, nullptr};
    // Set before the first entry is selected, so that no signature is made uncounted.
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSurrenderCallback, &surrender), 0);
    // Five attachments (the table grows from 1 to 3 to 7); the second is selected and never written.
    for (uint32_t i = 0; i < 5; ++i) {
        // SelectW passes index 0 each time: the writer numbers attachments by the order of
        // selection, and the reader below finds them as 0 to 4.
        ASSERT_EQ(SelectW(writer, TN_SA_ENTRY_SECURE), 0);
        std::string name = "file" + std::to_string(i);
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamFileName, name.data()), 0);
        if (i == 1) continue;
        // The sizes are 1, 201, 301 and 401 bytes for i = 0, 2, 3 and 4, and i also varies the
        // pattern, so swapped entries would not compare equal.
        Bytes data = Pattern(100 * i + 1, i);
        uint32_t none = 0;
        ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, data.data(), uint32_t(data.size()), nullptr, 0, &none), 0);
    }
    // Selecting the end completes the signing: the count is checked right after it, before any
    // output has been read.
    ASSERT_EQ(SelectW(writer, TN_SA_ENTRY_END), 0);
    EXPECT_EQ(signatures, 6);
    int last = 0;
    Bytes archive = ReadOut(writer, 5000, &last);
    EXPECT_EQ(last, TN_ERROR_END_OF_STREAM);
    // Selecting the end again only stores it: the output is read out again unchanged.
    ASSERT_EQ(SelectW(writer, TN_SA_ENTRY_END), 0);
    // The first read-out ran to the end of the stream; setting the output type again starts the
    // output from its beginning.
    uint32_t archiveType = TN_SA_OUTPUT_ARCHIVE;
    ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamOutputType, &archiveType), 0);
    EXPECT_EQ(ReadOut(writer, 5000, &last), archive);

    Archive reader;
    ASSERT_EQ(OpenReader(w, reader, archive), 0);
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN), 0);
    uint32_t count = 0;
    ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryCount, &count), 0);
    EXPECT_EQ(count, 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, i), 0);
        const char* name = nullptr;
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamFileName, &name), 0);
        EXPECT_EQ(std::string(name), "file" + std::to_string(i));
        uint32_t size = 7;
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamFileSize, &size), 0);
        // Expected sizes are 1, 0, 201, 301 and 401.
        EXPECT_EQ(size, i == 1 ? 0u : 100 * i + 1);
        int status = -1;
        EXPECT_EQ(ReadEntry(reader, 0, &status), i == 1 ? Bytes{} : Pattern(100 * i + 1, i));
        EXPECT_EQ(status, 0);
    }
    // The unwritten entry holds the header and an empty zlib stream: 16 + 8 bytes stored.
    ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 1), 0);
    // The name goes in and the value comes back as text, hence the string comparison with "24".
    TnSecureArchiveAttribute stored{"CompressedSize", nullptr};
    ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryAttribute, &stored), 0);
    EXPECT_STREQ(stored.value, "24");
    uint32_t left = 9;
    EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamRemainingOutputSize, &left), 0);
    EXPECT_EQ(left, 0u);
    uint32_t got = 0;
    unsigned char b[8];
    // The direct call meets the end of the stream at once, while ReadEntry above reported status 0
    // for the same entry.
    EXPECT_EQ(TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, b, 8, &got), TN_ERROR_END_OF_STREAM);
}

// Checks that the piece size never changes the bytes read out, for the whole archive and for the
// index alone.
TEST_F(SecureArchiveWriter, ReadOutInPiecesAndTheIndexAlone)
{
    Archive writer;
    StartWriter(w, s, recipients, writer);
    Bytes body = Pattern(12000, 3);
    uint32_t none = 0;
    ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, body.data(), uint32_t(body.size()), nullptr, 0, &none), 0);
    ASSERT_EQ(SelectW(writer, TN_SA_ENTRY_SECURE), 0);
    ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, body.data(), 3000, nullptr, 0, &none), 0);
    ASSERT_EQ(SelectW(writer, TN_SA_ENTRY_END), 0);
    // Input is no longer taken.
    EXPECT_EQ(TnSecureArchiveWriteUpdate(writer, body.data(), 1, nullptr, 0, &none), TN_ERROR_INVALID_CALL_ORDER);

    // Both sizes are taken before any output is read and serve as the expected values for every
    // piece size below.
    uint32_t whole = 0, indexSize = 0;
    ASSERT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamRemainingOutputSize, &whole), 0);
    ASSERT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamIndexSize, &indexSize), 0);
    // A call without a buffer asks for one.
    EXPECT_EQ(TnSecureArchiveWriteUpdate(writer, nullptr, 0, nullptr, 0, &none), TN_ERROR_BUFFER_TOO_SMALL);
    // Despite its name, the variable now holds the size of buffer the call asks for, which is the
    // whole output.
    EXPECT_EQ(none, whole);
    Bytes archive;
    // One byte at a time, pieces that do not follow the output's structure, and everything in a
    // single call.
    for (size_t piece : {size_t(1), size_t(5000), size_t(whole)}) {
        SCOPED_TRACE(piece);
        uint32_t type = TN_SA_OUTPUT_ARCHIVE;
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamOutputType, &type), 0);
        int last = 0;
        Bytes out = ReadOut(writer, piece, &last);
        EXPECT_EQ(last, TN_ERROR_END_OF_STREAM);
        EXPECT_EQ(out.size(), whole);
        // The first pass, one byte at a time, becomes the reference that the two later passes are
        // compared with.
        if (archive.empty()) archive = out;
        EXPECT_EQ(out, archive);
        uint32_t left = 9;
        EXPECT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamRemainingOutputSize, &left), 0);
        EXPECT_EQ(left, 0u);
    }
    // The index taken from the finished zip is the yardstick for the index-only output below.
    Bytes index = ZipEntry(w.lib, archive, "Index");
    EXPECT_EQ(index.size(), indexSize);
    for (size_t piece : {size_t(1), size_t(777), size_t(indexSize)}) {
        SCOPED_TRACE(piece);
        uint32_t type = TN_SA_OUTPUT_INDEX;
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamOutputType, &type), 0);
        uint32_t left = 0;
        ASSERT_EQ(TnGetSecureArchiveParam(writer, TnSecureArchiveParamRemainingOutputSize, &left), 0);
        // With the index chosen as output, the remaining size counts the index and no longer the
        // archive.
        EXPECT_EQ(left, indexSize);
        int last = 0;
        EXPECT_EQ(ReadOut(writer, piece, &last), index);
        EXPECT_EQ(last, TN_ERROR_END_OF_STREAM);
    }
}

}  // namespace
}  // namespace satest
