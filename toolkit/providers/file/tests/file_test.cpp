// The platform file provider and the toolkit's file functions.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "providers/file/filectx.h"
#include "providers/file/tests/file_fixture.h"
#include "tn/memory.h"

namespace fs = std::filesystem;

namespace {

using FileCtxTest = FileTest;

// Drives the platform file provider on two levels: the toolkit functions, which take a library
// context and fall back to its default file context when given none, and the provider's own
// function pointers, called directly on a context. Each test works in the fixture's private folder
// and checks both the status a call returns and what it leaves on disk or in its out arguments.
// Handles start null, are filled by an open and are cleared again by a close, so one variable can
// serve several opens in turn. Two tests also go through a locking context or a second thread.
TEST_F(FileCtxTest, OpenFileModes)
{
    TnFileHandle* h = nullptr;
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("missing").c_str(), TN_OPEN_FILE_READ, 0, &h),
              TN_ERROR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(h, nullptr);

    // Mode 2 creates a missing file; mode 4 truncates an existing one.
    ASSERT_EQ(TnOpenFile(lib, nullptr, Path("a").c_str(), TN_OPEN_FILE_READ_WRITE, 0600, &h), 0);
    EXPECT_EQ(TnWriteFile(h, "hello", 5), 0);
    // A null buffer is accepted and adds nothing, whatever length goes with it: the file still
    // reads "hello" below.
    EXPECT_EQ(TnWriteFile(h, nullptr, 7), 0);
    // An open refuses a handle variable that is already set, so a live handle is not overwritten.
    // Any non-null value will do here; it is never used as a handle.
    TnFileHandle* other = reinterpret_cast<TnFileHandle*>(h);
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("b").c_str(), TN_OPEN_FILE_READ, 0, &other), TN_ERROR_NON_NULL_ARG);
    EXPECT_EQ(TnCloseFile(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TnCloseFile(&h), 0);  // a second close does nothing
    EXPECT_EQ(ReadAll(Path("a")), "hello");
    EXPECT_EQ(fs::status(Path("a")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(TnOpenFile(lib, files, Path("a").c_str(), TN_OPEN_FILE_CREATE, 0600, &h), 0);
    EXPECT_EQ(TnCloseFile(&h), 0);
    EXPECT_EQ(ReadAll(Path("a")), "");

    // `h` must be null here, as the close above left it; otherwise the non-null check could answer
    // instead of the mode check.
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("a").c_str(), 3, 0, &h), TN_ERROR_FILE_MODE_UNKNOWN);
    EXPECT_EQ(TnOpenFile(lib, nullptr, nullptr, 1, 0, &h), TN_ERROR_NULL_ARG);
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("a").c_str(), 1, 0, nullptr), TN_ERROR_NULL_ARG);
    // A valid object of the wrong kind: the library context passed as a file context must be
    // recognised and refused.
    EXPECT_EQ(TnOpenFile(lib, reinterpret_cast<TnFileCtx*>(lib), Path("a").c_str(), 1, 0, &h),
              TN_ERROR_INVALID_FILE_CTX);

    EXPECT_EQ(TnDeleteFile(lib, nullptr, Path("a").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("a")));
    // Deleting a name that is not there is an error, while a null name is a request to do nothing
    // and succeeds.
    EXPECT_EQ(TnDeleteFile(lib, nullptr, Path("a").c_str()), TN_ERROR_FILE_DELETE);
    EXPECT_EQ(TnDeleteFile(lib, nullptr, nullptr), 0);
}

TEST_F(FileCtxTest, NoDefaultFileContext)
{
    // Unlike the fixture's `lib`, this context never gets a file context parameter, so a null
    // context argument has no default to fall back on.
    TnLibCtx* bare = nullptr;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &bare), 0);
    TnFileHandle* h = nullptr;
    EXPECT_EQ(TnOpenFile(bare, nullptr, Path("a").c_str(), 4, 0, &h), TN_ERROR_NO_FILE_CTX);
    EXPECT_EQ(TnDeleteFile(bare, nullptr, Path("a").c_str()), TN_ERROR_NO_FILE_CTX);
    EXPECT_EQ(TnDestroyLibCtx(&bare), 0);
}

// Bad names, missing folders and denied files each give their own status.
TEST_F(FileCtxTest, PathFailures)
{
    TnFileHandle* h = nullptr;
    // 0xC3 opens a two-byte UTF-8 sequence, but '(' (0x28) is not a continuation byte, so the name
    // cannot be translated.
    const char badUtf8[] = {'/', 't', 'm', 'p', '/', '\xC3', '(', 0};
    EXPECT_EQ(TnOpenFile(lib, nullptr, badUtf8, TN_OPEN_FILE_CREATE, 0, &h), TN_ERROR_UNICODE_TRANSLATION);
    EXPECT_EQ(LastLogged(), TN_ERROR_UNICODE_TRANSLATION);
    // 0xC0 0xAF is an overlong form of '/' (0x2F). It has to be rejected, or one path could be
    // spelled in several ways.
    const char overlong[] = {'/', 't', 'm', 'p', '/', '\xC0', '\xAF', 0};
    EXPECT_EQ(TnOpenFile(lib, nullptr, overlong, TN_OPEN_FILE_CREATE, 0, &h), TN_ERROR_UNICODE_TRANSLATION);

    char* narrow = nullptr;
    // 0xD800 is a high surrogate and needs a low one after it; 'b' is not one. The failed
    // conversion must leave the output pointer null, so there is nothing to free.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(TarnConvertWideToMultiByteAlloc(lone, 65001, &narrow, lib), TN_ERROR_UNICODE_TRANSLATION);
    EXPECT_EQ(narrow, nullptr);
    // One character from each side of the surrogate boundary: U+00E9 becomes C3 A9, and the pair
    // D83D DE00 is U+1F600, which becomes F0 9F 98 80. 65001 is the code page number of UTF-8.
    // Converting back must give the same units.
    const char16_t good[] = {u'\u00e9', 0xD83D, 0xDE00, 0};
    ASSERT_EQ(TarnConvertWideToMultiByteAlloc(good, 65001, &narrow, lib), 0);
    EXPECT_STREQ(narrow, "\xC3\xA9\xF0\x9F\x98\x80");
    char16_t* wide = nullptr;
    ASSERT_EQ(TarnConvertMultiByteToWideAlloc(narrow, 65001, &wide, lib), 0);
    EXPECT_EQ(std::u16string(wide), std::u16string(good));
    TnFree(lib, &narrow);
    TnFree(lib, &wide);

    // Both modes can create a file but not the folders above it, so a missing parent is reported
    // as a missing file.
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("no/such/folder/f").c_str(), TN_OPEN_FILE_CREATE, 0, &h),
              TN_ERROR_FILE_DOES_NOT_EXIST);
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("no/such/folder/f").c_str(), TN_OPEN_FILE_READ_WRITE, 0, &h),
              TN_ERROR_FILE_DOES_NOT_EXIST);

    WriteAll(Path("locked"), "x");
    ::chmod(Path("locked").c_str(), 0400);
    EXPECT_EQ(TnOpenFile(lib, nullptr, Path("locked").c_str(), TN_OPEN_FILE_READ_WRITE, 0, &h), TN_ERROR_FILE_OPEN);
    ASSERT_EQ(TnOpenFile(lib, nullptr, Path("locked").c_str(), TN_OPEN_FILE_READ, 0, &h), 0);
    EXPECT_EQ(TnCloseFile(&h), 0);
    // POSIX asks only for write access to the folder to remove a name. The provider is stricter: a
    // file without write permission is not deleted.
    EXPECT_EQ(TnDeleteFile(lib, nullptr, Path("locked").c_str()), TN_ERROR_FILE_DELETE);
    EXPECT_TRUE(fs::exists(Path("locked")));
}

TEST_F(FileCtxTest, ProviderOperations)
{
    WriteAll(Path("data"), "0123456789");
    TarnFileHandle h = nullptr;
    ASSERT_EQ(files->OpenFile(files, &h, Path("data").c_str(), TN_FILE_MODE_READ, 0), 0);

    // A handle wins over a name and stays open.
    TarnFileInt size = 0;
    // The name points at nothing, so a size of 10 can only have come from the handle.
    EXPECT_EQ(files->GetFileSize(files, h, Path("missing").c_str(), &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(files->GetFileSize(files, nullptr, Path("data").c_str(), &size), 0);
    EXPECT_EQ(files->GetFileSize(files, nullptr, nullptr, &size), TN_ERROR_FILE_INVALID_HANDLE);
    EXPECT_EQ(files->GetFileSize(files, nullptr, Path("missing").c_str(), &size), TN_ERROR_FILE_DOES_NOT_EXIST);

    char buf[16] = {};
    uint32_t got = 99;
    // `got` starts at 99 to show that a read of zero bytes still sets the count, and does not
    // report the end of the file.
    EXPECT_EQ(files->ReadFile(files, h, 0, buf, &got), 0);
    EXPECT_EQ(got, 0u);
    // The offset comes in two 32-bit halves: low -3 with high -1 is the 64-bit value -3. From the
    // end of 10 bytes that is position 7, so the next read returns "789".
    EXPECT_EQ(files->SeekFile(files, h, static_cast<uint32_t>(-3), -1, TN_FILE_SEEK_END), 0);
    EXPECT_EQ(files->ReadFile(files, h, 16, buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "789");
    // A short read succeeds with the bytes there were (3 of 16). Only a read that starts at the
    // end gives the end-of-file status, with a count of 0.
    EXPECT_EQ(files->ReadFile(files, h, 16, buf, &got), TN_ERROR_FILE_END_OF_FILE);
    EXPECT_EQ(got, 0u);
    TarnFileInt where = 0;
    EXPECT_EQ(files->SeekFile(files, h, 2, 0, TN_FILE_SEEK_BEGIN), 0);
    EXPECT_EQ(files->SeekFile(files, h, 3, 0, TN_FILE_SEEK_CURRENT), 0);
    EXPECT_EQ(files->TellFile(files, h, &where), 0);
    EXPECT_EQ(where, 5u);
    EXPECT_EQ(files->SeekFile(files, h, 0, 0, 0xC0D), TN_ERROR_FILE_MOVE_METHOD);
    // -100 from the beginning would be a negative position, which has a status different from that
    // of an unknown move method.
    EXPECT_EQ(files->SeekFile(files, h, static_cast<uint32_t>(-100), -1, TN_FILE_SEEK_BEGIN), TN_ERROR_FILE_POINTER);
    EXPECT_EQ(files->WriteFile(files, h, "x", 1), TN_ERROR_FILE_WRITE);  // opened for reading

    // Deleting through a handle variable closes and clears it first.
    EXPECT_EQ(files->DeleteFile(files, &h, Path("data").c_str()), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(fs::exists(Path("data")));
    EXPECT_EQ(files->CloseFile(files, &h), 0);
    EXPECT_EQ(files->OpenFile(files, &h, Path("x").c_str(), 0xC05, 0), TN_ERROR_FILE_MODE_UNKNOWN);

    char sep[2] = {};
    uint32_t sepLen = 0;
    // With no room the call fails but still reports the length, 1, so a caller can size its
    // buffer. The length argument itself may be null.
    EXPECT_EQ(files->GetDirectorySeparator(files, sep, 0, &sepLen), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sepLen, 1u);
    EXPECT_EQ(files->GetDirectorySeparator(files, sep, 2, nullptr), 0);
    EXPECT_EQ(sep[0], '/');
}

// A wipe asks how many names lead to the file it holds open before it writes: the platform's
// context and a locking one over it tell the names the file has now.
TEST_F(FileCtxTest, CountFileNamesTellsTheOpenFilesNamesNow)
{
    TnFileImplInfoLocking info{TnFileImplWin32, nullptr, 1, 10000};
    TnFileCtx* locking = nullptr;
    ASSERT_EQ(TnCreateFileCtx(lib, TnFileImplLocking, &info, &locking), 0);
    for (TnFileCtx* ctx : {files, locking}) {
        SCOPED_TRACE(ctx == files ? "platform" : "locking");
        // The second pass reuses both names: a link left by the first would make create_hard_link
        // throw.
        fs::remove(Path("snapshot"));
        WriteAll(Path("data"), "data");
        TarnFileHandle h = nullptr;
        ASSERT_EQ(ctx->OpenFile(ctx, &h, Path("data").c_str(), TN_FILE_MODE_READ_WRITE, 0), 0);
        uint32_t names = 0;
        EXPECT_EQ(ctx->CountFileNames(ctx, h, &names), 0);
        EXPECT_EQ(names, 1u);
        // The link is made while the handle is open. The count has to go from 1 to 2 on that same
        // handle, so it cannot be a value remembered from the open.
        fs::create_hard_link(Path("data"), Path("snapshot"));
        EXPECT_EQ(ctx->CountFileNames(ctx, h, &names), 0);
        EXPECT_EQ(names, 2u);
        EXPECT_EQ(ctx->CountFileNames(ctx, h, nullptr), TN_ERROR_NULL_ARG);
        EXPECT_EQ(ctx->CountFileNames(ctx, nullptr, &names), TN_ERROR_FILE_INVALID_HANDLE);
        EXPECT_EQ(ctx->CloseFile(ctx, &h), 0);
    }
    EXPECT_EQ(TnDestroyFileCtx(&locking), 0);
}

// A file replaced while another thread reads it: the rename waits for the read to end rather than
// failing the write, and still fails when the file stays held.
TEST_F(FileCtxTest, RenameOverAFileBeingReadWaitsForTheRead)
{
    WriteAll(Path("entry"), "old");
    WriteAll(Path("entry.new"), "new");
    TarnFileHandle reader = nullptr;
    ASSERT_EQ(files->OpenFile(files, &reader, Path("entry").c_str(), TN_FILE_MODE_READ, 0), 0);
    std::atomic<bool> renaming{false};
    // The thread waits for the flag, then keeps the file open 50 ms more, so that the rename
    // normally starts while the reader still holds it. Until the join, only this thread touches
    // `reader`.
    std::thread closer([&] {
        while (!renaming) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        files->CloseFile(files, &reader);
    });
    renaming = true;
    EXPECT_EQ(files->RenameFile(files, Path("entry.new").c_str(), Path("entry").c_str()), 0);
    closer.join();
    EXPECT_EQ(ReadAll(Path("entry")), "new");

    WriteAll(Path("entry.new"), "newer");
    ASSERT_EQ(files->OpenFile(files, &reader, Path("entry").c_str(), TN_FILE_MODE_READ, 0), 0);
    // Nobody closes the reader this time, so the rename gives up, and the target must keep its old
    // contents.
    EXPECT_EQ(files->RenameFile(files, Path("entry.new").c_str(), Path("entry").c_str()), TN_ERROR_FILE_RENAME);
    EXPECT_EQ(files->CloseFile(files, &reader), 0);
    EXPECT_EQ(ReadAll(Path("entry")), "new");
}

TEST_F(FileCtxTest, CreateDirectories)
{
    // What follows the last separator is taken as a file name and not created; with a separator at
    // the end, as in "one/two/three/", the last part is a folder too.
    EXPECT_EQ(files->CreateDirectories(files, Path("one/two/file").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Path("one/two")));
    EXPECT_FALSE(fs::exists(Path("one/two/file")));
    EXPECT_EQ(files->CreateDirectories(files, Path("one/two/three/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Path("one/two/three")));
    EXPECT_EQ(files->CreateDirectories(files, Path("one//two/three/").c_str()), 0);  // existing ones are fine
    // New folders are open to their owner only (0700).
    EXPECT_EQ(fs::status(Path("one")).permissions() & fs::perms::all, fs::perms::owner_all);
    WriteAll(Path("plain"), "x");
    EXPECT_EQ(files->CreateDirectories(files, Path("plain/sub/f").c_str()), TN_ERROR_FILE_CREATE_DIR);
    EXPECT_EQ(files->CreateDirectories(files, nullptr), TN_ERROR_NULL_ARG);
}

TEST_F(FileCtxTest, TemporaryFileGoneAfterClose)
{
    TarnFileHandle h = nullptr;
    // For a temporary file the name is only a prefix; the file itself is made in the folder that
    // TMP names.
    ASSERT_EQ(files->OpenFile(files, &h, "tn_", TN_FILE_MODE_TEMPORARY, 0600), 0);
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(TempDir())) made.push_back(e.path());
    // The file is visible under its name while open. Exactly one entry also shows that the
    // provider used the folder directly and made no subfolder of its own.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].filename().string().rfind("tn_", 0), 0u);
    EXPECT_EQ(files->WriteFile(files, h, "abc", 3), 0);
    EXPECT_EQ(files->CloseFile(files, &h), 0);
    EXPECT_TRUE(fs::is_empty(TempDir()));
}

TEST_F(FileCtxTest, ImplAndCloneChecks)
{
    TnFileCtx* ctx = nullptr;
    int info = 1;
    EXPECT_EQ(TnCreateFileCtx(lib, nullptr, nullptr, &ctx), TN_ERROR_NO_IMPL);
    // The platform provider takes no associated info, so any non-null pointer is refused and `ctx`
    // stays null.
    EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplWin32, &info, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(TnFileImplWin32(&ctx, nullptr, 385), TN_ERROR_INVALID_TYPE);
    TnFileCtx* clone = nullptr;
    // The clone is a context of its own: it opens and closes files and is destroyed separately,
    // while `files` stays valid for TearDown.
    ASSERT_EQ(TnCloneObject(files, &clone), 0);
    EXPECT_NE(clone, files);
    TarnFileHandle h = nullptr;
    EXPECT_EQ(clone->OpenFile(clone, &h, Path("c").c_str(), TN_FILE_MODE_CREATE, 0600), 0);
    EXPECT_EQ(clone->CloseFile(clone, &h), 0);
    EXPECT_EQ(TnDestroyFileCtx(&clone), 0);
    EXPECT_EQ(TarnCloneFileCtx(lib, &clone), TN_ERROR_INVALID_FILE_CTX);
    // The refused destroy must leave the error context alone, since TearDown still destroys it
    // under its real type.
    TnFileCtx* notFile = reinterpret_cast<TnFileCtx*>(errors);
    EXPECT_EQ(TnDestroyFileCtx(&notFile), TN_ERROR_INVALID_FILE_CTX);
}

}  // namespace
