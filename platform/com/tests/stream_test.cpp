/*
 * Checks streams over memory and over files through the same IStream calls: reading, writing,
 * seeking, resizing, copying and reporting size. The file tests keep their files under the
 * fixture's root directory and also cover open modes, sharing and deletion on release. A
 * parameterised test plays lists of steps on a file stream and on an in-memory model side by side,
 * comparing bytes and position after the steps. Assigning nullptr to a stream pointer releases it,
 * and several tests depend on that happening before the file is opened again or inspected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_testroot_gtest.h"

namespace {

using platform::com::ComPtr;

// Seek takes its offset as a LARGE_INTEGER, so this lets the tests pass plain numbers.
LARGE_INTEGER Li(LONGLONG v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

// One stream is used throughout, so each step depends on the position and size left by the one
// before.
TEST(MemoryStream, ReadWriteSeekAndGrow)
{
    ComPtr<IStream> s;
    // A null handle makes the stream allocate its own memory, and TRUE frees that memory with the
    // last release.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
    EXPECT_EQ(n, 11u);

    ULARGE_INTEGER pos;
    // Offset 6 skips "hello " and leaves five bytes to read.
    ASSERT_EQ(s->Seek(Li(6), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);
    char buf[32] = {};
    ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);  // short read at the end is still S_OK
    EXPECT_EQ(std::string(buf, n), "world");
    // At the end a read succeeds with a count of zero, so a caller must look at the count and not
    // at the result code to stop.
    ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(n, 0u);

    // Seeking past the end then writing leaves zeros in the gap.
    ASSERT_EQ(s->Seek(Li(2), STREAM_SEEK_END, &pos), S_OK);
    // 11 bytes plus 2 gives 13; the seek alone does not grow the stream, the write after it does.
    EXPECT_EQ(pos.QuadPart, 13u);
    ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 14u);
    EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
    // From 14 back to 11, which covers the two gap bytes and the exclamation mark.
    ASSERT_EQ(s->Seek(Li(-3), STREAM_SEEK_CUR, &pos), S_OK);
    ASSERT_EQ(s->Read(buf, 3, &n), S_OK);
    // The length is passed because the text starts with nulls, which would otherwise end it at
    // once.
    EXPECT_EQ(std::string(buf, n), std::string("\0\0!", 3));

    // Before the start is refused and the position stays.
    EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 14u);
    // 7 is none of the three seek origins.
    EXPECT_EQ(s->Seek(Li(0), 7, &pos), STG_E_INVALIDFUNCTION);

    ULARGE_INTEGER size;
    size.QuadPart = 5;
    // Shrinking cuts the content to its first five bytes.
    ASSERT_EQ(s->SetSize(size), S_OK);
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    // A handle other than null is refused by this implementation.
    EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<HGLOBAL>(1), TRUE, &s), E_INVALIDARG);
}

TEST(MemoryStream, ClonesShareBytesAndCopyToCopies)
{
    ComPtr<IStream> a;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &a), S_OK);
    ASSERT_EQ(a->Write("abcdef", 6, nullptr), S_OK);
    ComPtr<IStream> b;
    ASSERT_EQ(a->Clone(&b), S_OK);
    ULARGE_INTEGER pos;
    ASSERT_EQ(b->Seek(Li(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);  // the clone starts where the original was
    // The clone appends at its own position, 6, and the original then reports 7 bytes, because
    // both work on the same content.
    ASSERT_EQ(b->Write("g", 1, nullptr), S_OK);
    STATSTG st;
    ASSERT_EQ(a->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 7u);

    ComPtr<IStream> target;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    // The caller may pass null when it does not need the new position.
    ASSERT_EQ(a->Seek(Li(1), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER want, read, written;
    // Asks for more than is there: from position 1 of 7 bytes only 6 can be copied, and both
    // counts must say so.
    want.QuadPart = 100;
    ASSERT_EQ(a->CopyTo(target.Get(), want, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 6u);
    EXPECT_EQ(written.QuadPart, 6u);
    // Copying leaves the target positioned behind the new bytes, so it is rewound before reading.
    ASSERT_EQ(target->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
    char buf[8];
    ULONG n = 0;
    ASSERT_EQ(target->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "bcdefg");

    ComPtr<ISequentialStream> seq;
    ASSERT_EQ(a.As(&seq), S_OK);  // the base interface is answered
    EXPECT_NE(seq.Get(), nullptr);
}

}  // namespace

namespace {

// Gives the file tests paths inside the test's root directory.
class FileStreamTest : public platform::testing::PlatformRootTest {
protected:
    std::u16string PathOf(const char* name) { return platform::U16((root().path() / name).string()); }
};

TEST_F(FileStreamTest, CreatesWritesAndReadsBack)
{
    std::u16string path = PathOf("out.bin");
    ComPtr<IStream> w;
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                     FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &w),
              S_OK);
    ULONG n = 0;
    ASSERT_EQ(w->Write("0123456789", 10, &n), S_OK);
    STATSTG st;
    // STATFLAG_DEFAULT also returns the name in memory that the caller must free with
    // CoTaskMemFree. The other tests pass STATFLAG_NONAME and have nothing to free.
    ASSERT_EQ(w->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 10u);
    EXPECT_EQ(std::u16string(st.pwcsName), path);
    CoTaskMemFree(st.pwcsName);
    ULARGE_INTEGER size;
    size.QuadPart = 4;
    // Cuts the file to four bytes, which is what the second stream reads back below.
    ASSERT_EQ(w->SetSize(size), S_OK);
    EXPECT_EQ(w->Seek(Li(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    ComPtr<IStream> clone;
    // Unlike the memory stream, a file stream cannot be cloned.
    EXPECT_EQ(w->Clone(&clone), E_NOTIMPL);
    // The writer holds the file exclusively, so it must be released before the file can be opened
    // again.
    w = nullptr;

    ComPtr<IStream> r;
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &r), S_OK);
    char buf[16];
    ASSERT_EQ(r->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "0123");
    EXPECT_TRUE(FAILED(r->Write("x", 1, &n)));  // opened for reading only
}

TEST_F(FileStreamTest, OpenRulesAndShareModes)
{
    std::u16string path = PathOf("shared.bin");
    std::u16string missing = PathOf("missing.bin");
    ComPtr<IStream> s;
    EXPECT_EQ(SHCreateStreamOnFileEx(missing.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The file does not exist yet, so create is enough to make it without STGM_CREATE.
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_WRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &s), S_OK);
    s = nullptr;
    // With `create` and no STGM_CREATE an existing file is not replaced.
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_WRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));

    // An exclusive stream keeps every other opener out, which callers read as "file in use".
    ComPtr<IStream> exclusive;
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                     nullptr, &exclusive),
              S_OK);
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    // Ends the exclusive hold, so that the next checks depend on the reader's share mode alone.
    exclusive = nullptr;
    ComPtr<IStream> reader;
    // Denying writers refuses the write open below but still lets a second reader in.
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                     nullptr, &reader),
              S_OK);
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_WRITE, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &s), S_OK);
}

TEST_F(FileStreamTest, DeleteOnReleaseRemovesTheFile)
{
    std::u16string path = PathOf("temp.bin");
    ComPtr<IStream> s;
    ASSERT_EQ(
        SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE,
                               FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &s),
        S_OK);
    ASSERT_EQ(s->Write("x", 1, nullptr), S_OK);
    // The file must exist while the stream is open, otherwise the check after the release would
    // prove nothing.
    EXPECT_TRUE(std::filesystem::exists(root().path() / "temp.bin"));
    // Drops the last reference, which closes the stream and triggers the deletion.
    s = nullptr;
    EXPECT_FALSE(std::filesystem::exists(root().path() / "temp.bin"));
}

// One script of reads, seeks, writes and copies, played on a stream over a file of several read-ahead
// buffers' length and checked step by step against a model of the file's bytes and the position.
// Reads of odd sizes cross the buffer's edges; a Tell is a Seek(0, CUR) and so drops the read-ahead,
// which is why the scripts use it sparingly: the reads themselves show where the stream stands.
enum class Op { Read, Seek, Tell, Write, CopyTo, Stat };
// One action of a script. Expected bytes and counts are not stored here, since the test works them
// out from the model.
struct Step {
    Op op;
    LONGLONG arg = 0;  // Read, Write, CopyTo: byte count; Seek: the move
    // Used by Seek only.
    DWORD origin = STREAM_SEEK_SET;
    bool refused = false;  // Seek only: before the start
};
// A script with a single step is repeated until it has passed the end of the file. The name also
// becomes the test's name once other characters are stripped.
struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ScriptCase;
// failures then show the name instead of raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

// 197609 bytes: three blocks of 65536 and a tail of 1001, so that scripts can cross block edges
// and also meet a short last read.
constexpr LONGLONG kFileSize = 3 * 65536 + 1001;

// In the second script the reads of 65535 and 2 bytes end at 65537, just over the first block's
// edge. The next two reach 131080, the request for 200000 gets the remaining 66529, and the last
// read gets none. Numbers in the scripts are tied to kFileSize and the block size, so a change
// there can make a step miss the edge it aims at.
const ScriptCase kScripts[] = {
    {"whole file in pieces of 1021 then past the end", {{Op::Read, 1021}}},  // repeated below
    {"across the buffer's edge and straight through",
     {{Op::Read, 65535}, {Op::Read, 2}, {Op::Read, 65536}, {Op::Read, 7}, {Op::Read, 200000}, {Op::Read, 5}}},
    {"seeks inside the read-ahead",
     {{Op::Read, 10},
      {Op::Seek, -5, STREAM_SEEK_CUR},
      {Op::Read, 20},
      {Op::Seek, 1000, STREAM_SEEK_CUR},
      {Op::Read, 7},
      {Op::Seek, 40, STREAM_SEEK_SET},
      {Op::Read, 3},
      {Op::Tell},
      {Op::Read, 1}}},
    {"seeks outside it, to the end and past it",
     {{Op::Read, 100},
      {Op::Seek, 70000, STREAM_SEEK_SET},
      {Op::Read, 3},
      {Op::Seek, -3, STREAM_SEEK_END},
      {Op::Read, 10},
      {Op::Read, 10},
      {Op::Seek, 0, STREAM_SEEK_END},
      {Op::Read, 1},
      {Op::Seek, 50, STREAM_SEEK_END},
      {Op::Read, 1},
      {Op::Tell},
      {Op::Seek, 65536 * 2 - 1, STREAM_SEEK_SET},
      {Op::Read, 2}}},
    {"a refused seek keeps the position",
     {{Op::Read, 100},
      {Op::Seek, -200, STREAM_SEEK_CUR, true},
      {Op::Read, 9},
      {Op::Seek, -1, STREAM_SEEK_SET, true},
      {Op::Tell},
      {Op::Read, 9}}},
    {"writes and copies after buffered reads",
     {{Op::Read, 33},
      {Op::Write, 17},
      {Op::Read, 5},
      {Op::Seek, -10, STREAM_SEEK_CUR},
      {Op::Read, 4},
      {Op::CopyTo, 70001},
      {Op::Read, 3},
      {Op::Stat},
      {Op::Read, 3},
      {Op::Seek, -2, STREAM_SEEK_END},
      {Op::Write, 5},
      {Op::Stat},
      {Op::Seek, -6, STREAM_SEEK_END},
      {Op::Read, 10}}},
};

// Joins the file fixture with a script as the test's parameter.
class FileStreamScriptTest : public FileStreamTest, public ::testing::WithParamInterface<ScriptCase> {};

// Runs every script twice, read-only and read-write, each time on a freshly written file. The
// model string holds the expected content and pos the expected position; each step is applied to
// both sides and compared. ASSERT is used inside the loop because after one mismatch the later
// steps would only repeat it.
TEST_P(FileStreamScriptTest, MatchesTheFileAtTheLogicalPosition)
{
    std::vector<Step> steps = GetParam().steps;
    // 197609 / 1021 + 2 gives 195 reads: 193 full ones, one of 556 bytes and one at the end that
    // must return nothing.
    if (steps.size() == 1) steps.assign(kFileSize / 1021 + 2, steps[0]);
    for (DWORD mode : {DWORD(STGM_READ), DWORD(STGM_READWRITE)}) {
        SCOPED_TRACE(mode == STGM_READ ? "read-only" : "read-write");
        std::string model(kFileSize, '\0');
        // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0 but byte
        // 65536 is 5, so data taken from the wrong block is noticed.
        for (LONGLONG i = 0; i < kFileSize; ++i) model[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
        std::string path = (root().path() / "script.bin").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is opened below.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(model.data(), model.size());
        ComPtr<IStream> s;
        ASSERT_EQ(SHCreateStreamOnFileEx(platform::U16(path).c_str(), mode, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &s),
                  S_OK);
        LONGLONG pos = 0;
        // Gives each write its own letter, so that bytes from two writes cannot be confused.
        int tag = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            ULARGE_INTEGER at{};
            switch (step.op) {
                case Op::Read: {
                    std::string got(static_cast<size_t>(step.arg), '\0');
                    // Starts with a value no step expects, which shows that the stream really sets
                    // the count.
                    ULONG n = 12345;
                    ASSERT_EQ(s->Read(got.data(), static_cast<ULONG>(step.arg), &n), S_OK);
                    // Past the end the difference is negative and becomes zero: at 50 bytes beyond
                    // the end, -50 gives an expected count of 0.
                    LONGLONG expected = std::clamp<LONGLONG>(LONGLONG(model.size()) - pos, 0, step.arg);
                    ASSERT_EQ(n, static_cast<ULONG>(expected));
                    // std::string::compare throws for a start beyond the end, so the start is
                    // limited to the model's size. EXPECT-style printing of two large strings is
                    // avoided by testing for true.
                    ASSERT_TRUE(got.compare(0, n, model, std::min<size_t>(pos, model.size()), n) == 0);
                    pos += n;
                    break;
                }
                case Op::Seek: {
                    // The base must come from the model before the seek; for the end it follows
                    // the size as writes extend the file.
                    LONGLONG base = step.origin == STREAM_SEEK_SET   ? 0
                                    : step.origin == STREAM_SEEK_CUR ? pos
                                                                     : LONGLONG(model.size());
                    HRESULT hr = s->Seek(Li(step.arg), step.origin, &at);
                    // pos is left alone, so the following steps check that the stream did not move
                    // either.
                    if (step.refused) {
                        ASSERT_EQ(hr, STG_E_INVALIDFUNCTION);
                        break;
                    }
                    ASSERT_EQ(hr, S_OK);
                    pos = base + step.arg;
                    ASSERT_EQ(at.QuadPart, static_cast<ULONGLONG>(pos));
                    break;
                }
                case Op::Tell:
                    ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_CUR, &at), S_OK);
                    ASSERT_EQ(at.QuadPart, static_cast<ULONGLONG>(pos));
                    break;
                case Op::Write: {
                    std::string bytes(static_cast<size_t>(step.arg), static_cast<char>('A' + tag++));
                    ULONG n = 0;
                    HRESULT hr = s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
                    // A read-only stream must refuse the write, and the model and pos stay
                    // unchanged so that the rest of the script still applies.
                    if (mode == STGM_READ) {
                        ASSERT_TRUE(FAILED(hr));
                        break;
                    }
                    ASSERT_EQ(hr, S_OK);
                    ASSERT_EQ(n, bytes.size());
                    // The model grows before the replacement. Five bytes written at 197607, two
                    // before the end, bring it to 197612.
                    if (model.size() < size_t(pos) + n) model.resize(pos + n, '\0');
                    model.replace(pos, n, bytes);
                    pos += n;
                    break;
                }
                case Op::CopyTo: {
                    // A new memory stream for each copy holds only the bytes of this step.
                    ComPtr<IStream> target;
                    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
                    ULARGE_INTEGER want, read, written;
                    want.QuadPart = static_cast<ULONGLONG>(step.arg);
                    ASSERT_EQ(s->CopyTo(target.Get(), want, &read, &written), S_OK);
                    ULONGLONG expected = std::clamp<LONGLONG>(LONGLONG(model.size()) - pos, 0, step.arg);
                    ASSERT_EQ(read.QuadPart, expected);
                    ASSERT_EQ(written.QuadPart, expected);
                    std::string copied(expected, '\0');
                    ASSERT_EQ(target->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
                    ULONG n = 0;
                    ASSERT_EQ(target->Read(copied.data(), static_cast<ULONG>(expected), &n), S_OK);
                    // substr throws when pos is beyond the model's end, so a script may place
                    // CopyTo at the end at the latest.
                    ASSERT_EQ(copied, model.substr(pos, expected));
                    // Copying advances the source like a read, and the next step starts behind the
                    // copied range.
                    pos += expected;
                    break;
                }
                case Op::Stat: {
                    STATSTG st;
                    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
                    // The size must include earlier writes, even though the stream is still open.
                    ASSERT_EQ(st.cbSize.QuadPart, model.size());
                    break;
                }
            }
        }
        // Releases the stream before the file is read back through ordinary file access. In the
        // read-only run the comparison shows that the file was left as it was.
        s = nullptr;
        std::ifstream in(path, std::ios::binary);
        std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(onDisk == model) << "the file differs from the model";
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, FileStreamScriptTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                             // Test names may not contain spaces or punctuation, so only letters
                             // and digits are kept. Names that differ in nothing else would
                             // collide.
                             std::string name;
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// Another handle's write into the part already read ahead is seen once the reader seeks.
TEST_F(FileStreamTest, ASeekShowsWhatAnotherHandleWroteIntoTheReadAhead)
{
    std::u16string path = PathOf("shared-read.bin");
    ComPtr<IStream> w;
    // No exclusive share mode here, because the reader opens the same file while the writer is
    // still open.
    ASSERT_EQ(
        SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_READWRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &w),
        S_OK);
    ASSERT_EQ(w->Write(std::string(4096, 'a').data(), 4096, nullptr), S_OK);
    ComPtr<IStream> r;
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &r), S_OK);
    char buf[8];
    ULONG n = 0;
    // Takes four bytes, but the stream may already have fetched the ones after them.
    ASSERT_EQ(r->Read(buf, 4, &n), S_OK);
    // Overwrites bytes 4 to 7, exactly where the reader goes on.
    ASSERT_EQ(w->Seek(Li(4), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(w->Write("bbbb", 4, nullptr), S_OK);
    ULARGE_INTEGER at;
    // The move is zero, yet it makes the reader drop what it had fetched, so the next read returns
    // the new bytes.
    ASSERT_EQ(r->Seek(Li(0), STREAM_SEEK_CUR, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 4u);
    ASSERT_EQ(r->Read(buf, 8, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "bbbbaaaa");
}

}  // namespace
