// The extra password of the file store: set, change, remove and wrong answers with every entry
// still readable after each step, and processes killed in the middle of a store or a change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/api/keyobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/file/filectx.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/filestorage/win32store.h"
#include "storefixture.h"
#include "tn/dsa.h"

namespace {

// A file context that kills its process at the n-th rename or delete, or at the n-th write.
struct KillPlan {
    int atChange = 0;  // renames and deletes
    int atWrite = 0;
    int changes = 0;
    int writes = 0;
};
KillPlan gPlan;
int (*gRename)(TnFileCtx*, const char*, const char*) = nullptr;
int (*gDelete)(TnFileCtx*, TarnFileHandle*, const char*) = nullptr;
int (*gWrite)(TnFileCtx*, TarnFileHandle, const void*, uint32_t) = nullptr;

void Step(int* counter, int at)
{
    if (++*counter == at) ::raise(SIGKILL);
}
int KillingRename(TnFileCtx* ctx, const char* from, const char* to)
{
    Step(&gPlan.changes, gPlan.atChange);
    return gRename(ctx, from, to);
}
int KillingDelete(TnFileCtx* ctx, TarnFileHandle* handle, const char* name)
{
    Step(&gPlan.changes, gPlan.atChange);
    return gDelete(ctx, handle, name);
}
int KillingWrite(TnFileCtx* ctx, TarnFileHandle handle, const void* data, uint32_t length)
{
    Step(&gPlan.writes, gPlan.atWrite);
    return gWrite(ctx, handle, data, length);
}
int KillingImpl(void* handleAddress, void*, int code)
{
    int status = TnFileImplWin32(handleAddress, nullptr, code);
    if (status != 0) return status;
    auto* ctx = *static_cast<TnFileCtx**>(handleAddress);
    gRename = ctx->RenameFile;
    gDelete = ctx->DeleteFile;
    gWrite = ctx->WriteFile;
    ctx->RenameFile = KillingRename;
    ctx->DeleteFile = KillingDelete;
    ctx->WriteFile = KillingWrite;
    return 0;
}

// The person at each thread types that thread's text; a wrong one is not asked again. The first
// question asked runs whileAsked before it is answered.
thread_local std::string tTyped;
thread_local std::string tHanded;
struct PersonAtEachThread {
    std::function<void()> whileAsked;
    std::atomic<bool> asked{false};
    static int Callback(TnLibCtx*, void* appData, int request, char**, uint32_t*, char** second, uint32_t* secondLength)
    {
        auto* self = static_cast<PersonAtEachThread*>(appData);
        if (request == TN_PASSWORD_RELEASE) {
            tHanded.assign(tHanded.size(), '\0');
            return 0;
        }
        if (request != TN_PASSWORD_GET) return TN_ERROR_PASSWORD_CALLBACK;
        if (self->whileAsked && !self->asked.exchange(true)) self->whileAsked();
        tHanded = tTyped;
        *second = tHanded.data();
        *secondLength = static_cast<uint32_t>(tHanded.size());
        return 0;
    }
};

// A password dialog that uses the store it asks for before it answers: one that checks the typed
// text against the store, or whose loop handles a message that reads through it. answerAt runs
// while a question is open and gives the text typed at it; it is told how many questions are open
// on its thread, this one included. Each text handed out is a block of its own, freed at the
// release of the use it was handed to, so that a text used after its release, or released by
// another use, is caught.
thread_local int tOpenQuestions = 0;
struct DialogUsingItsStore {
    std::function<std::string(int open)> answerAt;
    static int Callback(TnLibCtx*, void* appData, int request, char** first, uint32_t*, char** second,
                        uint32_t* secondLength)
    {
        auto* self = static_cast<DialogUsingItsStore*>(appData);
        if (request == TN_PASSWORD_RELEASE) {
            delete[] * first;
            delete[] * second;
            *first = *second = nullptr;
            return 0;
        }
        if (request != TN_PASSWORD_GET && request != TN_PASSWORD_GET_RETRY) return TN_ERROR_PASSWORD_CALLBACK;
        ++tOpenQuestions;
        const std::string typed = self->answerAt(tOpenQuestions);
        --tOpenQuestions;
        delete[] * second;
        *second = new char[typed.size()];
        std::memcpy(*second, typed.data(), typed.size());
        *secondLength = static_cast<uint32_t>(typed.size());
        return 0;
    }
};

// Runs work on a thread of its own and waits until it ends. A use of the store that waits for good
// would hang the run: past a bound far beyond any run's need the program stops, naming what never
// ended.
void OnAnotherThread(const char* what, const std::function<void()>& work)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        std::fprintf(stderr, "%s never ended\n", what);
        std::abort();
    }
    lock.unlock();
    thread.join();
}

class PasswordTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        alice = Person("alice@example.com");
        tokens = ParamsDistrict("example.com#1", "text");
    }

    // Stores one protected entry of each kind (and a policy, which stays unprotected).
    void StoreAll(TnStorageCtx* store, uint8_t seed)
    {
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, tokens, const_cast<char*>("token"), store), 0);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, alice, IbeKey(alice), store), 0);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, DsaKey(seed), store), 0);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SYMMETRIC_KEY, alice, SymKey(seed), store), 0);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_POLICY, const_cast<char*>("p"), Policy("<policy/>"), store), 0);
        if (!withCert) NewCert(&certDer, &withCert);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, alice, withCert, store), 0);
    }

    // Reads every entry back; the signing and symmetric keys must carry the seed's bytes.
    void ExpectAllReadable(TnStorageCtx* store, uint8_t seed)
    {
        TnDistrictObject* d = ParamsDistrict("example.com#1", "text");
        const char* token = nullptr;
        EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_AUTH_TOKEN, 0, d, &token, nullptr), 0);
        EXPECT_STREQ(token, "token");
        EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_IBE_PRIVATE_KEY, 0, alice, NewKey(), nullptr), 0);
        TnKeyObject* dsa = NewKey();
        ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, alice, dsa, nullptr), 0);
        TnDsaPriKeyInfo* info = nullptr;
        ASSERT_EQ(TnGetKeyParam(dsa, TnKeyParamDSAPrivate, &info), 0);
        EXPECT_EQ(info->x[1], static_cast<unsigned char>(seed + 1));
        TnKeyObject* sym = NewKey();
        ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SYMMETRIC_KEY, 0, alice, sym, nullptr), 0);
        TnItem* bytes = nullptr;
        ASSERT_EQ(TnGetKeyParam(sym, TnKeyParamSymmetricData, &bytes), 0);
        EXPECT_EQ(bytes->data[0], static_cast<unsigned char>(seed * 7));
        EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_POLICY, 0, const_cast<char*>("p"), Policy(""), nullptr), 0);
        TnKeyObject* keyAndCert = NewKey();
        ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY_AND_CERT, 0, alice, keyAndCert, nullptr), 0);
        TnCertObject* partner = nullptr;
        TnItem* der = nullptr;
        ASSERT_EQ(TnGetKeyParam(keyAndCert, TnKeyParamPartnerCert, &partner), 0);
        ASSERT_EQ(TnGetCertParam(partner, TnCertParamX509DerData, &der), 0);
        EXPECT_EQ(Bytes(der->data, der->data + der->len), certDer);
    }

    uint32_t IsSet(TnStorageCtx* store)
    {
        uint32_t* answer = nullptr;
        EXPECT_EQ(TnGetStorageParam(store, TnStorageParamIsExtraPassword, &answer), 0);
        return answer ? *answer : 99;
    }

    // The protected files and which of the passwords opens each.
    std::vector<std::string> ProtectedFiles()
    {
        std::vector<std::string> out;
        for (uint32_t f = 0; f < kTarnProtectedFolderCount; ++f)
            for (const std::string& path : FilesBelow(StoreFolder() + "/" + kTarnProtectedFolders[f]))
                out.push_back(path);
        return out;
    }
    bool Opens(const std::string& path, const std::string& password)
    {
        std::ifstream in(path, std::ios::binary);
        Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unsigned char* plain = nullptr;
        uint32_t length = 0;
        int status = TarnUnprotectAlloc(lib, blob.data(), static_cast<uint32_t>(blob.size()),
                                        password.empty() ? nullptr : password.data(),
                                        static_cast<uint32_t>(password.size()), &plain, &length);
        TnFree(lib, &plain);
        return status == 0;
    }

    // Every entry stored under the password "pw", and a second context on the same folder whose
    // callback is the person's.
    TnStorageCtx* LockedStore(PersonAtEachThread* person) { return LockedStore(PersonAtEachThread::Callback, person); }
    TnStorageCtx* LockedStore(TnStoragePasswordCallback callback, void* appData)
    {
        setter.next = "pw";
        TnStorageCtx* first = NewStore(StoreFolder(), &setter);
        StoreAll(first, 6);
        EXPECT_EQ(TnSetStorageParam(first, TnStorageParamWinExtraPassword, nullptr), 0);
        TnStorageCtx* store = NewStore(StoreFolder());
        TnStoragePasswordManagerInfo manager{callback, appData, nullptr, nullptr};
        EXPECT_EQ(TnSetStorageParam(store, TnStorageParamPasswordManager, &manager), 0);
        return store;
    }

    int ReadSigningKey(TnStorageCtx* store)
    {
        return TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, alice, NewKey(), nullptr);
    }
    // The store's answer whether the password its callback gives now is the right one (99: none).
    uint32_t IsCorrect(TnStorageCtx* store)
    {
        uint32_t* answer = nullptr;
        EXPECT_EQ(TnGetStorageParam(store, TnStorageParamIsCorrectPassword, &answer), 0);
        return answer ? *answer : 99;
    }

    ScriptedPasswords setter;
    TnIdentityObject* alice = nullptr;
    TnDistrictObject* tokens = nullptr;
    TnKeyObject* withCert = nullptr;
    Bytes certDer;
};

TEST_F(PasswordTest, SetChangeRemoveKeepEveryEntryReadable)
{
    ScriptedPasswords pw;
    TnStorageCtx* store = NewStore(StoreFolder(), &pw);
    StoreAll(store, 1);
    EXPECT_EQ(IsSet(store), 0u);

    // Set.
    pw.next = "one";
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
    EXPECT_EQ(IsSet(store), 1u);
    EXPECT_EQ(pw.outstanding, 0);
    for (const std::string& f : ProtectedFiles()) {
        EXPECT_TRUE(Opens(f, "one")) << f;
        EXPECT_FALSE(Opens(f, "")) << f;
        EXPECT_FALSE(Opens(f, "two")) << f;
    }
    // The password file: SHA-1, 32000 rounds, 24 bytes of salt, a 20-byte verifier.
    {
        char* name = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(TarnGetNameFromStringsAlloc(lib, "passwordfile", 12, nullptr, 0, &name, &length), 0);
        std::ifstream in(StoreFolder() + "/" + name, std::ios::binary);
        TnFree(lib, &name);
        Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unsigned char* der = nullptr;
        ASSERT_EQ(TarnUnprotectAlloc(lib, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0, &der, &length),
                  0);
        TarnPasswordInfo info{};
        ASSERT_EQ(TarnDecodePasswordInfo(lib, der, length, &info), 0);
        EXPECT_EQ(info.iterationCount, 32000u);
        EXPECT_EQ(info.saltLength, 24u);
        EXPECT_EQ(info.verifierLength, 20u);
        EXPECT_TRUE(TarnPasswordMatches(lib, &info, "one", 3));
        EXPECT_FALSE(TarnPasswordMatches(lib, &info, "onf", 3));
        TarnFreePasswordInfo(lib, &info);
        TnFree(lib, &der);
    }
    pw.get = {"one"};
    ExpectAllReadable(store, 1);
    uint32_t* correct = nullptr;
    ASSERT_EQ(TnGetStorageParam(store, TnStorageParamIsCorrectPassword, &correct), 0);
    EXPECT_EQ(*correct, 1u);

    // A wrong answer is asked again; a user who then cancels reads nothing.
    pw.get = {"wrong"};
    EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, alice, NewKey(), nullptr), TN_ERROR_PASSWORD_CANCEL);
    ASSERT_EQ(TnGetStorageParam(store, TnStorageParamIsCorrectPassword, &correct), 0);
    EXPECT_EQ(*correct, 0u);

    // Change, after a wrong current password that the callback gives up on.
    pw.current = "nope";
    pw.next = "two";
    EXPECT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), TN_ERROR_PASSWORD_CALLBACK);
    pw.get = {"one"};
    ExpectAllReadable(store, 1);
    pw.current = "one";
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
    for (const std::string& f : ProtectedFiles()) EXPECT_TRUE(Opens(f, "two")) << f;
    pw.get = {"two"};
    ExpectAllReadable(store, 1);
    StoreAll(store, 2);
    ExpectAllReadable(store, 2);

    // Remove: nothing is deleted, every entry opens without a password.
    size_t before = ProtectedFiles().size();
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinDeleteExtraPassword, nullptr), 0);
    EXPECT_EQ(IsSet(store), 0u);
    EXPECT_EQ(ProtectedFiles().size(), before);
    for (const std::string& f : ProtectedFiles()) EXPECT_TRUE(Opens(f, "")) << f;
    pw.get.clear();
    ExpectAllReadable(store, 2);
    EXPECT_EQ(pw.outstanding, 0);
}

// The HMAC under both verifiers, against RFC 2202 (a key longer than a block is hashed first).
TEST(StoreHmac, MatchesRfc2202)
{
    struct Case {
        std::string key, a, b, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi ", "There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", "",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Case& c : cases) {
        uint8_t mac[20];
        TarnStoreHmacSha1(reinterpret_cast<const unsigned char*>(c.key.data()), static_cast<uint32_t>(c.key.size()),
                          reinterpret_cast<const unsigned char*>(c.a.data()), static_cast<uint32_t>(c.a.size()),
                          reinterpret_cast<const unsigned char*>(c.b.data()), static_cast<uint32_t>(c.b.size()), mac);
        char hex[41];
        for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
        EXPECT_EQ(std::string(hex), c.mac) << c.a;
    }
}

// Stored INTEGER fields are read whole: a negative value or one wider than 32 bits is refused
// rather than read as its magnitude or its low bytes.
TEST(StoredIntegers, NegativeAndWideValuesAreRefused)
{
    struct Case {
        const char* hex;  // the value; a leading '-' makes it negative
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},          {"7D00", true, 32000},   {"FFFFFFFF", true, 0xFFFFFFFFu},
        {"100000000", false, 0}, {"100000001", false, 0}, {"10000000000000001", false, 0},
        {"-1", false, 0},        {"-7D00", false, 0},     {"-100000001", false, 0},
    };
    for (const Case& c : cases) {
        BIGNUM* bn = nullptr;
        ASSERT_GT(BN_hex2bn(&bn, c.hex), 0);
        ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn, nullptr);
        ASSERT_NE(integer, nullptr);
        uint32_t value = 99;
        EXPECT_EQ(TarnAsn1IntegerValue(integer, &value), c.ok) << c.hex;
        EXPECT_EQ(value, c.ok ? c.value : 99u) << c.hex;
        ASN1_INTEGER_free(integer);
        BN_free(bn);
    }
    uint32_t value = 99;
    EXPECT_FALSE(TarnAsn1IntegerValue(nullptr, &value));
}

// A password file whose iteration count is 2^32 + 1 or negative is refused as damaged, not read
// as a count of 1 or of its magnitude.
TEST(StoredIntegers, PasswordFileIterationCountsOutOfRange)
{
    TnLibCtx* lib = nullptr;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
    const unsigned char sha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    const unsigned char salt[24] = {1, 2, 3};
    const unsigned char verifier[20] = {4, 5, 6};
    unsigned char* der = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TarnBuildPasswordInfoAlloc(lib, sha1, sizeof sha1, 32000, salt, sizeof salt, verifier, sizeof verifier,
                                         &der, &length),
              0);
    auto withCount = [&](int64_t count, bool wide) {
        const unsigned char* at = der;
        Asn1PasswordInfoFileContents* record = d2i_Asn1PasswordInfoFileContents(nullptr, &at, long(length));
        EXPECT_NE(record, nullptr);
        if (wide) {
            EXPECT_EQ(ASN1_INTEGER_set_uint64(record->iterationCount, (uint64_t(1) << 32) + 1), 1);
        } else {
            EXPECT_EQ(ASN1_INTEGER_set_int64(record->iterationCount, count), 1);
        }
        unsigned char* out = nullptr;
        const int n = i2d_Asn1PasswordInfoFileContents(record, &out);
        std::vector<unsigned char> bytes(out, out + n);
        OPENSSL_free(out);
        Asn1PasswordInfoFileContents_free(record);
        return bytes;
    };
    TarnPasswordInfo info{};
    std::vector<unsigned char> good = withCount(32000, false);
    ASSERT_EQ(TarnDecodePasswordInfo(lib, good.data(), uint32_t(good.size()), &info), 0);
    EXPECT_EQ(info.iterationCount, 32000u);
    TarnFreePasswordInfo(lib, &info);
    for (const auto& bad : {withCount(0, true), withCount(-32000, false), withCount(-1, false)}) {
        EXPECT_EQ(TarnDecodePasswordInfo(lib, bad.data(), uint32_t(bad.size()), &info), TN_ERROR_PASSWORD_CHECK);
        EXPECT_EQ(info.iterationCount, 0u);
    }
    TnFree(lib, &der);
    TnDestroyLibCtx(&lib);
}

// A protected file that no password opens (damaged, or another account's) is left as it is by a
// change; it must not stop the change half way and so lock every other entry behind it.
TEST_F(PasswordTest, DamagedFileDoesNotBlockAChange)
{
    ScriptedPasswords pw;
    TnStorageCtx* store = NewStore(StoreFolder(), &pw);
    StoreAll(store, 5);
    pw.next = "one";
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
    const std::string damaged = StoreFolder() + "/ibekeys/damaged";
    {
        std::ofstream out(damaged, std::ios::binary);
        out << "not a protected blob";
    }
    pw.current = "one";
    pw.next = "two";
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
    pw.get = {"two"};
    ExpectAllReadable(store, 5);
    for (const std::string& f : ProtectedFiles()) {
        if (f == damaged) continue;
        EXPECT_TRUE(Opens(f, "two")) << f;
    }
    std::ifstream in(damaged, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "not a protected blob");
}

// A child process changes the password (or stores) and is killed at every point of the work; the
// entries then open under the old or the new password, and the store recovers.
TEST_F(PasswordTest, KilledChangeLosesNothing)
{
    std::string folder = StoreFolder();
    for (int killAt = 1;; ++killAt) {
        std::filesystem::remove_all(folder);
        {
            ScriptedPasswords setup;
            setup.next = "one";
            TnStorageCtx* store = NewStore(folder, &setup);
            StoreAll(store, 3);
            ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
        }
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TnFileCtx* killing = nullptr;
            if (TnCreateFileCtx(lib, KillingImpl, nullptr, &killing) != 0) ::_exit(3);
            gPlan = KillPlan{killAt, 0, 0, 0};
            ScriptedPasswords pw;
            pw.current = "one";
            pw.next = "two";
            TnStorageCtx* store = nullptr;
            TnStorageFileWin32Info info{killing, folder.c_str()};
            TnStoragePasswordManagerInfo manager = pw.Info();
            if (TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &store) != 0 ||
                TnAddStorageProvider(store, TnStorageFileWin32, &info) != 0 ||
                TnSetStorageParam(store, TnStorageParamPasswordManager, &manager) != 0)
                ::_exit(4);
            ::_exit(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr) == 0 ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (const std::string& f : ProtectedFiles()) EXPECT_TRUE(Opens(f, "one") || Opens(f, "two")) << killAt << f;
        // A user who gives the old password first and the new one when asked again reads it all.
        ScriptedPasswords reader;
        reader.get = {"one", "two"};
        ExpectAllReadable(NewStore(folder, &reader), 3);
        ScriptedPasswords later;
        later.get = {"two"};
        TnStorageCtx* after = NewStore(folder, &later);
        if (killAt > 1 || !killed) ExpectAllReadable(after, 3);
        if (!killed) break;
        ASSERT_LT(killAt, 50);
    }
}

TEST_F(PasswordTest, KilledStoreKeepsTheOldEntry)
{
    std::string folder = StoreFolder();
    ScriptedPasswords pw;
    TnStorageCtx* store = NewStore(folder, &pw);
    StoreAll(store, 4);
    for (int killAt = 1; killAt <= 2; ++killAt) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TnFileCtx* killing = nullptr;
            if (TnCreateFileCtx(lib, KillingImpl, nullptr, &killing) != 0) ::_exit(3);
            // First the write into the temporary file, then its rename over the entry.
            gPlan = killAt == 1 ? KillPlan{0, 1, 0, 0} : KillPlan{1, 0, 0, 0};
            TnStorageCtx* child_store = nullptr;
            TnStorageFileWin32Info info{killing, folder.c_str()};
            if (TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &child_store) != 0 ||
                TnAddStorageProvider(child_store, TnStorageFileWin32, &info) != 0)
                ::_exit(4);
            ::_exit(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, DsaKey(9), child_store) == 0 ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ExpectAllReadable(store, 4);
    }
}

// The person asked for the store's password on one thread may be answered only after a read of the
// same store on another thread: a host thread that shows the question for a worker handles its
// messages meanwhile, and one of them decrypts. That read goes on while the question is open.
TEST_F(PasswordTest, AReadOnAnotherThreadGoesOnWhileThePasswordIsAsked)
{
    PersonAtEachThread person;
    TnStorageCtx* store = LockedStore(&person);
    TnKeyObject* askedKey = NewKey();
    TnKeyObject* otherKey = NewKey();
    std::mutex mutex;
    std::condition_variable changed;
    bool otherDone = false;
    bool doneWhileAsked = false;
    int otherStatus = -1;
    std::thread other;
    person.whileAsked = [&] {
        other = std::thread([&] {
            tTyped = "pw";
            const int status = TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, alice, otherKey, nullptr);
            std::lock_guard<std::mutex> lock(mutex);
            otherStatus = status;
            otherDone = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        doneWhileAsked = changed.wait_for(lock, std::chrono::seconds(30), [&] { return otherDone; });
    };
    tTyped = "pw";
    EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, alice, askedKey, nullptr), 0);
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(doneWhileAsked) << "the other thread's read waited for the question to end";
    EXPECT_EQ(otherStatus, 0);
}

// The dialog asking for the store's password checks a wrong and then the right text against the
// store, and a message its loop handles reads through the store, whose question opens the dialog
// again, which reads again: three questions open at once on one thread. Each use gets its own
// answer, none frees or replaces what another still uses, and once the innermost ones are given
// back, another thread's read goes on while the outermost question is still open and again after
// it has been given back.
TEST_F(PasswordTest, AStoreUsedFromInsideItsOwnPasswordQuestionServesEveryUse)
{
    const std::thread::id asker = std::this_thread::get_id();
    const char* checking = nullptr;
    std::vector<int> nestedReads;
    int whileOpen = -1;
    DialogUsingItsStore dialog;
    TnStorageCtx* store = LockedStore(DialogUsingItsStore::Callback, &dialog);
    dialog.answerAt = [&](int open) -> std::string {
        if (std::this_thread::get_id() != asker) return "pw";
        if (checking) return checking;
        if (open == 1) {
            checking = "wrong";
            EXPECT_EQ(IsCorrect(store), 0u);
            checking = "pw";
            EXPECT_EQ(IsCorrect(store), 1u);
            checking = nullptr;
        }
        if (open < 3) nestedReads.push_back(ReadSigningKey(store));
        if (open == 1) OnAnotherThread("a read while the question is open", [&] { whileOpen = ReadSigningKey(store); });
        return "pw";
    };
    EXPECT_EQ(ReadSigningKey(store), 0);
    EXPECT_EQ(nestedReads, (std::vector<int>{0, 0}));
    EXPECT_EQ(whileOpen, 0);
    int after = -1;
    OnAnotherThread("a read after the question", [&] { after = ReadSigningKey(store); });
    EXPECT_EQ(after, 0);
    EXPECT_EQ(ReadSigningKey(store), 0);
}

// The same thread coming back in from its own question leaves the store's password guarded: while
// one of its uses has its answer, no other thread's use can take the password lock; while a
// question is being answered, and after the outermost give-back, any can.
TEST_F(PasswordTest, EachUseOfAThreadGuardsThePasswordFromItsAnswerToItsGiveBack)
{
    DialogUsingItsStore dialog;
    TnStorageCtx* store = LockedStore(DialogUsingItsStore::Callback, &dialog);
    std::vector<bool> held;
    auto look = [&] {
        bool taken = false;
        std::thread([&] {
            std::mutex& lock = TarnProviderData(store)->passwordLock;
            taken = !lock.try_lock();
            if (!taken) lock.unlock();
        }).join();
        held.push_back(taken);
    };
    auto use = [&](int open) {
        char *first = nullptr, *second = nullptr;
        uint32_t firstLength = 0, secondLength = 0;
        EXPECT_EQ(TarnAskPassword(store, TN_PASSWORD_GET, &first, &firstLength, &second, &secondLength), 0);
        EXPECT_EQ(std::string(second, secondLength), "pw" + std::to_string(open));
        look();
        TarnGiveBackPasswords(store);
        look();
    };
    dialog.answerAt = [&](int open) {
        look();
        if (open < 3) use(open + 1);
        return "pw" + std::to_string(open);
    };
    use(1);
    EXPECT_EQ(held, (std::vector<bool>{false, false, false, true, false, true, false, true, false}));
}

// A dialog that tries what the person typed on the store while the store's own check asks it: the
// dialog's check of the right text says right, and the store's check of the wrong text the dialog
// then gives says wrong.
TEST_F(PasswordTest, ACheckMadeInsideACheckLeavesEachItsOwnAnswer)
{
    DialogUsingItsStore dialog;
    TnStorageCtx* store = LockedStore(DialogUsingItsStore::Callback, &dialog);
    uint32_t inner = 99;
    dialog.answerAt = [&](int open) -> std::string {
        if (open == 1) {
            inner = IsCorrect(store);
            return "wrong";
        }
        return "pw";
    };
    EXPECT_EQ(IsCorrect(store), 0u);
    EXPECT_EQ(inner, 1u);
}

// Two threads ask at once, tens of thousands of times, whether the store has a password: each
// reads its own answer, never the other's reset of it.
TEST_F(PasswordTest, ThreadsAskingWhetherThereIsAPasswordEachGetTheirOwnAnswer)
{
    ScriptedPasswords pw;
    pw.next = "pw";
    TnStorageCtx* store = NewStore(StoreFolder(), &pw);
    ASSERT_EQ(TnSetStorageParam(store, TnStorageParamWinExtraPassword, nullptr), 0);
    constexpr int kAsks = 10000;
    std::atomic<int> wrong{0};
    auto ask = [&] {
        for (int turn = 0; turn < kAsks; ++turn) {
            uint32_t* answer = nullptr;
            if (TnGetStorageParam(store, TnStorageParamIsExtraPassword, &answer) != 0 || !answer || *answer != 1)
                ++wrong;
        }
    };
    std::thread one(ask);
    std::thread two(ask);
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << 2 * kAsks << " answers";
}

// A thread that checked the right password keeps its answer when another thread's check of a
// wrong one ends before it reads it: the answer handed out is the checking thread's own.
TEST_F(PasswordTest, ACheckedPasswordsAnswerIsTheCheckingThreads)
{
    PersonAtEachThread person;
    TnStorageCtx* store = LockedStore(&person);
    tTyped = "pw";
    uint32_t* right = nullptr;
    ASSERT_EQ(TnGetStorageParam(store, TnStorageParamIsCorrectPassword, &right), 0);
    ASSERT_EQ(*right, 1u);
    std::thread([&] {
        tTyped = "wrong";
        uint32_t* wrong = nullptr;
        ASSERT_EQ(TnGetStorageParam(store, TnStorageParamIsCorrectPassword, &wrong), 0);
        EXPECT_EQ(*wrong, 0u);
    }).join();
    EXPECT_EQ(*right, 1u);
}

}  // namespace
