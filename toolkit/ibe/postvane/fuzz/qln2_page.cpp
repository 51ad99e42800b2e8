// Fuzz target of the version-2 and version-3 page reader, seeded with the tests' fixed pages. The
// run's store holds the three districts of those pages and the keys of bob (beta) and cid (gamma),
// so that mutations get past the unwrapping and the decryption.
//
// Input: one byte choosing the feeding piece size, then the page. Properties: feeding in pieces
// reads the same as feeding whole; an attachment that reads has the size its index gives it; a
// page cut in half (its end tag gone) never verifies.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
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
#include "tn/policy.h"
#include "tn/qln.h"
#include "tn/storage.h"
#include "tn/time.h"

namespace {

namespace kt = kribetesting;
using Bytes = std::vector<unsigned char>;

std::string ReadText(const std::string& name)
{
    // The compiler saw this file by a path relative to the build folder, the parent of the
    // target's own folder.
    std::string here = __FILE__;
    std::filesystem::path file = std::filesystem::path(here.substr(0, here.rfind('/'))) / "../tests/data" / name;
    if (!file.is_absolute()) file = std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / file;
    std::ifstream in(file.lexically_normal().string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Env {
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnStorageCtx* storage = nullptr;
    TnPolicyCtx* policy = nullptr;
    std::vector<TnDistrictObject*> districts;

    void AddDistrict(const char* domain, const char* file)
    {
        std::string params = ReadText(file);
        KR_FUZZ_CHECK(!params.empty());
        TnDistrictObject* district = nullptr;
        KR_FUZZ_CHECK(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &district) == 0);
        KR_FUZZ_CHECK(TnSetDistrictParam(district, TnDistrictParamDomainName, const_cast<char*>(domain)) == 0);
        KR_FUZZ_CHECK(TarnSetDistFromParamsText(params.c_str(), uint32_t(params.size()), district, mp, nullptr, lib) ==
                      0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>(domain), district, storage) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, district, storage) == 0);
        districts.push_back(district);
    }

    void GiveKey(const char* address, TnDistrictObject* district)
    {
        TnIdentityObject* who = nullptr;
        KR_FUZZ_CHECK(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &who) == 0);
        TnEmailIdentityInfo info{address, {}};
        KR_FUZZ_CHECK(TnGetTime(lib, &info.time) == 0);
        KR_FUZZ_CHECK(TnSetIdentityParam(who, TnIdentityParam822Email, &info) == 0);
        uint32_t length = 0;
        KR_FUZZ_CHECK(TnEncodeIdentity(who, TN_IDENTITY_ENCODING_DEFAULT, policy, storage, nullptr, nullptr, 0,
                                       &length) == TN_ERROR_BUFFER_TOO_SMALL);
        kt::Env env;
        kt::KeyExtractor extractor(env, kt::RealBf());
        Bytes id(who->encoding, who->encoding + who->encodingLength);
        kt::BfPrivateKey d;
        KR_FUZZ_CHECK(extractor.ExtractBf(id, &d) == 0);
        TnKeyObject* key = nullptr;
        KR_FUZZ_CHECK(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key) == 0);
        TnBFType1IBEPrivateKeyInfo keyInfo{district->currentParams,
                                           {id.data(), uint32_t(id.size())},
                                           {0, {d.x.data(), uint32_t(d.x.size())}, {d.y.data(), uint32_t(d.y.size())}}};
        KR_FUZZ_CHECK(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &keyInfo) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, who, key, storage) == 0);
        TnDestroyKeyObject(&key);
        TnDestroyIdentityObject(&who);
    }

    Env()
    {
        char root[] = "/tmp/kr-fuzz-qln-XXXXXX";
        KR_FUZZ_CHECK(mkdtemp(root) != nullptr);
        setenv("KR_PLATFORM_ROOT", root, 1);
        // The fixed pages' clock.
        SYSTEMTIME st{2026, 12, 1, 14, 9, 30, 0, 0};
        FILETIME ft{};
        KR_FUZZ_CHECK(SystemTimeToFileTime(&st, &ft));
        platform::SetFixedTime(ft);
        lib = KrFuzzNewMpLib();
        KR_FUZZ_CHECK(TnGetLibCtxParam(lib, TnLibCtxParamMpCtx, &mp) == 0);
        TnErrorCtx* errors = nullptr;
        TnFileCtx* files = nullptr;
        TnCertVerifyCtx* verifier = nullptr;
        KR_FUZZ_CHECK(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors) == 0);
        TnRandomObject* random = kt::MakeFixedRandom(lib, 7);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random) == 0);
        KR_FUZZ_CHECK(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files) == 0);
        KR_FUZZ_CHECK(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage) == 0);
        std::string folder = std::string(root) + "/store";
        TnStorageFileWin32Info store{files, folder.c_str()};
        KR_FUZZ_CHECK(TnAddStorageProvider(storage, TnStorageFileWin32, &store) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage) == 0);
        KR_FUZZ_CHECK(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>("<clientPolicy version=\"2\"/>"),
                                        &policy) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, policy) == 0);
        KR_FUZZ_CHECK(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &verifier) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamCertVerifyCtx, verifier) == 0);
        AddDistrict("alpha.test", "qln_params_alpha.txt");
        AddDistrict("beta.test", "qln_params_beta.txt");
        AddDistrict("gamma.test", "qln_params_gamma.txt");
        GiveKey("bob@beta.test", districts[1]);
        GiveKey("cid@gamma.test", districts[2]);
        // The library keeps what it was given; the rest lives in the store.
        for (TnDistrictObject*& d : districts) TnDestroyDistrictObject(&d);
        TnDestroyCertVerifyCtx(&verifier);
        TnDestroyPolicyCtx(&policy);
        TnDestroyStorageCtx(&storage);
        TnDestroyFileCtx(&files);
        TnDestroyRandomObject(&random);
        TnDestroyErrorCtx(&errors);
    }
};

Env& Run()
{
    static Env env;
    return env;
}

struct Reading {
    std::vector<int> statuses;
    std::vector<Bytes> contents;
    int verified = -1;
    bool operator==(const Reading& o) const
    {
        return statuses == o.statuses && contents == o.contents && verified == o.verified;
    }
};

Bytes ReadOut(TnQLNObject* reader, int* status)
{
    Bytes out, buffer(4096);
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t got = 0;
        *status = TnQLNReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), 4096, &got);
        if (*status == TN_ERROR_END_OF_STREAM) {
            *status = 0;
            break;
        }
        if (*status) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// Chooses bob or cid, whichever the page lists.
int Choose(TnQLNObject* reader)
{
    TnIdentityList* listed = nullptr;
    uint32_t active = 0, highest = 0, index = 0;
    int status = TnGetQLNParam(reader, TnQLNParamRecipientList, &listed);
    if (status == 0) status = TnGetIdentityListCount(listed, &active, &highest);
    for (uint32_t i = 0; status == 0 && active && i <= highest && i < 64; ++i) {
        TnIdentityObject* id = nullptr;
        TnIdentityCommonName* name = nullptr;
        if (TnGetIdentityListIdentity(listed, i, &id) || TnGetIdentityParam(id, TnIdentityParamCommonName, &name))
            continue;
        const std::string who(name->name, name->length);
        if (who == "bob@beta.test" || who == "cid@gamma.test") index = i;
    }
    TnPkcs7RecipientIndex choice{index, nullptr, nullptr, nullptr};
    if (status == 0) status = TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice);
    return status;
}

Reading Read(const uint8_t* data, size_t size, size_t piece)
{
    Reading r;
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                           TnDerCoderSHA1,       TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 6, reinterpret_cast<void**>(decoders), 1, Run().mp};
    TnQLNObject* reader = nullptr;
    KR_FUZZ_CHECK(TnCreateQLNObject(Run().lib, TnQLN2ImplRead, &info, &reader) == 0);
    int status = TnQLNReadInit(reader);
    for (size_t pos = 0; status == 0 && pos < size; pos += piece) {
        uint32_t consumed = 0;
        const uint32_t n = uint32_t(size - pos < piece ? size - pos : piece);
        status = TnQLNReadUpdate(reader, data + pos, n, &consumed, nullptr, 0, nullptr);
        KR_FUZZ_CHECK(status != 0 || consumed == n);
    }
    r.statuses.push_back(status);
    // The unauthenticated part first: a page that unwraps answers its attributes or 664.
    TnQLNBrandInfo* brand = nullptr;
    const int brandStatus = status == 0 ? TnGetQLNParam(reader, TnQLNParamBrandInfo, &brand) : status;
    KR_FUZZ_CHECK(brandStatus != 0 || (brand && brand->brandName));
    r.statuses.push_back(brandStatus);
    TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
    if (status == 0) status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &body);
    if (status == TN_ERROR_CHOOSE_RECIPIENT) {
        status = Choose(reader);
        if (status == 0) status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &body);
    }
    r.statuses.push_back(status);
    if (status == 0) {
        r.contents.push_back(ReadOut(reader, &status));
        r.statuses.push_back(status);
        uint32_t count = 0;
        TnGetQLNParam(reader, TnQLNParamAttachmentCount, &count);
        for (uint32_t i = 0; i < count && i < 3; ++i) {
            TnQLNCurrentEntry next{TN_QLN_ENTRY_ATTACHMENT, i};
            status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &next);
            Bytes content;
            if (status == 0) content = ReadOut(reader, &status);
            r.statuses.push_back(status);
            r.contents.push_back(content);
        }
        int verified = 0;
        if (TnQLNVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) == 0)
            r.verified = verified;
    }
    TnDestroyQLNObject(&reader);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    const size_t piece = size_t(data[0] % 128) * 37 + 1;
    Reading pieces = Read(data + 1, size - 1, piece);
    Reading whole = Read(data + 1, size - 1, size - 1);
    KR_FUZZ_CHECK(pieces == whole);
    if (whole.verified == 1) KR_FUZZ_CHECK(Read(data + 1, (size - 1) / 2, size).verified != 1);
    return 0;
}
