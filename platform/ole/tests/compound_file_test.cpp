/*
 * Exercises compound files through the public storage functions: what is written must read back
 * equal, and damaged input or a failed save must not pass for a good file. Most tests build a
 * storage with WriteStream or FillDocument, release or commit it, and open it again to compare.
 * Releasing matters, because an element or a file still held exclusively refuses a second open.
 * The storages lie in a named file, in an unnamed one or in a memory array. The save tests compare
 * the raw bytes of the file before and after a commit that is made to fail or is killed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

// STGM_CREATE replaces an element of the same name, so WriteStream can be used both to add a
// stream and to overwrite one.
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
// Not the null class, so a class lost on the way shows up in ExpectDocument and in the listing of
// the other reader.
constexpr CLSID kClass = {0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr size_t kLarge = 1536 * 1024;  // past the size at which a stream leaves memory

// Bytes that differ from one offset to the next, so a piece in the wrong place shows.
std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The multiplier alone repeats every 256 bytes, because 131 * 256 is a multiple of 256. Adding
    // i >> 9 shifts each 512-byte block by one more, so blocks only match again 128 KiB apart.
    // With seed 1 the bytes begin 1, 132, 7. The seed keeps different streams apart.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9) + seed);
    return bytes;
}

// Returns void because the ASSERT macros need it. A failed one leaves this helper only, and the
// calling test goes on. The stream is released on return, so the element can be opened again
// straight away.
void WriteStream(IStorage* storage, const char16_t* name, const std::string& bytes)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name, kCreate, 0, 0, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    ASSERT_EQ(written, bytes.size());
}

std::string ReadStream(IStorage* storage, const char16_t* name)
{
    ComPtr<IStream> stream;
    // The marker keeps a stream that cannot be opened apart from an empty one, which gives "".
    if (FAILED(storage->OpenStream(name, nullptr, kRead, 0, &stream))) return "<missing>";
    std::string bytes;
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got) bytes.append(buffer, got);
    return bytes;
}

// A document as an application keeps it: a class, streams of several sizes (below and above the
// format's small-stream cut-off) and a nested storage.
void FillDocument(IStorage* root)
{
    ASSERT_EQ(root->SetClass(kClass), S_OK);
    // 70000 bytes lie above the 4096-byte small-stream cut-off, the 7 of "summary" and the 20 of
    // the nested stream below it, and Empty has no data at all, so each way of storing a stream is
    // used.
    WriteStream(root, u"WordDocument", std::string(70000, 'w'));
    WriteStream(root, u"\x05SummaryInformation", "summary");
    WriteStream(root, u"Empty", "");
    WriteStream(root, u"Large", Pattern(kLarge, 1));
    ComPtr<IStorage> objects;
    ASSERT_EQ(root->CreateStorage(u"ObjectPool", kCreate, 0, 0, &objects), S_OK);
    ComPtr<IStorage> inner;
    // Two levels down, so the nested storage is itself the parent of a storage with a stream.
    ASSERT_EQ(objects->CreateStorage(u"_1234", kCreate, 0, 0, &inner), S_OK);
    WriteStream(inner.Get(), u"\x01Ole", std::string(20, '\x01'));
}

// The counterpart of FillDocument: a change to one needs the same change in the other. Elements
// are opened read-only and shared exclusively, so none of them may still be held by the caller.
void ExpectDocument(IStorage* root)
{
    STATSTG stat{};
    ASSERT_EQ(root->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.clsid, kClass);
    EXPECT_EQ(ReadStream(root, u"WordDocument"), std::string(70000, 'w'));
    EXPECT_EQ(ReadStream(root, u"\x05SummaryInformation"), "summary");
    EXPECT_EQ(ReadStream(root, u"Empty"), "");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 1.5 MB.
    EXPECT_TRUE(ReadStream(root, u"Large") == Pattern(kLarge, 1));
    ComPtr<IStorage> objects, inner;
    ASSERT_EQ(root->OpenStorage(u"ObjectPool", nullptr, kRead, nullptr, 0, &objects), S_OK);
    ASSERT_EQ(objects->OpenStorage(u"_1234", nullptr, kRead, nullptr, 0, &inner), S_OK);
    EXPECT_EQ(ReadStream(inner.Get(), u"\x01Ole"), std::string(20, '\x01'));
}

// Takes the size from Stat and then reads everything from offset 0 in one call. As it returns a
// value it can only use EXPECT, so a failure is recorded and the test continues.
std::vector<char> Contents(ILockBytes* bytes)
{
    STATSTG stat{};
    EXPECT_EQ(bytes->Stat(&stat, STATFLAG_NONAME), S_OK);
    std::vector<char> out(stat.cbSize.QuadPart);
    ULONG read = 0;
    EXPECT_EQ(bytes->ReadAt(ULARGE_INTEGER{}, out.data(), static_cast<ULONG>(out.size()), &read), S_OK);
    EXPECT_EQ(read, out.size());
    return out;
}

ComPtr<ILockBytes> BytesOf(const char* data, size_t size)
{
    ComPtr<ILockBytes> bytes;
    // With a null handle the array allocates its own memory, and TRUE frees that memory on the
    // last release. A size of 0 leaves the array empty, which the cut test uses for its first
    // case.
    EXPECT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    ULONG written = 0;
    EXPECT_EQ(bytes->WriteAt(ULARGE_INTEGER{}, data, static_cast<ULONG>(size), &written), S_OK);
    return bytes;
}

class CompoundFileTest : public platform::testing::PlatformRootTest {
protected:
    std::u16string Path(const char* name) const { return platform::U16((root().path() / name).string()); }
    static HRESULT Create(const std::u16string& path, DWORD mode, ComPtr<IStorage>& storage)
    {
        // An empty path is passed as a null name, which asks for an unnamed storage.
        return StgCreateStorageEx(path.empty() ? nullptr : path.c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr,
                                  IID_IStorage, reinterpret_cast<void**>(&storage));
    }
    static HRESULT Open(const std::u16string& path, DWORD mode, ComPtr<IStorage>& storage)
    {
        return StgOpenStorageEx(path.c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                reinterpret_cast<void**>(&storage));
    }
};

TEST_F(CompoundFileTest, WrittenFileReadsBackEqualHereAndInAnIndependentReader)
{
    {
        // The inner block releases the storage before the file is opened again below; it is held
        // exclusively until then.
        ComPtr<IStorage> root;
        ASSERT_EQ(Create(Path("doc.doc"), kCreate, root), S_OK);
        FillDocument(root.Get());
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    EXPECT_EQ(StgIsStorageFile(Path("doc.doc").c_str()), S_OK);
    // The first mode takes the read-only path of StgOpenStorageEx, the second the writable one.
    for (DWORD mode : {DWORD(STGM_READ | STGM_SHARE_DENY_WRITE), DWORD(STGM_READWRITE | STGM_SHARE_EXCLUSIVE)}) {
        SCOPED_TRACE(mode);
        ComPtr<IStorage> root;
        ASSERT_EQ(Open(Path("doc.doc"), mode, root), S_OK);
        // STGM_READ is 0 and STGM_READWRITE is 2, so the bit test picks the second mode. The first
        // is only checked to open.
        if (mode & STGM_READWRITE) ExpectDocument(root.Get());
    }

    // The structure as another reader of the format sees it.
    std::string script =
        "import olefile,sys\n"
        "f=olefile.OleFileIO(sys.argv[1])\n"
        "print(f.root.clsid)\n"
        "for e in sorted(f.listdir(streams=True,storages=True)):\n"
        "  p='/'.join(e)\n"
        "  print(p, f.get_type(p), f.get_size(p) if f.get_type(p)==2 else '-')\n";
    std::string file = (root().path() / "check.py").string();
    // The unnamed stream is destroyed at the end of the statement, so the script is flushed and
    // closed before Python reads it.
    std::ofstream(file) << script;
    // The Debian package installs the reader for the system interpreter.
    std::string command = "/usr/bin/python3 " + file + " " + (root().path() / "doc.doc").string() + " 2>&1";
    // Error output is merged into the pipe, so a missing module or a Python exception appears in
    // the failed comparison below.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    // Type 1 is a storage and 2 a stream; only streams print a size. Large is 1536 * 1024 =
    // 1572864 bytes. The names beginning with a control character sort before letters, and a
    // storage comes before what it contains.
    EXPECT_EQ(out,
              "00020906-0000-0000-C000-000000000046\n"
              "\x05SummaryInformation 2 7\n"
              "Empty 2 0\n"
              "Large 2 1572864\n"
              "ObjectPool 1 -\n"
              "ObjectPool/_1234 1 -\n"
              "ObjectPool/_1234/\x01Ole 2 20\n"
              "WordDocument 2 70000\n");
}

TEST_F(CompoundFileTest, OpenedForWritingChangesOnlyWhatWasWritten)
{
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(Create(Path("doc.doc"), kCreate, root), S_OK);
        FillDocument(root.Get());
    }  // the last release writes a direct-mode storage
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(Open(Path("doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root), S_OK);
        // Held exclusively: nobody else opens the file meanwhile.
        ComPtr<IStorage> other;
        EXPECT_EQ(Open(Path("doc.doc"), STGM_READ | STGM_SHARE_DENY_WRITE, other), STG_E_SHAREVIOLATION);
        // Replaces an existing stream with one of the same length, 7 bytes, while the others are
        // left alone and must survive the commit.
        WriteStream(root.Get(), u"\x05SummaryInformation", "changed");
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(Open(Path("doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root), S_OK);
    EXPECT_EQ(ReadStream(root.Get(), u"\x05SummaryInformation"), "changed");
    EXPECT_EQ(ReadStream(root.Get(), u"WordDocument"), std::string(70000, 'w'));
}

TEST_F(CompoundFileTest, AnElementIsOpenOnceAtATime)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(Create(u"", kCreate | STGM_DELETEONRELEASE, root), S_OK);
    WriteStream(root.Get(), u"Package", "pk");
    ComPtr<IStream> first, second;
    // One open stream blocks both a second open and a create over it, even though kCreate would
    // otherwise replace the element. The refusal ends when the stream is released.
    ASSERT_EQ(root->OpenStream(u"Package", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &first), S_OK);
    EXPECT_EQ(root->OpenStream(u"Package", nullptr, kRead, 0, &second), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->CreateStream(u"Package", kCreate, 0, 0, &second), STG_E_ACCESSDENIED);
    first.Reset();
    EXPECT_EQ(root->OpenStream(u"Package", nullptr, kRead, 0, &second), S_OK);

    ComPtr<IStorage> sub, again;
    ASSERT_EQ(root->CreateStorage(u"Sub", kCreate, 0, 0, &sub), S_OK);
    // The same rule holds for a storage: sub, still held from its creation, blocks the open.
    EXPECT_EQ(root->OpenStorage(u"Sub", nullptr, kRead, nullptr, 0, &again), STG_E_ACCESSDENIED);
}

TEST_F(CompoundFileTest, RefusesBadNamesModesAndExistingFiles)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(Create(u"", kCreate | STGM_DELETEONRELEASE, root), S_OK);
    ComPtr<IStream> stream;
    EXPECT_EQ(root->CreateStream(u"", kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStream(u"a/b", kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    // A directory entry has room for 32 UTF-16 units including the terminator, so 31 characters is
    // the longest name. Both sides of the limit are tried.
    EXPECT_EQ(root->CreateStream(std::u16string(32, u'n').c_str(), kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStream(std::u16string(31, u'n').c_str(), kCreate, 0, 0, &stream), S_OK);
    // Releases the stream so that the next create meets an element that exists but is not open.
    // That create leaves out STGM_CREATE and so may not replace it.
    stream.Reset();
    EXPECT_EQ(
        root->CreateStream(std::u16string(31, u'n').c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
        STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(root->OpenStream(u"missing", nullptr, kRead, 0, &stream), STG_E_FILENOTFOUND);

    ComPtr<IStorage> named;
    EXPECT_EQ(Create(u"", kCreate, named), STG_E_INVALIDFLAG);  // an unnamed one must go on release
    ASSERT_EQ(Create(Path("a.doc"), kCreate, named), S_OK);
    // Releasing the storage leaves a.doc on disk, closed, for the next create to find.
    named.Reset();
    EXPECT_EQ(Create(Path("a.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, named), STG_E_FILEALREADYEXISTS);
    std::ofstream(platform::U8(Path("plain.txt"))) << "plain text, not a compound file";
    // S_FALSE means the file is there but is not a compound file; a missing one gives an error
    // instead.
    EXPECT_EQ(StgIsStorageFile(Path("plain.txt").c_str()), S_FALSE);
    EXPECT_EQ(StgIsStorageFile(Path("missing").c_str()), STG_E_FILENOTFOUND);
    EXPECT_EQ(Open(Path("plain.txt"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, named), STG_E_FILEALREADYEXISTS);
    // Creates a file of no bytes, which must be refused like the text file and not be taken for a
    // new document.
    std::ofstream(platform::U8(Path("empty.doc")));
    EXPECT_EQ(Open(Path("empty.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, named), STG_E_FILEALREADYEXISTS);
}

TEST_F(CompoundFileTest, DeleteOnReleaseRemovesTheNamedFile)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(Create(Path("temp.stg"), kCreate | STGM_DELETEONRELEASE, root), S_OK);
    WriteStream(root.Get(), u"x", "y");
    // The file has a name on disk while the storage is held, and only the last release takes it
    // away.
    EXPECT_TRUE(std::filesystem::exists(platform::U8(Path("temp.stg"))));
    root.Reset();
    EXPECT_FALSE(std::filesystem::exists(platform::U8(Path("temp.stg"))));
}

TEST_F(CompoundFileTest, CopiesAFileStorageIntoMemoryAndReadsItBack)
{
    ComPtr<IStorage> file;
    ASSERT_EQ(Create(Path("doc.doc"), kCreate, file), S_OK);
    FillDocument(file.Get());

    ComPtr<ILockBytes> bytes;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    ComPtr<IStorage> memory;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, &memory), S_OK);
    // The source has been neither committed nor reopened, so the copy is taken from the storage as
    // it stands open.
    ASSERT_EQ(file->CopyTo(0, nullptr, nullptr, memory.Get()), S_OK);
    ASSERT_EQ(memory->Commit(STGC_DEFAULT), S_OK);
    // Once the storage is released the bytes in the array are the only copy, so what is opened
    // next comes from them alone.
    memory.Reset();

    ComPtr<IStorage> back;
    ASSERT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, &back), S_OK);
    ExpectDocument(back.Get());
    // Read only: nothing may be created there.
    ComPtr<IStream> stream;
    EXPECT_EQ(back->CreateStream(u"new", kCreate, 0, 0, &stream), STG_E_ACCESSDENIED);
}

// Reads from where the stream stands to its end, so callers seek to 0 first when they want
// everything. ReadStream opens the element itself, which would be refused while the test holds it.
std::string ReadRest(IStream* stream)
{
    std::string bytes;
    std::vector<char> buffer(256 * 1024);
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got)) && got) {
        bytes.append(buffer.data(), got);
    }
    return bytes;
}

void SeekTo(IStream* stream, LONGLONG at)
{
    LARGE_INTEGER move;
    move.QuadPart = at;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
}

// Files this process holds open in the temporary folder, which is where large streams go.
size_t OpenTemporaryFiles()
{
    WCHAR temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::string folder = platform::U8(std::u16string(temp, n));
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be gone by the time its link is read; the error code lets that entry be
        // skipped instead of throwing.
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // rfind with position 0 looks only at the start, so this tests whether the path begins
        // with the temporary folder.
        if (!error && target.rfind(folder, 0) == 0) ++count;
    }
    return count;
}

enum class RootKind { File, Unnamed, Memory };

TEST_F(CompoundFileTest, AStreamKeepsItsBytesAcrossTheSpillSize)
{
    for (RootKind kind : {RootKind::File, RootKind::Unnamed, RootKind::Memory}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> root;
        if (kind == RootKind::Memory) {
            ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
            ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, &root), S_OK);
        } else {
            ASSERT_EQ(Create(kind == RootKind::File ? Path("big.doc") : u"",
                             kCreate | STGM_DELETEONRELEASE * (kind == RootKind::Unnamed), root),
                      S_OK);
        }
        // Taken with the root already open and compared again after its release at the end, so a
        // temporary file left open by a stream shows there.
        const size_t before = OpenTemporaryFiles();

        // Grown past the spill size by a write that crosses it.
        std::string expected = Pattern(600 * 1024, 2) + Pattern(600 * 1024, 3);
        ComPtr<IStream> stream;
        ASSERT_EQ(root->CreateStream(u"S", kCreate, 0, 0, &stream), S_OK);
        ASSERT_EQ(stream->Write(expected.data(), 600 * 1024, nullptr), S_OK);
        ASSERT_EQ(stream->Write(expected.data() + 600 * 1024, 600 * 1024, nullptr), S_OK);
        // The memory array keeps its bytes in memory; the others keep large ones in files.
        EXPECT_EQ(OpenTemporaryFiles() - before, kind == RootKind::Memory ? 0u : 1u);

        // A clone reads from where the stream stood, and moves on its own.
        SeekTo(stream.Get(), 1000);
        // The clone starts at 1000 and reads on to 6000. The stream itself must still stand at
        // 1000, which its own 10-byte read then shows.
        ComPtr<IStream> clone;
        ASSERT_EQ(stream->Clone(&clone), S_OK);
        std::string piece(5000, '\0');
        ULONG got = 0;
        ASSERT_EQ(clone->Read(piece.data(), 5000, &got), S_OK);
        EXPECT_TRUE(piece == expected.substr(1000, 5000));
        piece.resize(10);
        ASSERT_EQ(stream->Read(piece.data(), 10, &got), S_OK);
        EXPECT_TRUE(piece == expected.substr(1000, 10));
        // Direct mode: Revert keeps what was written.
        SeekTo(clone.Get(), 700 * 1024);
        // Written through the clone but later read through a newly opened stream, which shows that
        // both work on the same bytes. The offset of 700 KiB lies in the second half.
        ASSERT_EQ(clone->Write("cloned", 6, nullptr), S_OK);
        expected.replace(700 * 1024, 6, "cloned");
        EXPECT_EQ(clone->Revert(), S_OK);
        // The clone keeps the stream open.
        stream.Reset();
        ComPtr<IStream> again;
        EXPECT_EQ(root->OpenStream(u"S", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &again),
                  STG_E_ACCESSDENIED);
        clone.Reset();
        ASSERT_EQ(root->OpenStream(u"S", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
        // The stream was just opened, so it stands at 0 and ReadRest returns all of it.
        EXPECT_TRUE(ReadRest(stream.Get()) == expected);

        // Below the spill size and back above it: cut bytes read as zeros when it grows, as does
        // a gap left by a write past the end.
        ULARGE_INTEGER size;
        size.QuadPart = 300 * 1024;
        ASSERT_EQ(stream->SetSize(size), S_OK);
        // The expected string follows each step: cut to 300 KiB here, then filled with zeros up to
        // 1300 KiB. That one later resize covers both the growth to 1100 KiB by SetSize and the
        // gap from there to the write, and the final size is 1300 * 1024 + 3 = 1331203 bytes.
        expected.resize(300 * 1024);
        SeekTo(stream.Get(), 0);
        EXPECT_TRUE(ReadRest(stream.Get()) == expected);
        size.QuadPart = 1100 * 1024;
        ASSERT_EQ(stream->SetSize(size), S_OK);
        SeekTo(stream.Get(), 1300 * 1024);
        ASSERT_EQ(stream->Write("end", 3, nullptr), S_OK);
        expected.resize(1300 * 1024);
        expected += "end";
        STATSTG stat{};
        ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(stat.cbSize.QuadPart, expected.size());

        // Copied into a stream of its own.
        ComPtr<IStream> copy;
        ASSERT_EQ(root->CreateStream(u"Copy", kCreate, 0, 0, &copy), S_OK);
        SeekTo(stream.Get(), 0);
        ULARGE_INTEGER all, read, written;
        // The largest possible count asks for everything up to the end; the number written must be
        // the real size.
        all.QuadPart = ~0ull;
        ASSERT_EQ(stream->CopyTo(copy.Get(), all, &read, &written), S_OK);
        EXPECT_EQ(written.QuadPart, expected.size());
        WriteStream(root.Get(), u"Small", "small");
        // Both must be released before the elements are opened again by ReadStream below.
        stream.Reset();
        copy.Reset();

        // Written and read back.
        if (kind == RootKind::File) {
            // The file is committed and read back through the read-only path, the memory array is
            // reopened from its bytes, and the unnamed root is read as it is, since nothing could
            // open it by name.
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            ASSERT_EQ(Open(Path("big.doc"), STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK);
        } else if (kind == RootKind::Memory) {
            root.Reset();
            ASSERT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, &root), S_OK);
        }
        EXPECT_TRUE(ReadStream(root.Get(), u"S") == expected);
        EXPECT_TRUE(ReadStream(root.Get(), u"Copy") == expected);
        EXPECT_EQ(ReadStream(root.Get(), u"Small"), "small");
        root.Reset();
        EXPECT_EQ(OpenTemporaryFiles(), before);
    }
}

// Files of this process cannot grow past `limit` while it lives, as on a full disk.
class FileSizeLimit {
public:
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, so the code under test has a failure to
    // handle.
    explicit FileSizeLimit(rlim_t limit) : previous_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. A process may raise that again up to the hard limit,
        // which the destructor relies on.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the signal handling does, so no write can meet the low limit
        // with the default action in force.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    void (*previous_)(int);
    rlimit saved_{};
};

TEST_F(CompoundFileTest, ASaveThatCannotBeWrittenLeavesTheFileAsItWas)
{
    std::string path = platform::U8(Path("doc.doc"));
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(Create(Path("doc.doc"), kCreate, root), S_OK);
        FillDocument(root.Get());
    }
    // Opens the file anew on each call, so it sees what is on disk at that moment.
    auto contents = [&path] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = contents();
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(Open(Path("doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root), S_OK);
        // Written before the limit is set, because the limit holds for every file of the process,
        // including temporaries that large streams go to.
        WriteStream(root.Get(), u"Grown", Pattern(kLarge, 4));
        // Room for the file as it is, not for the grown one.
        FileSizeLimit full(before.size() + 256 * 1024);
        EXPECT_TRUE(FAILED(root->Commit(STGC_DEFAULT)));
        EXPECT_TRUE(contents() == before);
        // The release must happen explicitly while the limit stands. Left to the end of the block,
        // full would be destroyed first, as it was declared later, and the last save would then
        // have room to succeed.
        root.Reset();  // tries once more
        EXPECT_TRUE(contents() == before);
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(Open(Path("doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root), S_OK);
    ExpectDocument(root.Get());
    // The document is the old one in full, without the stream whose save failed.
    EXPECT_EQ(ReadStream(root.Get(), u"Grown"), "<missing>");
}

// A save killed half way (the process dies while the new image is being written) leaves the file
// whole; what it wrote beside the file is a temporary of a dead process, which the next sweep
// removes.
TEST_F(CompoundFileTest, ASaveKilledHalfWayLeavesTheFileAsItWas)
{
    // A folder of its own, so that anything lying beside the document afterwards must come from
    // the save.
    const std::filesystem::path folder = root().path() / "docs";
    std::filesystem::create_directories(folder);
    const std::string path = platform::U8(Path("docs/doc.doc"));
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(Create(Path("docs/doc.doc"), kCreate, root), S_OK);
        FillDocument(root.Get());
    }
    auto contents = [&path] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = contents();
    // The child leaves by _exit or by the signal, so it never runs the rest of the tests or the
    // fixture's clean-up a second time.
    const pid_t child = ::fork();
    if (child == 0) {
        ComPtr<IStorage> storage;
        // Exit status 1 tells a failed open from the 2 given when the commit returns. The parent
        // accepts neither, only death by SIGKILL.
        if (Open(Path("docs/doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, storage) != S_OK) ::_exit(1);
        WriteStream(storage.Get(), u"Grown", Pattern(kLarge, 4));
        // Set after the stream is filled, so it concerns the save. 64 KiB is far less than the 1.5
        // MB the new image has to hold, so the kill comes while it is being written.
        platform::kernel::testing::KillAfterWriting(platform::U16(folder.string()), 64 * 1024);
        storage->Commit(STGC_DEFAULT);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short";
    // Checked before the sweep, so the intact file is the result of how the save writes and not of
    // any clean-up.
    EXPECT_TRUE(contents() == before) << "the file was written over in place";
    platform::SweepAbandonedTemporaries();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // After the sweep the document must be the only entry left in the folder.
        EXPECT_EQ(entry.path(), path) << "left beside the file";
    }
    ComPtr<IStorage> root;
    // An exclusive open also shows that the dead process no longer holds the file.
    ASSERT_EQ(Open(Path("docs/doc.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root), S_OK);
    ExpectDocument(root.Get());
}

TEST_F(CompoundFileTest, ACutCompoundFileIsRefused)
{
    ComPtr<ILockBytes> bytes;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    {
        ComPtr<IStorage> memory;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, &memory), S_OK);
        // 5000 bytes go into sectors of their own and the single byte into the small-stream area,
        // so the cuts pass through both kinds of data.
        WriteStream(memory.Get(), u"Package", std::string(5000, 'p'));
        WriteStream(memory.Get(), u"small", "s");
    }
    std::vector<char> whole = Contents(bytes.Get());
    // Each length from 0 up to one byte short of the whole is tried, so even a file missing only
    // its last byte must be refused.
    for (size_t cut = 0; cut < whole.size(); cut += 1) {
        ComPtr<IStorage> storage;
        EXPECT_TRUE(
            FAILED(StgOpenStorageOnILockBytes(BytesOf(whole.data(), cut).Get(), nullptr, kRead, nullptr, 0, &storage)))
            << "cut at " << cut;
    }
}

// The root entry heads the directory, so a root that names a sibling is damage, which the reader
// would otherwise take for a further root that nothing holds (leaking it, as the sanitizer shows).
TEST_F(CompoundFileTest, ARootWithSiblingsIsRefused)
{
    ComPtr<ILockBytes> bytes;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    {
        ComPtr<IStorage> memory;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, &memory), S_OK);
        WriteStream(memory.Get(), u"Body", "b");
    }
    const std::vector<char> whole = Contents(bytes.Get());
    // 1536 bytes are the 512-byte header and two sectors, the least that the offsets below assume.
    ASSERT_GE(whole.size(), 1536u);
    ASSERT_EQ(whole[0x1E], 9);  // 512-byte sectors, with the directory's first sector named at 0x30
    uint32_t directory = 0;
    std::memcpy(&directory, whole.data() + 0x30, sizeof directory);
    // The header fills the first 512 bytes, so sector n begins at 512 + n * 512; a directory in
    // sector 1 would begin at 1024. The root is its first entry, 128 bytes long.
    const size_t entry = 512 + size_t{directory} * 512;
    ASSERT_LE(entry + 128, whole.size());
    for (size_t sibling : {0x44, 0x48}) {  // left, then right; entry 1 is the stream
        SCOPED_TRACE(sibling);
        std::vector<char> damaged = whole;
        // Makes sure the field holds the mark for no sibling before it is changed. If the layout
        // were different, the test would stop here instead of damaging some other field.
        ASSERT_EQ(std::memcmp(damaged.data() + entry + sibling, "\xFF\xFF\xFF\xFF", 4), 0);
        // The number 1 in little-endian order. Each turn starts from a fresh copy, so only one of
        // the two links is damaged at a time.
        std::memcpy(damaged.data() + entry + sibling, "\x01\0\0\0", 4);
        ComPtr<IStorage> storage;
        EXPECT_EQ(StgOpenStorageOnILockBytes(BytesOf(damaged.data(), damaged.size()).Get(), nullptr, kRead, nullptr, 0,
                                             &storage),
                  STG_E_FILEALREADYEXISTS);
        // Closed at the end of the statement, so the file is complete before it is opened. The
        // same damage must be refused from memory and by both the read-only and the writable way
        // of opening a file.
        std::ofstream(root().path() / "damaged.doc", std::ios::binary).write(damaged.data(), damaged.size());
        for (DWORD mode : {kRead, DWORD{STGM_READWRITE | STGM_SHARE_EXCLUSIVE}}) {
            EXPECT_EQ(Open(Path("damaged.doc"), mode, storage), STG_E_FILEALREADYEXISTS) << std::hex << mode;
        }
    }
}

}  // namespace
