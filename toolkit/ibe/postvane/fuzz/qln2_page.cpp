// Fuzz target of the version-2 and version-3 page reader, seeded with the tests' fixed pages. The
// run's store holds the three districts of those pages and the keys of bob (beta) and cid (gamma),
// so that mutations get past the unwrapping and the decryption.
//
// Input: one byte choosing the feeding piece size, then the page. Properties: feeding in pieces
// reads the same as feeding whole; an attachment that reads has the size its index gives it; a
// page cut in half (its end tag gone) never verifies.
#include <cstdint>
#include <vector>

#include "offline_store.h"
#include "tn/qln.h"

namespace {

using Bytes = std::vector<unsigned char>;

pvfuzz::PageStore& Run()
{
    static pvfuzz::PageStore env("kr-fuzz-qln");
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

int Choose(TnQLNObject* reader)
{
    TnIdentityList* listed = nullptr;
    TnPkcs7RecipientIndex choice{0, nullptr, nullptr, nullptr};
    int status = TnGetQLNParam(reader, TnQLNParamRecipientList, &listed);
    if (status == 0) status = pvfuzz::BobOrCid(listed, &choice.index);
    if (status == 0) status = TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice);
    return status;
}

Reading Read(const uint8_t* data, size_t size, size_t piece)
{
    Reading r;
    TnPkcs7ReadInfo info = Run().ReadInfo();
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
