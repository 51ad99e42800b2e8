// The library context every PKCS#7 fuzz target reads with, made once per process, and the driver
// that feeds a reader in the pieces the input's first byte chooses.
#ifndef IBE_PKCS7_FUZZ_P7FUZZENV_H
#define IBE_PKCS7_FUZZ_P7FUZZENV_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "krfuzz.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/error.h"
#include "tn/libctx.h"
#include "tn/pkcs7.h"

namespace p7fuzz {

inline TnLibCtx* Lib()
{
    static TnLibCtx* lib = [] {
        TnLibCtx* ctx = KrFuzzNewMpLib();
        TnCertVerifyCtx* verifier = nullptr;
        TnCreateCertVerifyCtx(ctx, TnCertVerifyImplBasic, nullptr, &verifier);
        TnSetLibCtxParam(ctx, TnLibCtxParamCertVerifyCtx, verifier);
        TnDestroyCertVerifyCtx(&verifier);
        return ctx;
    }();
    return lib;
}

// Reads data[1..] through the reader in pieces of (data[0] % 64) + 1 bytes, the last through
// Final, repeating calls that ask for a larger output; the output is appended to *content.
// Returns the last status (0 when the whole input was read).
inline int Feed(TnPkcs7Object* reader, const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    if (size < 1) return -1;
    int status = TnPkcs7ReadInit(reader);
    if (status != 0) return status;
    size_t step = (data[0] % 64) + 1;
    const uint8_t* in = data + 1;
    size_t left = size - 1;
    std::vector<unsigned char> out(64);
    for (int guard = 0; guard < 100000; ++guard) {
        size_t piece = left < step ? left : step;
        bool last = piece == left;
        uint32_t consumed = 0, produced = 0;
        int status =
            (last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate)(reader, in, static_cast<uint32_t>(piece), &consumed,
                                                          out.data(), static_cast<uint32_t>(out.size()), &produced);
        in += consumed;
        left -= consumed;
        if (status == TN_ERROR_BUFFER_TOO_SMALL && produced > out.size() && produced < (1u << 24)) {
            out.resize(produced);
            continue;
        }
        if (status != 0) return status;
        content->insert(content->end(), out.begin(), out.begin() + produced);
        if (last && consumed == piece) return 0;
    }
    return -1;
}

// Reads the input through read twice, the second time in pieces of another size (its first byte
// changed): both must succeed or fail alike, with the same content. Returns the first status;
// *content receives the first read's output.
template <class ReadFn>
inline int ReadInTwoPieceSizes(ReadFn read, const uint8_t* data, size_t size, std::vector<unsigned char>* content)
{
    std::vector<unsigned char> second;
    int status = read(data, size, content);
    std::vector<uint8_t> other(data, data + size);
    other[0] = static_cast<uint8_t>(data[0] + 29);
    int again = read(other.data(), other.size(), &second);
    KR_FUZZ_CHECK((status == 0) == (again == 0));
    if (status == 0) KR_FUZZ_CHECK(*content == second);
    return status;
}

}  // namespace p7fuzz

#endif  // IBE_PKCS7_FUZZ_P7FUZZENV_H
