// Compress objects and the zlib provider.
#include <zlib.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/compress.h"

// Implements streaming compression and decompression over zlib behind a set of function pointers
// in the object. A public call passes Check, goes through the object's pointer, and Pass adds an
// error entry if it failed. TnCompressImplZlib fills in the pointers and attaches the local state,
// whose run field allows one run at a time, in one direction, from init through updates to final.
// Updates of both directions meet in Step, which calls zlib once and enforces the decompression
// limit. Init opens the zlib stream; the final releases it, or destruction does if a run is still
// open.
static constexpr const char* kTarnModule = "providers/compress/zlibcompress";

// The public functions call the six operation pointers without a null check, so an implementation
// must set them all before the object is used.
struct TnCompressObject {
    TarnObjectHeader header;
    int (*CompressInit)(TnCompressObject* object);
    int (*CompressUpdate)(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                          uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* produced);
    int (*CompressFinal)(TnCompressObject* object, unsigned char* output, uint32_t outputSize, uint32_t* produced);
    int (*DecompressInit)(TnCompressObject* object);
    int (*DecompressUpdate)(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                            uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* produced);
    int (*DecompressFinal)(TnCompressObject* object, unsigned char* output, uint32_t outputSize, uint32_t* produced);
    void (*localDestroy)(TnCompressObject* object);
    // Owned by the implementation and released through localDestroy.
    void* localData;
    uint64_t decompressLimit;  // 0: TN_DECOMPRESS_DEFAULT_LIMIT
};

namespace {

// Also tells who must release the stream: Idle means there is none open, the other two need
// deflateEnd and inflateEnd respectively.
enum class Run { Idle, Compressing, Decompressing };

// Allocated once per object and reused by its runs. The level stays fixed, while PrepareStream
// resets the stream, ended, fed and produced for each run.
struct ZlibCompressLocalCtx {
    z_stream stream;
    int32_t level;
    Run run;  // in use between a successful init and its final
    // Set once zlib reports Z_STREAM_END; both finals rely on it to tell a whole stream from a cut
    // one.
    bool ended;
    bool fed;  // an update of this run went through zlib
    // Output of this run so far. Step measures it against the limit when decompressing.
    uint64_t produced;
};

ZlibCompressLocalCtx* Local(TnCompressObject* object)
{
    return static_cast<ZlibCompressLocalCtx*>(object->localData);
}

// zlib's allocations go through the library context, so they are wiped when freed.
voidpf ZlibAllocFunc(voidpf opaque, uInt items, uInt size)
{
    auto* lib = static_cast<TnLibCtx*>(opaque);
    // Where size_t has 32 bits the product could wrap: 65536 items of 65536 bytes would ask for 0
    // bytes. Testing size first avoids a division by zero.
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    void* block = nullptr;
    if (TnMalloc(lib, static_cast<size_t>(items) * size, 0, &block) != TN_SUCCESS) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return Z_NULL;
    }
    return block;
}

// TnFree takes the address of a pointer; here that is the local copy, so zlib's own pointer is not
// changed.
void ZlibFreeFunc(voidpf opaque, voidpf address)
{
    TnFree(static_cast<TnLibCtx*>(opaque), &address);
}

// zlib's failure as the entry before the operation's own.
void LogZlib(TnCompressObject* object, int status, int zlibStatus, const char* zlibFunction)
{
    // The message is zlib's own text and may be null. It lives in the stream, so this must run
    // before the stream is prepared again.
    TarnLogErrorFromContext(nullptr, object, status, zlibStatus, TN_LOG_ORIGIN, kTarnModule, zlibFunction, __LINE__,
                            Local(object)->stream.msg);
}

// Call only while the run is Idle: clearing an open stream would lose the pointer to zlib's
// memory. The allocators must be in place before deflateInit or inflateInit, since zlib puts its
// own in where they are null.
void PrepareStream(TnCompressObject* object)
{
    ZlibCompressLocalCtx* local = Local(object);
    std::memset(&local->stream, 0, sizeof local->stream);
    local->stream.zalloc = ZlibAllocFunc;
    local->stream.zfree = ZlibFreeFunc;
    local->stream.opaque = object->header.libCtx;
    local->ended = false;
    local->fed = false;
    local->produced = 0;
}

int ZlibCompressInit(TnCompressObject* object)
{
    ZlibCompressLocalCtx* local = Local(object);
    if (local->run != Run::Idle) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_COMPRESS);
        return TN_ERROR_COMPRESS;
    }
    PrepareStream(object);
    int z = deflateInit(&local->stream, local->level);
    if (z != Z_OK) {
        LogZlib(object, TN_ERROR_COMPRESS, z, "deflateInit");
        TARN_LOG_APPEND(nullptr, object, TN_ERROR_COMPRESS);
        return TN_ERROR_COMPRESS;
    }
    // Set only after zlib has opened the stream. After a failed init the object stays idle, so
    // init can be tried again and neither the final nor destruction closes a stream that was never
    // opened.
    local->run = Run::Compressing;
    return TN_SUCCESS;
}

// One step of zlib: Z_BUF_ERROR only says that no progress was possible (for instance an update
// with no input after the output was all handed out), which is not a failure.
int Step(TnCompressObject* object, bool compress, uint32_t flags, const unsigned char* input, uint32_t inputLength,
         uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* produced)
{
    ZlibCompressLocalCtx* local = Local(object);
    z_stream& s = local->stream;
    // The cast is needed because zlib declares next_in without const by default; it does not write
    // to the input.
    s.next_in = const_cast<Bytef*>(input);
    // A null input counts as empty whatever its length says. The calculation of took below must
    // follow the same rule.
    s.avail_in = input ? inputLength : 0;
    s.next_out = output;
    s.avail_out = outputSize;
    bool probing = false;
    unsigned char probe = 0;
    if (!compress) {
        uint64_t limit = object->decompressLimit ? object->decompressLimit : TN_DECOMPRESS_DEFAULT_LIMIT;
        // The limit can be lowered in the middle of a run. With 1500 bytes produced and a limit of
        // 1000, a plain subtraction would wrap to a huge allowance; this gives 0.
        uint64_t allowed = limit > local->produced ? limit - local->produced : 0;
        // With a limit of 1000, 900 bytes produced and a buffer of 4096, zlib is offered 100. The
        // cast cannot lose anything, as allowed is below a 32-bit size here.
        if (allowed < outputSize) s.avail_out = static_cast<uInt>(allowed);
        // At the bound, one byte more than allowed would mean the data is larger than the caller
        // said: look for it in a byte of our own.
        if (s.avail_out == 0 && outputSize > 0 && !local->ended) {
            // With a limit of 1000, a stream of exactly 1000 bytes leaves the probe untouched and
            // can still reach its end, while one of 1001 fills it. A caller's empty buffer does
            // not start a probe, nor does a stream that has already ended.
            probing = true;
            s.next_out = &probe;
            s.avail_out = 1;
        }
    }
    // The flags matter only for compression. Once Z_FINISH is used, the caller has to repeat it
    // until the stream has ended.
    int z = compress ? deflate(&s, (flags & TN_COMPRESS_FLAG_FINAL) ? Z_FINISH : Z_NO_FLUSH) : inflate(&s, Z_NO_FLUSH);
    // Tested before zlib's status, since the extra byte may arrive in the same call as the end of
    // the stream. Returning before ended is set makes the final refuse this run as well.
    if (probing && s.avail_out == 0) {
        TARN_LOG_FULL(nullptr, object, TN_ERROR_DECOMPRESS, 0, TN_LOG_ORIGIN,
                      "inflate: output passes the decompression limit");
        return TN_ERROR_DECOMPRESS;
    }
    // What was offered less what zlib left: 100 offered and 30 left gives 70.
    uint32_t took = (input ? inputLength : 0) - s.avail_in;
    // While probing, next_out points into probe and not into output, so the difference would mean
    // nothing; the caller received no bytes.
    uint32_t made = probing ? 0 : static_cast<uint32_t>(s.next_out - output);
    if (z == Z_STREAM_END) local->ended = true;
    // Z_NEED_DICT ends up here too, so streams that need a preset dictionary are refused.
    if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
        int status = compress ? TN_ERROR_COMPRESS : TN_ERROR_DECOMPRESS;
        LogZlib(object, status, z, compress ? "deflate" : "inflate");
        return status;
    }
    // Calls that made no progress count as well; after any of them a compression has to reach its
    // end for the final to succeed.
    local->fed = true;
    local->produced += made;
    if (consumed) *consumed = took;
    *produced = made;
    return TN_SUCCESS;
}

// A failed update leaves the run open. The caller still has to call the final, or destroy the
// object, to release the stream.
int ZlibCompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                       uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* produced)
{
    if (Local(object)->run != Run::Compressing) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_COMPRESS);
        return TN_ERROR_COMPRESS;
    }
    int status = Step(object, true, flags, input, inputLength, consumed, output, outputSize, produced);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Writes no data: the output buffer and its size are ignored, and the rest of the stream must
// already have been taken through updates with the finish flag.
int ZlibCompressFinal(TnCompressObject* object, unsigned char*, uint32_t, uint32_t* produced)
{
    ZlibCompressLocalCtx* local = Local(object);
    if (local->run != Run::Compressing) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_COMPRESS);
        return TN_ERROR_COMPRESS;
    }
    // Set before any of the returns below, so the object takes a new init whatever the result.
    local->run = Run::Idle;
    bool unfinished = local->fed && !local->ended;
    int z = deflateEnd(&local->stream);
    // Z_DATA_ERROR says the stream was never finished, which the check below reports.
    if (z != Z_OK && z != Z_DATA_ERROR) {
        LogZlib(object, TN_ERROR_COMPRESS, z, "deflateEnd");
        TARN_LOG_APPEND(nullptr, object, TN_ERROR_COMPRESS);
        return TN_ERROR_COMPRESS;
    }
    *produced = 0;
    // Output of a stream that was fed but never reached its end (no finish flag, or the rest of the
    // stream never taken) is cut short and must not pass for the whole. A run stopped before any
    // update is simply abandoned.
    if (unfinished) {
        TARN_LOG_FULL(nullptr, object, TN_ERROR_COMPRESS, 0, TN_LOG_ORIGIN, "deflate: compressed stream unfinished");
        return TN_ERROR_COMPRESS;
    }
    return TN_SUCCESS;
}

// inflateInit expects the zlib wrapper, so raw deflate data and gzip files are refused. The header
// is read by the first update with input, not here.
int ZlibDecompressInit(TnCompressObject* object)
{
    ZlibCompressLocalCtx* local = Local(object);
    if (local->run != Run::Idle) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_DECOMPRESS);
        return TN_ERROR_DECOMPRESS;
    }
    PrepareStream(object);
    int z = inflateInit(&local->stream);
    if (z != Z_OK) {
        LogZlib(object, TN_ERROR_DECOMPRESS, z, "inflateInit");
        TARN_LOG_APPEND(nullptr, object, TN_ERROR_DECOMPRESS);
        return TN_ERROR_DECOMPRESS;
    }
    local->run = Run::Decompressing;
    return TN_SUCCESS;
}

// Once the stream has ended, further calls succeed with nothing consumed or produced. Bytes that
// follow the stream are thus left unread, and the caller can see this from consumed.
int ZlibDecompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                         uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* produced)
{
    if (Local(object)->run != Run::Decompressing) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_DECOMPRESS);
        return TN_ERROR_DECOMPRESS;
    }
    int status = Step(object, false, flags, input, inputLength, consumed, output, outputSize, produced);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Stricter than its compressing counterpart: a run without a single update also fails, because the
// stream never reached its end.
int ZlibDecompressFinal(TnCompressObject* object, unsigned char*, uint32_t, uint32_t* produced)
{
    ZlibCompressLocalCtx* local = Local(object);
    if (local->run != Run::Decompressing) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_DECOMPRESS);
        return TN_ERROR_DECOMPRESS;
    }
    local->run = Run::Idle;
    bool ended = local->ended;
    int z = inflateEnd(&local->stream);
    if (z != Z_OK) {
        LogZlib(object, TN_ERROR_DECOMPRESS, z, "inflateEnd");
        TARN_LOG_APPEND(nullptr, object, TN_ERROR_DECOMPRESS);
        return TN_ERROR_DECOMPRESS;
    }
    *produced = 0;
    // Data cut short must not pass for the whole.
    if (!ended) {
        TARN_LOG_FULL(nullptr, object, TN_ERROR_DECOMPRESS, 0, TN_LOG_ORIGIN, "inflate: compressed data incomplete");
        return TN_ERROR_DECOMPRESS;
    }
    return TN_SUCCESS;
}

void ZlibLocalDestroy(TnCompressObject* object)
{
    ZlibCompressLocalCtx* local = Local(object);
    // There is no local state if the implementation refused its arguments or ran out of memory.
    if (!local) return;
    // An open stream must be closed before the local state is freed, because the z_stream lies
    // inside it. The status is of no use here.
    if (local->run == Run::Compressing) deflateEnd(&local->stream);
    if (local->run == Run::Decompressing) inflateEnd(&local->stream);
    TnFree(object->header.libCtx, &local);
    // TnFree was given the address of the local variable, so the object's own pointer has to be
    // cleared separately.
    object->localData = nullptr;
}

// The provider's state goes first, since releasing it still needs the object's pointers and its
// library context.
int DestroyCompressObjectBody(void* handleAddress)
{
    auto* object = *static_cast<TnCompressObject**>(handleAddress);
    if (object && object->localDestroy) object->localDestroy(object);
    return TarnDestroyObjectBase(handleAddress);
}

// Ties the shared create, destroy and parameter functions to this type: its size, its destroy
// body, the code that implementation and parameter functions expect, and the error for an object
// of the wrong kind.
const TarnKindInfo kCompressKind{TN_KIND_COMPRESS,
                                 sizeof(TnCompressObject),
                                 DestroyCompressObjectBody,
                                 TN_CODE_COMPRESS_SET,
                                 0,
                                 TN_ERROR_INVALID_COMPRESS_OBJ,
                                 kTarnModule,
                                 false,
                                 true};

int Check(TnCompressObject* object, bool needOutput, const void* output, const uint32_t* produced, const char* function,
          int line)
{
    int status = TN_SUCCESS;
    // The order matters: null first, then the kind, so that no operation pointer is read from an
    // object of another type. Input pointers are not checked, as Step accepts null.
    if (!object) {
        status = TN_ERROR_NULL_ARG;
    } else if (!TarnIsKind(object, TN_KIND_COMPRESS)) {
        status = TN_ERROR_INVALID_COMPRESS_OBJ;
    } else if (needOutput && (!output || !produced)) {
        status = TN_ERROR_NULL_ARG;
    }
    // The entry is attached to the pointer only if it is an object of some kind; otherwise it is
    // logged without one.
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, TN_LOG_ORIGIN, kTarnModule,
                                function, line, nullptr);
    return status;
}

// Returns the status unchanged. The entry lacks the origin flag because the layer below has
// already logged where the failure began.
int Pass(TnCompressObject* object, int status, const char* function, int line)
{
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, object, status, 0, 0, kTarnModule, function, line, nullptr);
    return status;
}

}  // namespace

int TnCompressImplZlib(void* handleAddress, void* info, int code)
{
    // Comes before any use of the handle, which is a pointer to the object pointer and can be read
    // as such only for this code.
    if (code != TN_CODE_COMPRESS_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    TnCompressObject* object = handleAddress ? *static_cast<TnCompressObject**>(handleAddress) : nullptr;
    if (!object) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int32_t level = info ? *static_cast<int32_t*>(info) : Z_DEFAULT_COMPRESSION;
    // -1 is zlib's default and 0 stores without compressing; 10 is refused.
    if (level < -1 || level > 9) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    auto* local =
        static_cast<ZlibCompressLocalCtx*>(TARN_ALLOC_ZERO(object->header.libCtx, sizeof(ZlibCompressLocalCtx), 0));
    if (!local) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    local->level = level;
    local->run = Run::Idle;
    // The object is changed only from here on, when nothing can fail any more, so a refused call
    // leaves no half-filled set of pointers.
    object->localData = local;
    object->localDestroy = ZlibLocalDestroy;
    object->CompressInit = ZlibCompressInit;
    object->CompressUpdate = ZlibCompressUpdate;
    object->CompressFinal = ZlibCompressFinal;
    object->DecompressInit = ZlibDecompressInit;
    object->DecompressUpdate = ZlibDecompressUpdate;
    object->DecompressFinal = ZlibDecompressFinal;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}

// For the zlib implementation, info is null or points to an int32_t level.
int TnCreateCompressObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnCompressObject** object)
{
    return TarnCreateKindObject(kCompressKind, libCtx, impl, info, object, __func__);
}

// Reaches DestroyCompressObjectBody through the kind table, so a run still open is closed as well.
int TnDestroyCompressObject(TnCompressObject** object)
{
    return TarnDestroyKindObject(kCompressKind, object, __func__);
}

int TnSetCompressParam(TnCompressObject* object, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kCompressKind, object, param, info, __func__);
}

int TnCompressParamDecompressLimit(void* object, void* info, int code)
{
    if (code != TN_CODE_COMPRESS_SET) return TN_ERROR_INVALID_TYPE;
    if (!object || !info) return TN_ERROR_NULL_ARG;
    if (!TarnIsKind(object, TN_KIND_COMPRESS)) return TN_ERROR_INVALID_COMPRESS_OBJ;
    // The info must point to a uint64_t, unlike the 32-bit level. Step reads the limit on each
    // call, so a change acts from the next update, even within a run, and stays for later runs. 0
    // brings back the default.
    static_cast<TnCompressObject*>(object)->decompressLimit = *static_cast<uint64_t*>(info);
    return TN_SUCCESS;
}

int TnCompressInit(TnCompressObject* object)
{
    int status = Check(object, false, nullptr, nullptr, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object, object->CompressInit(object), __func__, __LINE__);
}

// The consumed pointer may be null, but then the caller cannot tell whether input was left over
// because the buffer was full.
int TnCompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                     uint32_t* consumed, unsigned char* compressedData, uint32_t bufferSize,
                     uint32_t* compressedDataLen)
{
    int status = Check(object, true, compressedData, compressedDataLen, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object,
                object->CompressUpdate(object, flags, input, inputLength, consumed, compressedData, bufferSize,
                                       compressedDataLen),
                __func__, __LINE__);
}

// The output must not be null even though the zlib provider writes nothing to it, because Check
// refuses it first.
int TnCompressFinal(TnCompressObject* object, unsigned char* output, uint32_t bufferSize, uint32_t* outputLength)
{
    int status = Check(object, true, output, outputLength, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object, object->CompressFinal(object, output, bufferSize, outputLength), __func__, __LINE__);
}

int TnDecompressInit(TnCompressObject* object)
{
    int status = Check(object, false, nullptr, nullptr, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object, object->DecompressInit(object), __func__, __LINE__);
}

// Success with nothing consumed and nothing produced is not proof of a complete stream;
// TnDecompressFinal decides that.
int TnDecompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                       uint32_t* consumed, unsigned char* decompressedData, uint32_t bufferSize,
                       uint32_t* decompressedDataLen)
{
    int status = Check(object, true, decompressedData, decompressedDataLen, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object,
                object->DecompressUpdate(object, flags, input, inputLength, consumed, decompressedData, bufferSize,
                                         decompressedDataLen),
                __func__, __LINE__);
}

// Needed after a failed update too, since it closes the run. Until it succeeds, the output
// collected so far must not be taken as whole.
int TnDecompressFinal(TnCompressObject* object, unsigned char* output, uint32_t bufferSize, uint32_t* outputLength)
{
    int status = Check(object, true, output, outputLength, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(object, object->DecompressFinal(object, output, bufferSize, outputLength), __func__, __LINE__);
}
