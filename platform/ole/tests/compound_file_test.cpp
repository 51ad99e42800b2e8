#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr CLSID kClass = {0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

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
    WriteStream(root, u"WordDocument", std::string(70000, 'w'));
    WriteStream(root, u"\x05SummaryInformation", "summary");
    WriteStream(root, u"Empty", "");
    ComPtr<IStorage> objects;
    ASSERT_EQ(root->CreateStorage(u"ObjectPool", kCreate, 0, 0, &objects), S_OK);
    ComPtr<IStorage> inner;
    ASSERT_EQ(objects->CreateStorage(u"_1234", kCreate, 0, 0, &inner), S_OK);
    WriteStream(inner.Get(), u"\x01Ole", std::string(20, '\x01'));
}

void ExpectDocument(IStorage* root)
{
    STATSTG stat{};
    ASSERT_EQ(root->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.clsid, kClass);
    EXPECT_EQ(ReadStream(root, u"WordDocument"), std::string(70000, 'w'));
    EXPECT_EQ(ReadStream(root, u"\x05SummaryInformation"), "summary");
    EXPECT_EQ(ReadStream(root, u"Empty"), "");
    ComPtr<IStorage> objects, inner;
    ASSERT_EQ(root->OpenStorage(u"ObjectPool", nullptr, kRead, nullptr, 0, &objects), S_OK);
    ASSERT_EQ(objects->OpenStorage(u"_1234", nullptr, kRead, nullptr, 0, &inner), S_OK);
    EXPECT_EQ(ReadStream(inner.Get(), u"\x01Ole"), std::string(20, '\x01'));
}

class CompoundFileTest : public platform::testing::PlatformRootTest {
protected:
    std::u16string Path(const char* name) const { return platform::U16((root().path() / name).string()); }
    static HRESULT Create(const std::u16string& path, DWORD mode, ComPtr<IStorage>& storage)
    {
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
        ComPtr<IStorage> root;
        ASSERT_EQ(Create(Path("doc.doc"), kCreate, root), S_OK);
        FillDocument(root.Get());
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    EXPECT_EQ(StgIsStorageFile(Path("doc.doc").c_str()), S_OK);
    for (DWORD mode : {DWORD(STGM_READ | STGM_SHARE_DENY_WRITE), DWORD(STGM_READWRITE | STGM_SHARE_EXCLUSIVE)}) {
        SCOPED_TRACE(mode);
        ComPtr<IStorage> root;
        ASSERT_EQ(Open(Path("doc.doc"), mode, root), S_OK);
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
    std::ofstream(file) << script;
    // The Debian package installs the reader for the system interpreter.
    std::string command = "/usr/bin/python3 " + file + " " + (root().path() / "doc.doc").string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    EXPECT_EQ(out,
              "00020906-0000-0000-C000-000000000046\n"
              "\x05SummaryInformation 2 7\n"
              "Empty 2 0\n"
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
    ASSERT_EQ(root->OpenStream(u"Package", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &first), S_OK);
    EXPECT_EQ(root->OpenStream(u"Package", nullptr, kRead, 0, &second), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->CreateStream(u"Package", kCreate, 0, 0, &second), STG_E_ACCESSDENIED);
    first.Reset();
    EXPECT_EQ(root->OpenStream(u"Package", nullptr, kRead, 0, &second), S_OK);

    ComPtr<IStorage> sub, again;
    ASSERT_EQ(root->CreateStorage(u"Sub", kCreate, 0, 0, &sub), S_OK);
    EXPECT_EQ(root->OpenStorage(u"Sub", nullptr, kRead, nullptr, 0, &again), STG_E_ACCESSDENIED);
}

TEST_F(CompoundFileTest, RefusesBadNamesModesAndExistingFiles)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(Create(u"", kCreate | STGM_DELETEONRELEASE, root), S_OK);
    ComPtr<IStream> stream;
    EXPECT_EQ(root->CreateStream(u"", kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStream(u"a/b", kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStream(std::u16string(32, u'n').c_str(), kCreate, 0, 0, &stream), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStream(std::u16string(31, u'n').c_str(), kCreate, 0, 0, &stream), S_OK);
    stream.Reset();
    EXPECT_EQ(
        root->CreateStream(std::u16string(31, u'n').c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
        STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(root->OpenStream(u"missing", nullptr, kRead, 0, &stream), STG_E_FILENOTFOUND);

    ComPtr<IStorage> named;
    EXPECT_EQ(Create(u"", kCreate, named), STG_E_INVALIDFLAG);  // an unnamed one must go on release
    ASSERT_EQ(Create(Path("a.doc"), kCreate, named), S_OK);
    named.Reset();
    EXPECT_EQ(Create(Path("a.doc"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, named), STG_E_FILEALREADYEXISTS);
    std::ofstream(platform::U8(Path("plain.txt"))) << "plain text, not a compound file";
    EXPECT_EQ(StgIsStorageFile(Path("plain.txt").c_str()), S_FALSE);
    EXPECT_EQ(StgIsStorageFile(Path("missing").c_str()), STG_E_FILENOTFOUND);
    EXPECT_EQ(Open(Path("plain.txt"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, named), STG_E_FILEALREADYEXISTS);
}

TEST_F(CompoundFileTest, DeleteOnReleaseRemovesTheNamedFile)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(Create(Path("temp.stg"), kCreate | STGM_DELETEONRELEASE, root), S_OK);
    WriteStream(root.Get(), u"x", "y");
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
    ASSERT_EQ(file->CopyTo(0, nullptr, nullptr, memory.Get()), S_OK);
    ASSERT_EQ(memory->Commit(STGC_DEFAULT), S_OK);
    memory.Reset();

    ComPtr<IStorage> back;
    ASSERT_EQ(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, kRead, nullptr, 0, &back), S_OK);
    ExpectDocument(back.Get());
    // Read only: nothing may be created there.
    ComPtr<IStream> stream;
    EXPECT_EQ(back->CreateStream(u"new", kCreate, 0, 0, &stream), STG_E_ACCESSDENIED);
}

TEST_F(CompoundFileTest, ACutCompoundFileIsRefused)
{
    ComPtr<ILockBytes> bytes;
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes), S_OK);
    {
        ComPtr<IStorage> memory;
        ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.Get(), kCreate, 0, &memory), S_OK);
        WriteStream(memory.Get(), u"Package", std::string(5000, 'p'));
        WriteStream(memory.Get(), u"small", "s");
    }
    STATSTG stat{};
    ASSERT_EQ(bytes->Stat(&stat, STATFLAG_NONAME), S_OK);
    std::vector<char> whole(stat.cbSize.QuadPart);
    ULONG read = 0;
    ASSERT_EQ(bytes->ReadAt(ULARGE_INTEGER{}, whole.data(), static_cast<ULONG>(whole.size()), &read), S_OK);
    ASSERT_EQ(read, whole.size());
    for (size_t cut = 0; cut < whole.size(); cut += 1) {
        ComPtr<ILockBytes> part;
        ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, &part), S_OK);
        ULONG written = 0;
        ASSERT_EQ(part->WriteAt(ULARGE_INTEGER{}, whole.data(), static_cast<ULONG>(cut), &written), S_OK);
        ComPtr<IStorage> storage;
        EXPECT_TRUE(FAILED(StgOpenStorageOnILockBytes(part.Get(), nullptr, kRead, nullptr, 0, &storage)))
            << "cut at " << cut;
    }
}

}  // namespace
