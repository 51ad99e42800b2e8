/*
 * Checks reading of compound files through the storage API against files written by libgsf, an
 * independent implementation, so a mistake shared by a reader and writer of our own could not
 * hide. WriteCompoundFile builds the input under the test's root, and the fixture's Open passes a
 * path and mode to StgOpenStorageEx. One test walks the streams and the nested storage, covering
 * short reads, end of stream and refused access. The other covers files and modes that are turned
 * away, and what a second opener may do while a storage is held.
 */
#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

// Writes a compound file with a stream "Data", a storage "Folder" holding "Inner", with libgsf.
void WriteCompoundFile(const std::string& path, const std::string& data)
{
    gsf_init();
    GError* error = nullptr;
    GsfOutput* sink = gsf_output_stdio_new(path.c_str(), &error);
    ASSERT_NE(sink, nullptr);
    GsfOutfile* root = gsf_outfile_msole_new(sink);
    // The last argument chooses the kind of child: FALSE makes a stream, TRUE a storage. Each
    // child is closed and released before its parent is closed.
    GsfOutput* stream = gsf_outfile_new_child(root, "Data", FALSE);
    gsf_output_write(stream, data.size(), reinterpret_cast<const guint8*>(data.data()));
    gsf_output_close(stream);
    g_object_unref(stream);
    GsfOutput* folder = gsf_outfile_new_child(root, "Folder", TRUE);
    GsfOutput* inner = gsf_outfile_new_child(GSF_OUTFILE(folder), "Inner", FALSE);
    gsf_output_write(inner, 3, reinterpret_cast<const guint8*>("abc"));
    gsf_output_close(inner);
    g_object_unref(inner);
    gsf_output_close(folder);
    g_object_unref(folder);
    gsf_output_close(GSF_OUTPUT(root));
    g_object_unref(root);  // closing the compound file closed its sink too
    g_object_unref(sink);
}

class OleStorageTest : public platform::testing::PlatformRootTest {
protected:
    std::string Path(const char* name) const { return (root().path() / name).string(); }
    static HRESULT Open(const std::string& path, DWORD mode, ComPtr<IStorage>& storage)
    {
        return StgOpenStorageEx(platform::U16(path).c_str(), mode, STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                reinterpret_cast<void**>(&storage));
    }
};

TEST_F(OleStorageTest, ReadsStreamsAndStoragesOfACompoundFile)
{
    // Compound files keep streams shorter than 4096 bytes in a separate area of small sectors. At
    // 5000 bytes "Data" takes the ordinary path, while the 3 bytes of "Inner" take the small one,
    // so both are read.
    std::string data(5000, 'x');
    data.replace(0, 4, "ICE0");
    WriteCompoundFile(Path("doc.bin"), data);
    ComPtr<IStorage> storage;
    ASSERT_EQ(Open(Path("doc.bin"), STGM_READ | STGM_SHARE_DENY_WRITE, storage), S_OK);

    ComPtr<IStream> stream;
    ASSERT_EQ(storage->OpenStream(u"Data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
    std::string back(6000, '\0');
    ULONG got = 0;
    ASSERT_EQ(stream->Read(back.data(), 4, &got), S_OK);
    EXPECT_EQ(back.substr(0, got), "ICE0");
    // The first read moved the position to 4; without going back, the next would return 4996 bytes
    // instead of 5000.
    LARGE_INTEGER move;
    move.QuadPart = 0;
    ULARGE_INTEGER position;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &position), S_OK);
    // Asking for more than is left is not an error: the call succeeds and the count tells how much
    // came.
    ASSERT_EQ(stream->Read(back.data(), 6000, &got), S_OK);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(back.substr(0, got), data);
    // At the end a read still succeeds, with a count of zero, so readers must stop on the count.
    EXPECT_EQ(stream->Read(back.data(), 10, &got), S_OK);
    EXPECT_EQ(got, 0u);
    // Starts at 1 so that the zero below proves that the refused write set the count.
    ULONG written = 1;
    EXPECT_EQ(stream->Write("a", 1, &written), STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);

    ComPtr<IStream> missing;
    EXPECT_EQ(storage->OpenStream(u"EncryptedPackage", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &missing),
              STG_E_FILENOTFOUND);
    // The name exists but belongs to a storage, and asking for it as a stream counts as not found.
    EXPECT_EQ(storage->OpenStream(u"Folder", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &missing),
              STG_E_FILENOTFOUND);
    EXPECT_EQ(storage->OpenStream(u"Data", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &missing),
              STG_E_ACCESSDENIED);

    ComPtr<IStorage> folder;
    ASSERT_EQ(storage->OpenStorage(u"Folder", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &folder), S_OK);
    ComPtr<IStream> inner;
    ASSERT_EQ(folder->OpenStream(u"Inner", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &inner), S_OK);
    ASSERT_EQ(inner->Read(back.data(), 10, &got), S_OK);
    // The buffer still holds bytes of "Data" after the first three, so the comparison is cut to
    // the count read.
    EXPECT_EQ(back.substr(0, got), "abc");
}

TEST_F(OleStorageTest, RefusesOtherFilesWritesAndSharedWriters)
{
    std::ofstream(Path("plain.txt")) << "not a compound file at all, just text that is long enough";
    ComPtr<IStorage> storage;
    // This code means that the file is there but is not a compound file, which keeps it apart from
    // the missing file below.
    EXPECT_EQ(Open(Path("plain.txt"), STGM_READ | STGM_SHARE_DENY_WRITE, storage), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(Open(Path("missing.doc"), STGM_READ | STGM_SHARE_DENY_WRITE, storage), STG_E_FILENOTFOUND);
    WriteCompoundFile(Path("doc.bin"), "ICE0");
    EXPECT_EQ(Open(Path("doc.bin"), STGM_WRITE | STGM_SHARE_EXCLUSIVE, storage), STG_E_ACCESSDENIED);

    // While the storage denies writing, a writer cannot open the file; readers can.
    ASSERT_EQ(Open(Path("doc.bin"), STGM_READ | STGM_SHARE_DENY_WRITE, storage), S_OK);
    ComPtr<IStream> writer;
    EXPECT_TRUE(
        FAILED(SHCreateStreamOnFileEx(platform::U16(Path("doc.bin")).c_str(), STGM_WRITE, 0, FALSE, nullptr, &writer)));
    // A separate pointer keeps the first storage open, so the two readers really overlap.
    ComPtr<IStorage> second;
    EXPECT_EQ(Open(Path("doc.bin"), STGM_READ | STGM_SHARE_DENY_WRITE, second), S_OK);
}

}  // namespace
