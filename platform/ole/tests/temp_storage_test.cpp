#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

constexpr DWORD kMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE;

std::filesystem::path FolderOf(IStorage* storage)
{
    STATSTG stat{};
    EXPECT_EQ(storage->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    std::string path;
    platform::Utf16ToUtf8(stat.pwcsName, path);
    CoTaskMemFree(stat.pwcsName);
    return path;
}

TEST(TempStorage, StreamsKeepTheirBytesInFilesThatGoWithTheStorage)
{
    platform::testing::ScopedPlatformRoot root;
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgCreateDocfile(nullptr, kMode, 0, &storage), S_OK);
    std::filesystem::path folder = FolderOf(storage.Get());
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    ComPtr<IStream> a, b;
    ASSERT_EQ(storage->CreateStream(u"Attachment0", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &a),
              S_OK);
    ASSERT_EQ(storage->CreateStream(u"../Attachment1", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &b),
              S_OK);
    std::vector<BYTE> bytes(100000, 0x5A);
    ULONG written = 0;
    ASSERT_EQ(a->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
    EXPECT_EQ(std::filesystem::file_size(folder / "0"), bytes.size());  // on disk, named by number

    // An existing element is not replaced without STGM_CREATE, and is open once at a time.
    ComPtr<IStream> again;
    EXPECT_EQ(storage->CreateStream(u"Attachment0", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &again),
              STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(storage->OpenStream(u"Attachment0", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &again),
              STG_E_ACCESSDENIED);
    EXPECT_EQ(storage->OpenStream(u"Missing", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &again),
              STG_E_FILENOTFOUND);

    // Releasing the storage removes the folder; a stream still held reads on.
    storage = nullptr;
    EXPECT_FALSE(std::filesystem::exists(folder));
    LARGE_INTEGER zero{};
    ASSERT_EQ(a->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<BYTE> back(bytes.size());
    ULONG read = 0;
    ASSERT_EQ(a->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
    EXPECT_EQ(read, bytes.size());
    EXPECT_EQ(back, bytes);
}

TEST(TempStorage, RefusesNamesAndModesItDoesNotServe)
{
    platform::testing::ScopedPlatformRoot root;
    IStorage* storage = reinterpret_cast<IStorage*>(1);
    EXPECT_EQ(StgCreateDocfile(u"/tmp/x.doc", kMode, 0, &storage), STG_E_INVALIDNAME);
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(StgCreateDocfile(nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &storage), STG_E_INVALIDFLAG);
    EXPECT_EQ(StgCreateDocfile(nullptr, STGM_READWRITE | STGM_SHARE_DENY_NONE, 0, &storage), STG_E_INVALIDFLAG);
    EXPECT_EQ(StgCreateDocfile(nullptr, kMode, 0, nullptr), STG_E_INVALIDPOINTER);
}

}  // namespace
