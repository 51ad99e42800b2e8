// Fuzz target: the enveloped-data reader over arbitrary input in arbitrary pieces, choosing
// alice@example.com (district example.com#1 with the toy test parameters) whenever she is among the
// recipients. Reading in pieces of another size must succeed or fail alike, with the same content.
#include "ibe/api/reciplist.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "krfuzz.h"
#include "p7fuzzrecipient.h"

namespace {

// Feeds everything after the first byte to a new enveloped-data reader and appends what comes out
// to content. It reads data[0] without testing size, so the caller must pass at least one byte.
int Read(const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    TnLibCtx* lib = p7fuzz::Lib();
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderAES128CBCPad,
                           TnDerCoder3DESEDEwCBCPad};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 4, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnPkcs7Object* reader = nullptr;
    if (TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &info, &reader) != 0) return -1;
    int status = TnPkcs7ReadInit(reader);
    // The first byte sets the piece size, from 1 to 64: a value of 130 gives 130 % 64 + 1 = 3.
    size_t step = (data[0] % 64) + 1;
    const uint8_t* in = data + 1;
    size_t left = size - 1;
    std::vector<unsigned char> out(64);
    // The cap on rounds ends the loop even if the reader stops consuming input without reporting
    // an error.
    for (int guard = 0; status == 0 && guard < 100000; ++guard) {
        size_t piece = left < step ? left : step;
        bool last = piece == left;
        uint32_t consumed = 0, produced = 0;
        status =
            (last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(reader, in, static_cast<uint32_t>(piece), &consumed,
                                                          out.data(), static_cast<uint32_t>(out.size()), &produced);
        in += consumed;
        // Input is advanced before the status is looked at, because a call that stops for a
        // recipient or a larger buffer may already have consumed bytes; the next round must not
        // feed them again.
        left -= consumed;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            TnIdentityList* recipients = nullptr;
            uint32_t index = 0;
            status = TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &recipients);
            // If the identity is not among the recipients, the lookup status ends the loop and
            // becomes the result.
            if (status == 0) status = TarnFindIdInList(lib, p7fuzz::TheRecipient().identity, recipients, &index);
            TarnP7RecipientKey choice{index, p7fuzz::TheRecipient().key};
            if (status == 0) status = TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientKey, &choice);
            continue;
        }
        // Grows the buffer to the size asked for and tries again. A request of 16 MiB or more
        // falls through to the break below, so hostile lengths cannot exhaust memory.
        if (status == TN_ERROR_BUFFER_TOO_SMALL && produced > out.size() && produced < (1u << 24)) {
            out.resize(produced);
            status = 0;
            continue;
        }
        if (status != 0) break;
        content->insert(content->end(), out.begin(), out.begin() + produced);
        // The final call is repeated until it has taken its whole piece.
        if (last && consumed == piece) break;
    }
    TnDestroyPkcs7Object(&reader);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<unsigned char> content;
    p7fuzz::ReadInTwoPieceSizes(Read, data, size, &content);
    return 0;
}
