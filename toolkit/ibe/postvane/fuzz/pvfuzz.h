// The driver of the version-1 reader targets: the input's first byte chooses the piece size, the
// rest is read through update and final; at the recipient question alice (the toy district's
// recipient, whose key the run holds) is chosen, so that mutations reach the signed content.
#ifndef IBE_POSTVANE_FUZZ_PVFUZZ_H
#define IBE_POSTVANE_FUZZ_PVFUZZ_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ibe/api/reciplist.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/fuzz/p7fuzzrecipient.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/dercoders.h"
#include "tn/postvane.h"

namespace pvfuzz {

struct Result {
    int status = -1;
    std::vector<unsigned char> content;
    int verified = -1;
    size_t taken = 0;  // input the reader took
};

inline TnPkcs7ReadInfo* Info()
{
    static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                                  TnDerCoderSHA1,       TnDerCoderDSAwSHA1,     TnDerCoderDSAPublicKey};
    static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    static TnPkcs7ReadInfo info{coders, 6, reinterpret_cast<void**>(decoders), 1, nullptr};
    return &info;
}

// Reads bytes in pieces of `step`; mail selects the API.
template <typename Object>
Result Read(bool mail, Object* reader, const uint8_t* in, size_t left, size_t step)
{
    Result r;
    auto* o = static_cast<TnPostvaneObject*>(reader);
    std::vector<unsigned char> out(32);
    bool toFinal = false;
    for (int guard = 0; guard < 200000; ++guard) {
        size_t piece = toFinal || left < step ? left : step;
        bool last = piece == left;
        uint32_t taken = 0, produced = 0;
        int status;
        if (mail) {
            status = (last ? TnPostvaneReadFinal : TnPostvaneReadUpdate)(o, in, static_cast<uint32_t>(piece), &taken,
                                                                         out.data(), out.size(), &produced);
        } else {
            auto* f = static_cast<TnLeafvaneObject*>(o);
            status = (last ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(f, in, static_cast<uint32_t>(piece), &taken,
                                                                         out.data(), out.size(), &produced);
        }
        KR_FUZZ_CHECK(taken <= piece);
        in += taken;
        left -= taken;
        r.taken += taken;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            // A generic or PDF-form reader asks on behalf of the reader that does the work.
            TnPostvaneObject* target = o;
            for (TnPostvaneObject* next = nullptr; TarnLeafvaneTarget(target, &next) == 0 && next;) target = next;
            TnIdentityList* recipients = nullptr;
            uint32_t index = 0;
            status = target->envelopedData
                         ? TnGetPkcs7Param(target->envelopedData, TnPkcs7ParamRecipientList, &recipients)
                         : TN_ERROR_INVALID_CALL_ORDER;
            if (status == 0)
                status = TarnFindIdInList(TarnObjectLibCtx(o), p7fuzz::TheRecipient().identity, recipients, &index);
            TarnP7RecipientKey choice{index, p7fuzz::TheRecipient().key};
            if (status == 0) status = TnSetPkcs7Param(target->envelopedData, TarnPkcs7ParamRecipientKey, &choice);
            if (status == 0) continue;
        }
        if (status == TN_ERROR_BUFFER_TOO_SMALL && produced > out.size() && produced < (1u << 24)) {
            out.resize(produced);
            continue;
        }
        if (status != 0) {
            r.status = status;
            return r;
        }
        r.content.insert(r.content.end(), out.begin(), out.begin() + produced);
        if (last) break;
        if (taken == 0 && produced == 0) toFinal = true;
    }
    r.status = 0;
    int verified = -1;
    int status = mail ? TnPostvaneVerify(o, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified)
                      : TnLeafvaneVerify(static_cast<TnLeafvaneObject*>(o), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, &verified);
    KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_NO_SIGNED_CONTENT);
    r.verified = status == 0 ? verified : -1;
    return r;
}

// Reads with a fresh reader of the kind (a file reader made by fileImpl).
inline Result ReadWith(bool mail, const uint8_t* in, size_t size, size_t step,
                       TnImplFunction fileImpl = TnLeafvaneImplRead)
{
    TnLibCtx* lib = p7fuzz::Lib();
    Result r;
    if (mail) {
        TnPostvaneObject* reader = nullptr;
        KR_FUZZ_CHECK(TnCreatePostvaneObject(lib, TnPostvaneImplRead, Info(), &reader) == 0);
        KR_FUZZ_CHECK(TnPostvaneReadInit(reader) == 0);
        r = Read(true, reader, in, size, step);
        TnDestroyPostvaneObject(&reader);
    } else {
        TnLeafvaneObject* reader = nullptr;
        KR_FUZZ_CHECK(TnCreateLeafvaneObject(lib, fileImpl, Info(), &reader) == 0);
        KR_FUZZ_CHECK(TnLeafvaneReadInit(reader) == 0);
        r = Read(false, reader, in, size, step);
        TnDestroyLeafvaneObject(&reader);
    }
    return r;
}

// Whole against piecewise: the same answer, content and input taken; and the input cut in half
// never succeeds.
inline void Check(bool mail, const uint8_t* data, size_t size, TnImplFunction fileImpl = TnLeafvaneImplRead)
{
    if (size < 2) return;
    size_t step = (data[0] % 64) + 1;
    Result pieces = ReadWith(mail, data + 1, size - 1, step, fileImpl);
    Result whole = ReadWith(mail, data + 1, size - 1, size, fileImpl);
    KR_FUZZ_CHECK((pieces.status == 0) == (whole.status == 0));
    if (pieces.status == 0) {
        KR_FUZZ_CHECK(pieces.content == whole.content);
        KR_FUZZ_CHECK(pieces.taken == whole.taken);
        KR_FUZZ_CHECK(pieces.verified == whole.verified);
        Result cut = ReadWith(mail, data + 1, (size - 1) / 2, step, fileImpl);
        KR_FUZZ_CHECK(cut.status != 0);
    }
}

}  // namespace pvfuzz

#endif  // IBE_POSTVANE_FUZZ_PVFUZZ_H
