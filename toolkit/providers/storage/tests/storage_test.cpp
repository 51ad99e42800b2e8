// Storage contexts and the file store: the provider chain, every entry type through a restart,
// the current-district records, file permissions and the file-name machinery.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "crypto/api/keyobj.h"
#include "crypto/ibecache/ibecache.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/filestorage/filestore.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/storagectx.h"
#include "providers/time/tntime.h"
#include "storefixture.h"
#include "tn/dsa.h"
#include "tn/ibe.h"

namespace {

// Runs the storage context and its file provider against real folders, then looks at the same data
// from three sides: returned objects, entry counts and the files on disk. Entries go in through
// TnStoreEntry with a type, a reference that selects the owner and an object, and come back
// through TnRetrieveEntry by index and reference. Counts tie the two together, since a retrieve
// past the count answers not found. Contexts and districts made by hand are mostly put on the
// fixture's lists, while the restart test destroys its second library context itself. The last
// tests go below that interface, to file names, record bytes and leftover temporary files.
class StorageTest : public StoreFixture {};

// The record decoders take 32-bit lengths. The narrowing would cut a buffer of 4 GiB or more, but
// the records measured here have fewer than twenty bytes.
uint32_t U(const Bytes& b)
{
    return static_cast<uint32_t>(b.size());
}

// "a0.test" and the like (built by appending, which GCC 12's overlap warning leaves alone).
std::string DomainName(char prefix, int i)
{
    std::string name(1, prefix);
    // One character is appended for the digit, so i must stay within 0 to 9: ('b', 2) gives
    // "b2.test", while 10 would give ':' in place of a digit.
    name += static_cast<char>('0' + i);
    name += ".test";
    return name;
}

// Building a std::string from a null pointer is undefined, so an unset field becomes "" and the
// comparison fails normally. Null and empty look alike afterwards, so a test that must tell them
// apart compares the pointer itself.
std::string Text(const char* s)
{
    return s ? s : "";
}

// One context is taken through two states: first with no real provider, where calls must fail with
// distinct codes, then with the file provider attached, where password parameters start to have
// meaning.
TEST_F(StorageTest, NullProviderAndContextRules)
{
    TnStorageCtx* ctx = nullptr;
    ASSERT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &ctx), 0);
    stores.push_back(ctx);
    // Starting from 7 shows that the call writes 0 to the count even though it returns an error.
    uint32_t count = 7;
    EXPECT_EQ(TnGetEntryCount(lib, ctx, TN_ENTRY_POLICY, nullptr, &count), TN_ERROR_NO_STORAGE_PROVIDER_LOADED);
    EXPECT_EQ(count, 0u);
    // With no provider loaded, an unsupported type still gets its own code instead of the
    // no-provider one, and a null context is told apart from both.
    EXPECT_EQ(TnStoreEntry(lib, 11, nullptr, nullptr, ctx), TN_ERROR_UNSUPPORTED);
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_POLICY, nullptr, nullptr, nullptr), TN_ERROR_NO_STORAGE_CTX);
    uint32_t* answer = nullptr;
    EXPECT_EQ(TnGetStorageParam(ctx, TnStorageParamIsCorrectPassword, &answer), TN_ERROR_INVALID_STORAGE_CTX);
    // The failing create is given the address of the context in use, and the lines below go on
    // with ctx, so they depend on a failed create leaving the pointer unchanged.
    EXPECT_EQ(TnCreateStorageCtx(lib, nullptr, nullptr, &ctx), TN_ERROR_NO_IMPL);

    // The file provider replaces the null provider inside the context: the chain stays one long.
    std::string folder = StoreFolder();
    TnStorageFileWin32Info info{nullptr, folder.c_str()};
    ASSERT_EQ(TnAddStorageProvider(ctx, TnStorageFileWin32, &info), 0);
    EXPECT_EQ(ctx->next, nullptr);
    EXPECT_EQ(ctx->providerFlags, 0xC01u);
    ScriptedPasswords passwords;
    TnStoragePasswordManagerInfo manager = passwords.Info();
    EXPECT_EQ(TnSetStorageParam(ctx, TnStorageParamPasswordManager, &manager), 0);
    // The password manager can be set once per context. Passing the very same structure again is
    // refused too, so a caller cannot swap or refresh it by setting it twice.
    EXPECT_EQ(TnSetStorageParam(ctx, TnStorageParamPasswordManager, &manager), TN_ERROR_INVALID_SET);
    // Whether a password is correct cannot be answered before there is one, so this is an error;
    // whether it is an extra password has the plain answer 0. The answer arrives through a pointer
    // that the test reads and does not free.
    EXPECT_EQ(TnGetStorageParam(ctx, TnStorageParamIsCorrectPassword, &answer), TN_ERROR_NO_PASSWORD);
    ASSERT_EQ(TnGetStorageParam(ctx, TnStorageParamIsExtraPassword, &answer), 0);
    EXPECT_EQ(*answer, 0u);
}

// Two folders hold 2 and 3 districts, and a third context chains both. An index into the chain
// runs on across providers: 0 and 1 fall in the first folder, 2 to 4 in the second, and 5 is the
// first index past the end.
TEST_F(StorageTest, ChainWalkCrossesProviders)
{
    std::string a = StoreFolder() + "/a", b = StoreFolder() + "/b";
    // The folders are filled through contexts of their own, so it is known which provider holds
    // what before the chain is built over the same paths.
    TnStorageCtx* first = NewStore(a);
    TnStorageCtx* second = NewStore(b);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, RealDistrict(DomainName('a', i)), first), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, RealDistrict(DomainName('b', i)), second), 0);
    TnStorageCtx* chain = NewStore(a);
    TnStorageFileWin32Info info{nullptr, b.c_str()};
    ASSERT_EQ(TnAddStorageProvider(chain, TnStorageFileWin32, &info), 0);
    // The first slot already holds a file provider, so this one is appended. That differs from the
    // first add on a new context, which takes the place of the null provider and leaves next null.
    ASSERT_NE(chain->next, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(TnGetEntryCount(lib, chain, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 5u);

    // A new district object per read keeps an earlier name from passing for a result. The status
    // goes out through a pointer because the lambda returns a string, and ASSERT macros work only
    // in functions returning void.
    auto textAt = [&](TnStorageCtx* ctx, uint32_t index, int* status) {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
        districts.push_back(d);
        *status = TnRetrieveEntry(lib, ctx, TN_ENTRY_DISTRICT_PARAMS, index, nullptr, d, nullptr);
        return Text(d->qualifiedName);
    };
    int status = 0;
    // Index 3 is the second provider's entry 1.
    std::string direct = textAt(second, 1, &status);
    ASSERT_EQ(status, 0);
    // Which district sits at entry 1 is not assumed: the name read directly from the second store
    // is the expected value, and 3 - 2 = 1 links the two indexes. The prefix check below then
    // proves that it came from the 'b' folder.
    EXPECT_EQ(textAt(chain, 3, &status), direct);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(direct[0], 'b');
    textAt(chain, 5, &status);
    EXPECT_EQ(status, TN_ERROR_ENTRY_NOT_FOUND);
    // A delete past the end deletes nothing and succeeds.
    EXPECT_EQ(TnDeleteEntry(lib, chain, TN_ENTRY_DISTRICT_PARAMS, nullptr, 5), 0);
    ASSERT_EQ(TnGetEntryCount(lib, chain, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(TnDeleteEntry(lib, chain, TN_ENTRY_DISTRICT_PARAMS, nullptr, 3), 0);
    // The delete went through the chain, yet the count is asked of the separate context on the
    // same folder. Getting 3 - 1 = 2 shows that the right provider lost an entry and that the
    // other context sees the change.
    ASSERT_EQ(TnGetEntryCount(lib, second, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 2u);
}

// One of each entry type, stored by one context and read back by a fresh library context, as
// after a restart; then every one deleted.
TEST_F(StorageTest, EveryTypeSurvivesARestartAndIsDeleted)
{
    TnIBECacheCtx* cache = nullptr;
    ASSERT_EQ(TnCreateIBECacheCtx(lib, TnIBECacheCtxImplBasic, nullptr, &cache), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamIBECacheCtx, cache), 0);
    TnDistrictObject* cached = NewDistrict("cached.example#4");
    TnStorageCtx* store = NewStore(StoreFolder());
    TnIdentityObject* alice = Person("alice@example.com");

    TnDistrictObject* current = RealDistrict("example.com");
    TnTime now{};
    ASSERT_EQ(TnGetTime(lib, &now), 0);
    // The window must contain the present, because a current district outside its validity is not
    // returned. Ending on 1 January five years ahead leaves at least four years, whatever day the
    // test runs.
    current->validFrom = TnTime{2020, 1, 1, 0, 0, 0};
    current->validUntil = TnTime{now.year + 5, 1, 1, 0, 0, 0};
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("example.com"), current, store), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, current, store), 0);
    // The reference changes with the type: a domain name for the current district, the district
    // object for tokens, an identity for keys. Two tokens under one district must both be kept,
    // and the second must not replace the first.
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, current, const_cast<char*>("token-1"), store), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, current, const_cast<char*>("token-2"), store), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, alice, IbeKey(alice), store), 0);
    // Kept in a variable because its private value is compared with the key read back further
    // down.
    TnKeyObject* dsa = DsaKey(3);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, dsa, store), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_POLICY, const_cast<char*>("client"),
                           Policy("<policy><brand>B</brand></policy>"), store),
              0);
    ASSERT_EQ(TarnStoreIBECacheEntry(nullptr, store, cached, nullptr), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SYMMETRIC_KEY, alice, SymKey(9), store), 0);
    // An entry type without its object is refused before anything is written.
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, SymKey(1), store), TN_ERROR_INVALID_STORAGE_ENTRY);
    // The code tells which argument was wrong: a symmetric key offered as a signing key fails as
    // the entry, a missing identity fails as the reference.
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, nullptr, IbeKey(alice), store), TN_ERROR_INVALID_STORAGE_REF);

    // Files 0600, folders 0700, and no name or address on disk.
    for (const std::string& f : FilesBelow(StoreFolder())) {
        EXPECT_EQ(ModeOf(f), 0600) << f;
        EXPECT_EQ(ModeOf(std::filesystem::path(f).parent_path().string()), 0700) << f;
        EXPECT_EQ(f.find("alice"), std::string::npos);
    }
    EXPECT_EQ(ModeOf(StoreFolder()), 0700);

    // A new library context reads everything back.
    TnLibCtx* lib2 = nullptr;
    // The second context gets its own integer, file and storage contexts, so what it reads must
    // come from the folder. The identity alice is reused, but just as a reference to look entries
    // up.
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib2), 0);
    TnMpIntCtx* mp2 = nullptr;
    ASSERT_EQ(TnCreateMpIntCtx(lib2, TnMpIntImplOpenSSL, nullptr, &mp2), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib2, TnLibCtxParamMpCtx, mp2), 0);
    TnFileCtx* files2 = nullptr;
    ASSERT_EQ(TnCreateFileCtx(lib2, TnFileImplWin32, nullptr, &files2), 0);
    TnStorageCtx* again = nullptr;
    ASSERT_EQ(TnCreateStorageCtx(lib2, TnStorageImplBasic, nullptr, &again), 0);
    std::string folder = StoreFolder();
    TnStorageFileWin32Info info{files2, folder.c_str()};
    ASSERT_EQ(TnAddStorageProvider(again, TnStorageFileWin32, &info), 0);

    TnDistrictObject* d1 = nullptr;
    ASSERT_EQ(TnCreateDistrictObject(lib2, TnDistrictImplMpCtx, mp2, &d1), 0);
    TnTime stored{};
    // The last argument receives a time, checked by its year alone because the store ran shortly
    // after now was read.
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>("example.com"), d1, &stored),
              0);
    EXPECT_EQ(Text(d1->qualifiedName), "example.com#1");
    EXPECT_EQ(Text(d1->domainName), "example.com");
    EXPECT_EQ(stored.year, now.year);

    TnDistrictObject* d2 = nullptr;
    ASSERT_EQ(TnCreateDistrictObject(lib2, TnDistrictImplMpCtx, mp2, &d2), 0);
    // The qualified name is set before the retrieve fills in the parameters. The same object is
    // then the reference for the token lookups and deletes, so it has to stay alive until those
    // are done.
    ASSERT_EQ(TnSetDistrictParam(d2, TnDistrictParamQualifiedName, const_cast<char*>("example.com#1")), 0);
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, d2, nullptr), 0);
    EXPECT_EQ(Text(d2->providerText), ParamsText("example.com"));
    EXPECT_GT(d2->paramCount, 0u);
    uint32_t count = 0;
    ASSERT_EQ(TnGetEntryCount(lib2, again, TN_ENTRY_AUTH_TOKEN, d2, &count), 0);
    EXPECT_EQ(count, 2u);
    // A set makes the check independent of the order in which tokens are listed. It also catches
    // one token returned for both indexes, since the set would then hold one string instead of
    // two.
    std::set<std::string> tokens;
    for (uint32_t i = 0; i < 2; ++i) {
        const char* token = nullptr;
        ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_AUTH_TOKEN, i, d2, &token, nullptr), 0);
        tokens.insert(Text(token));
    }
    EXPECT_EQ(tokens, (std::set<std::string>{"token-1", "token-2"}));
    const char* none = nullptr;
    EXPECT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_AUTH_TOKEN, 2, d2, &none, nullptr), TN_ERROR_ENTRY_NOT_FOUND);

    TnKeyObject* k4 = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib2, TnKeyImplMpCtx, mp2, &k4), 0);
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_IBE_PRIVATE_KEY, 0, alice, k4, nullptr), 0);
    EXPECT_EQ(k4->keyType & 0xFFu, 1u);
    TnKeyObject* k5 = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib2, TnKeyImplMpCtx, mp2, &k5), 0);
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_SIGNING_KEY, 0, alice, k5, nullptr), 0);
    TnDsaPriKeyInfo *x1 = nullptr, *x2 = nullptr;
    ASSERT_EQ(TnGetKeyParam(dsa, TnKeyParamDSAPrivate, &x1), 0);
    ASSERT_EQ(TnGetKeyParam(k5, TnKeyParamDSAPrivate, &x2), 0);
    // Comparing whole byte strings covers the length as well, so a private value that lost or
    // gained a leading zero on its way through the file would fail here.
    EXPECT_EQ(Bytes(x1->x, x1->x + x1->xLength), Bytes(x2->x, x2->x + x2->xLength));
    TnPolicyCtx* policy = nullptr;
    ASSERT_EQ(TnCreatePolicyCtx(lib2, TarnPolicyDoNothing, nullptr, &policy), 0);
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_POLICY, 0, const_cast<char*>("client"), policy, nullptr), 0);
    EXPECT_EQ(Text(policy->policyText), "<policy><brand>B</brand></policy>");
    TnKeyObject* k9 = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib2, TnKeyImplMpCtx, mp2, &k9), 0);
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_SYMMETRIC_KEY, 0, alice, k9, nullptr), 0);
    TnItem* sym = nullptr;
    ASSERT_EQ(TnGetKeyParam(k9, TnKeyParamSymmetricData, &sym), 0);
    EXPECT_EQ(sym->len, 32u);
    // The 9 is the argument given to SymKey when the key was stored, so byte 1 must be 9 * 7 + 1 =
    // 64. A change of that argument has to be made here too.
    EXPECT_EQ(sym->data[1], 9 * 7 + 1);
    // Only the algorithm bits are compared; other bits of the key type may differ without failing
    // the test.
    EXPECT_EQ(k9->keyType & TN_KEY_TYPE_ALG_MASK, TN_KEY_TYPE_AES & TN_KEY_TYPE_ALG_MASK);

    TnIBECacheCtx* cache2 = nullptr;
    ASSERT_EQ(TnCreateIBECacheCtx(lib2, TnIBECacheCtxImplBasic, nullptr, &cache2), 0);
    ASSERT_EQ(TnGetEntryCount(lib2, again, TN_ENTRY_IBE_CACHE, nullptr, &count), 0);
    EXPECT_EQ(count, 1u);
    // The cache entry is loaded into a cache context passed as the object. The entry count is then
    // asked of the cache itself, which shows that the record was taken in and not merely read.
    ASSERT_EQ(TnRetrieveEntry(lib2, again, TN_ENTRY_IBE_CACHE, 0, nullptr, cache2, nullptr), 0);
    uint32_t entries = 0;
    ASSERT_EQ(cache2->entryCount(cache2, &entries), 0);
    EXPECT_EQ(entries, 1u);

    // Deleting every entry leaves nothing to count.
    struct Case {
        uint32_t type;
        void* reference;
    } cases[] = {{TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("example.com")},
                 {TN_ENTRY_DISTRICT_PARAMS, d2},
                 {TN_ENTRY_AUTH_TOKEN, d2},
                 {TN_ENTRY_AUTH_TOKEN, d2},
                 {TN_ENTRY_IBE_PRIVATE_KEY, alice},
                 {TN_ENTRY_SIGNING_KEY, alice},
                 {TN_ENTRY_POLICY, const_cast<char*>("client")},
                 {TN_ENTRY_IBE_CACHE, nullptr},
                 {TN_ENTRY_SYMMETRIC_KEY, alice}};
    for (const Case& c : cases) EXPECT_EQ(TnDeleteEntry(lib2, again, c.type, c.reference, 0), 0) << c.type;
    // A delete that finds nothing also returns 0, so the statuses above prove little and the
    // counts carry the check. They wait for a second loop because after the first token row one
    // token is still there.
    for (const Case& c : cases) {
        ASSERT_EQ(TnGetEntryCount(lib2, again, c.type, c.reference, &count), 0);
        EXPECT_EQ(count, 0u) << c.type;
    }

    // Teardown runs from users to what they use: keys and districts before mp2, the storage
    // context before files2, and lib2 after everything made from it.
    TnDestroyIBECacheCtx(&cache2);
    TnDestroyPolicyCtx(&policy);
    TnDestroyKeyObject(&k4);
    TnDestroyKeyObject(&k5);
    TnDestroyKeyObject(&k9);
    TnDestroyDistrictObject(&d1);
    TnDestroyDistrictObject(&d2);
    TnDestroyStorageCtx(&again);
    TnDestroyFileCtx(&files2);
    TnDestroyMpIntCtx(&mp2);
    TnDestroyLibCtx(&lib2);
    TnDestroyIBECacheCtx(&cache);
}

// Signing certificates and keys with their certificate, in both layouts (the older one keeps
// certificates unprotected), through a fresh context.
TEST_F(StorageTest, CertificatesAndKeysWithCertificates)
{
    TnIdentityObject* bob = Person("bob@example.com");
    // The first pass names its folder in the info structure. The second passes no info, so the
    // provider chooses the place itself, and the test has to search the whole root for its files.
    for (bool client : {false, true}) {
        TnStorageCtx* store = nullptr;
        ASSERT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &store), 0);
        std::string folder = StoreFolder();
        TnStorageFileWin32Info info{nullptr, folder.c_str()};
        ASSERT_EQ(client ? TnAddStorageProvider(store, TnStorageFileWin32Client, nullptr)
                         : TnAddStorageProvider(store, TnStorageFileWin32, &info),
                  0);
        stores.push_back(store);
        Bytes der;
        TnKeyObject* key = nullptr;
        TnCertObject* cert = NewCert(&der, &key);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_CERT, bob, cert, store), 0);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, bob, key, store), 0);
        // A certificate without DER, or a key without a partner certificate, is refused.
        EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_CERT, bob, EmptyCert(), store), TN_ERROR_INVALID_STORAGE_ENTRY);
        EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, bob, DsaKey(2), store),
                  TN_ERROR_INVALID_STORAGE_ENTRY);
        if (client) {
            std::vector<std::string> files = FilesBelow(root_->path().string() + "/");
            // Starting from false means that finding no file below the certificate folder fails
            // the test, just as a file whose bytes differ from the DER does.
            bool raw = false;
            for (const std::string& f : files) {
                if (f.find("/Orvanta/SigningCerts/") == std::string::npos) continue;
                std::ifstream in(f, std::ios::binary);
                raw = Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == der;
            }
            EXPECT_TRUE(raw);
        }
        TnCertObject* back = EmptyCert();
        ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_CERT, 0, bob, back, nullptr), 0) << client;
        TnItem* item = nullptr;
        ASSERT_EQ(TnGetCertParam(back, TnCertParamX509DerData, &item), 0);
        EXPECT_EQ(Bytes(item->data, item->data + item->len), der);
        TnKeyObject* withCert = NewKey();
        ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY_AND_CERT, 0, bob, withCert, nullptr), 0) << client;
        // The certificate stored with the key is reached through the key as its partner. It must
        // give the same DER as the certificate stored alone, although it came from the other entry
        // type.
        TnCertObject* partner = nullptr;
        ASSERT_EQ(TnGetKeyParam(withCert, TnKeyParamPartnerCert, &partner), 0);
        ASSERT_EQ(TnGetCertParam(partner, TnCertParamX509DerData, &item), 0);
        EXPECT_EQ(Bytes(item->data, item->data + item->len), der);
        // The two types are separate entries for the same identity, so each is deleted and counted
        // under its own type. The count starts at 9 so that a call which wrote nothing could not
        // pass for zero.
        for (uint32_t type : {TN_ENTRY_SIGNING_CERT, TN_ENTRY_SIGNING_KEY_AND_CERT}) {
            ASSERT_EQ(TnDeleteEntry(lib, store, type, bob, 0), 0);
            uint32_t count = 9;
            ASSERT_EQ(TnGetEntryCount(lib, store, type, bob, &count), 0);
            EXPECT_EQ(count, 0u);
        }
    }
}

// Covers what a current-district lookup can meet: a record saying that the name has none, a record
// inside or outside its validity window, no record at all, and districts that are refused or
// skipped when stored.
TEST_F(StorageTest, CurrentDistrictRecords)
{
    TnStorageCtx* store = NewStore(StoreFolder());
    auto fresh = [&]() {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
        districts.push_back(d);
        return d;
    };
    // No current district for the name: the 9-byte record.
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("none.org"), nullptr, store), 0);
    std::vector<std::string> files = FilesBelow(StoreFolder() + "/currentdistrict");
    ASSERT_EQ(files.size(), 1u);
    TnDistrictObject* d = fresh();
    ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>("none.org"), d, nullptr), 0);
    EXPECT_EQ(Text(d->domainName), "none.org");
    // The lookup succeeds and fills the domain, so the null qualified name is what separates
    // "known to have no current district" from a real answer. A caller that checks the status
    // alone would confuse the two.
    EXPECT_EQ(d->qualifiedName, nullptr);

    // A missing name: count 0, so the walk answers not found.
    EXPECT_EQ(
        TnRetrieveEntry(lib, store, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>("other.org"), fresh(), nullptr),
        TN_ERROR_ENTRY_NOT_FOUND);

    TnTime now{};
    ASSERT_EQ(TnGetTime(lib, &now), 0);
    uint32_t seconds = 0;
    ASSERT_EQ(TarnConvertTimeToSeconds(lib, &now, &seconds), 0);
    // Adding a signed 64-bit offset widens the sum first, so -86400 gives the same time yesterday
    // instead of wrapping. The cast back holds while the sum stays within 32 unsigned bits.
    auto at = [&](int64_t offset) {
        TnTime t{};
        TarnSecondsToTnTime(static_cast<uint32_t>(seconds + offset), &t);
        return t;
    };
    // from and until are seconds relative to now. The limit for a start in the future is one day,
    // 86400: 3600 is under it, 2 * 86400 = 172800 is over.
    struct Case {
        const char* name;
        int64_t from, until;
        int status;
    } cases[] = {
        {"valid.org", -1000, 100000, 0},
        {"soon.org", 3600, 100000, 0},                                  // starts within a day
        {"later.org", 2 * 86400, 9 * 86400, TN_ERROR_ENTRY_NOT_FOUND},  // starts after a day
        {"expired.org", -9 * 86400, -86400, TN_ERROR_ENTRY_NOT_FOUND},  // fetched again, never an error
    };
    for (const Case& c : cases) {
        TnDistrictObject* named = ParamsDistrict(std::string(c.name) + "#2", "t");
        // Both ends are set before the store, because a district without known validity is
        // refused. The store accepts expired and far-off windows as well; the window is judged
        // when the record is read.
        named->validFrom = at(c.from);
        named->validUntil = at(c.until);
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>(c.name), named, store), 0);
        TnDistrictObject* out = fresh();
        EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>(c.name), out, nullptr),
                  c.status)
            << c.name;
        // A lookup that answers not found must also leave the output object without a qualified
        // name, so that no rejected district can be picked up from it.
        EXPECT_EQ(out->qualifiedName != nullptr, c.status == 0) << c.name;
    }
    // A district whose validity is not known is refused.
    TnDistrictObject* unknown = ParamsDistrict("x.org#1", "t");
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("x.org"), unknown, store),
              TN_ERROR_INVALID_STORAGE_ENTRY);
    // A district whose domain came from its qualified name is not stored (nothing to do).
    TnDistrictObject* derived = NewDistrict("derived.org#3");
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("derived.org"), derived, store), 0);
    uint32_t count = 9;
    // The store above returned 0 although it wrote nothing, so its status does not prove that a
    // record exists. The count does.
    ASSERT_EQ(TnGetEntryCount(lib, store, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("derived.org"), &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(StorageTest, HashedNamesAndRecords)
{
    char* name = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(TarnGetNameFromStringsAlloc(lib, "passwordfile", 12, nullptr, 0, &name, &length), 0);
    // SHA-1 gives 20 bytes, and Base64 turns them into seven groups of four characters, 28 in all.
    // The last group carries two bytes, hence exactly one '=' at the end. A '/' would act as a
    // path separator in a file name.
    EXPECT_EQ(length, 28u);
    EXPECT_EQ(name[27], '=');
    EXPECT_EQ(std::strchr(name, '/'), nullptr);
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d, in Base64 with '/' as '^'.
    char* abc = nullptr;
    // The two strings are hashed as one run of bytes with no separator, so "ab" with "c" gives the
    // digest of "abc". The split between them leaves no trace in the name.
    ASSERT_EQ(TarnGetNameFromStringsAlloc(lib, "ab", 2, "c", 1, &abc, &length), 0);
    EXPECT_STREQ(abc, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    TnFree(lib, &name);
    TnFree(lib, &abc);

    // Symmetric-key record: one byte past keyData is refused.
    const unsigned char id[] = {1, 2, 3};
    const unsigned char key[] = {9, 8};
    unsigned char* der = nullptr;
    ASSERT_EQ(TarnEncodeSymKeyDataAlloc(lib, 0x01800000, id, 3, key, 2, &der, &length), 0);
    Bytes fixed(der, der + length);
    // The outer length 0x0F is 15: 6 bytes for the integer with its header, 5 for the three-byte
    // id and 4 for the two-byte key. The integer holds 0x01800000, high byte first.
    EXPECT_EQ(fixed, (Bytes{0x30, 0x0F, 0x02, 0x04, 0x01, 0x80, 0x00, 0x00, 0x04, 0x03, 1, 2, 3, 0x04, 0x02, 9, 8}));
    const unsigned char *outId = nullptr, *outKey = nullptr;
    uint32_t idLength = 0, keyLength = 0, type = 0;
    ASSERT_EQ(TarnDecodeSymKeyData(lib, fixed.data(), U(fixed), &outId, &idLength, &outKey, &keyLength, &type), 0);
    EXPECT_EQ(type, 0x01800000u);
    EXPECT_EQ(keyLength, 2u);
    Bytes longer = fixed;
    // Raising the outer length from 15 to 16 puts the added byte inside the sequence, after the
    // key. The trailing case below leaves the length alone, so its extra byte lies outside; both
    // must be refused.
    longer[1] = 0x10;
    longer.push_back(0);
    EXPECT_EQ(TarnDecodeSymKeyData(lib, longer.data(), U(longer), &outId, &idLength, &outKey, &keyLength, &type),
              TN_ERROR_UNKNOWN_BER);
    Bytes negative = fixed;
    // Byte 4 is the first content byte of the integer, after two header bytes for the sequence and
    // two for the integer. Its top bit is the sign, so 0x80 makes the value negative.
    negative[4] = 0x80;  // found by the fuzz target: a negative key type cannot be written back
    EXPECT_EQ(TarnDecodeSymKeyData(lib, negative.data(), U(negative), &outId, &idLength, &outKey, &keyLength, &type),
              TN_ERROR_UNKNOWN_BER);
    Bytes trailing = fixed;
    trailing.push_back(0);
    EXPECT_EQ(TarnDecodeSymKeyData(lib, trailing.data(), U(trailing), &outId, &idLength, &outKey, &keyLength, &type),
              TN_ERROR_UNKNOWN_BER);
    TnFree(lib, &der);

    // A DSA key without a partner certificate has no key-and-certificate record.
    unsigned char* kc = nullptr;
    EXPECT_EQ(TarnEncodeKeyAndCertAlloc(lib, DsaKey(1), &kc, &length), TN_ERROR_INVALID_PRI_KEY_OBJ);
}

TEST_F(StorageTest, IdentityEntriesByIndexAndMissingFolders)
{
    TnStorageCtx* store = NewStore(StoreFolder());
    TnIdentityObject* alice = Person("alice@example.com");
    uint32_t count = 5;
    // Nothing has been stored yet. A type with no entries answers success with count 0, and a
    // retrieve by index answers not found rather than some file error.
    ASSERT_EQ(TnGetEntryCount(lib, store, TN_ENTRY_SIGNING_KEY, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, nullptr, NewKey(), nullptr),
              TN_ERROR_ENTRY_NOT_FOUND);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, DsaKey(5), store), 0);
    // An identity selects its one entry: index 1 is a reference error at the provider.
    EXPECT_EQ(store->RetrieveEntry(store, TN_ENTRY_SIGNING_KEY, 1, alice, NewKey(), nullptr),
              TN_ERROR_INVALID_STORAGE_REF);
    // Without an identity the index alone selects, so the key stored for alice is also reached as
    // entry 0 of its type.
    ASSERT_EQ(TnRetrieveEntry(lib, store, TN_ENTRY_SIGNING_KEY, 0, nullptr, NewKey(), nullptr), 0);
    // A temporary file left by a killed writer is not an entry.
    std::vector<std::string> files = FilesBelow(StoreFolder() + "/signkeys");
    ASSERT_EQ(files.size(), 1u);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the count is taken.
    std::ofstream(files[0] + ".77.1.tmp~") << "partial";
    ASSERT_EQ(TnGetEntryCount(lib, store, TN_ENTRY_SIGNING_KEY, nullptr, &count), 0);
    EXPECT_EQ(count, 1u);
}

// What a writer stopped before its rename left goes at the next listing once its process is gone;
// a writer that runs keeps its file, and a name of another form is never taken.
TEST_F(StorageTest, TemporariesOfAGoneWriterGoAtTheNextListing)
{
    TnStorageCtx* store = NewStore(StoreFolder());
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, Person("alice@example.com"), DsaKey(5), store), 0);
    std::vector<std::string> files = FilesBelow(StoreFolder() + "/signkeys");
    ASSERT_EQ(files.size(), 1u);
    // Forking a child that ends at once yields a process number that did belong to a process and
    // no longer does, which a made-up number could not promise.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // The child leaves through _exit so that it runs no exit handlers and does not flush output
    // buffers copied from the parent.
    if (gone == 0) ::_exit(0);
    int status = 0;
    // Waiting is needed, not just tidy: until it is reaped, an ended child stays in the process
    // table and its number still looks taken.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const std::string left = files[0] + "." + std::to_string(gone) + ".1.tmp~";
    // The parent process stands for another writer that is still running, and the name after it
    // covers this process itself. The fourth has an 'x' before the number, so it no longer fits
    // the form even though that process is gone.
    const std::string running = files[0] + "." + std::to_string(::getppid()) + ".2.tmp~";
    const std::string own = files[0] + "." + std::to_string(::getpid()) + ".3.tmp~";
    const std::string other = files[0] + ".x" + std::to_string(gone) + ".1.tmp~";
    for (const std::string& name : {left, running, own, other}) std::ofstream(name) << "partial";
    uint32_t count = 0;
    // Counting lists the folder, and that listing does the cleanup, so it must come before the
    // checks on the files. The result 1 also shows that the temporaries left in place are not
    // taken for entries.
    ASSERT_EQ(TnGetEntryCount(lib, store, TN_ENTRY_SIGNING_KEY, nullptr, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(own));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(files[0]));
}

}  // namespace
