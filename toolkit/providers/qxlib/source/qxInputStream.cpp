// The string input stream of the XML reader: a read position over a text that is either borrowed
// from the caller or copied.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"

// Serves the bytes of an in-memory text through the function pointers of a QXInputStream.
// qxInputStreamCreate allocates the stream and lets the given impl function fill in those pointers
// and hang its state on stream->impl. Here that state is a StringStream, whose position is shared
// by read, peek and skip. Running out of text is not an error: the calls succeed and report zero
// bytes. qxInputStreamDestroy first lets close release the state and then frees the stream.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxInputStream";

namespace {

// position stays at or below length, so length - position cannot wrap. ownsCopy decides whether
// closing also frees text.
struct StringStream {
    const char* text;
    uint32_t position;
    uint32_t length;
    int ownsCopy;
};

int StringRead(QXInputStream* stream, unsigned char* buffer, uint32_t count, uint32_t* got)
{
    auto* s = static_cast<StringStream*>(stream->impl);
    uint32_t n = s->length - s->position;
    // A short read is normal near the end: length 10, position 8 and count 5 give 2 bytes, and the
    // next read gives 0.
    if (n > count) n = count;
    if (n) std::memcpy(buffer, s->text + s->position, n);
    s->position += n;
    *got = n;
    return TN_SUCCESS;
}

int StringPeek(QXInputStream* stream, unsigned char* byte, uint32_t* got)
{
    auto* s = static_cast<StringStream*>(stream->impl);
    *got = s->position < s->length ? 1 : 0;
    // At the end of the text the caller's byte is left untouched, so got has to be checked first.
    if (*got) *byte = static_cast<unsigned char>(s->text[s->position]);
    return TN_SUCCESS;
}

int StringSkip(QXInputStream* stream, uint32_t count)
{
    auto* s = static_cast<StringStream*>(stream->impl);
    uint32_t left = s->length - s->position;
    // Comparing with what is left, rather than adding first, keeps a huge count from wrapping
    // position; a skip past the end stops at the end.
    s->position += count < left ? count : left;
    return TN_SUCCESS;
}

void StringClose(QXInputStream* stream, TnLibCtx* libCtx)
{
    auto* s = static_cast<StringStream*>(stream->impl);
    if (!s) return;
    if (s->ownsCopy) {
        char* copy = const_cast<char*>(s->text);
        TnFree(libCtx, &copy);
    }
    TnFree(libCtx, &s);
    // With impl cleared, a second close returns at the null check above.
    stream->impl = nullptr;
}

}  // namespace

int QXInputStreamImplString(QXInputStream* stream, const char* text, uint32_t length, int copy, TnLibCtx* libCtx)
{
    // A null text is accepted when length is 0; it is replaced by an empty literal below.
    if (!stream || (!text && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* s = static_cast<StringStream*>(TARN_ALLOC_ZERO(libCtx, sizeof(StringStream), 0));
    if (!s) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    s->text = text ? text : "";
    s->length = length;
    // Without a copy the stream only borrows text, so the caller has to keep it alive and
    // unchanged while the stream is in use.
    if (copy) {
        auto* dup = static_cast<char*>(TARN_ALLOC(libCtx, size_t(length) + 1, 0));
        if (!dup) {
            TnFree(libCtx, &s);
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        if (length) std::memcpy(dup, text, length);
        dup[length] = '\0';
        s->text = dup;
        s->ownsCopy = 1;
    }
    // The pointers are set once nothing can fail any more, so a failed call leaves the stream as
    // it was.
    stream->read = StringRead;
    stream->peek = StringPeek;
    stream->skip = StringSkip;
    stream->close = StringClose;
    stream->impl = s;
    return TN_SUCCESS;
}

int qxInputStreamCreate(QXInputStreamImpl impl, const char* text, uint32_t length, int copy, QXInputStream** out,
                        TnLibCtx* libCtx)
{
    if (!impl || !out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The caller's pointer must start out null, which keeps a live stream from being overwritten
    // and leaked.
    if (*out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NON_NULL_ARG);
        return TN_ERROR_NON_NULL_ARG;
    }
    auto* stream = static_cast<QXInputStream*>(TARN_ALLOC_ZERO(libCtx, sizeof(QXInputStream), 0));
    if (!stream) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = impl(stream, text, length, copy, libCtx);
    if (status != TN_SUCCESS) {
        // Only the stream itself is freed and close is not called, so an impl that fails must have
        // released its own state.
        TnFree(libCtx, &stream);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *out = stream;
    return TN_SUCCESS;
}

int qxInputStreamRead(QXInputStream* stream, unsigned char* buffer, uint32_t count, uint32_t* got)
{
    if (!stream || !got || (!buffer && count)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return stream->read(stream, buffer, count, got);
}

int qxInputStreamSkipWhitespace(QXInputStream* stream, uint32_t* skipped)
{
    if (!stream) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    uint32_t count = 0;
    for (;;) {
        unsigned char c = 0;
        uint32_t got = 0;
        int status = stream->peek(stream, &c, &got);
        if (status != TN_SUCCESS) return status;
        // Peeking before skipping leaves the first byte that is not a blank unread for the next
        // caller. Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
        if (!got || !((c >= 9 && c <= 13) || c == ' ')) break;
        stream->skip(stream, 1);
        ++count;
    }
    if (skipped) *skipped = count;
    return TN_SUCCESS;
}

void qxInputStreamDestroy(QXInputStream** stream, TnLibCtx* libCtx)
{
    if (!stream || !*stream) return;
    if ((*stream)->close) (*stream)->close(*stream, libCtx);
    TnFree(libCtx, stream);
}
