// Fuzz target of the secure-archive reader. The run's store holds the district of the tests' fixed
// archive and the private key of one of its recipients, so that mutations of that archive get past
// the decryption and reach the zip directory, the index split, the XML and the inflater.
//
// Input: one byte choosing the feeding piece size, then the archive. Properties: feeding in pieces
// reads the same as feeding whole; a secure entry that reads has the size its index gives it; an
// archive cut in half never verifies.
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
#include "tn/policy.h"
#include "tn/securearchive.h"
#include "tn/storage.h"
#include "tn/time.h"

namespace {

namespace kt = kribetesting;
using Bytes = std::vector<unsigned char>;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run's toolkit: the fixture's clock, district and the key of bob@alpha.test in storage.
struct Env {
    TnLibCtx* lib = nullptr;
    TnMpIntCtx* mp = nullptr;
    Env()
    {
        char root[] = "/tmp/kr-fuzz-sa-XXXXXX";
        KR_FUZZ_CHECK(mkdtemp(root) != nullptr);
        setenv("KR_PLATFORM_ROOT", root, 1);
        SYSTEMTIME st{2026, 12, 1, 14, 9, 30, 0, 0};
        FILETIME ft{};
        KR_FUZZ_CHECK(SystemTimeToFileTime(&st, &ft));
        platform::SetFixedTime(ft);
        lib = KrFuzzNewMpLib();
        KR_FUZZ_CHECK(TnGetLibCtxParam(lib, TnLibCtxParamMpCtx, &mp) == 0);
        TnErrorCtx* errors = nullptr;
        TnRandomObject* random = nullptr;
        TnFileCtx* files = nullptr;
        TnStorageCtx* storage = nullptr;
        TnPolicyCtx* policy = nullptr;
        TnCertVerifyCtx* verifier = nullptr;
        KR_FUZZ_CHECK(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors) == 0);
        KR_FUZZ_CHECK(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors) == 0);
        random = kt::MakeFixedRandom(lib, 7);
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

        // The compiler saw this file by a path relative to the build folder, the parent of the
        // target's own folder.
        std::string here = __FILE__;
        std::filesystem::path file =
            std::filesystem::path(here.substr(0, here.rfind('/'))) / "../tests/data/sa_params.txt";
        if (!file.is_absolute()) file = std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / file;
        std::string params = ReadText(file.lexically_normal().string());
        KR_FUZZ_CHECK(!params.empty());
        TnDistrictObject* district = nullptr;
        KR_FUZZ_CHECK(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &district) == 0);
        KR_FUZZ_CHECK(TnSetDistrictParam(district, TnDistrictParamDomainName, const_cast<char*>("alpha.test")) == 0);
        KR_FUZZ_CHECK(TarnSetDistFromParamsText(params.c_str(), uint32_t(params.size()), district, mp, nullptr, lib) ==
                      0);
        KR_FUZZ_CHECK(
            TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>("alpha.test"), district, storage) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, district, storage) == 0);

        TnIdentityObject* bob = nullptr;
        KR_FUZZ_CHECK(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &bob) == 0);
        TnEmailIdentityInfo info{"bob@alpha.test", {}};
        KR_FUZZ_CHECK(TnGetTime(lib, &info.time) == 0);
        KR_FUZZ_CHECK(TnSetIdentityParam(bob, TnIdentityParam822Email, &info) == 0);
        uint32_t length = 0;
        KR_FUZZ_CHECK(TnEncodeIdentity(bob, TN_IDENTITY_ENCODING_DEFAULT, policy, storage, nullptr, nullptr, 0,
                                       &length) == TN_ERROR_BUFFER_TOO_SMALL);
        kt::Env env;
        kt::KeyExtractor extractor(env, kt::RealBf());
        Bytes id(bob->encoding, bob->encoding + bob->encodingLength);
        kt::BfPrivateKey d;
        KR_FUZZ_CHECK(extractor.ExtractBf(id, &d) == 0);
        TnKeyObject* key = nullptr;
        KR_FUZZ_CHECK(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key) == 0);
        TnBFType1IBEPrivateKeyInfo keyInfo{district->currentParams,
                                           {id.data(), uint32_t(id.size())},
                                           {0, {d.x.data(), uint32_t(d.x.size())}, {d.y.data(), uint32_t(d.y.size())}}};
        KR_FUZZ_CHECK(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &keyInfo) == 0);
        KR_FUZZ_CHECK(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, bob, key, storage) == 0);
        TnDestroyKeyObject(&key);
        TnDestroyIdentityObject(&bob);
        TnDestroyDistrictObject(&district);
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

// What one reading of an archive gave: statuses and bytes of the body, the first secure entries
// and the plain entry, and the verification.
struct Reading {
    std::vector<int> statuses;
    std::vector<Bytes> contents;
    int verified = -1;
    bool operator==(const Reading& o) const
    {
        return statuses == o.statuses && contents == o.contents && verified == o.verified;
    }
};

Bytes ReadOut(TnSecureArchiveObject* reader, int* status)
{
    Bytes out, buffer(4096);
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t got = 0;
        *status = TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), 4096, &got);
        if (*status == TN_ERROR_END_OF_STREAM) {
            *status = 0;
            break;
        }
        if (*status) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

int Choose(TnSecureArchiveObject* reader)
{
    TnIdentityList* listed = nullptr;
    uint32_t active = 0, highest = 0;
    int status = TnGetSecureArchiveParam(reader, TnSecureArchiveParamRecipientList, &listed);
    if (status == 0) status = TnGetIdentityListCount(listed, &active, &highest);
    // The fixture lists ann, then bob: bob's key is in storage.
    TnPkcs7RecipientIndex choice{active > 1 ? 1u : 0u, nullptr, nullptr, nullptr};
    if (status == 0) status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamRecipientIndex, &choice);
    return status;
}

Reading Read(const uint8_t* data, size_t size, size_t piece)
{
    Reading r;
    TnLibCtx* lib = Run().lib;
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                           TnDerCoderSHA1,       TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 6, reinterpret_cast<void**>(decoders), 1, Run().mp};
    TnSecureArchiveObject* reader = nullptr;
    KR_FUZZ_CHECK(TnCreateSecureArchiveObject(lib, TnSecureArchiveImplRead, &info, &reader) == 0);
    int status = TnSecureArchiveReadInit(reader);
    for (size_t pos = 0; status == 0 && pos < size; pos += piece) {
        uint32_t consumed = 0, none = 0;
        uint32_t n = uint32_t(size - pos < piece ? size - pos : piece);
        status = TnSecureArchiveReadUpdate(reader, data + pos, n, &consumed, nullptr, 0, &none);
        KR_FUZZ_CHECK(status != 0 || consumed == n);
    }
    r.statuses.push_back(status);
    TnSecureArchiveEntry main{TN_SA_ENTRY_MAIN, 0, nullptr};
    status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &main);
    if (status == TN_ERROR_CHOOSE_RECIPIENT) {
        status = Choose(reader);
        if (status == 0) status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &main);
    }
    r.statuses.push_back(status);
    if (status == 0) {
        r.contents.push_back(ReadOut(reader, &status));
        r.statuses.push_back(status);
        uint32_t count = 0;
        TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryCount, &count);
        for (uint32_t i = 0; i < count && i < 3; ++i) {
            TnSecureArchiveEntry secure{TN_SA_ENTRY_SECURE, i, nullptr};
            status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &secure);
            Bytes content;
            if (status == 0) content = ReadOut(reader, &status);
            r.statuses.push_back(status);
            uint32_t expected = 0;
            if (status == 0) {
                KR_FUZZ_CHECK(TnGetSecureArchiveParam(reader, TnSecureArchiveParamFileSize, &expected) == 0);
                KR_FUZZ_CHECK(content.size() == expected);
            }
            r.contents.push_back(content);
        }
        TnSecureArchiveEntry plain{TN_SA_ENTRY_PLAIN, 0, "README.txt"};
        status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &plain);
        if (status == 0) r.contents.push_back(ReadOut(reader, &status));
        r.statuses.push_back(status);
        int verified = 0;
        if (TnSecureArchiveVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) == 0)
            r.verified = verified;
    }
    TnDestroySecureArchiveObject(&reader);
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
