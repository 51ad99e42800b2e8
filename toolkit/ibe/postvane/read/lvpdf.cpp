// The protected file inside a PDF form, read from the PDF's bytes without parsing the PDF: lines
// are scanned for the markers that the container writer puts at their starts (the file's
// dictionary, the stream's length, the file's first line, the checksum after the stream);
// the stream's bytes go to a reader of either file version and into MD5, whose result must equal
// the checksum written after the stream.
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "crypto/api/error.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/util/stringutil.h"
#include "tn/crypto.h"
#include "tn/memory.h"
#include "tn/symmetric.h"

static constexpr const char* kTarnModule = "ibe/postvane/read/lvpdf";

#include "ibe/postvane/common/pvstatus.h"

namespace {

enum Stage : uint32_t {
    kCreated = 1,
    kFileSpec = 2,
    kLength = 4,
    kFirstLine = 8,
    kStream = 16,
    kChecksum = 32,
    kDone = 64,
};

constexpr char kFileSpecMarker[] = "<</UF(EncryptedData.wpx)/F(EncryptedData.wpx";
constexpr char kLengthMarker[] = "<</Length";
constexpr char kVersion1Marker[] = "version:";
constexpr char kVersion2Marker[] = "<LeafvaneAttributes>";
constexpr char kChecksumMarker[] = "<</CheckSum<";
// Of a line that no marker needs whole, this much is kept (markers and the numbers after them
// lie well within it), so that a long binary line costs no memory.
constexpr uint32_t kKeep = 256;

// MD5 is slower than everything else that reading the stream does (the inner reader's
// decryption and SHA-1 included), so after its first block the stream is hashed on a second
// thread, beside the inner reader and the caller's own input and output. The caller's bytes are
// only lent for the call: they are copied into a ring of blocks, and each full block goes to the
// thread while the next one fills. A short stream, or one whose thread or ring cannot be had, is
// hashed on the caller's thread; either way every byte has gone into the digest, in order, once
// Settle returns.
class StreamHasher {
public:
    StreamHasher(TnLibCtx* lib, TnAlgorithmObject* md5) : lib_(lib), md5_(md5) {}
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;
    // Ends the thread (after the block in hand) and frees the ring.
    ~StreamHasher()
    {
        if (worker_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            work_.notify_one();
            worker_.join();
        }
        TnFree(lib_, &ring_);
    }

    int Add(const unsigned char* bytes, uint32_t length)
    {
        if (!ring_ && (inline_ < kBlock || alone_ || !Start())) {
            inline_ += length;
            return TnDigestUpdate(md5_, bytes, length);
        }
        while (length) {
            const uint32_t n = length < kBlock - filled_ ? length : kBlock - filled_;
            std::memcpy(ring_ + size_t(fill_) * kBlock + filled_, bytes, n);
            filled_ += n;
            bytes += n;
            length -= n;
            if (filled_ == kBlock) Hand();
        }
        return TN_SUCCESS;
    }

    // Waits for the thread and hashes the block being filled; the first failure of any update.
    int Settle()
    {
        if (!ring_) return TN_SUCCESS;
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return pending_ == 0; });
        if (filled_) {
            int status = TnDigestUpdate(md5_, ring_ + size_t(fill_) * kBlock, filled_);
            if (failure_ == TN_SUCCESS) failure_ = status;
            filled_ = 0;
        }
        return failure_;
    }

private:
    static constexpr uint32_t kBlock = 512 * 1024;
    static constexpr uint32_t kBlocks = 16;

    bool Start()
    {
        alone_ = true;
        if (TnMalloc(lib_, size_t(kBlocks) * kBlock, 0, &ring_) != TN_SUCCESS) return false;
        try {
            worker_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            TnFree(lib_, &ring_);
            return false;
        }
        alone_ = false;
        return true;
    }

    // The full block goes to the thread; the next one is filled once the thread is done with it.
    void Hand()
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (++pending_ == 1) work_.notify_one();
            if (pending_ == kBlocks) room_.wait(lock, [&] { return pending_ <= kBlocks / 2; });
        }
        fill_ = (fill_ + 1) % kBlocks;
        filled_ = 0;
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        uint32_t next = 0;
        for (;;) {
            work_.wait(lock, [&] { return pending_ > 0 || stopping_; });
            if (stopping_) return;
            lock.unlock();
            int status = TnDigestUpdate(md5_, ring_ + size_t(next) * kBlock, kBlock);
            lock.lock();
            if (failure_ == TN_SUCCESS) failure_ = status;
            next = (next + 1) % kBlocks;
            if (--pending_ == kBlocks / 2 || pending_ == 0) room_.notify_one();
        }
    }

    TnLibCtx* lib_;
    TnAlgorithmObject* md5_;
    uint64_t inline_ = 0;  // bytes hashed on the caller's thread before the ring
    bool alone_ = false;   // no ring or thread could be had: everything on the caller's thread
    unsigned char* ring_ = nullptr;
    uint32_t fill_ = 0;  // the block being filled, by the caller's thread
    uint32_t filled_ = 0;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for a full block
    std::condition_variable room_;  // the caller's thread waits for free blocks
    uint32_t pending_ = 0;          // full blocks the thread has yet to finish, oldest first after fill_
    bool stopping_ = false;
    int failure_ = TN_SUCCESS;
};

struct PdfCtx {
    TnLeafvaneObject* inner;
    TnAlgorithmObject* md5;
    uint32_t stage;
    uint64_t remaining;  // stream bytes still to come
    bool innerDone;      // the inner reader's final succeeded
    TarnPVBuffer line;
    StreamHasher* hasher;  // feeds md5
};

PdfCtx* Ctx(TnPostvaneObject* object)
{
    return static_cast<PdfCtx*>(object->implCtx);
}

void ReleaseCtx(TnPostvaneObject* object, void* ctxArg)
{
    auto* ctx = static_cast<PdfCtx*>(ctxArg);
    TnLibCtx* lib = object->header.libCtx;
    if (ctx->hasher) {
        ctx->hasher->~StreamHasher();
        TnFree(lib, &ctx->hasher);
    }
    TnDestroyLeafvaneObject(&ctx->inner);
    TnDestroyAlgorithmObject(&ctx->md5);
    TarnPVBufferFree(lib, &ctx->line);
    TnFree(lib, &ctx);
}

bool Begins(const TarnPVBuffer& line, const char* marker)
{
    size_t n = std::strlen(marker);
    return line.length >= n && std::memcmp(line.data, marker, n) == 0;
}

int ReadInit(TnPostvaneObject* object)
{
    PdfCtx* ctx = Ctx(object);
    if (ctx->stage != kCreated) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TnLeafvaneReadInit(ctx->inner);
    if (status == TN_SUCCESS) status = TnDigestInit(ctx->md5);
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->stage = kFileSpec;
    object->state = TARN_LV_R_INITIALISED;
    return TN_SUCCESS;
}

// Stream bytes to the inner reader (its final for the last of them) and, as far as it took them,
// into the digest.
int FeedStream(TnPostvaneObject* object, PdfCtx* ctx, const unsigned char* bytes, uint32_t length, uint32_t* used,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    const bool last = length >= ctx->remaining;
    uint32_t n = last ? static_cast<uint32_t>(ctx->remaining) : length, taken = 0;
    int status = (last ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(ctx->inner, bytes, n, &taken, output, outputSize,
                                                                     outputLength);
    if (taken > n) taken = n;
    int digest = taken ? ctx->hasher->Add(bytes, taken) : TN_SUCCESS;
    ctx->remaining -= taken;
    *used = taken;
    if (digest != TN_SUCCESS) return Pass(object, digest);
    if (last && status == TN_SUCCESS && ctx->remaining == 0) ctx->innerDone = true;
    if (ctx->innerDone) ctx->stage = kChecksum;
    return status;
}

int CheckChecksum(TnPostvaneObject* object, PdfCtx* ctx)
{
    TnLibCtx* lib = object->header.libCtx;
    const uint32_t skip = sizeof kChecksumMarker - 1;
    uint32_t digits = 0;
    while (skip + digits < ctx->line.length && std::isxdigit(ctx->line.data[skip + digits])) ++digits;
    unsigned char* expected = nullptr;
    uint32_t expectedLength = 0;
    int status = TarnConvertHexStringToBinaryAlloc(lib, reinterpret_cast<const char*>(ctx->line.data) + skip, digits,
                                                   &expected, &expectedLength);
    unsigned char actual[16];
    uint32_t actualLength = 0;
    if (status == TN_SUCCESS) status = ctx->hasher->Settle();
    if (status == TN_SUCCESS) status = TnDigestFinal(ctx->md5, nullptr, 0, actual, sizeof actual, &actualLength);
    if (status == TN_SUCCESS && (expectedLength != actualLength || std::memcmp(expected, actual, actualLength) != 0))
        status = TN_ERROR_PDF_CHECKSUM;
    TnFree(lib, &expected);
    return status == TN_SUCCESS ? status : Fail(object, status);
}

// A complete line of a marker stage.
int OnLine(TnPostvaneObject* object, PdfCtx* ctx)
{
    int status = TN_SUCCESS;
    if (ctx->stage == kFileSpec && Begins(ctx->line, kFileSpecMarker)) {
        ctx->stage = kLength;
    } else if (ctx->stage == kLength && Begins(ctx->line, kLengthMarker)) {
        uint64_t value = 0;
        uint32_t after = 0;
        // Only the part of the line that is kept however the input was cut is searched: a long line
        // held in pieces keeps its first kKeep - 1 bytes, its last place holding the latest byte.
        const uint32_t end = (ctx->line.length < kKeep ? ctx->line.length : kKeep - 1) - 1;
        status = TarnGetIntFromBuffer(object->header.libCtx, ctx->line.data, 0, end, &value, &after);
        if (status != TN_SUCCESS) return Pass(object, status);
        ctx->remaining = value;
        ctx->stage = kFirstLine;
    } else if (ctx->stage == kChecksum && Begins(ctx->line, kChecksumMarker)) {
        status = CheckChecksum(object, ctx);
        if (status == TN_SUCCESS) ctx->stage = kDone;
    }
    ctx->line.length = 0;
    return status;
}

int Read(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    PdfCtx* ctx = Ctx(object);
    uint32_t pos = 0;
    *outputLength = 0;
    int status = TN_SUCCESS;
    // Output of several steps of one call lies one after the other in the caller's buffer; a step
    // that needs more room than is left after earlier output ends the call there (its bytes are
    // not counted as read, so the caller gives them again).
    auto feed = [&](const unsigned char* bytes, uint32_t length, uint32_t* used) {
        uint32_t made = 0;
        int s = FeedStream(object, ctx, bytes, length, used, output ? output + *outputLength : nullptr,
                           outputSize - *outputLength, &made);
        if (s == TN_ERROR_BUFFER_TOO_SMALL && *outputLength) return -1;
        *outputLength += made;
        return s;
    };
    while (status == TN_SUCCESS) {
        if (ctx->stage == kStream) {
            uint32_t used = 0;
            if (ctx->line.length) {
                // Stream bytes held from the first line go first (an earlier call stopped there).
                status = feed(ctx->line.data, ctx->line.length, &used);
                if (status < 0) break;
                TarnPVBufferDrop(&ctx->line, used);
                continue;
            }
            if (pos == inputLength && (ctx->remaining || ctx->innerDone)) break;
            status = feed(input + pos, inputLength - pos, &used);
            if (status < 0) break;
            pos += used;
            if (status == TN_SUCCESS && ctx->stage == kStream && pos == inputLength) break;
            continue;
        }
        if (ctx->stage == kDone) {
            pos = inputLength;
            break;
        }
        if (ctx->stage < kFileSpec || ctx->stage > kChecksum) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        if (pos >= inputLength) break;
        uint32_t consumed = 0, lineEnd = 0;
        bool complete = false;
        status = TarnPVGetNextBlock(object, &ctx->line, input + pos, inputLength - pos, TARN_PV_SCAN_KEEP_END,
                                    &consumed, &complete, &lineEnd);
        pos += consumed;
        if (status != TN_SUCCESS) break;
        // The embedded file's first line is taken as soon as its start shows: it may be long.
        const bool firstLineReady = ctx->stage == kFirstLine && !complete &&
                                    ctx->line.length >= sizeof kVersion2Marker - 1 &&
                                    (Begins(ctx->line, kVersion1Marker) || Begins(ctx->line, kVersion2Marker));
        if (complete || firstLineReady) {
            if (ctx->stage == kFirstLine &&
                (Begins(ctx->line, kVersion1Marker) || Begins(ctx->line, kVersion2Marker))) {
                // The line is the embedded file's start: it goes to the inner reader as stream bytes.
                if (ctx->line.length > ctx->remaining) return Fail(object, TN_ERROR_INVALID_INPUT);
                ctx->stage = kStream;
                continue;
            }
            status = OnLine(object, ctx);
        } else if (ctx->line.length > kKeep) {
            // Keep the start and the last byte (a CR there still waits for its LF).
            ctx->line.data[kKeep - 1] = ctx->line.data[ctx->line.length - 1];
            ctx->line.length = kKeep;
        }
    }
    if (status < 0) status = TN_SUCCESS;
    *bytesRead = pos;
    return status == TN_SUCCESS ? status : Pass(object, status);
}

int ReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(object, input, inputLength, bytesRead, output, outputSize, outputLength);
}

int ReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
              unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    int status = Read(object, input, inputLength, bytesRead, output, outputSize, outputLength);
    if (status != TN_SUCCESS) return status;
    // Room ran out after earlier output of this call: the caller gives the rest again.
    if (*bytesRead < inputLength) return TN_SUCCESS;
    if (Ctx(object)->stage != kDone) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    object->state = TARN_LV_R_FINISHED;
    return TN_SUCCESS;
}

int Verify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
           void* verifyArgument, void* verifyFailureList, int* result)
{
    return TnLeafvaneVerify(Ctx(object)->inner, policy, storage, transport, certVerifyCtx, verifyArgument,
                            verifyFailureList, result);
}

}  // namespace

int TarnGetIntFromBuffer(TnLibCtx* libCtx, const unsigned char* bytes, uint32_t start, uint32_t end, uint64_t* value,
                         uint32_t* position)
{
    uint32_t i = start;
    while (i <= end && (bytes[i] < '0' || bytes[i] > '9')) ++i;
    if (i > end) {
        TarnLogErrorFromContext(libCtx, nullptr, TN_ERROR_INVALID_INPUT, 0, TN_LOG_ORIGIN, kTarnModule, __func__,
                                __LINE__, nullptr);
        return TN_ERROR_INVALID_INPUT;
    }
    uint64_t v = 0;
    for (; i <= end && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        const unsigned digit = bytes[i] - '0';
        if (v > (UINT64_MAX - digit) / 10) {
            // A run too long for 64 bits is no length: never a wrapped value.
            TarnLogErrorFromContext(libCtx, nullptr, TN_ERROR_INVALID_INPUT, 0, TN_LOG_ORIGIN, kTarnModule, __func__,
                                    __LINE__, nullptr);
            return TN_ERROR_INVALID_INPUT;
        }
        v = v * 10 + digit;
    }
    *value = v;
    *position = i;
    return TN_SUCCESS;
}

TnPostvaneObject* TarnLeafvanePdfInner(TnPostvaneObject* object)
{
    return Ctx(object)->inner;
}

int TnLeafvaneImplReadPDF(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnPostvaneObject* object = TarnPVImplCheck(handleAddress, code, TN_CODE_LEAFVANE_SET, TN_ERROR_INVALID_LEAFVANE_OBJ,
                                               TN_KIND_LEAFVANE, &status);
    if (!object) return status;
    TnLibCtx* lib = object->header.libCtx;
    PdfCtx* ctx = nullptr;
    status = TnMalloc(lib, sizeof(PdfCtx), 0, &ctx);
    if (status != TN_SUCCESS) return Fail(object, status);
    std::memset(ctx, 0, sizeof *ctx);
    object->implCtx = ctx;
    object->ctxRelease = ReleaseCtx;
    status = TnCreateAlgorithmObject(lib, TnAlgorithmImplMD5, nullptr, &ctx->md5);
    void* block = nullptr;
    if (status == TN_SUCCESS) status = TnMalloc(lib, sizeof(StreamHasher), 0, &block);
    if (status == TN_SUCCESS) ctx->hasher = new (block) StreamHasher(lib, ctx->md5);
    if (status == TN_SUCCESS) status = TnCreateLeafvaneObject(lib, TnLeafvaneImplReadPDFEmbedded, info, &ctx->inner);
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->stage = kCreated;
    object->formatCode = TARN_LV_FORMAT_PDF;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    object->coderSize = TarnCopyGetEncodeDecodeSize;
    object->state = TARN_PV_R_CREATED;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
