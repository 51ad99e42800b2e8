// Fuzz target: identity encodings from outside (messages, certificates, storage) through the
// identity decoder and the district-name reader.
#include <cstddef>
#include <cstdint>

#include "tn/identity.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/thread.h"

namespace {

// Feeds raw input bytes to the identity decoder and, when they decode, asks the encoder for a
// length, then reads the district name from the same bytes. The library context is built on the
// first call and shared by all later runs, while each run creates and destroys its own identity.
TnLibCtx* Lib()
{
    static TnLibCtx* lib = [] {
        TnLibCtx* ctx = nullptr;
        TnMpIntCtx* mp = nullptr;
        TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx);
        TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp);
        TnSetLibCtxParam(ctx, TnLibCtxParamMpCtx, mp);
        TnDestroyMpIntCtx(&mp);
        return ctx;
    }();
    return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The upper bound of 65535 bytes also keeps the casts of size to uint32_t lossless.
    if (size == 0 || size > 0xFFFF) return 0;
    TnIdentityObject* identity = nullptr;
    if (TnCreateIdentityObject(Lib(), TnIdentityImplMpCtx, nullptr, &identity) != 0) return 0;
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    if (TnDecodeIdentity(data, static_cast<uint32_t>(size), decoders, 1, nullptr, identity) == 0) {
        uint32_t length = 0;
        // A null buffer of size 0 makes this a length query; its status is ignored because no
        // result is checked here.
        TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length);
    }
    TnDestroyIdentityObject(&identity);
    char name[64];
    uint32_t length = 0;
    // Runs whether or not the full decode succeeded, so refused input reaches this reader too.
    TnDecodeIdentityDistrict(Lib(), data, static_cast<uint32_t>(size), name, sizeof name, &length);
    return 0;
}
