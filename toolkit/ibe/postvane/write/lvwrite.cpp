// The version-1 protected-file writer: the writer core with the version line as its one header
// line, the copy coder and a descriptor naming the file.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/pvobj.h"
#include "tn/crypto.h"
#include "tn/memory.h"

// Prepares the shared writer core for a format whose body is not text-coded. TnLeafvaneImplWrite
// allocates the context, creates the signed and enveloped objects and installs the functions;
// TarnLeafvaneWriteInit must then run before data is written. Init finishes the version line,
// makes a fresh coder, starts both PKCS#7 layers and moves the state from created to initialised,
// which the core's update and final require.
static constexpr const char* kTarnModule = "ibe/postvane/write/lvwrite";

namespace {

constexpr char kVersionLine[] = "version: 1";

// The state changes only at the very end, so a failed init leaves the object created and init may
// be called again.
int TarnLeafvaneWriteInit(TnPostvaneObject* object, void* policy, void* storage, void* transport,
                          TnRandomObject* random)
{
    if (object->state != TARN_PV_W_CREATED) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    TnLibCtx* lib = object->header.libCtx;
    auto* ctx = static_cast<TarnPostvaneWriteCtx*>(object->implCtx);
    TarnPVLine& line = ctx->header[0];
    // The version line carries its own line end, so that the one the core adds makes the blank line.
    int status = TN_SUCCESS;
    // Holds only while the line has its bare 10 characters. After the append it has 12, so an init
    // repeated after a failure does not add a second line end.
    if (line.length == sizeof kVersionLine - 1) {
        status = TnRealloc(lib, line.length + ctx->lineEndLength, 0, &line.bytes);
        if (status == TN_SUCCESS) {
            std::memcpy(line.bytes + line.length, ctx->lineEnd, ctx->lineEndLength);
            line.length += ctx->lineEndLength;
        }
    }
    // Drops a coder left by an earlier init attempt before a new one takes its place.
    TnDestroyAlgorithmObject(&object->coder);
    if (status == TN_SUCCESS) status = CreateEncodeDecodeCopyObject(lib, TnAlgorithmImplCopy, nullptr, &object->coder);
    if (status == TN_SUCCESS) status = TnPkcs7WriteInit(object->signedData, policy, storage, transport, random);
    if (status == TN_SUCCESS) status = TnPkcs7WriteInit(object->envelopedData, policy, storage, transport, random);
    if (status == TN_SUCCESS) status = TnEncodeInit(object->coder);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Must equal what WriteLines will emit: 12 bytes of line plus the 2 it appends, 14 in all.
    ctx->headerLength = line.length + ctx->lineEndLength;
    ctx->trailerLength = 0;
    object->state = TARN_PV_W_INITIALISED;
    return TN_SUCCESS;
}

}  // namespace

int TnLeafvaneImplWrite(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, TN_ERROR_INVALID_LEAFVANE_OBJ,
                                               TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    if (info) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnLibCtx* lib = object->header.libCtx;
    TarnPostvaneWriteCtx* ctx = nullptr;
    status = TnMalloc(lib, sizeof(TarnPostvaneWriteCtx), 0, &ctx);
    if (status == TN_SUCCESS) {
        // Zeroed fields matter later: the unused header and trailer lines have length 0, which
        // makes WriteLines skip them.
        std::memset(ctx, 0, sizeof *ctx);
        ctx->lineEnd[0] = '\r';
        ctx->lineEnd[1] = '\n';
        ctx->lineEndLength = 2;
        // The context and its release function are attached before anything else is allocated, so
        // that destroying the object after a later failure also frees the partly filled context.
        object->implCtx = ctx;
        object->ctxRelease = TarnPostvaneWriteCtxRelease;
        status = TnMalloc(lib, sizeof kVersionLine - 1, 0, &ctx->header[0].bytes);
    }
    if (status == TN_SUCCESS) {
        std::memcpy(ctx->header[0].bytes, kVersionLine, sizeof kVersionLine - 1);
        // The stored length leaves out the terminating zero, and it is the value that init
        // compares against to see whether the line end is still due.
        ctx->header[0].length = sizeof kVersionLine - 1;
        status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, &object->signedData);
    }
    if (status == TN_SUCCESS)
        status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &object->envelopedData);
    if (status != TN_SUCCESS) {
        // The object is destroyed by its creator, which releases what was made.
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->formatCode = TARN_LV_FORMAT_V1;
    object->writeInit = TarnLeafvaneWriteInit;
    object->writeUpdate = TarnPostvaneWriteUpdate;
    object->writeFinal = TarnPostvaneWriteFinal;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    // Set last, once both PKCS#7 objects exist, because init accepts no other state.
    object->state = TARN_PV_W_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
