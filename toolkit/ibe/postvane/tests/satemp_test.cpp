// File buffers: decrypted and not yet encrypted data go to temporary files of the file context,
// readable by the user only, overwritten and removed when the object is done with them, also
// after a failure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/kernel_testing.h"
#include "safixture.h"

namespace fs = std::filesystem;

namespace satest {
namespace {

// Points the temporary folder at a private folder of the test, and back again.
class TempFolder {
public:
    explicit TempFolder(const fs::path& path) : path_(path)
    {
        for (const char* name : {"TMP", "TEMP"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        fs::create_directories(path_);
        ::chmod(path_.c_str(), 0700);
        ::setenv("TMP", path_.c_str(), 1);
        ::unsetenv("TEMP");
    }
    ~TempFolder()
    {
        ::unsetenv("TMP");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The files in the folder with their permission bits.
    std::vector<std::pair<std::string, unsigned>> Files() const
    {
        std::vector<std::pair<std::string, unsigned>> out;
        for (const auto& e : fs::directory_iterator(path_)) {
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            out.emplace_back(e.path().filename().string(), unsigned(st.st_mode & 07777));
        }
        return out;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

void ExpectPrivate(const std::vector<std::pair<std::string, unsigned>>& files)
{
    for (const auto& [name, mode] : files) {
        EXPECT_EQ(name.rfind("tn_", 0), 0u) << name;
        EXPECT_EQ(mode, 0600u) << name;
    }
}

// Keeps a descriptor on each temporary file, so that what is left in it after removal can be
// looked at (a second name would keep it from being wiped at all).
using Kept = std::vector<std::pair<std::string, std::unique_ptr<platform::testing::Witness>>>;
Kept Keep(const TempFolder& temp)
{
    Kept kept;
    for (const auto& [name, mode] : temp.Files())
        kept.emplace_back(name, std::make_unique<platform::testing::Witness>((temp.path() / name).string()));
    return kept;
}

bool AllZeros(const std::string& content)
{
    return std::count(content.begin(), content.end(), '\0') == std::ptrdiff_t(content.size());
}

// Every kept file was overwritten, but the one named `shared`, which another name also led to:
// that one still holds what it held (and is not empty).
void ExpectWiped(const Kept& kept, const std::string& shared = "")
{
    for (const auto& [name, witness] : kept) {
        const std::string content = witness->Bytes();
        if (name == shared) {
            EXPECT_FALSE(content.empty() || AllZeros(content)) << name << ": another name's bytes were overwritten";
        } else {
            EXPECT_TRUE(AllZeros(content)) << name;
        }
    }
}

TEST(SecureArchiveTempFiles, PrivateAndWipedAndGone)
{
    World w;
    TempFolder temp(w.Root() / "tmp");
    struct stat st {};
    ASSERT_EQ(::stat(temp.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Signer s = w.NewSigner("sam@alpha.test");
    TnIdentityObject* ann = w.Person("ann@alpha.test");
    w.GiveKey(ann);
    TnBufferTypeInfo file{TN_SA_BUFFER_FILE, nullptr, nullptr};
    const Bytes secret = Pattern(20000, 7);

    Bytes archive;
    Kept kept;
    std::string shared;
    const fs::path snapshot = w.Root() / "snapshot";
    {
        Archive writer;
        ASSERT_EQ(TnCreateSecureArchiveObject(w.lib, TnSecureArchiveImplWrite, nullptr, writer.out()), 0);
        TnSecureArchiveSignerInfo info{s.key, s.cert, s.identity};
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info), 0);
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamRecipientList, w.ListOf({ann})), 0);
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, &file), 0);
        ASSERT_EQ(TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr), 0);
        uint32_t none = 0;
        ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, secret.data(), uint32_t(secret.size()), nullptr, 0, &none), 0);
        TnSecureArchiveEntry secure{TN_SA_ENTRY_SECURE, 0, nullptr}, end{TN_SA_ENTRY_END, 0, nullptr};
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &secure), 0);
        ASSERT_EQ(TnSecureArchiveWriteUpdate(writer, secret.data(), uint32_t(secret.size()), nullptr, 0, &none), 0);
        // The output, the main data and the attachment in progress.
        auto files = temp.Files();
        EXPECT_EQ(files.size(), 3u);
        ExpectPrivate(files);
        kept = Keep(temp);
        // The largest also gets a name outside, as a snapshot of the folder made with hard links
        // would give it.
        shared = std::max_element(files.begin(), files.end(), [&](const auto& a, const auto& b) {
                     return fs::file_size(temp.path() / a.first) < fs::file_size(temp.path() / b.first);
                 })->first;
        fs::create_directories(snapshot);
        fs::create_hard_link(temp.path() / shared, snapshot / shared);
        ASSERT_EQ(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &end), 0);
        Bytes buffer(4096);
        for (uint32_t got = 0;
             TnSecureArchiveWriteUpdate(writer, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got) == 0;)
            archive.insert(archive.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_TRUE(temp.Files().empty());
    ExpectWiped(kept, shared);
    std::ifstream outside(snapshot / shared, std::ios::binary);
    EXPECT_FALSE(AllZeros(std::string(std::istreambuf_iterator<char>(outside), {})));

    {
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, archive, &file), 0);
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0), 0);
        int status = -1;
        EXPECT_TRUE(ReadEntry(reader, 0, &status) == secret);
        // The archive, the main data and the attachment read out.
        auto files = temp.Files();
        EXPECT_EQ(files.size(), 3u);
        ExpectPrivate(files);
        kept = Keep(temp);
    }
    EXPECT_TRUE(temp.Files().empty());
    ExpectWiped(kept);

    // A damaged attachment: its decrypted part goes at once, the rest with the reader.
    std::vector<std::pair<std::string, Bytes>> entries = ZipEntries(w.lib, archive);
    ASSERT_EQ(entries[0].first, "File_0");
    entries[0].second[entries[0].second.size() - 100] ^= 0x10;
    {
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, MakeZip(w.lib, entries), &file), 0);
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0), 0);
        size_t before = temp.Files().size();
        int status = 0;
        EXPECT_TRUE(ReadEntry(reader, 0, &status).empty());
        EXPECT_NE(status, 0);
        EXPECT_EQ(temp.Files().size(), before);
    }
    EXPECT_TRUE(temp.Files().empty());
}

}  // namespace
}  // namespace satest
