/*
 * Checks, byte for byte, the binary records that KrBaseTempFile writes and KrBaseSimpleFile reads,
 * and the conversion of a group cache to UTF-16 built on the same layout. Expected and input bytes
 * are made by hand with the small helpers and go through plain streams, so a mistake shared by the
 * writer and the reader still shows. The fixture gives the tests a work folder whose entry count
 * reveals left-over temporaries. A writer must be opened, filled and then committed before its
 * target changes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace std::string_literals;

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrBaseFile.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary) << content;
}

// The four bytes of v, lowest first: 5 gives 05 00 00 00 and -1 gives FF FF FF FF. Going through
// unsigned keeps the shifts free of sign extension.
std::string Le32(std::int32_t v)
{
    auto u = static_cast<std::uint32_t>(v);
    return std::string{static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                       static_cast<char>(u >> 24)};
}

// Puts a zero byte after each character, which is right for ASCII input only.
std::string Utf16Le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out;
}

class RecordFileTest : public krbase::testing::BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        fs::create_directories(root().path() / "work");
    }
    fs::path Path(const char* name) const { return root().path() / "work" / name; }
    std::u16string W(const char* name) const { return platform::U16(Path(name).string()); }
    // Files in the folder other than the ones a test made: left-over temporary files.
    std::size_t FileCount() const
    {
        // Subfolders count as entries too; a default-constructed iterator is the end.
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(root().path() / "work"), fs::directory_iterator()));
    }
};

TEST_F(RecordFileTest, WriteThenReadBack)
{
    {
        KrBaseTempFile out(W("records.bin"));
        out.Open();
        out.SetUnicode();
        out.WriteLong(-1);
        out.WriteLong(0x01020304);
        out.WriteString("abc");
        out.WriteStringW(u"\u00E9z");
        ASSERT_EQ(out.Commit(), S_OK);
    }
    // The marker FF FE, -1, then 0x01020304 lowest byte first, "abc" at one byte a character and
    // the wide text at two. The literal is split after \x01 because the hex escape would otherwise
    // swallow "abc" as further digits. The s suffix keeps the bytes after the embedded zeros.
    EXPECT_EQ(Read(Path("records.bin")),
              "\xFF\xFE\xFF\xFF\xFF\xFF\x04\x03\x02\x01"
              "abc\xE9\x00z\x00"s);
    KrBaseSimpleFile in(W("records.bin"));
    EXPECT_TRUE(in.IsUnicode());
    in.Open();
    std::string marker;
    // Open leaves the position at the start of the file, so the two marker bytes have to be read
    // past by hand.
    in.ReadString(marker, 2);
    std::int32_t v = 0;
    in.ReadLong(v);
    EXPECT_EQ(v, -1);
    in.ReadLong(v);
    EXPECT_EQ(v, 0x01020304);
    std::string text;
    in.ReadString(text, 3);
    EXPECT_EQ(text, "abc");
    std::u16string wide;
    // The length counts bytes, not characters: 4 bytes make 2 UTF-16 units.
    in.ReadStringW(wide, 4);
    EXPECT_EQ(wide, u"\u00E9z");
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(RecordFileTest, StringsEndAtTheirFirstZero)
{
    // Both lengths are given because a plain literal would be cut at its first zero.
    Write(Path("z.bin"), std::string("ab\0cd", 5) + std::string("x\0\0\0y\0", 6));
    KrBaseSimpleFile in(W("z.bin"));
    in.Open();
    std::string text = "old";
    // A read of zero bytes still clears the old content.
    in.ReadString(text, 0);
    EXPECT_EQ(text, "");
    // All 5 bytes are consumed though only "ab" is kept; otherwise the wide read below would not
    // start at "x".
    in.ReadString(text, 5);
    EXPECT_EQ(text, "ab");
    std::u16string wide;
    in.ReadStringW(wide, 6);
    EXPECT_EQ(wide, u"x");
}

TEST_F(RecordFileTest, UnicodeMarkerEdges)
{
    Write(Path("empty"), "");
    Write(Path("one"), "\xFF");
    EXPECT_FALSE(KrBaseSimpleFile(W("empty")).IsUnicode());
    EXPECT_FALSE(KrBaseSimpleFile(W("one")).IsUnicode());
    // A missing file throws from both calls, but only Open sets fileNotFound.
    try {
        KrBaseSimpleFile(W("missing")).IsUnicode();
        ADD_FAILURE();
    } catch (const KrBaseFileException& e) {
        EXPECT_EQ(e.method, u"KrBaseSimpleFile::IsUnicode (File::Create)");
        EXPECT_FALSE(e.fileNotFound);
    }
    try {
        KrBaseSimpleFile(W("missing")).Open();
        ADD_FAILURE();
    } catch (const KrBaseFileException& e) {
        EXPECT_EQ(e.method, u"KrBaseSimpleFile::Open");
        EXPECT_TRUE(e.fileNotFound);
        EXPECT_EQ(e.status, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(RecordFileTest, ShortReadsAndLengthsFromTheFile)
{
    Write(Path("short"), "\x01\x02");
    KrBaseSimpleFile in(W("short"));
    in.Open();
    std::int32_t v = 0;
    try {
        in.ReadLong(v);
        ADD_FAILURE();
    } catch (const KrBaseFileException& e) {
        // A short read is reported with HRESULT 0: 4 bytes were asked for and the file held 2.
        EXPECT_EQ(e.GetMessage(), u"File error, Name:(" + W("short") +
                                      u") Reason:(File IO)Method:(KrBaseSimpleFile::ReadLong) Bytes Requested(4) "
                                      u"Bytes Returned(2) HRESULT:(0)");
    }
    // A length near 2 GiB read from a small file fails as a short read, reserving nothing.
    Write(Path("lie"), "abcd");
    KrBaseSimpleFile liar(W("lie"));
    liar.Open();
    std::string text;
    try {
        liar.ReadString(text, 0x7FFFFFF0);
        ADD_FAILURE();
    } catch (const KrBaseFileException& e) {
        EXPECT_EQ(e.bytesRequested, 0x7FFFFFF0);
        EXPECT_EQ(e.bytesReturned, 4);
        EXPECT_EQ(e.method, u"KrBaseSimpleFile::ReadString");
    }
    std::u16string wide;
    EXPECT_THROW(liar.ReadStringW(wide, 0x7FFFFFF0), KrBaseFileException);
    EXPECT_THROW(liar.ReadString(text, -5), KrBaseFileException);
    // Writes on a file opened for reading fail.
    EXPECT_THROW(liar.WriteLong(1), KrBaseFileException);
    EXPECT_EQ(KrBaseFileException(0, 0, 0, u"", u"", 7).ReasonText(), u"Unknown");
    EXPECT_EQ(KrBaseFileException(0, 0, 0, u"", u"", 1).ReasonText(), u"Memory Allocation Failure");
}

TEST_F(RecordFileTest, UncommittedTemporaryFileLeavesNothing)
{
    Write(Path("target"), "old");
    {
        KrBaseTempFile out(W("target"));
        out.Open();
        out.WriteString("half");
    }
    EXPECT_EQ(Read(Path("target")), "old");
    EXPECT_EQ(FileCount(), 1u);
    // A target that cannot be replaced: the status comes back and the old one stays.
    fs::create_directories(Path("folder"));
    // Opening and writing succeed even though the target is a folder, since the data goes to a
    // temporary beside it; only Commit meets the obstacle.
    KrBaseTempFile out(W("folder"));
    out.Open();
    EXPECT_EQ(KrBase::FilenameFromFilepath(out.TemporaryPath()).substr(0, 3), u"TFR");
    EXPECT_EQ(fs::path(platform::U8(out.TemporaryPath())).parent_path(), Path("folder").parent_path());
    out.WriteString("new");
    EXPECT_NE(out.Commit(), S_OK);
    EXPECT_TRUE(fs::is_directory(Path("folder")));
    // The entries are "target" and "folder". The writer is still alive here, so it was the failed
    // Commit that removed the temporary, not the destructor.
    EXPECT_EQ(FileCount(), 2u);
}

TEST_F(RecordFileTest, GroupCacheConversion)
{
    // After the leading number, each string is a byte length followed by its bytes, and -1 in
    // place of a length ends the list.
    const std::string old = Le32(2) + Le32(5) + "Group" + Le32(3) + "ann" + Le32(4) +
                            "b\xE9n"
                            "o" +
                            Le32(-1);
    Write(Path("cache"), old);
    ASSERT_TRUE(KrBase::ConvertADGroupCacheToUnicode(W("cache")));
    // The lengths stay byte counts, so they double: 5 to 10, 3 to 6, 4 to 8. Byte E9 becomes E9
    // 00, while the leading number and the end marker are carried over unchanged.
    const std::string expected = "\xFF\xFE" + Le32(2) + Le32(10) + Utf16Le("Group") + Le32(6) + Utf16Le("ann") +
                                 Le32(8) + std::string("b\0\xE9\0n\0o\0", 8) + Le32(-1);
    EXPECT_EQ(Read(Path("cache")), expected);
    EXPECT_EQ(FileCount(), 1u);

    // Already converted: unchanged.
    ASSERT_TRUE(KrBase::ConvertADGroupCacheToUnicode(W("cache")));
    EXPECT_EQ(Read(Path("cache")), expected);

    // No end marker: false, the old file stays, no temporary file is left.
    platform::logging::TakeCaptured();
    // The one string is whole; the file ends where the next length or -1 is due.
    const std::string truncated = Le32(0) + Le32(1) + "G";
    Write(Path("cache"), truncated);
    EXPECT_FALSE(KrBase::ConvertADGroupCacheToUnicode(W("cache")));
    EXPECT_EQ(Read(Path("cache")), truncated);
    EXPECT_EQ(FileCount(), 1u);
    std::vector<std::string> errors = TraceLines("KrBase::ConvertADGroupCacheToUnicode");
    ASSERT_EQ(errors.size(), 3u);
    // The exception is caught and traced, so the caller sees only false.
    EXPECT_EQ(errors[1].rfind("2:Exception in KrBase::ConvertADGroupCacheToUnicode File error", 0), 0u) << errors[1];

    // A missing file.
    EXPECT_FALSE(KrBase::ConvertADGroupCacheToUnicode(W("none")));
}

}  // namespace
