#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/core_testroot_gtest.h"

namespace {

using platform::com::ComPtr;

LARGE_INTEGER Li(LONGLONG v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

TEST(MemoryStream, ReadWriteSeekAndGrow)
{
    ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
    EXPECT_EQ(n, 11u);

    ULARGE_INTEGER pos;
    ASSERT_EQ(s->Seek(Li(6), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);
    char buf[32] = {};
    ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);  // short read at the end is still S_OK
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(n, 0u);

    // Seeking past the end then writing leaves zeros in the gap.
    ASSERT_EQ(s->Seek(Li(2), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 13u);
    ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 14u);
    EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
    ASSERT_EQ(s->Seek(Li(-3), STREAM_SEEK_CUR, &pos), S_OK);
    ASSERT_EQ(s->Read(buf, 3, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), std::string("\0\0!", 3));

    // Before the start is refused and the position stays.
    EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 14u);
    EXPECT_EQ(s->Seek(Li(0), 7, &pos), STG_E_INVALIDFUNCTION);

    ULARGE_INTEGER size;
    size.QuadPart = 5;
    ASSERT_EQ(s->SetSize(size), S_OK);
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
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
    ASSERT_EQ(b->Write("g", 1, nullptr), S_OK);
    STATSTG st;
    ASSERT_EQ(a->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 7u);

    ComPtr<IStream> target;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    ASSERT_EQ(a->Seek(Li(1), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER want, read, written;
    want.QuadPart = 100;
    ASSERT_EQ(a->CopyTo(target.Get(), want, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 6u);
    EXPECT_EQ(written.QuadPart, 6u);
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
    ASSERT_EQ(w->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 10u);
    EXPECT_EQ(std::u16string(st.pwcsName), path);
    CoTaskMemFree(st.pwcsName);
    ULARGE_INTEGER size;
    size.QuadPart = 4;
    ASSERT_EQ(w->SetSize(size), S_OK);
    EXPECT_EQ(w->Seek(Li(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    ComPtr<IStream> clone;
    EXPECT_EQ(w->Clone(&clone), E_NOTIMPL);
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
    exclusive = nullptr;
    ComPtr<IStream> reader;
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
    EXPECT_TRUE(std::filesystem::exists(root().path() / "temp.bin"));
    s = nullptr;
    EXPECT_FALSE(std::filesystem::exists(root().path() / "temp.bin"));
}

}  // namespace
