/*
 * Builds archives with minizip and checks how KrBase reads their comment, extracts a single entry
 * to a file and opens files for the zip library. WriteArchive makes the input, ReadAll and
 * WriteAll load and store raw bytes so that a test can damage or shorten it, and Python's zipfile
 * serves as a second opinion on some archives. Tests delete the archive right after use, because
 * deletion succeeding is the proof that KrBase closed it. ExpectFailure does this too, so an
 * archive has to be written again before it is used once more.
 */
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/core_string.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    std::string data;
    // Deflated unless stated otherwise; 0 stores the bytes as they are, which lets a test find
    // them again in the archive.
    int method = Z_DEFLATED;
};

// Writes an archive with minizip, the way the suite's archives are made.
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, const std::string& comment)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const Entry& e : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        // An empty entry is opened and closed without a write, which still leaves a valid entry of
        // zero bytes.
        if (!e.data.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, comment.empty() ? nullptr : comment.c_str()), ZIP_OK);
}

std::string ReadAll(const fs::path& path)
{
    // Binary mode keeps the bytes exactly as they are on disk, which the comparisons and the
    // patching by offset rely on.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What Python's zipfile makes of the archive: "-l" lists, "-t" checks every CRC.
std::string PythonZipfile(const char* option, const fs::path& archive)
{
    // Error output is merged into the result because the callers search the text, not the exit
    // status. The path is put in single quotes for the shell, so it must not contain one itself.
    std::string command = std::string("python3 -m zipfile ") + option + " '" + archive.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "no python3";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

class ZipTest : public krbase::testing::BaseTest {
protected:
    std::u16string U(const fs::path& p) { return platform::U16(p.string()); }
    fs::path Path(const char* name) { return root().path() / name; }

    // A failed extraction leaves no output behind and the archive free to delete at once.
    void ExpectFailure(const fs::path& archive, const std::u16string& entry, const std::string& why)
    {
        fs::path out = Path("out.wpx");
        EXPECT_FALSE(KrBase::ExtractZipEntryToFile(U(archive), entry, U(out))) << why;
        EXPECT_FALSE(fs::exists(out)) << why;
        // Consumes the archive: callers have to create it anew for the next attempt. An open
        // handle that does not share deletion would make this call fail.
        EXPECT_TRUE(DeleteFileW(U(archive).c_str())) << why;
    }
};

TEST_F(ZipTest, CommentsAreReadUpTo256Bytes)
{
    // At 300 bytes it exceeds the 256 that are read, so the last table row expects just the first
    // 256.
    std::string longComment;
    for (int i = 0; i < 300; ++i) longComment += static_cast<char>('a' + i % 26);
    struct {
        std::string comment;
        std::u16string expected;
    } cases[] = {
        {"", u""},
        {"Orvanta: protected file", u"Orvanta: protected file"},
        {"caf\xE9 \x80", u"caf\u00E9 \u20AC"},  // the ANSI code page
        {longComment, platform::U16(longComment.substr(0, 256))},
    };
    for (const auto& c : cases) {
        fs::path archive = Path("comment.zip");
        WriteArchive(archive, {{"EncryptedData.wpx", "x"}}, c.comment);
        // Confirms that the archive with the long comment is itself well formed, so the shortened
        // result comes from the reader's limit and not from a bad input.
        if (c.comment.size() > 256) {
            EXPECT_NE(PythonZipfile("-l", archive).find("EncryptedData.wpx"), std::string::npos);
        }
        EXPECT_EQ(KrBase::GetZipArchiveComment(U(archive)), c.expected);
        EXPECT_TRUE(DeleteFileW(U(archive).c_str()));
    }
    WriteAll(Path("plain.txt"), "Orvanta: not an archive at all, only text that is long enough to look for one");
    EXPECT_EQ(KrBase::GetZipArchiveComment(U(Path("plain.txt"))), u"");
    EXPECT_EQ(KrBase::GetZipArchiveComment(U(Path("missing.zip"))), u"");
    EXPECT_EQ(KrBase::GetZipArchiveComment(u""), u"");
}

TEST_F(ZipTest, EntriesAreCopiedWhole)
{
    std::string big;
    // The largest product is 199999 * 7919 = 1583792081, which still fits a 32-bit int; a much
    // longer loop would overflow it.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) >> 3);
    fs::path archive = Path("wrapped.zip");
    WriteArchive(
        archive,
        {{"readme.txt", "first"}, {"EncryptedData.wpx", big}, {"empty.wpx", ""}, {"stored.wpx", "stored bytes", 0}},
        "Orvanta: 1");
    EXPECT_NE(PythonZipfile("-t", archive).find("Done testing"), std::string::npos);
    struct {
        std::u16string entry;
        std::string expected;
    } cases[] = {{u"EncryptedData.wpx", big}, {u"empty.wpx", ""}, {u"stored.wpx", "stored bytes"}};
    for (const auto& c : cases) {
        fs::path out = Path("out.wpx");
        // Leaves a longer file in the way, so extraction must replace it completely. For
        // "empty.wpx" the result has to be zero bytes, not the old text.
        WriteAll(out, "an older file that is longer than some entries");
        ASSERT_TRUE(KrBase::ExtractZipEntryToFile(U(archive), c.entry, U(out))) << platform::U8(c.entry);
        EXPECT_EQ(ReadAll(out), c.expected);
    }
    EXPECT_TRUE(DeleteFileW(U(archive).c_str()));
}

TEST_F(ZipTest, FailedExtractionsLeaveNothingAndFreeTheArchive)
{
    fs::path archive = Path("wrapped.zip");
    // Writes the same archive before each attempt, since the check that follows deletes it.
    auto write = [&] { WriteArchive(archive, {{"EncryptedData.wpx", "protected content"}}, "Orvanta: 1"); };
    write();
    // The names must match exactly: case, a shorter name and a longer one each lead to refusal.
    ExpectFailure(archive, u"encrypteddata.wpx", "names differ in case");
    write();
    ExpectFailure(archive, u"EncryptedData.wp", "a prefix of the name");
    write();
    ExpectFailure(archive, u"EncryptedData.wpx2", "a longer name");
    write();
    ExpectFailure(archive, u"Other.wpx", "missing entry");
    write();
    // Here the output cannot be created although the entry exists, and the archive must still be
    // released. ExpectFailure writes to a fixed path, so the two checks are made by hand.
    EXPECT_FALSE(KrBase::ExtractZipEntryToFile(U(archive), u"EncryptedData.wpx", U(Path("no/such/folder/out.wpx"))));
    EXPECT_TRUE(DeleteFileW(U(archive).c_str()));
    EXPECT_FALSE(KrBase::ExtractZipEntryToFile(u"", u"EncryptedData.wpx", U(Path("out.wpx"))));
    EXPECT_FALSE(KrBase::ExtractZipEntryToFile(U(archive), u"", U(Path("out.wpx"))));
    WriteAll(Path("plain.txt"), "no archive");
    ExpectFailure(Path("plain.txt"), u"EncryptedData.wpx", "no archive");
}

TEST_F(ZipTest, DataThatDoesNotMatchItsCrcIsRefused)
{
    const std::string content = "protected content that the archive's CRC covers";
    for (int method : {0, Z_DEFLATED}) {
        fs::path archive = Path("corrupt.zip");
        WriteArchive(archive, {{"EncryptedData.wpx", content, method}}, "Orvanta: 1");
        std::string bytes = ReadAll(archive);
        if (method == 0) {
            // Stored data stands in the archive unchanged, so it can be found by searching for the
            // content.
            std::size_t at = bytes.find(content);
            ASSERT_NE(at, std::string::npos);
            // Flipping one bit keeps all lengths and headers intact, so nothing but the CRC can
            // reveal the change.
            bytes[at + 10] ^= 0x01;
        } else {
            // The stored CRC of the local header (offset 14) and of the central directory entry.
            std::size_t central = bytes.find("PK\x01\x02");
            ASSERT_NE(central, std::string::npos);
            // The same bit is flipped in both copies, so the headers still agree with each other
            // and the data still inflates. The mismatch appears only once the CRC of the output is
            // compared.
            bytes[14] ^= 0x01;
            bytes[central + 16] ^= 0x01;
        }
        WriteAll(archive, bytes);
        if (method == 0) {
            // Python names the entry when its CRC check fails, which confirms that the damage is
            // where it was intended.
            EXPECT_NE(PythonZipfile("-t", archive).find("EncryptedData.wpx"), std::string::npos);
        }
        ExpectFailure(archive, u"EncryptedData.wpx", method == 0 ? "stored, altered byte" : "deflated, altered CRC");
    }
}

TEST_F(ZipTest, ArchivesCutShortAreRefused)
{
    fs::path whole = Path("whole.zip");
    WriteArchive(whole, {{"EncryptedData.wpx", "protected content"}}, "Orvanta: 1");
    const std::string bytes = ReadAll(whole);
    // Runs through all lengths from an empty file up to one byte short of the whole, so cuts fall
    // inside the data, the headers and the comment.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        fs::path cut = Path("cut.zip");
        WriteAll(cut, bytes.substr(0, length));
        // This deletes the cut file, which is why it is written a second time for the comment
        // check.
        ExpectFailure(cut, u"EncryptedData.wpx", "cut at " + std::to_string(length));
        // A cut archive is never taken for one with a shorter comment.
        WriteAll(cut, bytes.substr(0, length));
        std::u16string comment = KrBase::GetZipArchiveComment(U(cut));
        // Either nothing or the complete comment may come back; a part such as "Orvanta:" would
        // fail.
        EXPECT_TRUE(comment.empty() || comment == u"Orvanta: 1") << length;
    }
}

TEST_F(ZipTest, OpenFunctionModes)
{
    WriteAll(Path("file.bin"), "abc");
    const std::string existing = Path("file.bin").string();
    const std::string created = Path("new.bin").string();
    // The modes are sums of minizip's bits: 1 read, 2 write, 4 existing, 8 create. Writing needs
    // one of the last two to say how to open, so 2 alone gives no handle.
    struct {
        int mode;
        const std::string* name;
        bool opens;
    } cases[] = {
        {1, &existing, true},      // read
        {1 | 4, &existing, true},  // read wins
        {2 | 4, &existing, true},  // existing, for writing
        {2 | 8, &created, true},   // create
        {2, &existing, false},     // neither
        {0, &existing, false},
    };
    for (const auto& c : cases) {
        // The function returns an untyped pointer, as minizip's callbacks do. The unique_ptr
        // deletes the ZipFileHandle object, and the test closes its file member itself before
        // that.
        std::unique_ptr<KrBase::ZipFileHandle> handle(
            static_cast<KrBase::ZipFileHandle*>(KrBase::OpenZipFileW(nullptr, c.name->c_str(), c.mode)));
        EXPECT_EQ(handle != nullptr, c.opens) << c.mode;
        if (!handle) continue;
        EXPECT_EQ(handle->lastError, 0u);
        // Read mode lets others read only; the writing modes let nobody in.
        HANDLE other = CreateFileW(platform::U16(*c.name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.mode == 1 || c.mode == 5) << c.mode;
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        CloseHandle(handle->file);
    }
    // Mode 2 | 8 must have made the file, as nothing else in the test writes it.
    EXPECT_TRUE(fs::exists(created));
    // A null name and a missing file both give a null pointer, so callers have a single failure
    // value to test for.
    EXPECT_EQ(KrBase::OpenZipFileW(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(KrBase::OpenZipFileW(nullptr, Path("missing.bin").c_str(), 1), nullptr);
}

}  // namespace
