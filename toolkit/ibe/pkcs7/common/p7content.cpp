// The encapsulated content of the digesting readers.
#include "ibe/pkcs7/common/p7content.h"

#include "tn/crypto.h"
#include "tn/status.h"

int TarnP7ReadDigestedContent(TnPkcs7Object* nested, TnAlgorithmObject* digestAlg, const unsigned char* data,
                              uint32_t length, uint32_t* pos, uint64_t* remaining, unsigned char* output,
                              uint32_t outputSize, uint32_t* outLength)
{
    uint32_t available = length - *pos;
    // With 10 bytes remaining and 4 available, 4 go through Update, and a later call with enough
    // input sends the other 6 through Final.
    uint32_t piece = *remaining < available ? static_cast<uint32_t>(*remaining) : available;
    if (piece == 0 && *remaining) return TN_SUCCESS;
    uint32_t taken = 0;
    // When nothing remains, piece is 0 as well and Final still runs, with no input.
    auto op = piece == *remaining ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate;
    int status = op(nested, data + *pos, piece, &taken, output, outputSize, outLength);
    // Bytes taken are digested even if the nested read failed, and its status then takes
    // precedence.
    if (taken) {
        int digestStatus = TnDigestUpdate(digestAlg, data + *pos, taken);
        if (status == TN_SUCCESS) status = digestStatus;
    }
    *pos += taken;
    *remaining -= taken;
    return status;
}
