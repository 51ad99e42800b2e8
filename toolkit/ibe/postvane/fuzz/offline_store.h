// The toolkit of the fuzz targets that read the tests' fixed messages offline: the fixtures' clock,
// a fixed random object, and a file store in a private folder that holds the fixtures' districts
// and the private keys of the recipients a target reads as, so that mutations get past the
// decryption.
#ifndef IBE_POSTVANE_FUZZ_OFFLINE_STORE_H
#define IBE_POSTVANE_FUZZ_OFFLINE_STORE_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <platform/kernel_time.h>

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/pkcs7.h"
#include "tn/policy.h"
#include "tn/storage.h"
#include "tn/time.h"

namespace pvfuzz {

// A file of the tests' data folder.
inline std::string ReadTestData(const std::string& name)
{
    // The compiler saw this file by a path relative to the build folder, the parent of the
    // target's own folder.
    std::string here = __FILE__;
    std::filesystem::path file = std::filesystem::path(here.substr(0, here.rfind('/'))) / "../tests/data" / name;
    if (!file.is_absolute()) file = std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / file;
    std::ifstream in(file.lexically_normal().string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct OfflineStore {
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;

    // Districts are added with AddDistrict and keys with GiveKey, then Seal drops the set-up's own
    // objects: the library keeps what it was given, the rest lives in the store.
    explicit OfflineStore(const char* folderPrefix)
    {
        std::string root = std::string("/tmp/") + folderPrefix + "-XXXXXX";
        KR_FUZZ_CHECK(mkdtemp(root.data()) != nullptr);
        setenv("KR_PLATFORM_ROOT", root.c_str(), 1);
        // The fixtures' clock.
        SYSTEMTIME st{2026, 12, 1, 14, 9, 30, 0, 0};
        FILETIME ft{};
        KR_FUZZ_CHECK(SystemTimeToFileTime(&st, &ft));
        platform::SetFixedTime(ft);
        lib = KrFuzzNewMpLib();
        KR_FUZZ_CHECK(TnGetLibCtxParam(lib, TnLibCtxParamMpCtx, &mp) == 0);
        KR_FUZZ_CHECK(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors_) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors_) == 0);
        random_ = kribetesting::MakeFixedRandom(lib, 7);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random_) == 0);
        KR_FUZZ_CHECK(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files_) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files_) == 0);
        KR_FUZZ_CHECK(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage_) == 0);
        std::string folder = root + "/store";
        TnStorageFileWin32Info store{files_, folder.c_str()};
        KR_FUZZ_CHECK(TnAddStorageProvider(storage_, TnStorageFileWin32, &store) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage_) == 0);
        KR_FUZZ_CHECK(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>("<clientPolicy version=\"2\"/>"),
                                        &policy_) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, policy_) == 0);
        KR_FUZZ_CHECK(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &verifier_) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamCertVerifyCtx, verifier_) == 0);
    }

    // Stores the district of `domain` from the parameter text of a tests' data file.
    TnDistrictObject* AddDistrict(const char* domain, const char* paramsFile)
    {
        std::string params = ReadTestData(paramsFile);
        KR_FUZZ_CHECK(!params.empty());
        TnDistrictObject* district = nullptr;
        KR_FUZZ_CHECK(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &district) == 0);
        KR_FUZZ_CHECK(TnSetDistrictParam(district, TnDistrictParamDomainName, const_cast<char*>(domain)) == 0);
        KR_FUZZ_CHECK(TarnSetDistFromParamsText(params.c_str(), uint32_t(params.size()), district, mp, nullptr, lib) ==
                      0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>(domain), district, storage_) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, district, storage_) == 0);
        districts_.push_back(district);
        return district;
    }

    // Stores the private key of `address` in `district`, made by the test key extractor.
    void GiveKey(const char* address, TnDistrictObject* district)
    {
        TnIdentityObject* who = nullptr;
        KR_FUZZ_CHECK(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &who) == 0);
        TnEmailIdentityInfo info{address, {}};
        KR_FUZZ_CHECK(TnGetTime(lib, &info.time) == 0);
        KR_FUZZ_CHECK(TnSetIdentityParam(who, TnIdentityParam822Email, &info) == 0);
        uint32_t length = 0;
        KR_FUZZ_CHECK(TnEncodeIdentity(who, TN_IDENTITY_ENCODING_DEFAULT, policy_, storage_, nullptr, nullptr, 0,
                                       &length) == TN_ERROR_BUFFER_TOO_SMALL);
        kribetesting::Env env;
        kribetesting::KeyExtractor extractor(env, kribetesting::RealBf());
        std::vector<unsigned char> id(who->encoding, who->encoding + who->encodingLength);
        kribetesting::BfPrivateKey d;
        KR_FUZZ_CHECK(extractor.ExtractBf(id, &d) == 0);
        TnKeyObject* key = nullptr;
        KR_FUZZ_CHECK(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key) == 0);
        TnBFType1IBEPrivateKeyInfo keyInfo{district->currentParams,
                                           {id.data(), uint32_t(id.size())},
                                           {0, {d.x.data(), uint32_t(d.x.size())}, {d.y.data(), uint32_t(d.y.size())}}};
        KR_FUZZ_CHECK(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &keyInfo) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, who, key, storage_) == 0);
        TnDestroyKeyObject(&key);
        TnDestroyIdentityObject(&who);
    }

    // What a reader of the fixtures is made with: their coders and identity schema over the
    // store's MP context.
    TnPkcs7ReadInfo ReadInfo()
    {
        static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                                      TnDerCoderSHA1,       TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        return TnPkcs7ReadInfo{coders, 6, reinterpret_cast<void**>(decoders), 1, mp};
    }

    void Seal()
    {
        for (TnDistrictObject*& d : districts_) TnDestroyDistrictObject(&d);
        districts_.clear();
        TnDestroyCertVerifyCtx(&verifier_);
        TnDestroyPolicyCtx(&policy_);
        TnDestroyStorageCtx(&storage_);
        TnDestroyFileCtx(&files_);
        TnDestroyRandomObject(&random_);
        TnDestroyErrorCtx(&errors_);
    }

private:
    TnErrorCtx* errors_ = nullptr;
    TnRandomObject* random_ = nullptr;
    TnFileCtx* files_ = nullptr;
    TnStorageCtx* storage_ = nullptr;
    TnPolicyCtx* policy_ = nullptr;
    TnCertVerifyCtx* verifier_ = nullptr;
    std::vector<TnDistrictObject*> districts_;
};

// The three districts of the tests' fixed pages and versioned messages, and the keys of bob (beta)
// and cid (gamma).
struct PageStore : OfflineStore {
    explicit PageStore(const char* folderPrefix) : OfflineStore(folderPrefix)
    {
        AddDistrict("alpha.test", "qln_params_alpha.txt");
        GiveKey("bob@beta.test", AddDistrict("beta.test", "qln_params_beta.txt"));
        GiveKey("cid@gamma.test", AddDistrict("gamma.test", "qln_params_gamma.txt"));
        Seal();
    }
};

// The index of the recipient a PageStore reads as: bob or cid, whichever the list holds (else 0).
inline int BobOrCid(TnIdentityList* listed, uint32_t* index)
{
    uint32_t active = 0, highest = 0;
    *index = 0;
    int status = TnGetIdentityListCount(listed, &active, &highest);
    for (uint32_t i = 0; status == 0 && active && i <= highest && i < 64; ++i) {
        TnIdentityObject* id = nullptr;
        TnIdentityCommonName* name = nullptr;
        if (TnGetIdentityListIdentity(listed, i, &id) || TnGetIdentityParam(id, TnIdentityParamCommonName, &name))
            continue;
        const std::string who(name->name, name->length);
        if (who == "bob@beta.test" || who == "cid@gamma.test") *index = i;
    }
    return status;
}

}  // namespace pvfuzz

#endif
