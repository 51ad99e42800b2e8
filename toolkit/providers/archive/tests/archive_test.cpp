// Zip archives: written here and read by Python's zipfile, written by Python and read here, and
// the archive object's own rules.
#include <filesystem>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include <cstring>

#include "providers/der/tests/dertestutil.h"
#include "providers/file/tests/file_fixture.h"
#include "tn/archive.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the tests below. WriteZip drives a whole write from creation to destruction and
// returns the bytes, OpenZip feeds bytes to a reader and stops before TnArchiveReadInit, and
// ReadEntry selects and drains one entry. A test that calls OpenZip must therefore do the init,
// which some expect to fail, and destroy the object itself.
class ArchiveTest : public FileTest {
protected:
    // Writes the entries (name, bytes) and returns the archive read out in pieces of `piece`.
    std::string WriteZip(const std::vector<std::pair<std::string, std::string>>& entries, TnBufferTypeInfo* buffer,
                         uint32_t piece = 1000)
    {
        TnArchiveObject* a = nullptr;
        EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipWrite, buffer, &a), 0);
        EXPECT_EQ(TnArchiveWriteInit(a), 0);
        for (const auto& [name, data] : entries) {
            // Selecting a path also closes the entry before it, so the loop needs no closing call
            // of its own. An entry with no data is still created here, although the inner loop
            // then never runs.
            EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, const_cast<char*>(name.c_str())), 0);
            // Content goes in by pieces of 777 bytes to show that an entry may span several
            // updates: 70000 bytes take 91 calls, the last one with 70 bytes.
            for (size_t at = 0; at < data.size(); at += 777) {
                auto n = static_cast<uint32_t>(std::min<size_t>(777, data.size() - at));
                EXPECT_EQ(TnArchiveWriteUpdate(a, reinterpret_cast<const unsigned char*>(data.data()) + at, n, nullptr,
                                               0, nullptr),
                          0);
            }
        }
        // A null path closes the last entry without opening another. Without it the updates below
        // would still count as entry content, and the archive would never be read out.
        EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, nullptr), 0);
        std::string zip;
        std::vector<unsigned char> out(piece);
        for (;;) {
            uint32_t got = 0;
            // The first of these calls finishes the archive and rewinds the buffer, and the later
            // ones only go on reading.
            int status = TnArchiveWriteUpdate(a, nullptr, 0, out.data(), piece, &got);
            if (status == TN_ERROR_END_OF_STREAM) break;
            EXPECT_EQ(status, 0);
            // Any other failure leaves the loop too, or a call that keeps failing would repeat
            // forever.
            if (status != 0) break;
            zip.append(reinterpret_cast<char*>(out.data()), got);
        }
        // Once the archive is being read out its directory is already written, so no further entry
        // may be opened.
        EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, const_cast<char*>("late")),
                  TN_ERROR_INVALID_CALL_ORDER);
        EXPECT_EQ(TnArchiveWriteFinal(a, nullptr, 0, nullptr), 0);
        EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
        return zip;
    }

    // The reader takes the archive in pieces before it is opened. An empty string feeds nothing at
    // all, which leaves an empty buffer for the init to judge.
    TnArchiveObject* OpenZip(const std::string& zip, uint32_t piece = 333)
    {
        TnArchiveObject* a = nullptr;
        EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipRead, nullptr, &a), 0);
        for (size_t at = 0; at < zip.size(); at += piece) {
            auto n = static_cast<uint32_t>(std::min<size_t>(piece, zip.size() - at));
            EXPECT_EQ(
                TnArchiveReadUpdate(a, reinterpret_cast<const unsigned char*>(zip.data()) + at, n, nullptr, 0, nullptr),
                0);
        }
        return a;
    }

    // The entry's bytes, read in pieces; the status that ended the read in *end.
    static std::string ReadEntry(TnArchiveObject* a, const std::string& name, int* end, uint32_t piece = 100)
    {
        *end = TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, const_cast<char*>(name.c_str()));
        std::string data;
        // A path that cannot be selected gives no data, and the caller sees the status of the
        // selection rather than that of a read.
        if (*end != 0) return data;
        std::vector<unsigned char> buf(piece);
        for (;;) {
            uint32_t got = 0;
            *end = TnArchiveReadUpdate(a, nullptr, 0, buf.data(), piece, &got);
            // A complete entry also ends here, with TN_ERROR_END_OF_STREAM, so callers must look
            // at the status and not only at the bytes.
            if (*end != 0) break;
            data.append(reinterpret_cast<char*>(buf.data()), got);
        }
        return data;
    }

    // Repeatable bytes that differ by seed. The shifted index keeps the pattern from repeating
    // every 256 bytes: with seed 1, index 0 gives 7, while index 256 gives 7943 ^ 1 = 7942, whose
    // low byte is 6.
    static std::string Bytes(size_t n, int seed)
    {
        std::string s(n, 0);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) ^ (i >> 8));
        return s;
    }
};

TEST_F(ArchiveTest, PythonReadsWhatWeWrite)
{
    // 70000 does not fit in 16 bits, so the size fields need more than their two low bytes.
    std::string big = Bytes(70000, 1);
    std::string zip = WriteZip({{"a", "first entry"}, {"dir/b.bin", big}, {"empty", ""}}, nullptr);
    std::string file = Path("ours.zip");
    WriteAll(file, zip);

    std::string listing;
    // testzip reads every entry and checks its CRC, and gives None only when all of them match.
    ASSERT_EQ(
        RunProgram({"python3", "-c",
                    "import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "assert z.testzip() is None\n"
                    "for i in z.infolist():\n"
                    "    print(i.filename, i.compress_type, i.file_size, i.date_time, len(i.extra), len(i.comment))\n"
                    "print('comment', len(z.comment))\n",
                    file},
                   &listing),
        0);
    // The columns are name, method, size, date, extra length and comment length. Method 0 means
    // stored, and the month and day of zero come from the writer passing minizip no file
    // information.
    EXPECT_EQ(listing,
              "a 0 11 (1980, 0, 0, 0, 0, 0) 0 0\n"
              "dir/b.bin 0 70000 (1980, 0, 0, 0, 0, 0) 0 0\n"
              "empty 0 0 (1980, 0, 0, 0, 0, 0) 0 0\n"
              "comment 0\n");
    std::string out;
    // Extraction is a second check, on the contents themselves and on the directory implied by the
    // slash in dir/b.bin.
    ASSERT_EQ(RunProgram({"python3", "-m", "zipfile", "-e", file, Path("x")}, &out), 0);
    EXPECT_EQ(ReadAll(Path("x/a")), "first entry");
    EXPECT_EQ(ReadAll(Path("x/dir/b.bin")), big);
    EXPECT_EQ(ReadAll(Path("x/empty")), "");
}

TEST_F(ArchiveTest, WeReadWhatPythonWrites)
{
    WriteAll(Path("one.txt"), "stored by python");
    std::string big = Bytes(50000, 2);
    WriteAll(Path("two.bin"), big);
    std::string out;
    // Python's command line names each entry by the last part of its path, so the lookups below
    // use one.txt and not the temporary directory.
    ASSERT_EQ(
        RunProgram({"python3", "-m", "zipfile", "-c", Path("stored.zip"), Path("one.txt"), Path("two.bin")}, &out), 0);
    ASSERT_EQ(RunProgram({"python3", "-c",
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "    z.writestr('Deflated/Entry.bin', open(sys.argv[2], 'rb').read())\n"
                          "    z.writestr('empty', b'')\n",
                          Path("deflated.zip"), Path("two.bin")},
                         &out),
              0);

    TnArchiveObject* a = OpenZip(ReadAll(Path("stored.zip")));
    ASSERT_EQ(TnArchiveReadInit(a), 0);
    int end = 0;
    EXPECT_EQ(ReadEntry(a, "ONE.TXT", &end), "stored by python");  // letter case does not matter
    EXPECT_EQ(end, TN_ERROR_END_OF_STREAM);
    // A second entry can be selected on the same open archive, here with a larger output piece.
    EXPECT_EQ(ReadEntry(a, "two.bin", &end, 4096), big);
    EXPECT_EQ(end, TN_ERROR_END_OF_STREAM);
    // The failed selection also drops the earlier one, which the call order checks below depend
    // on.
    EXPECT_EQ(ReadEntry(a, "three.txt", &end), "");
    EXPECT_EQ(end, TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND);
    unsigned char b[4];
    uint32_t got = 0;
    EXPECT_EQ(TnArchiveReadUpdate(a, nullptr, 0, b, 4, &got), TN_ERROR_INVALID_CALL_ORDER);  // nothing selected
    // Input is refused once the archive is open, whatever the output arguments are.
    EXPECT_EQ(TnArchiveReadUpdate(a, b, 4, b, 4, &got), TN_ERROR_INVALID_CALL_ORDER);
    EXPECT_EQ(TnArchiveReadFinal(a, nullptr, 0, nullptr), 0);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);

    // The piece is larger than the whole archive, so all of it goes in with one call.
    a = OpenZip(ReadAll(Path("deflated.zip")), 100000);
    ASSERT_EQ(TnArchiveReadInit(a), 0);
    EXPECT_EQ(ReadEntry(a, "deflated/entry.BIN", &end, 1000), big);
    EXPECT_EQ(end, TN_ERROR_END_OF_STREAM);
    EXPECT_EQ(ReadEntry(a, "empty", &end), "");
    EXPECT_EQ(end, TN_ERROR_END_OF_STREAM);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);  // destroyed without a final
}

// A name holding a zero byte names no entry: not even under the part before the zero.
TEST_F(ArchiveTest, ANameHoldingAZeroByteSelectsNothing)
{
    std::string zip = WriteZip({{"Doc.txt", "hello"}}, nullptr);
    // The name stands in the local header and again in the central directory, and both copies are
    // changed. Offset 3 is the dot, so the seven bytes become Doc, a zero and txt while the
    // recorded length stays 7.
    for (size_t at = zip.find("Doc.txt"); at != std::string::npos; at = zip.find("Doc.txt", at + 1)) zip[at + 3] = 0;
    TnArchiveObject* a = OpenZip(zip);
    ASSERT_EQ(TnArchiveReadInit(a), 0);
    int end = 0;
    EXPECT_EQ(ReadEntry(a, "Doc", &end), "");
    EXPECT_EQ(end, TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
}

TEST_F(ArchiveTest, BufferTypes)
{
    // The caller's stream stays open and alive.
    TnStreamObject* mine = nullptr;
    TnStreamImplMemoryInfo info{nullptr, 0, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_ON_USE | TN_STREAM_FREE_BUFFER};
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &info, &mine), 0);
    TnBufferTypeInfo callers{TN_ARCHIVE_BUFFER_STREAM, mine, nullptr};
    // WriteZip finalizes and destroys its archive object, and the stream must survive both.
    std::string zip = WriteZip({{"x", "y"}}, &callers);
    int open = 0;
    EXPECT_EQ(TnStreamIsOpen(mine, &open), 0);
    EXPECT_EQ(open, 1);
    unsigned char* buffer = nullptr;
    TnStreamSize size = 0;
    ASSERT_EQ(TnStreamGetBuffer(mine, &buffer, &size), 0);
    // The stream holds exactly the bytes that the updates handed out, so a caller may skip the
    // read-out and take the archive from its stream.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), zip);

    // Reading straight from the caller's stream, with no feeding.
    TnArchiveObject* a = nullptr;
    // The stream still stands at its end after the read-out. That does no harm, since ReadInit
    // sets the position itself.
    ASSERT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipRead, &callers, &a), 0);
    ASSERT_EQ(TnArchiveReadInit(a), 0);
    int end = 0;
    EXPECT_EQ(ReadEntry(a, "X", &end), "y");
    EXPECT_EQ(TnArchiveReadFinal(a, nullptr, 0, nullptr), 0);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    EXPECT_EQ(TnDestroyStreamObject(&mine), 0);

    // A temporary file gives the same archive and leaves nothing behind.
    TnBufferTypeInfo temp{TN_ARCHIVE_BUFFER_TEMP_FILE, nullptr, nullptr};
    // The two archives can be compared byte for byte because no clock time is recorded in them.
    // The piece of 7 shows that the output size does not change the result either.
    EXPECT_EQ(WriteZip({{"x", "y"}}, &temp, 7), zip);
    EXPECT_TRUE(fs::is_empty(TempDir()));

    // The same bad type gives two different errors: creation reports it from the buffer setup,
    // while the parameter function further down rejects it by a range check before the archive
    // sees it.
    TnBufferTypeInfo bad{4, nullptr, nullptr};
    EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipWrite, &bad, &a), TN_ERROR_ARCHIVE_BUFFER_TYPE);
    EXPECT_EQ(a, nullptr);
    TnBufferTypeInfo noStream{TN_ARCHIVE_BUFFER_STREAM, nullptr, nullptr};
    EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipRead, &noStream, &a), TN_ERROR_NULL_ARG);
    ASSERT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipWrite, nullptr, &a), 0);
    EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamBufferType, &bad), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamBufferType, nullptr), TN_ERROR_NULL_ARG);
    // Before WriteInit the buffer may still be replaced.
    EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamBufferType, &temp), 0);
    // Called directly, the parameter function judges the code first, so these two calls change
    // nothing in the archive.
    EXPECT_EQ(TnArchiveParamBufferType(a, &temp, 865), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnArchiveParamBufferType(a, &temp, 1), TN_ERROR_INVALID_TYPE);
    EXPECT_EQ(TnSetArchiveParam(a, TnArchiveParamCurrentEntryPath, const_cast<char*>("early")),
              TN_ERROR_INVALID_CALL_ORDER);
    // The zip writer installs no read operations, and a missing operation answers as unsupported.
    EXPECT_EQ(TnArchiveReadInit(a), TN_ERROR_UNSUPPORTED);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    EXPECT_TRUE(fs::is_empty(TempDir()));
}

TEST_F(ArchiveTest, DamagedArchives)
{
    std::string data = Bytes(3000, 3);
    std::string zip = WriteZip({{"entry", data}}, nullptr);
    // A changed content byte is caught by the CRC once the entry has been read.
    std::string damaged = zip;
    // Content starts at offset 35, so this flips a bit in content byte 100. The entry is stored,
    // so the reader sees the change as one wrong byte and not as a broken stream.
    damaged[30 + 5 + 100] ^= 0x01;  // local header (30 bytes), name (5), then the stored data
    TnArchiveObject* a = OpenZip(damaged);
    ASSERT_EQ(TnArchiveReadInit(a), 0);
    int end = 0;
    // The returned bytes are ignored on purpose: they are handed out before the CRC can be
    // compared, and only the final status tells that they are bad.
    ReadEntry(a, "entry", &end);
    EXPECT_EQ(end, TN_ERROR_ARCHIVE_READ);
    EXPECT_EQ(TnDestroyArchiveObject(&a), 0);

    // The first two are shorter than the 22 bytes of the smallest end record, and the third is
    // long enough but holds no signature.
    for (const std::string& junk : {std::string(), std::string("PK\x05\x06"), std::string(100, 'x')}) {
        a = OpenZip(junk);
        EXPECT_EQ(TnArchiveReadInit(a), TN_ERROR_ARCHIVE_READ) << junk.size();
        EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    }
    // Cut archives never yield the entry: they fail to open or to read.
    std::string middle = zip;
    // This removes content bytes 5 to 204, so the directory no longer lies where the end record
    // says.
    middle.erase(40, 200);
    // Cutting 10 bytes leaves 12 of the end record's 22, and cutting 30 removes that record and 8
    // bytes of the directory before it.
    for (const std::string& cut : {zip.substr(0, zip.size() - 10), zip.substr(0, zip.size() - 30), middle}) {
        a = OpenZip(cut);
        if (TnArchiveReadInit(a) == 0) {
            ReadEntry(a, "entry", &end);
            EXPECT_EQ(end, TN_ERROR_ARCHIVE_READ) << cut.size();
        }
        EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    }
}

// The end of the central directory must be whole, with exactly the comment it announces.
TEST_F(ArchiveTest, ACutDirectoryEndIsRefused)
{
    std::string zip = WriteZip({{"entry", "data"}}, nullptr);
    // With no comment, the last two bytes are the comment length and the one before them is the
    // top byte of the directory offset, so these cuts reach only the record's last fields.
    for (size_t cut = 1; cut <= 3; ++cut) {
        TnArchiveObject* a = OpenZip(zip.substr(0, zip.size() - cut));
        EXPECT_EQ(TnArchiveReadInit(a), TN_ERROR_ARCHIVE_READ) << cut;
        EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    }
    std::string commented = zip;
    // This is the low byte of the comment length, which now announces three bytes. Only abc fits:
    // ab falls short of it and abcd leaves a byte over.
    commented[commented.size() - 2] = 3;
    for (const std::string& comment : {std::string("abc"), std::string("ab"), std::string("abcd")}) {
        TnArchiveObject* a = OpenZip(commented + comment);
        EXPECT_EQ(TnArchiveReadInit(a), comment.size() == 3 ? 0 : TN_ERROR_ARCHIVE_READ) << comment;
        EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
    }
}

// The uncompressed size that the local and the central header record for the only entry, raised:
// its data then stops short of what the archive promises.
std::string RecordLonger(std::string zip, uint32_t extra)
{
    // The field is little-endian, so it is gathered from its highest byte down and written back
    // from the lowest up. For 3000, stored as B8 0B 00 00, adding 50 gives 3050, stored as EA 0B
    // 00 00.
    auto raise = [&zip, extra](size_t at) {
        uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(zip[at + i]);
        size += extra;
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
    };
    raise(22);
    // The size is at offset 22 in the local header and at 24 in the central one. Both must be
    // raised alike, because minizip compares the two headers when it opens an entry.
    raise(zip.find(std::string("PK\x01\x02", 4)) + 24);
    return zip;
}

TEST_F(ArchiveTest, EntriesShorterThanTheirRecordedSizeAreRefused)
{
    const std::string data = Bytes(3000, 4);
    // The deflated archive is made with minizip directly, since the provider itself only writes
    // stored entries.
    zipFile z = zipOpen(Path("deflated.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(z, "entry", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
    const std::string archives[] = {WriteZip({{"entry", data}}, nullptr), ReadAll(Path("deflated.zip"))};
    for (const std::string& zip : archives) {
        // Offset 8 of the local header is the low byte of the compression method, which is 0 for
        // stored and 8 for deflated.
        const bool stored = zip[8] == 0;
        SCOPED_TRACE(stored ? "stored" : "deflated");
        struct Case {
            std::string zip;
            int end;
        };
        // Here the size is too long and the content is wrong as well, so neither fault may hide
        // the other.
        std::string altered = RecordLonger(zip, 50);
        altered[30 + 5 + 100] ^= 0x01;  // within the data that is there
        const Case cases[] = {
            {zip, TN_ERROR_END_OF_STREAM},
            {RecordLonger(zip, 1), TN_ERROR_ARCHIVE_READ},
            {RecordLonger(zip, 2000), TN_ERROR_ARCHIVE_READ},
            {altered, TN_ERROR_ARCHIVE_READ},
        };
        for (const Case& c : cases) {
            // With 100 bytes the 3000 arrive over 30 reads, and with 5000 a single read asks for
            // more than the entry has. The shortage must be noticed both ways.
            for (uint32_t piece : {100u, 5000u}) {
                TnArchiveObject* a = OpenZip(c.zip);
                ASSERT_EQ(TnArchiveReadInit(a), 0);
                int end = 0;
                const std::string got = ReadEntry(a, "entry", &end, piece);
                EXPECT_EQ(end, c.end) << piece;
                if (c.end == TN_ERROR_END_OF_STREAM) {
                    EXPECT_EQ(got, data);
                }
                // A refused entry stays refused: it is not read again as if whole.
                if (c.end != TN_ERROR_END_OF_STREAM) {
                    unsigned char b[16];
                    uint32_t n = 0;
                    EXPECT_NE(TnArchiveReadUpdate(a, nullptr, 0, b, sizeof b, &n), 0);
                }
                EXPECT_EQ(TnDestroyArchiveObject(&a), 0);
            }
        }
    }
}

}  // namespace
