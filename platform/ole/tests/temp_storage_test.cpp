/*
 * Checks temporary storages, which keep their streams as files in a private folder on disk.
 * FolderOf asks a storage for that folder, so the tests can compare what the API reports with what
 * the file system holds. They follow the files through normal release, through signals that end a
 * child process, and through the sweep that clears up after a kill. A last test covers the
 * arguments that StgCreateDocfile refuses.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr DWORD kMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE;

// For these storages the name given by Stat is the folder's path, so the flag that leaves the name
// out cannot be used. The string is the caller's to free.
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
    // Only the owner may enter the folder (mode 0700), since the streams' bytes lie in it as plain
    // files.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    ComPtr<IStream> a, b;
    ASSERT_EQ(storage->CreateStream(u"Attachment0", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &a),
              S_OK);
    // An element name may look like a path. It is accepted, and the count of two files below shows
    // that it did not lead out of the folder.
    ASSERT_EQ(storage->CreateStream(u"../Attachment1", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &b),
              S_OK);
    std::vector<BYTE> bytes(100000, 0x5A);
    ULONG written = 0;
    ASSERT_EQ(a->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
    // On disk, never named after the element.
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find("Attachment"), std::string::npos) << entry.path();
        sizes.push_back(entry.file_size());
    }
    // A directory is listed in no fixed order, so the sizes are sorted before comparing: 0 for b,
    // which was never written, then 100000 for a.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::uintmax_t>{0, bytes.size()}));

    // An existing element is not replaced without STGM_CREATE, and is open once at a time.
    ComPtr<IStream> again;
    EXPECT_EQ(storage->CreateStream(u"Attachment0", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &again),
              STG_E_FILEALREADYEXISTS);
    // Stream a is still held, so even a read-only open of the same element is refused.
    EXPECT_EQ(storage->OpenStream(u"Attachment0", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &again),
              STG_E_ACCESSDENIED);
    EXPECT_EQ(storage->OpenStream(u"Missing", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &again),
              STG_E_FILENOTFOUND);

    // Releasing the storage removes the folder; a stream still held reads on.
    storage = nullptr;
    EXPECT_FALSE(std::filesystem::exists(folder));
    LARGE_INTEGER zero{};
    // Writing left the position at the end, where a read would return nothing.
    ASSERT_EQ(a->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<BYTE> back(bytes.size());
    ULONG read = 0;
    ASSERT_EQ(a->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
    EXPECT_EQ(read, bytes.size());
    EXPECT_EQ(back, bytes);
}

// What the streams hold (a message's clear attachment, a protected page being written) is the
// suite's temporary: an interrupt, a hang-up or a termination that ends the process wipes and
// removes the streams' files, and a sweep takes what a kill leaves.
TEST(TempStorage, AnEndingSignalTakesTheStreamsAndASweepTakesWhatAKillLeaves)
{
    platform::testing::ScopedPlatformRoot root;
    const std::string clear(1 << 20, 'c');
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        // The pipe brings the folder's path from the child, the only process that knows it.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        // Each signal needs a process of its own to end, as it would otherwise take the test run
        // with it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ComPtr<IStorage> storage;
            ComPtr<IStream> stream;
            ULONG written = 0;
            // Stays empty if a step fails. The parent then reads no bytes and its check for an
            // empty path reports it, so the child needs no assertions.
            std::string folder;
            if (StgCreateDocfile(nullptr, kMode, 0, &storage) == S_OK &&
                storage->CreateStream(u"Attachment0", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                      &stream) == S_OK &&
                stream->Write(clear.data(), static_cast<ULONG>(clear.size()), &written) == S_OK)
                folder = FolderOf(storage.Get()).string();
            (void)!::write(report[1], folder.data(), folder.size());
            ::close(report[1]);
            // The child holds its storage open until the signal comes and must never return into
            // the test code that the parent is running.
            for (;;) ::pause();
        }
        ::close(report[1]);
        std::string path;
        char buffer[512];
        // Reads until the end of the pipe, which comes only once both processes have closed their
        // write ends. By then the child has written its stream, so the signal cannot arrive too
        // early.
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) path.append(buffer, n);
        ::close(report[0]);
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The process must die from the signal itself. Cleaning up and then exiting normally would
        // hide the cause from whoever waits for it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        ASSERT_FALSE(path.empty());
        // No file of the folder holds the clear bytes once the process has gone, and an ending
        // signal takes the folder too; a kill leaves both to the sweep.
        std::size_t holding = 0;
        // After an ending signal the folder is expected to be gone. With an error code the
        // iterator reports that without throwing, and the loop is skipped.
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            holding += bytes.find(clear.substr(0, 4096)) != std::string::npos;
        }
        // SIGKILL cannot be caught, so the one stream file is still there with its bytes; after
        // the other signals the count must be 0.
        EXPECT_EQ(holding, signal == SIGKILL ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(path), signal == SIGKILL);
        platform::SweepAbandonedTemporaries();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(TempStorage, RefusesNamesAndModesItDoesNotServe)
{
    platform::testing::ScopedPlatformRoot root;
    // Starts as a non-null value that is never used as an object, so the null check after the
    // first call proves that a refusal clears the result.
    IStorage* storage = reinterpret_cast<IStorage*>(1);
    EXPECT_EQ(StgCreateDocfile(u"/tmp/x.doc", kMode, 0, &storage), STG_E_INVALIDNAME);
    EXPECT_EQ(storage, nullptr);
    // Neither of these two modes combines read-write access with exclusive sharing, as the mode
    // used by the other tests does.
    EXPECT_EQ(StgCreateDocfile(nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &storage), STG_E_INVALIDFLAG);
    EXPECT_EQ(StgCreateDocfile(nullptr, STGM_READWRITE | STGM_SHARE_DENY_NONE, 0, &storage), STG_E_INVALIDFLAG);
    EXPECT_EQ(StgCreateDocfile(nullptr, kMode, 0, nullptr), STG_E_INVALIDPOINTER);
}

}  // namespace
