// Stored request information: record names, the locked base file, round trips, the
// existing-entry status, and two processes storing for one key at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/api/tests/frame_fixture.h"
#include "platform/core_testroot.h"
#include "providers/arbitrary/arbstore.h"
#include "providers/storage/filestorage/filestore.h"
#include "providers/storage/filestorage/records.h"
#include "tn/memory.h"

namespace {

// Drives the provider through its storage object and checks the outcome both in the handle and in
// the folder on disk. The fixture gives each test a platform root and a store of its own, so the
// folder holds only what that test put there. The helpers work out the folder and the base name
// with the same library calls the provider uses, which lets tests compare exact file names. One
// test skips the store and feeds hand-made DER to the decoder.
class RequestInfoTest : public FrameTest {
protected:
    // The root has to be in place before the base fixture and the store are set up, since the
    // store's folder is looked up beneath it.
    void SetUp() override
    {
        root_ = std::make_unique<platform::testing::ScopedPlatformRoot>();
        FrameTest::SetUp();
        ASSERT_EQ(TarnCreateArbitraryStorageObject(lib, TnArbitraryStorageImplRequestInfo, nullptr, &store), 0);
    }
    // Runs in the reverse order of SetUp: the store needs the library context, and the root goes
    // last.
    void TearDown() override
    {
        EXPECT_EQ(TarnDestroyArbitraryStorageObject(&store), 0);
        FrameTest::TearDown();
        root_.reset();
    }
    // Bare file names in plain text order, in which ABAA comes before BAAA although it is the
    // later suffix.
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        for (const auto& f : FilesBelowFolder()) out.push_back(std::filesystem::path(f).filename().string());
        return out;
    }
    std::vector<std::string> FilesBelowFolder()
    {
        std::vector<std::string> out;
        // With an error code the iterator of a missing folder is simply empty instead of throwing.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(ReqFolder(), ec)) out.push_back(e.path().string());
        // Directory order is unspecified, so it is sorted to make whole lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Repeats the folder name from GetEntryHandle; the two have to change together.
    std::string ReqFolder()
    {
        char* folder = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(TarnWin32GetQxDirectory(lib, &folder, &length), 0);
        std::string out = std::string(folder, length) + "/reqinfo";
        TnFree(lib, &folder);
        return out;
    }
    // The name of the key's base file, and the part of its record names before the dot.
    std::string Hash(const std::string& key)
    {
        char* name = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(
            TarnGetNameFromStringsAlloc(lib, key.data(), static_cast<uint32_t>(key.size()), nullptr, 0, &name, &length),
            0);
        std::string out(name, length);
        TnFree(lib, &name);
        return out;
    }
    // The result points into key and location without copying them, so both must outlive it. The
    // existing-entry status stays 0, which lets StoreEntry add to a key that already has records.
    TnRequestInfo Record(const std::string& key, const char* location = nullptr)
    {
        TnRequestInfo r{};
        r.identityEncoding = {reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                              static_cast<uint32_t>(key.size())};
        r.keyRequest = 1;
        r.storageType = 3;
        r.location = const_cast<char*>(location);
        return r;
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root_;
    TnArbitraryStorageObject* store = nullptr;
};

// The DER of a record whose key-request flag and storage type are the given INTEGER texts (hex, a
// leading '-' for negative).
std::vector<unsigned char> RecordDer(const char* keyRequest, const char* storageType)
{
    Asn1RequestInfo* info = Asn1RequestInfo_new();
    const unsigned char id[] = {1, 2, 3};
    // The header bytes for a text of 15 characters, then 20260102030405Z, as the decoder demands.
    const unsigned char time[] = {0x18, 0x0F, '2', '0', '2', '6', '0', '1', '0',
                                  '2',  '0',  '3', '0', '4', '0', '5', 'Z'};
    EXPECT_EQ(ASN1_OCTET_STRING_set(info->encodedId, id, sizeof id), 1);
    EXPECT_EQ(TarnAsn1StringSetData(info->timeOfStore, time, sizeof time), 1);
    // The integers go through a BIGNUM because an unsigned setter could not express the negative
    // cases.
    for (auto [field, hex] : {std::pair{&info->ibeKeyRequest, keyRequest}, {&info->storageType, storageType}}) {
        BIGNUM* bn = nullptr;
        EXPECT_GT(BN_hex2bn(&bn, hex), 0);
        // The new structure already owns an integer here, which has to be freed before its pointer
        // is replaced.
        ASN1_INTEGER_free(*field);
        *field = BN_to_ASN1_INTEGER(bn, nullptr);
        BN_free(bn);
    }
    unsigned char* der = nullptr;
    const int n = i2d_Asn1RequestInfo(info, &der);
    // A failed encoding gives an empty vector instead of a negative length.
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    Asn1RequestInfo_free(info);
    return out;
}

// The key-request flag and the storage type are refused when negative or wider than 32 bits, not
// read as their magnitude or their low bytes.
TEST_F(RequestInfoTest, NegativeAndWideIntegersAreNoRecord)
{
    struct Case {
        const char* keyRequest;
        const char* storageType;
        int status;
    };
    // FFFFFFFF is the largest value that fits 32 bits, and 100000000 the first that does not. Cut
    // to 32 bits, 100000003 would pass as 3, and by magnitude so would -3, which is why these rows
    // expect a refusal.
    const Case cases[] = {
        {"1", "3", 0},
        {"0", "FFFFFFFF", 0},
        {"100000000", "3", TN_ERROR_ENTRY_NOT_FOUND},
        {"-1", "3", TN_ERROR_ENTRY_NOT_FOUND},
        {"1", "100000003", TN_ERROR_ENTRY_NOT_FOUND},
        {"1", "-3", TN_ERROR_ENTRY_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> der = RecordDer(c.keyRequest, c.storageType);
        TnRequestInfo* record = nullptr;
        EXPECT_EQ(TarnDecodeRequestInfoAlloc(lib, der.data(), uint32_t(der.size()), &record), c.status)
            << c.keyRequest << " " << c.storageType;
        if (record) {
            EXPECT_EQ(record->keyRequest, c.keyRequest[0] == '1' ? 1u : 0u);
            // The accepted FFFFFFFF comes back as 0xFF because the decoder keeps the low byte
            // only.
            EXPECT_EQ(record->storageType, c.storageType[0] == '3' ? 3u : 0xFFu);
        }
        TnFree(lib, &record);
    }
}

// Follows one key through two handles. The first stores two records and is released; the second
// finds them again, together with a planted file, then stores and deletes.
TEST_F(RequestInfoTest, RecordsAreNamedInOrderBesideALockedBaseFile)
{
    std::string key = "identity-1";
    TnItem item{reinterpret_cast<unsigned char*>(key.data()), static_cast<uint32_t>(key.size())};
    TarnArbitraryHandle* handle = nullptr;
    ASSERT_EQ(TarnArbitraryGetEntryHandle(store, &item, &handle), 0);
    EXPECT_EQ(handle->count, 0u);
    std::string base = Hash(key);
    // Taking a handle creates the base file and nothing else.
    EXPECT_EQ(Names(), std::vector<std::string>{base});
    TnRequestInfo first = Record(key, "https://keys.example.com/answer/1");
    const unsigned char request[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    first.certRequest = {const_cast<unsigned char*>(request), sizeof(request)};
    ASSERT_EQ(store->StoreEntry(store, handle, &first), 0);
    // Has neither location nor request, so that reading it back shows both as null; its
    // key-request flag of 0 tells it from the first record.
    TnRequestInfo second = Record(key);
    second.keyRequest = 0;
    ASSERT_EQ(store->StoreEntry(store, handle, &second), 0);
    EXPECT_EQ(handle->count, 2u);
    // The base name is a prefix of the others and therefore sorts first.
    EXPECT_EQ(Names(), (std::vector<std::string>{base, base + ".AAAA", base + ".BAAA"}));
    // With records present, a non-zero existing-entry status is returned and nothing written.
    TnRequestInfo refused = Record(key);
    refused.existingEntryStatus = TN_ERROR_DOWNLOAD_PENDING;
    EXPECT_EQ(store->StoreEntry(store, handle, &refused), TN_ERROR_DOWNLOAD_PENDING);
    EXPECT_EQ(handle->count, 2u);

    TnArbitraryStorageObject* other = nullptr;
    ASSERT_EQ(TarnCreateArbitraryStorageObject(lib, TnArbitraryStorageImplRequestInfo, nullptr, &other), 0);
    // A handle is good only for the store that issued it. The refusal leaves it intact, as the
    // release through the right store below shows.
    EXPECT_EQ(TarnArbitraryReleaseHandle(other, &handle), TN_ERROR_INVALID_STORAGE_HANDLE);
    TarnDestroyArbitraryStorageObject(&other);

    ASSERT_EQ(TarnArbitraryReleaseHandle(store, &handle), 0);
    EXPECT_EQ(handle, nullptr);
    // Releasing took the base file away; the records stay.
    EXPECT_EQ(Names(), (std::vector<std::string>{base + ".AAAA", base + ".BAAA"}));

    // A later handle reads them back; ZAAA is followed by ABAA.
    std::ofstream(ReqFolder() + "/" + base + ".ZAAA") << "not a record";
    ASSERT_EQ(TarnArbitraryGetEntryHandle(store, &item, &handle), 0);
    // The planted file counts as well, since listing goes by name and does not open the files.
    EXPECT_EQ(handle->count, 3u);
    TnRequestInfo* back = nullptr;
    ASSERT_EQ(store->RetrieveEntry(store, handle, 0, &back), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->identityEncoding.data), back->identityEncoding.len), key);
    EXPECT_EQ(back->keyRequest, 1u);
    EXPECT_EQ(back->storageType, 3u);
    EXPECT_STREQ(back->location, "https://keys.example.com/answer/1");
    ASSERT_EQ(back->certRequest.len, sizeof(request));
    TnTime now{};
    ASSERT_EQ(TnGetTime(lib, &now), 0);
    // The clock has moved on since the record was stored, so only the year is compared.
    EXPECT_EQ(back->timeOfStore.year, now.year);
    TnRequestInfo* again = nullptr;
    ASSERT_EQ(store->RetrieveEntry(store, handle, 0, &again), 0);
    // The same pointer shows that the second read came from the handle's slot, not from a new
    // decoding.
    EXPECT_EQ(again, back);
    ASSERT_EQ(store->RetrieveEntry(store, handle, 1, &back), 0);
    EXPECT_EQ(back->keyRequest, 0u);
    EXPECT_EQ(back->location, nullptr);
    EXPECT_EQ(back->certRequest.data, nullptr);
    EXPECT_EQ(back->certRequest.len, 0u);
    // Index 2 is the planted text. It was listed by name, and its content is found unusable only
    // now.
    EXPECT_EQ(store->RetrieveEntry(store, handle, 2, &back), TN_ERROR_FILE_READ);
    ASSERT_EQ(store->StoreEntry(store, handle, &second), 0);
    // Still last in text order, although ABAA is the later suffix.
    EXPECT_EQ(Names().back(), base + ".ZAAA");
    EXPECT_TRUE(std::filesystem::exists(ReqFolder() + "/" + base + ".ABAA"));
    // Deleting moves the later records down.
    ASSERT_EQ(store->DeleteEntry(store, handle, 0), 0);
    // Three listed, one stored, one deleted.
    EXPECT_EQ(handle->count, 3u);
    // Index 0 now means the former second record, the one whose flag is 0. It has to be fetched
    // again, because the old pointer went with the deleted record.
    ASSERT_EQ(store->RetrieveEntry(store, handle, 0, &back), 0);
    EXPECT_EQ(back->keyRequest, 0u);
    EXPECT_FALSE(std::filesystem::exists(ReqFolder() + "/" + base + ".AAAA"));
    // The handle is still held, so this covers the base file as well as the records.
    for (const std::string& f : FilesBelowFolder()) {
        if (f.find(".ZAAA") != std::string::npos) continue;  // written by this test
        // Owner read and write only, mode 0600; the mask leaves out the special mode bits.
        EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << f;
    }
}

// The existing-entry status counts only when the key has records. Here there are none, so the
// record is written in spite of it.
TEST_F(RequestInfoTest, ANewKeyStoresDespiteAnExistingEntryStatus)
{
    std::string key = "identity-2";
    TnItem item{reinterpret_cast<unsigned char*>(key.data()), static_cast<uint32_t>(key.size())};
    TarnArbitraryHandle* handle = nullptr;
    EXPECT_EQ(TarnArbitraryGetEntryHandle(store, nullptr, &handle), TN_ERROR_INVALID_STORAGE_REF);
    ASSERT_EQ(TarnArbitraryGetEntryHandle(store, &item, &handle), 0);
    TnRequestInfo record = Record(key);
    record.existingEntryStatus = TN_ERROR_DOWNLOAD_PENDING;
    EXPECT_EQ(store->StoreEntry(store, handle, &record), 0);
    EXPECT_EQ(handle->count, 1u);
    // The object's destruction releases the handle it still holds (and its base file).
}

// Two processes store for the same key at once: the base file's lock makes the second wait for
// the first, so each record gets its own name.
TEST_F(RequestInfoTest, TwoProcessesStoringAtOnce)
{
    std::string key = "shared-identity";
    // Fixes the order: the second child waits for a byte that the first sends only once it holds
    // the handle.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child opens its own store, so that the two meet only at the lock on disk. They
            // leave through _exit, which skips the destructors and the test framework's own
            // shutdown, with a different code for each step that can fail.
            TnArbitraryStorageObject* own = nullptr;
            if (TarnCreateArbitraryStorageObject(lib, TnArbitraryStorageImplRequestInfo, nullptr, &own) != 0)
                ::_exit(3);
            TnItem item{reinterpret_cast<unsigned char*>(key.data()), static_cast<uint32_t>(key.size())};
            TarnArbitraryHandle* handle = nullptr;
            if (c == 1) {
                char byte = 0;
                if (::read(ready[0], &byte, 1) != 1) ::_exit(4);
            }
            // The second child waits here until the first has released its handle.
            if (TarnArbitraryGetEntryHandle(own, &item, &handle) != 0) ::_exit(5);
            // The pause of 0.3 seconds gives the second child time to ask while nothing is stored
            // yet. Without the lock it would list an empty folder and choose AAAA too.
            if (c == 0) {
                // Holding the handle, let the other process ask for it, then store.
                if (::write(ready[1], "x", 1) != 1) ::_exit(6);
                ::usleep(300000);
            }
            TnRequestInfo record = Record(key);
            // Marks the writer, 1 for the first child and 2 for the second.
            record.storageType = static_cast<uint32_t>(c + 1);
            if (own->StoreEntry(own, handle, &record) != 0) ::_exit(7);
            if (TarnArbitraryReleaseHandle(own, &handle) != 0) ::_exit(8);
            TarnDestroyArbitraryStorageObject(&own);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Both have to be finished before the folder is read; a non-zero exit code tells which step
    // failed.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(ready[0]);
    ::close(ready[1]);
    std::string base = Hash(key);
    // Two separate records, and no base file left by either process.
    EXPECT_EQ(Names(), (std::vector<std::string>{base + ".AAAA", base + ".BAAA"}));
    TnItem item{reinterpret_cast<unsigned char*>(key.data()), static_cast<uint32_t>(key.size())};
    TarnArbitraryHandle* handle = nullptr;
    ASSERT_EQ(TarnArbitraryGetEntryHandle(store, &item, &handle), 0);
    TnRequestInfo *a = nullptr, *b = nullptr;
    ASSERT_EQ(store->RetrieveEntry(store, handle, 0, &a), 0);
    ASSERT_EQ(store->RetrieveEntry(store, handle, 1, &b), 0);
    // The first child held the lock first, so AAAA is its record and BAAA the other's.
    EXPECT_EQ(a->storageType, 1u);
    EXPECT_EQ(b->storageType, 2u);
    ASSERT_EQ(TarnArbitraryReleaseHandle(store, &handle), 0);
}

}  // namespace
