// Stream objects: the public functions, which check the object and call its Impl's operation,
// and the section copy.
#include <algorithm>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/stream/streamobj.h"

// Checks the arguments of the public stream calls and forwards them to the operation table that
// the object's Impl has installed, so callers need not know whether memory or a file lies behind
// it. CheckStream runs first in the calls that take a stream, since the table may be used only
// once the pointer is known to be a stream object. Pass then returns the operation's status and
// adds a log entry for a failure. The two copy calls share CopyStreams, which drives the tables of
// both streams directly, opens those that are closed and puts them back afterwards.
static constexpr const char* kTarnModule = "ibe/util/stream";

namespace {

// Bounds the memory a copy takes, whatever the length of the section: 12189 bytes travel as 4096,
// 4096 and 3997.
constexpr TnStreamSize kCopyStep = 4096;

int DestroyStreamObjectBody(void* handleAddress)
{
    auto* stream = *static_cast<TnStreamObject**>(handleAddress);
    // The Impl's cleanup has to come before the base is destroyed, because it still reads the
    // header's library context and localData. An object whose setup failed early may have no
    // cleanup to run.
    if (stream && stream->localDestroy) stream->localDestroy(stream);
    return TarnDestroyObjectBase(handleAddress);
}

// Describes streams to the shared create and destroy code. TN_CODE_STREAM_SET is the code an Impl
// such as TnStreamImplMemory insists on, and the body above is what runs at destruction.
const TarnKindInfo kStreamKind{TN_KIND_STREAM,
                               sizeof(TnStreamObject),
                               DestroyStreamObjectBody,
                               TN_CODE_STREAM_SET,
                               0,
                               TN_ERROR_INVALID_STREAM,
                               kTarnModule,
                               false,
                               true};

// The shared check of every public function; logs under the caller's name.
int CheckStream(TnStreamObject* stream, const char* function, int line)
{
    if (!stream) {
        TarnLogErrorFromContext(nullptr, nullptr, TN_ERROR_NULL_ARG, 0, TN_LOG_ORIGIN, kTarnModule, function, line,
                                nullptr);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(stream, TN_KIND_STREAM)) {
        // A valid object of another kind is still given to the log call; a pointer that is no
        // object at all is withheld, so that nothing reads a header from it.
        TarnLogErrorFromContext(nullptr, TarnIsObject(stream) ? stream : nullptr, TN_ERROR_INVALID_STREAM, 0,
                                TN_LOG_ORIGIN, kTarnModule, function, line, nullptr);
        return TN_ERROR_INVALID_STREAM;
    }
    return TN_SUCCESS;
}

// Logs a callee's failure, except the normal end of a stream.
int Pass(TnStreamObject* stream, int status, const char* function, int line)
{
    if (status != TN_SUCCESS && status != TN_ERROR_END_OF_STREAM)
        TarnLogErrorFromContext(nullptr, stream, status, 0, 0, kTarnModule, function, line, nullptr);
    return status;
}

// Listed one by one because the accepted values are not one unbroken range. The default mode is
// allowed here and resolved by the Impl.
bool ValidOpenMode(int mode)
{
    return mode == TN_STREAM_OPEN_DEFAULT || mode == TN_STREAM_OPEN_READ || mode == TN_STREAM_OPEN_WRITE ||
           mode == TN_STREAM_OPEN_READ_WRITE || mode == TN_STREAM_OPEN_TEMPORARY;
}

// Relies on the three seek modes having consecutive values, with the start mode lowest and the
// position mode highest. A 0 is not a seek mode.
bool ValidSeekMode(int mode)
{
    return mode >= TN_STREAM_FROM_START && mode <= TN_STREAM_FROM_POSITION;
}

// Copies the bytes from start up to but not including end. Both ends are 64-bit, so unsigned
// 32-bit section offsets and signed relative ones fit alike. The log entries carry a fixed
// function name because two public calls share this body.
int CopyStreams(TnStreamObject* input, int64_t start, int startMode, int64_t end, int endMode, TnStreamObject* output,
                TnStreamSize* copied)
{
    if (!ValidSeekMode(startMode) || !ValidSeekMode(endMode)) {
        TARN_LOG_NAMED(nullptr, input, TN_ERROR_INVALID_STREAM_SEEK_MODE, TN_LOG_ORIGIN, "TnStreamCopyPrivate");
        return TN_ERROR_INVALID_STREAM_SEEK_MODE;
    }
    TnLibCtx* lib = input->header.libCtx;
    unsigned char* buffer = nullptr;
    if (TnMalloc(lib, kCopyStep, 0, &buffer) != TN_SUCCESS) {
        TARN_LOG_NAMED(nullptr, input, TN_ERROR_MEMORY, TN_LOG_ORIGIN, "TnStreamCopyPrivate");
        return TN_ERROR_MEMORY;
    }
    // Reached once the modes are valid and the buffer exists; after either of those earlier
    // failures the caller's count is left as it was.
    if (copied) *copied = 0;

    int status = TN_SUCCESS;
    bool openedInput = false;
    bool openedOutput = false;
    int isOpen = 0;
    status = input->IsOpen(input, &isOpen);
    if (status == TN_SUCCESS && !isOpen) {
        status = input->Open(input, TN_STREAM_OPEN_READ);
        // Remembers that the open was made here. A stream the caller had already opened keeps its
        // mode and is left open at the end.
        openedInput = status == TN_SUCCESS;
    }
    if (status == TN_SUCCESS) status = output->IsOpen(output, &isOpen);
    if (status == TN_SUCCESS && !isOpen) {
        // Write mode makes a closed target start empty, whereas a target that is already open
        // receives the bytes at its current position.
        status = output->Open(output, TN_STREAM_OPEN_WRITE);
        openedOutput = status == TN_SUCCESS;
    }

    TnStreamSize current = 0;
    TnStreamSize size = 0;
    if (status == TN_SUCCESS && (startMode == TN_STREAM_FROM_POSITION || endMode == TN_STREAM_FROM_POSITION))
        status = input->GetPosition(input, &current);
    if (status == TN_SUCCESS && (startMode == TN_STREAM_FROM_END || endMode == TN_STREAM_FROM_END))
        status = input->GetSize(input, &size);
    // The end becomes an absolute offset before the input is moved, since seeking to the start
    // would change what "current position" means. With 10 bytes, -2 from the end gives 8. A
    // negative result copies nothing.
    if (endMode == TN_STREAM_FROM_POSITION) end += current;
    if (endMode == TN_STREAM_FROM_END) end += size;

    TnStreamSize position = 0;
    if (status == TN_SUCCESS) status = input->SetPosition(input, start, startMode);
    // The position is read back instead of being computed because the Impl may clamp the seek:
    // start 25000 in a 20000-byte memory stream lands on 20000.
    if (status == TN_SUCCESS) status = input->GetPosition(input, &position);
    // The loop runs while the position is short of the end: a start past the end copies nothing
    // instead of running on to the end of the input.
    while (status == TN_SUCCESS && static_cast<int64_t>(position) < end) {
        TnStreamSize want = static_cast<TnStreamSize>(std::min<int64_t>(end - position, kCopyStep));
        TnStreamSize got = 0;
        status = input->Read(input, buffer, want, &got);
        // An end that lies past the input is no error; the copy stops with what there was, and
        // copied tells the caller how much that is.
        if (status == TN_ERROR_END_OF_STREAM) {
            status = TN_SUCCESS;
            break;
        }
        if (status != TN_SUCCESS) break;
        // Advances by what was read, not by what was asked for, so short reads keep the remaining
        // distance right.
        position += got;
        status = output->Write(output, buffer, got);
        // Counts a block only after it was written, so after a failure copied covers the completed
        // blocks.
        if (status == TN_SUCCESS && copied) *copied += got;
    }

    // Runs after a failure too, so a failed copy does not leave a stream open that was closed
    // before the call.
    if (openedInput) input->Close(input);
    if (openedOutput) output->Close(output);
    TnFree(lib, &buffer);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(nullptr, input, status, 0, "TnStreamCopyPrivate");
    return status;
}

}  // namespace

int TnCreateStreamObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnStreamObject** stream)
{
    return TarnCreateKindObject(kStreamKind, libCtx, impl, info, stream, __func__);
}

int TnDestroyStreamObject(TnStreamObject** stream)
{
    return TarnDestroyKindObject(kStreamKind, stream, __func__);
}

int TnStreamOpen(TnStreamObject* stream, int mode)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!ValidOpenMode(mode)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_INVALID_STREAM_OPEN_MODE);
        return TN_ERROR_INVALID_STREAM_OPEN_MODE;
    }
    // The mode is only checked for being known; whether the stream is already open is for the Impl
    // to decide.
    return Pass(stream, stream->Open(stream, mode), __func__, __LINE__);
}

int TnStreamClose(TnStreamObject* stream)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    return Pass(stream, stream->Close(stream), __func__, __LINE__);
}

int TnStreamIsOpen(TnStreamObject* stream, int* isOpen)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!isOpen) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return Pass(stream, stream->IsOpen(stream, isOpen), __func__, __LINE__);
}

int TnStreamRead(TnStreamObject* stream, void* buffer, TnStreamSize length, TnStreamSize* read)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!read || (length > 0 && !buffer)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Answered here so that an empty read neither opens a closed stream nor reports the end of the
    // stream.
    if (length == 0) {
        *read = 0;
        return TN_SUCCESS;
    }
    return Pass(stream, stream->Read(stream, buffer, length, read), __func__, __LINE__);
}

int TnStreamWrite(TnStreamObject* stream, const void* data, TnStreamSize length)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    // Comes before the null test, so null data with length 0 is accepted. It also keeps an empty
    // write from opening a closed stream implicitly, which could discard its content.
    if (length == 0) return TN_SUCCESS;
    if (!data) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return Pass(stream, stream->Write(stream, data, length), __func__, __LINE__);
}

int TnStreamGetPosition(TnStreamObject* stream, TnStreamSize* position)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!position) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return Pass(stream, stream->GetPosition(stream, position), __func__, __LINE__);
}

int TnStreamSetPosition(TnStreamObject* stream, int32_t offset, int seekMode)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!ValidSeekMode(seekMode)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_INVALID_STREAM_SEEK_MODE);
        return TN_ERROR_INVALID_STREAM_SEEK_MODE;
    }
    // The 32-bit offset widens to the operation's 64 bits with its sign, so negative offsets stay
    // relative to the end or the position.
    return Pass(stream, stream->SetPosition(stream, offset, seekMode), __func__, __LINE__);
}

int TnStreamGetSize(TnStreamObject* stream, TnStreamSize* size)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!size) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return Pass(stream, stream->GetSize(stream, size), __func__, __LINE__);
}

int TnStreamGetBuffer(TnStreamObject* stream, unsigned char** buffer, TnStreamSize* size)
{
    int status = CheckStream(stream, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!buffer || !size) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // This is the one operation an Impl may leave out, so its pointer is tested before the call.
    if (!stream->GetBuffer) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_UNSUPPORTED);
        return TN_ERROR_UNSUPPORTED;
    }
    return Pass(stream, stream->GetBuffer(stream, buffer, size), __func__, __LINE__);
}

int TnStreamCopyPrivate(TnStreamObject* input, int32_t start, int startMode, int32_t end, int endMode,
                        TnStreamObject* output, TnStreamSize* copied)
{
    int status = CheckStream(input, __func__, __LINE__);
    if (status == TN_SUCCESS) status = CheckStream(output, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    // Nothing is logged here on failure because CopyStreams has already done so under this
    // function's name.
    return CopyStreams(input, start, startMode, end, endMode, output, copied);
}

int TnStreamCopySection(TnStreamObject* input, TnStreamSize start, TnStreamSize end, TnStreamObject* output,
                        TnStreamSize* copied)
{
    int status = CheckStream(input, __func__, __LINE__);
    if (status == TN_SUCCESS) status = CheckStream(output, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    // The unsigned offsets widen to 64 bits without turning negative, so a section may start or
    // end beyond 2 GiB.
    status = CopyStreams(input, start, TN_STREAM_FROM_START, end, TN_STREAM_FROM_START, output, copied);
    // CopyStreams logs under the other copy function's name; this adds an entry for the call the
    // user made.
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, input, status);
    return status;
}
