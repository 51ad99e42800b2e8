// Fuzz target of the version-1 page reader: a page with the hidden-field forms (mail or document)
// read through the page object in pieces that the first byte chooses, alice's key at hand; whole
// and piecewise reads agree, and what the descriptors answer is a text or a clear refusal.
#include <cstdint>
#include <vector>

#include "ibe/postvane/common/qlnobj.h"
#include "pvfuzz.h"
#include "tn/qln.h"

namespace {

pvfuzz::Result ReadPage(const uint8_t* in, size_t left, size_t step)
{
    pvfuzz::Result r;
    TnQLNObject* reader = nullptr;
    KR_FUZZ_CHECK(TnCreateQLNObject(p7fuzz::Lib(), TnQLNImplRead, pvfuzz::Info(), &reader) == 0);
    KR_FUZZ_CHECK(TnQLNReadInit(reader) == 0);
    TnPostvaneObject* inner = TarnQLNVersion1Reader(reader);
    KR_FUZZ_CHECK(inner != nullptr);
    std::vector<unsigned char> out(32);
    bool toFinal = false;
    int status = 0;
    for (int guard = 0; guard < 200000; ++guard) {
        const size_t piece = toFinal || left < step ? left : step;
        const bool last = piece == left;
        uint32_t taken = 0, produced = 0;
        status = (last ? TnQLNReadFinal : TnQLNReadUpdate)(reader, piece ? in : nullptr, uint32_t(piece), &taken,
                                                           out.data(), uint32_t(out.size()), &produced);
        KR_FUZZ_CHECK(taken <= piece);
        in += taken;
        left -= taken;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            TnIdentityList* recipients = nullptr;
            uint32_t index = 0;
            status = TnGetQLNParam(reader, TnQLNParamRecipientList, &recipients);
            if (status == 0)
                status = TarnFindIdInList(p7fuzz::Lib(), p7fuzz::TheRecipient().identity, recipients, &index);
            TarnP7RecipientKey choice{index, p7fuzz::TheRecipient().key};
            if (status == 0) status = TnSetPkcs7Param(inner->envelopedData, TarnPkcs7ParamRecipientKey, &choice);
            if (status == 0) continue;
        }
        if (status == TN_ERROR_BUFFER_TOO_SMALL && produced > out.size() && produced < (1u << 24)) {
            out.resize(produced);
            continue;
        }
        if (status != 0) break;
        r.content.insert(r.content.end(), out.begin(), out.begin() + produced);
        if (last) break;
        if (taken == 0 && produced == 0) toFinal = true;
    }
    r.status = status;
    if (status == 0) {
        int verified = -1;
        KR_FUZZ_CHECK(TnQLNVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified) == 0);
        r.verified = verified;
        // Whatever the descriptors hold, their answers are texts or clear refusals.
        const char* text = nullptr;
        for (TnParamFunction param : {TnQLNParamSubjectLine, TnQLNParamContentType, TnQLNParamFileName}) {
            const int s = TnGetQLNParam(reader, param, &text);
            KR_FUZZ_CHECK(s == 0 || s == TN_ERROR_GET_INFO_UNAVAILABLE);
            KR_FUZZ_CHECK(s != 0 || text != nullptr);
        }
        // Whether the content is what was signed is an answer of 0 or 1, or none for unsigned content.
        uint64_t intact = 2;
        const int s = TnGetQLNParam(reader, TnQLNParamContentIntact, &intact);
        KR_FUZZ_CHECK(s == 0 || s == TN_ERROR_GET_INFO_UNAVAILABLE);
        KR_FUZZ_CHECK(s != 0 || intact <= 1);
    }
    TnDestroyQLNObject(&reader);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t step = (data[0] % 64) + 1;
    pvfuzz::Result pieces = ReadPage(data + 1, size - 1, step);
    pvfuzz::Result whole = ReadPage(data + 1, size - 1, size);
    KR_FUZZ_CHECK((pieces.status == 0) == (whole.status == 0));
    if (pieces.status == 0) {
        KR_FUZZ_CHECK(pieces.content == whole.content);
        KR_FUZZ_CHECK(pieces.verified == whole.verified);
    }
    return 0;
}
