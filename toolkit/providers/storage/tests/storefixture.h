// Shared fixture of the storage tests: a private platform root (so the application-data folder,
// the registry and the data-protection key are the test's own), a library context with an
// MP-integer context, a random object and a file context, identities with encodings, and one
// entry of every type ready to store.
#ifndef TOOLKIT_PROVIDERS_STORAGE_TESTS_STOREFIXTURE_H
#define TOOLKIT_PROVIDERS_STORAGE_TESTS_STOREFIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "ibe/identity/tests/idfixture.h"
#include "platform/core_testroot.h"
#include "tn/cert.h"
#include "tn/file.h"
#include "tn/key.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/storage.h"

// A scripted password callback: answers from queues and records every request.
struct ScriptedPasswords {
    std::vector<std::string> get;  // answers to GET and GET_RETRY, in order (the last repeats)
    std::string current, next;     // answers to CHANGE (first pair) and NEW / CHANGE (second)
    std::vector<int> requests;     // every request code seen
    int cancelAfter = -1;          // GET answers after which GET_RETRY is cancelled (603)
    size_t getIndex = 0;
    std::string held1, held2;
    int outstanding = 0;  // texts handed out and not yet released
    static int Callback(TnLibCtx* lib, void* appData, int request, char** first, uint32_t* firstLength, char** second,
                        uint32_t* secondLength);
    TnStoragePasswordManagerInfo Info() { return {Callback, this, nullptr, nullptr}; }
};

class StoreFixture : public IdentityFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A storage context with one file store over folder (empty: the default folder).
    TnStorageCtx* NewStore(const std::string& folder, ScriptedPasswords* passwords = nullptr);
    std::string StoreFolder() const { return root_->path().string() + "/store"; }

    TnIdentityObject* Person(const std::string& address);
    TnKeyObject* NewKey();
    TnKeyObject* IbeKey(TnIdentityObject* identity);
    TnKeyObject* DsaKey(uint8_t seed);
    TnKeyObject* SymKey(uint8_t seed);
    TnPolicyCtx* Policy(const std::string& xml);
    TnDistrictObject* ParamsDistrict(const std::string& qualified, const std::string& text);
    // The signed parameter text of a district of the local district server (made once per domain
    // and program), and a district filled from it (qualified name domain#1).
    static std::string ParamsText(const std::string& domain);
    TnDistrictObject* RealDistrict(const std::string& domain);
    // A certificate (issued by OpenSSL over a fresh DSA key) and that key with the certificate
    // as its partner.
    TnCertObject* NewCert(Bytes* der = nullptr, TnKeyObject** keyWithCert = nullptr);
    TnCertObject* EmptyCert();

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root_;
    TnRandomObject* random = nullptr;
    TnFileCtx* files = nullptr;
    TnDistrictObject* home = nullptr;
    std::vector<TnStorageCtx*> stores;
    std::vector<TnKeyObject*> keys;
    std::vector<TnPolicyCtx*> policies;
    std::vector<TnCertObject*> certs;
};

// Permission bits of a path (-1 when it does not exist).
int ModeOf(const std::string& path);
// Every regular file below a folder (recursive), sorted.
std::vector<std::string> FilesBelow(const std::string& folder);

#endif  // TOOLKIT_PROVIDERS_STORAGE_TESTS_STOREFIXTURE_H
