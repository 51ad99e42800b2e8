// The older client store: registry values paired with their update times, the registry verifier
// rules, and entries of the older layout found again through the storage context's walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/api/keyobj.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "platform/registry.h"
#include "providers/storage/filestorage/win32store.h"
#include "providers/storage/storagectx.h"
#include "storefixture.h"
#include "tn/dsa.h"
#include "tn/ibe.h"

namespace {

constexpr char kRoot[] = "Software\\Orvanta\\KrCOM";

class ClientStoreTest : public StoreFixture {
protected:
    TnStorageCtx* Client(ScriptedPasswords* passwords = nullptr)
    {
        TnStorageCtx* ctx = nullptr;
        EXPECT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &ctx), 0);
        EXPECT_EQ(TnAddStorageProvider(ctx, TnStorageFileWin32Client, nullptr), 0);
        if (passwords) {
            TnStoragePasswordManagerInfo manager = passwords->Info();
            EXPECT_EQ(TnSetStorageParam(ctx, TnStorageParamPasswordManager, &manager), 0);
        }
        stores.push_back(ctx);
        return ctx;
    }
    TnDistrictObject* Empty()
    {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
        districts.push_back(d);
        return d;
    }
    void SetRoot(const char* name, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, static_cast<const BYTE*>(data), size), 0);
        RegCloseKey(key);
    }
    std::string RootValue(const char* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kRoot, 0, KEY_READ, &key) != 0) return "<no key>";
        char buffer[128] = {};
        DWORD size = sizeof(buffer);
        LSTATUS s = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        return s == 0 ? std::string(buffer, size) : "<none>";
    }
    uint32_t IsSet(TnStorageCtx* store, int* status = nullptr)
    {
        uint32_t* answer = nullptr;
        int s = TnGetStorageParam(store, TnStorageParamIsExtraPassword, &answer);
        if (status) *status = s;
        return answer ? *answer : 99;
    }
};

TEST_F(ClientStoreTest, RegistryValuesPairWithTheirUpdateTimes)
{
    TnStorageCtx* client = Client();
    uint32_t count = 9;
    ASSERT_EQ(TnGetEntryCount(lib, client, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
    HKEY made = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Orvanta\\KrCOM\\parameters", 0, KEY_READ, &made), 0);
    RegCloseKey(made);

    const char* names[] = {"c.test", "a.test", "b.test"};
    for (const char* name : names)
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, RealDistrict(name), client), 0);
    ASSERT_EQ(TnGetEntryCount(lib, client, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 3u);
    TnTime now{};
    ASSERT_EQ(TnGetTime(lib, &now), 0);
    // By index, in the order the values were first set, each with its own update time.
    for (uint32_t i = 0; i < 3; ++i) {
        TnDistrictObject* d = Empty();
        TnTime stored{};
        ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_DISTRICT_PARAMS, i, nullptr, d, &stored), 0);
        EXPECT_EQ(std::string(d->qualifiedName), std::string(names[i]) + "#1");
        EXPECT_EQ(std::string(d->providerText), ParamsText(names[i]));
        EXPECT_EQ(stored.year, now.year);
    }
    // By name.
    TnDistrictObject* byName = Empty();
    ASSERT_EQ(TnSetDistrictParam(byName, TnDistrictParamQualifiedName, const_cast<char*>("a.test#1")), 0);
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, byName, nullptr), 0);
    EXPECT_EQ(std::string(byName->providerText), ParamsText("a.test"));
    ASSERT_EQ(TnDeleteEntry(lib, client, TN_ENTRY_DISTRICT_PARAMS, nullptr, 0), 0);
    ASSERT_EQ(TnGetEntryCount(lib, client, TN_ENTRY_DISTRICT_PARAMS, nullptr, &count), 0);
    EXPECT_EQ(count, 2u);
    TnDistrictObject* first = Empty();
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_DISTRICT_PARAMS, 0, nullptr, first, nullptr), 0);
    EXPECT_STREQ(first->qualifiedName, "a.test#1");

    // Current districts: with a name, and the mark that the name has none.
    TnDistrictObject* current = ParamsDistrict("x.org#5", "t");
    current->validFrom = TnTime{2020, 1, 1, 0, 0, 0};
    current->validUntil = TnTime{2099, 1, 1, 0, 0, 0};
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("x.org"), current, client), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("y.org"), nullptr, client), 0);
    TnDistrictObject* x = Empty();
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>("x.org"), x, nullptr), 0);
    EXPECT_STREQ(x->qualifiedName, "x.org#5");
    TnDistrictObject* y = Empty();
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_CURRENT_DISTRICT, 0, const_cast<char*>("y.org"), y, nullptr), 0);
    EXPECT_STREQ(y->domainName, "y.org");
    EXPECT_EQ(y->qualifiedName, nullptr);
}

// The file store also collects the tokens the older store left under the application data; a
// token found in both folders counts once.
TEST_F(ClientStoreTest, TokensOfBothLayoutsCountOnce)
{
    TnStorageCtx* client = Client();
    TnStorageCtx* current = NewStore(StoreFolder());
    TnDistrictObject* d = ParamsDistrict("example.com#1", "t");
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, d, const_cast<char*>("same"), client), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, d, const_cast<char*>("same"), current), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, d, const_cast<char*>("older"), client), 0);
    TnDistrictObject* reader = ParamsDistrict("example.com#1", "t");
    TnAuthTokenList* list = nullptr;
    ASSERT_EQ(TarnGetDistrictAuthTokenList(reader, &list), 0);
    uint32_t added = 0;
    ASSERT_EQ(current->RetrieveNewAuthTokens(current, reader, list, &added), 0);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(list->count, 2u);
    ASSERT_EQ(current->RetrieveNewAuthTokens(current, reader, list, &added), 0);
    EXPECT_EQ(added, 0u);
}

// A district reads its tokens once: counting, storing and deleting then work on what it read, in
// the order its folder's files count them (a token the older store left is read too, and stays
// out of the count), each with the time it was stored; a new district object sees the files.
TEST_F(ClientStoreTest, ADistrictWalksItsTokensAsItReadThem)
{
    TnStorageCtx* client = Client();
    TnStorageCtx* current = NewStore(StoreFolder());
    TnDistrictObject* d = ParamsDistrict("example.com#1", "t");
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, d, const_cast<char*>("older"), client), 0);
    for (const char* token : {"a", "b"})
        ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, d, const_cast<char*>(token), current), 0);
    auto count = [&](TnDistrictObject* district) {
        uint32_t n = 0;
        EXPECT_EQ(TnGetEntryCount(lib, current, TN_ENTRY_AUTH_TOKEN, district, &n), 0);
        return n;
    };
    auto tokens = [&](TnDistrictObject* district) {
        std::vector<std::string> out;
        for (uint32_t i = 0, n = count(district); i < n; ++i) {
            const char* text = nullptr;
            TnTime stored{};
            EXPECT_EQ(TnRetrieveEntry(lib, current, TN_ENTRY_AUTH_TOKEN, i, district, &text, &stored), 0);
            EXPECT_NE(stored.year, 0) << i;
            out.push_back(text ? text : "");
        }
        return out;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    TnDistrictObject* reader = ParamsDistrict("example.com#1", "t");
    std::vector<std::string> read = tokens(reader);
    ASSERT_EQ(sorted(read), (std::vector<std::string>{"a", "b"}));
    // A token stored through the district comes after the store's own, before the older store's.
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, reader, const_cast<char*>("c"), current), 0);
    EXPECT_EQ(tokens(reader), (std::vector<std::string>{read[0], read[1], "c"}));
    // Deleting the first takes its file, and the next token comes to its index.
    ASSERT_EQ(TnDeleteEntry(lib, current, TN_ENTRY_AUTH_TOKEN, reader, 0), 0);
    EXPECT_EQ(tokens(reader), (std::vector<std::string>{read[1], "c"}));
    EXPECT_EQ(sorted(tokens(ParamsDistrict("example.com#1", "t"))), sorted({read[1], "c"}));
}

TEST_F(ClientStoreTest, RegistryVerifierRules)
{
    ScriptedPasswords pw;
    TnStorageCtx* client = Client(&pw);
    EXPECT_EQ(IsSet(client), 0u);
    // A salt with a lone-NUL verifier: no extra password, whatever the salt holds.
    SetRoot("passSalt", "short", 6);
    SetRoot("passHash", "", 1);
    EXPECT_EQ(IsSet(client), 0u);
    // A salt of the wrong length, with a verifier: the check fails.
    SetRoot("passHash", "0123456789012345678901234567", 29);
    int status = 0;
    IsSet(client, &status);
    EXPECT_EQ(status, TN_ERROR_PASSWORD_CHECK);
}

// Entries the older layout wrote (with its legacy verifier) read through the current walk; a
// password change then moves the verifier to the current form.
TEST_F(ClientStoreTest, OlderLayoutIsReadAndItsPasswordReplaced)
{
    const char salt[] = "QUJDREVGR0hJSktMTU5PUFFS";  // 24 characters
    char verifier[29] = {};
    TarnComputeLegacyVerifier("legacy", 6, salt, verifier);
    SetRoot("passSalt", salt, 25);
    SetRoot("passHash", verifier, 29);

    ScriptedPasswords pw;
    pw.get = {"legacy"};
    TnStorageCtx* client = Client(&pw);
    EXPECT_EQ(IsSet(client), 1u);
    TnIdentityObject* alice = Person("alice@example.com");
    TnKeyObject* dsa = DsaKey(6);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, alice, IbeKey(alice), client), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, alice, dsa, client), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SYMMETRIC_KEY, alice, SymKey(6), client), 0);
    TnDistrictObject* tokens = ParamsDistrict("example.com#1", "t");
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_AUTH_TOKEN, tokens, const_cast<char*>("old-token"), client), 0);
    // Older folder names under the application-data folder.
    std::string appData = root_->path().string();
    std::vector<std::string> files = FilesBelow(appData);
    auto has = [&](const std::string& part) {
        for (const std::string& f : files)
            if (f.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("/Orvanta/Keys/"));
    EXPECT_TRUE(has("/Orvanta/SigningKeys/"));
    EXPECT_TRUE(has("/Orvanta/symmetrickeys/"));
    EXPECT_TRUE(has("/Orvanta/Tokens/example.com#1/"));

    // The current store first, the older one behind it: the walk finds the older entries.
    TnStorageCtx* chain = NewStore(StoreFolder(), &pw);
    ASSERT_EQ(TnAddStorageProvider(chain, TnStorageFileWin32Client, nullptr), 0);
    TnKeyObject* ibe = NewKey();
    ASSERT_EQ(TnRetrieveEntry(lib, chain, TN_ENTRY_IBE_PRIVATE_KEY, 0, alice, ibe, nullptr), 0);
    TnBFType1IBEPrivateKeyInfo *a = nullptr, *b = nullptr;
    ASSERT_EQ(TnGetKeyParam(ibe, TnKeyParamBFType1IBEPrivate, &a), 0);
    ASSERT_EQ(TnGetKeyParam(IbeKey(alice), TnKeyParamBFType1IBEPrivate, &b), 0);
    EXPECT_EQ(Bytes(a->d.y.data, a->d.y.data + a->d.y.len), Bytes(b->d.y.data, b->d.y.data + b->d.y.len));
    TnKeyObject* signing = NewKey();
    ASSERT_EQ(TnRetrieveEntry(lib, chain, TN_ENTRY_SIGNING_KEY, 0, alice, signing, nullptr), 0);
    TnDsaPriKeyInfo *x1 = nullptr, *x2 = nullptr;
    ASSERT_EQ(TnGetKeyParam(dsa, TnKeyParamDSAPrivate, &x1), 0);
    ASSERT_EQ(TnGetKeyParam(signing, TnKeyParamDSAPrivate, &x2), 0);
    EXPECT_EQ(Bytes(x1->x, x1->x + x1->xLength), Bytes(x2->x, x2->x + x2->xLength));
    EXPECT_EQ(Bytes(x1->y, x1->y + x1->yLength), Bytes(x2->y, x2->y + x2->yLength));
    ASSERT_EQ(TnRetrieveEntry(lib, chain, TN_ENTRY_SYMMETRIC_KEY, 0, alice, NewKey(), nullptr), 0);
    TnDistrictObject* d = ParamsDistrict("example.com#1", "t");
    const char* token = nullptr;
    ASSERT_EQ(TnRetrieveEntry(lib, chain, TN_ENTRY_AUTH_TOKEN, 0, d, &token, nullptr), 0);
    EXPECT_STREQ(token, "old-token");
    // A wrong answer, then a change: the verifier moves to the password file, the registry one is
    // cleared, and every entry opens with the new password.
    pw.get = {"wrong"};
    EXPECT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_SIGNING_KEY, 0, alice, NewKey(), nullptr),
              TN_ERROR_PASSWORD_CANCEL);
    pw.current = "legacy";
    pw.next = "fresh";
    ASSERT_EQ(TnSetStorageParam(client, TnStorageParamWinExtraPassword, nullptr), 0);
    EXPECT_EQ(RootValue("passHash"), std::string(1, '\0'));
    EXPECT_EQ(IsSet(client), 1u);
    pw.get = {"fresh"};
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_SIGNING_KEY, 0, alice, NewKey(), nullptr), 0);
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_SYMMETRIC_KEY, 0, alice, NewKey(), nullptr), 0);
    ASSERT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_IBE_PRIVATE_KEY, 0, alice, NewKey(), nullptr), 0);
    pw.get = {"legacy"};
    EXPECT_EQ(TnRetrieveEntry(lib, client, TN_ENTRY_SIGNING_KEY, 0, alice, NewKey(), nullptr),
              TN_ERROR_PASSWORD_CANCEL);
}

}  // namespace
