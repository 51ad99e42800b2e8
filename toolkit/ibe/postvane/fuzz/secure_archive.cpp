// Fuzz target of the secure-archive reader. The run's store holds the district of the tests' fixed
// archive and the private key of one of its recipients, so that mutations of that archive get past
// the decryption and reach the zip directory, the index split, the XML and the inflater.
//
// Input: one byte choosing the feeding piece size, then the archive. Properties: feeding in pieces
// reads the same as feeding whole; a secure entry that reads has the size its index gives it; an
// archive cut in half never verifies.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <platform/kernel_time.h>

#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "krfuzz.h"
#include "kribetesting.h"
#include "offline_store.h"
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

using Bytes = std::vector<unsigned char>;

// The fixed archive's district and the key of bob@alpha.test.
struct Env : pvfuzz::OfflineStore {
    Env() : OfflineStore("kr-fuzz-sa")
    {
        GiveKey("bob@alpha.test", AddDistrict("alpha.test", "sa_params.txt"));
        Seal();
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
    TnPkcs7ReadInfo info = Run().ReadInfo();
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
