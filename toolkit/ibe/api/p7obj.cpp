// The generic PKCS#7 layer: the object, its ContentInfo prefix, length bookkeeping, nesting and
// the streaming write and read calls that every content type runs inside.
#include "ibe/api/p7obj.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/mpctx.h"
#include "ibe/cert/certvfy.h"
#include "providers/der/source/dercoder.h"
#include "tn/memory.h"
#include "tn/mpint.h"

// A content type gives its object either a write table or a read table, and the calls here drive
// the operations in it while the state field enforces their order. On writing, the nested object
// encodes the data first and its output becomes the content of the outer type; all lengths are
// fixed beforehand from the announced size, so headers can leave before the data. On reading, the
// prefix is collected piece by piece and checked, and what follows goes to the type's own
// operation. Self-framed types skip the prefix and length work. Signers are verified only on a
// reader that has finished.
static constexpr const char* kTarnModule = "ibe/api/p7obj";

namespace {

// The eight bytes that the type OIDs share; a ninth byte, the type number, completes them.
const unsigned char kP7OidStem[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};

// Frees what the object owns: the type's context, both tables with their buffers, and a nested
// writer that WriteInit created. A nested object supplied by the caller is only unlinked.
int DestroyPkcs7Object(void* handleAddress)
{
    TnPkcs7Object* object = TarnP7At(handleAddress);
    if (object) {
        TnLibCtx* lib = object->header.libCtx;
        // The type's context goes first, while the tables still exist, since its destroy function
        // is handed the whole object.
        if (object->typeCtxDestroy && object->typeCtx) object->typeCtxDestroy(object, object->typeCtx);
        object->typeCtx = nullptr;
        TnFree(lib, &object->reasons);
        if (object->write) {
            TnFree(lib, &object->write->prefix);
            TnFree(lib, &object->write->nestedOut);
            TnFree(lib, &object->write);
        }
        if (object->read) {
            TnFree(lib, &object->read->coders);
            TnFree(lib, &object->read->schemaDecoders);
            TnFree(lib, &object->read->element.buffer);
            // The reader holds its own clone of the math context, so it is released rather than
            // freed.
            TnReleaseObjectReference(&object->read->mpCtx);
            TnFree(lib, &object->read);
        }
        // The nested object may outlive this one, so its way back is cut. The comparison leaves
        // the link alone if it leads to some other object.
        if (object->nested.object && object->nested.object->parent == object) object->nested.object->parent = nullptr;
        if (object->ownedNested) {
            object->ownedNested->parent = nullptr;
            TnDestroyPkcs7Object(&object->ownedNested);
        }
    }
    return TarnDestroyObjectBase(handleAddress);
}

// The shared kind helpers work from this description. The set and get codes in it are the ones
// that the parameter functions below compare against.
const TarnKindInfo kP7Kind{TN_KIND_PKCS7,
                           sizeof(TnPkcs7Object),
                           DestroyPkcs7Object,
                           TN_CODE_PKCS7_SET,
                           TN_CODE_PKCS7_GET,
                           TN_ERROR_INVALID_P7_OBJ,
                           kTarnModule,
                           false,
                           false};

// True only if the write table is there too, so code behind this test can use object->write
// directly. IsReader gives the same promise for object->read.
bool IsWriter(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_WRITER && object->write;
}

bool IsReader(const TnPkcs7Object* object)
{
    return TarnIsP7(object) && object->role == TARN_P7_ROLE_READER && object->read;
}

// Logs a failure that starts here and returns it. The object may be null or of an unexpected kind,
// so it is passed to the log only if it is recognised.
int Fail(const TnPkcs7Object* object, int status)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, "TnPkcs7");
    return status;
}

// The buffer for a nested writer's output, grown when a call needs more. It is kept from call to
// call: taking and wiping a fresh block for every piece of a long stream cost more than the
// piece's own copying. The provider wipes it when it is freed with the object or replaced.
int NestedOutput(TnLibCtx* lib, TarnP7WriteTable* w, uint32_t size)
{
    // An empty piece still gets a one-byte block, because a null input means a size query to the
    // type's operation.
    if (size == 0) size = 1;
    if (w->nestedOutSize >= size) return TN_SUCCESS;
    TnFree(lib, &w->nestedOut);
    // Reset before the allocation: if that fails, the table must not claim a buffer it no longer
    // has.
    w->nestedOutSize = 0;
    int status = TnMalloc(lib, size, 0, &w->nestedOut);
    if (status == TN_SUCCESS) w->nestedOutSize = size;
    return status;
}

// Works out the encoded size from the innermost object outwards and builds each prefix on the way
// back. For a data object with 100 bytes the prefix takes 17 bytes and the total is 117; an object
// around it then counts 117 bytes as its content. On success the lengths are fixed, and the state
// moves on so that they are not computed again.
int SetWriteLengths(TnPkcs7Object* object)
{
    TarnP7WriteTable* w = object->write;
    TnLibCtx* lib = object->header.libCtx;
    // A prefix from an earlier computation is dropped first, so a repeat does not leak it.
    TnFree(lib, &w->prefix);
    w->prefixLength = 0;
    // The size must be known before the first byte leaves, since it is part of the headers. A size
    // of zero is refused as well.
    if (!w->announcedSet || w->announced == 0) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    int status = TN_SUCCESS;
    uint32_t type = object->contentType & TARN_P7_TYPE_MASK;
    uint64_t contentLength = 0;
    uint32_t innerTag = 0x30;
    if (!object->nested.object) {
        // Only plain data may be innermost; any other type needs a nested object to supply its
        // content.
        if (type != TN_P7_DATA) {
            TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
            return TN_ERROR_INVALID_P7_OBJ;
        }
        contentLength = w->announced;
        // Plain data is wrapped in an OCTET STRING, the other types in a SEQUENCE.
        innerTag = 0x04;
    } else {
        if (type == TN_P7_DATA) {
            TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
            return TN_ERROR_INVALID_P7_OBJ;
        }
        TnPkcs7Object* nested = object->nested.object;
        // The nested writer must be freshly initialised. One that has already fixed its lengths or
        // written data cannot take a new size.
        if (!IsWriter(nested) || nested->state != TARN_P7_W_INITIALISED) {
            TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_CALL_ORDER);
            return TN_ERROR_INVALID_CALL_ORDER;
        }
        // Replaces any size set on the nested object itself; the outermost object decides.
        nested->write->announced = w->announced;
        nested->write->announcedSet = true;
        status = SetWriteLengths(nested);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        // From here on the announced size counts bytes of the nested encoding and no longer the
        // caller's bytes. WriteCall measures its progress in the same unit.
        w->announced = nested->write->totalOutput;
        uint32_t size = 0;
        // The query that follows is made for its side effect: the type leaves its full content
        // size in totalOutput, which has 64 bits, while the size argument has only 32.
        w->totalOutput = 0;
        status = w->update(object, nullptr, nullptr, 1, nullptr, 0, &size);
        // The query offers no output space, so "buffer too small" is the expected answer. Plain
        // success means that the type did not do the calculation, and it is treated as an error.
        if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
        if (status != TN_ERROR_BUFFER_TOO_SMALL) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        contentLength = w->totalOutput;
    }
    status = TarnP7WritePrefixAlloc(lib, type, innerTag, contentLength, &w->prefix, &w->prefixLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Until now totalOutput held the content alone; with the prefix added it is the size of the
    // whole encoding.
    w->totalOutput = contentLength + w->prefixLength;
    w->totalKnown = true;
    w->prefixEmitted = false;
    object->state = TARN_P7_W_LENGTHS_FIXED;
    return TN_SUCCESS;
}

// Serves Update and Final in two rounds. The first asks the nested writer and then the type how
// much they would produce and checks this against the announced size; the second does the work if
// the output has room. If it has not, outLength holds the size needed, accepted stays as it was,
// and the caller repeats the call with the same data.
int WriteCall(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
              unsigned char* output, uint32_t outputSize, uint32_t* outLength, bool isFinal)
{
    if (!object || !outLength) return Fail(object, TN_ERROR_NULL_ARG);
    *outLength = 0;
    if (!IsWriter(object) || !object->write->update || !object->write->final)
        return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    // A null output is a size query, whatever size was passed with it.
    if (!output) outputSize = 0;
    TarnP7WriteTable* w = object->write;
    // An empty call before init or after the end succeeds and does nothing. An outer writer
    // depends on this: its size query for a Final with nothing left to write can already finish
    // the nested writer, and the real call then comes a second time.
    if (object->state == TARN_P7_W_CREATED || object->state == TARN_P7_W_FINISHED) {
        if (!data || dataLength == 0) return TN_SUCCESS;
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    }
    int status = TN_SUCCESS;
    // A self-framed type writes its own headers and does its own counting, so only the state is
    // kept here. "Buffer too small" is an ordinary answer and is not logged.
    if (w->selfFramed) {
        status = (isFinal ? w->final : w->update)(object, random, data, dataLength, output, outputSize, outLength);
        if (status == TN_SUCCESS)
            object->state = isFinal ? TARN_P7_W_FINISHED : TARN_P7_W_UPDATING;
        else if (status != TN_ERROR_BUFFER_TOO_SMALL)
            TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    if (object->state == TARN_P7_W_INITIALISED) {
        // A Final as the first call carries the whole message, so its length can stand in for the
        // missing announcement. An Update in the same position fails in SetWriteLengths, because
        // the total cannot be known yet.
        if (isFinal && !w->announcedSet) {
            w->announced = dataLength;
            w->announcedSet = true;
        }
        status = SetWriteLengths(object);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
    }
    // Once the prefix is out, an empty Update has nothing to add. Before that it goes on, and so
    // can be used to send the headers alone.
    if (!isFinal && w->prefixEmitted && dataLength == 0) return TN_SUCCESS;

    TnLibCtx* lib = object->header.libCtx;
    TnPkcs7Object* nested = object->nested.object;
    uint32_t inputLength = dataLength;
    auto nestedWrite = isFinal ? TnPkcs7WriteFinal : TnPkcs7WriteUpdate;
    if (nested) {
        // With no output this is a size query; afterwards inputLength is the size of the nested
        // encoding, not of the caller's data.
        status = nestedWrite(nested, random, data, dataLength, nullptr, 0, &inputLength);
        // Success without output space is believable only for a Final or an empty piece, where
        // there may be nothing to write.
        if (status == TN_SUCCESS && !(isFinal || dataLength == 0)) status = TN_ERROR_GENERAL;
        if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
    }
    // The sum has 64 bits so that it cannot wrap. An Update may not pass the announced size and a
    // Final must meet it exactly, or the lengths already sent would be wrong. With 100 data bytes
    // inside another type the announced size is 117: a first piece of 40 counts as 57 with the
    // nested prefix, and the Final must bring the other 60.
    uint64_t after = w->accepted + inputLength;
    if (after > w->announced || (isFinal && after != w->announced)) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);

    TarnP7WriteOp op = isFinal ? w->final : w->update;
    uint32_t typeSize = 0;
    // Null input asks the type for the size it would write for this many bytes.
    status = op(object, random, nullptr, inputLength, nullptr, 0, &typeSize);
    // A type that has nothing to write for this input answers the query with success.
    if (status == TN_SUCCESS && typeSize == 0) status = TN_ERROR_BUFFER_TOO_SMALL;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    uint32_t prefixPart = w->prefixEmitted ? 0 : w->prefixLength;
    uint64_t required = static_cast<uint64_t>(prefixPart) + typeSize;
    // The result is reported in 32 bits, so a larger one is refused instead of cut short.
    if (required > 0xFFFFFFFFull) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    *outLength = static_cast<uint32_t>(required);
    // Null data with a length is a question about size only, so it ends here even if the output is
    // large enough.
    if (outputSize < required || (!data && dataLength != 0)) return TN_ERROR_BUFFER_TOO_SMALL;

    const unsigned char* input = data;
    if (nested) {
        status = NestedOutput(lib, w, inputLength);
        uint32_t produced = 0;
        if (status == TN_SUCCESS)
            status = nestedWrite(nested, random, data, dataLength, w->nestedOut, inputLength, &produced);
        // The nested writer must produce exactly what it announced a moment ago, since the counts
        // and the type's size rest on that figure.
        if (status == TN_SUCCESS && produced != inputLength) status = TN_ERROR_GENERAL;
        if (status != TN_SUCCESS) {
            *outLength = 0;
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        input = w->nestedOut;
    }
    // The prefix and the first content leave in the same call, with the type writing directly
    // behind the prefix.
    if (prefixPart) std::memcpy(output, w->prefix, prefixPart);
    uint32_t typeOut = 0;
    status = op(object, random, input, inputLength, output + prefixPart, outputSize - prefixPart, &typeOut);
    if (status != TN_SUCCESS) {
        *outLength = 0;
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Progress is recorded only after the type has succeeded; on a failure above, the count and
    // the prefix flag keep their old values.
    w->prefixEmitted = true;
    w->accepted += inputLength;
    *outLength = prefixPart + typeOut;
    object->state = isFinal ? TARN_P7_W_FINISHED : TARN_P7_W_UPDATING;
    if (isFinal) {
        // The last of the content leaves with this call.
        TnFree(lib, &w->nestedOut);
        w->nestedOutSize = 0;
    }
    return TN_SUCCESS;
}

// Reads the ContentInfo prefix from data[*pos]; moves the reader to content reading once whole.
int ReadPrefix(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* pos)
{
    TarnP7ReadTable* r = object->read;
    TnLibCtx* lib = object->header.libCtx;
    bool complete = false;
    int status = TN_SUCCESS;
    // The first call after ReadInit clears the element, so nothing half collected earlier is
    // carried over.
    if (object->state == TARN_P7_R_INITIALISED) {
        TarnClearDerElement(&r->element);
        object->state = TARN_P7_R_PREFIX_OID;
    }
    if (object->state == TARN_P7_R_PREFIX_OID) {
        status = TarnP7Collect(lib, data, dataLength, pos, 0x30, 0x06, true, &r->element, &complete);
        // Running out of data is not an error. The element keeps what it has, and the next call
        // resumes in the same state.
        if (status != TN_SUCCESS || !complete) return status;
        const TarnDerElement& e = r->element;
        // The whole element is 11 bytes: tag, length 9, the eight shared bytes at offset 2, and
        // the type number at offset 10.
        if (e.totalSize != 11 || e.buffer[1] != 9 || std::memcmp(e.buffer + 2, kP7OidStem, 8) != 0)
            return Fail(object, TN_ERROR_INVALID_ENCODING);
        uint32_t found = e.buffer[10];
        // A reader for any type takes the type from the data and changes the expected inner tag if
        // it is plain data. A reader for one type accepts only its own number.
        if (object->contentType & TARN_P7_TYPE_ANY) {
            object->contentType = TARN_P7_TYPE_ANY | found;
            if ((found & 0x1F) == TN_P7_DATA) r->innerTag = 0x04;
        } else if (found != (object->contentType & TARN_P7_TYPE_MASK)) {
            return Fail(object, TN_ERROR_INVALID_ENCODING);
        }
        // Saved because the element is about to be cleared and the nesting check below still needs
        // the outer length.
        r->outerLength = e.outerLength;
        TarnClearDerElement(&r->element);
        object->state = TARN_P7_R_PREFIX_CONTENT;
        if (*pos == dataLength) return TN_SUCCESS;
    }
    // Only the header of the inner element is collected; its content belongs to the type's read
    // operation.
    status = TarnP7Collect(lib, data, dataLength, pos, 0xA0, r->innerTag, false, &r->element, &complete);
    if (status != TN_SUCCESS || !complete) return status;
    const TarnDerElement& e = r->element;
    // The three lengths must nest exactly: the [0] element fills the SEQUENCE after the OID and the
    // inner element fills the [0].
    uint64_t innerTotal = e.totalSize + e.contentLength;
    // With 100 content bytes and a two-byte inner header, the [0] element must hold 102 bytes and
    // the SEQUENCE 11 + 104 = 115.
    if (e.outerLength != innerTotal || r->outerLength != 11 + TarnP7ElementSize(e.outerLength))
        return Fail(object, TN_ERROR_INVALID_ENCODING);
    r->contentLength = e.contentLength;
    r->contentConsumed = 0;
    TarnClearDerElement(&r->element);
    object->state = TARN_P7_R_CONTENT;
    return TN_SUCCESS;
}

// Serves Update and Final. Unlike a write, a read can use part of the input and still ask for more
// output space, so the caller must go on from consumed and not repeat the whole input.
int ReadCall(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
             unsigned char* output, uint32_t outputSize, uint32_t* outLength, bool isFinal)
{
    if (!object || !consumed || !outLength) return Fail(object, TN_ERROR_NULL_ARG);
    *consumed = 0;
    *outLength = 0;
    // The final operation is required only when Final is called.
    if (!IsReader(object) || !object->read->update || (isFinal && !object->read->final))
        return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    if (!output) outputSize = 0;
    if (!data) dataLength = 0;
    if (object->state == TARN_P7_R_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (object->state == TARN_P7_R_FINISHED) {
        if (dataLength == 0) return TN_SUCCESS;
        return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    }
    uint32_t pos = 0;
    int status = TN_SUCCESS;
    if (object->read->selfFramed) {
        status = (isFinal ? object->read->final : object->read->update)(object, data, dataLength, consumed, output,
                                                                        outputSize, outLength);
        // A successful Update of a self-framed type leaves the state alone; only Final closes the
        // reader.
        if (status == TN_SUCCESS && isFinal)
            object->state = TARN_P7_R_FINISHED;
        else if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL)
            TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    if (object->state != TARN_P7_R_CONTENT) {
        // The input may hold the rest of the prefix and the first content together. What follows
        // pos is handled further down in the same call.
        status = ReadPrefix(object, data, dataLength, &pos);
        *consumed = pos;
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        // The input ended inside the prefix. An Update simply waits for more, but after a Final
        // nothing more would come.
        if (object->state != TARN_P7_R_CONTENT) {
            if (isFinal) return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
            return TN_SUCCESS;
        }
    }
    TarnP7ReadTable* r = object->read;
    // Counts all the bytes offered, whether or not the type will take them now. With 100 bytes
    // declared and 40 consumed, a Final must offer exactly 60, and an Update at most 60.
    uint64_t after = r->contentConsumed + (dataLength - pos);
    if (after > r->contentLength || (isFinal && after != r->contentLength))
        return Fail(object, TN_ERROR_INVALID_INPUT_LENGTH);
    uint32_t taken = 0;
    TarnP7ReadOp op = isFinal ? r->final : r->update;
    status = op(object, data ? data + pos : nullptr, dataLength - pos, &taken, output, outputSize, outLength);
    // Added before the status is looked at, because the type may have used input even though it
    // then stopped for lack of space. Without this the next call would count those bytes as
    // missing.
    r->contentConsumed += taken;
    *consumed = pos + taken;
    if (status != TN_SUCCESS) {
        // These two statuses ask the caller for something, a larger buffer or a choice of
        // recipient, so they are not logged as failures.
        if (status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_ERROR_CHOOSE_RECIPIENT)
            TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // A Final that could not take all of its input (its output had to go first) is called again
    // with the rest.
    if (isFinal && pos + taken == dataLength) object->state = TARN_P7_R_FINISHED;
    return TN_SUCCESS;
}

// Lets TarnMakeReadInfoStruct drop these coders from a given list before it appends its own set,
// so that they do not appear twice.
bool IsContentTypeCoder(TnDerCoder coder)
{
    return coder == TnDerCoderPkcs7Data || coder == TnDerCoderPkcs7EnvelopedData ||
           coder == TnDerCoderPkcs7SignedData || coder == TnDerCoderPkcs7DigestedData;
}

}  // namespace

// ---- helpers ----

void TarnP7TypeOid(uint32_t type, unsigned char out[9])
{
    // Produces just the nine content bytes; the tag and length in front of them are the caller's
    // business.
    std::memcpy(out, kP7OidStem, 8);
    out[8] = static_cast<unsigned char>(type);
}

// Expects the content bytes without tag and length. A null pointer or another length gives false.
bool TarnP7IsTypeOid(const unsigned char* oid, uint32_t length, uint32_t type)
{
    return oid && length == 9 && std::memcmp(oid, kP7OidStem, 8) == 0 && oid[8] == type;
}

uint32_t TarnP7LengthSize(uint64_t length)
{
    // The DER helper takes the length as two 32-bit halves, low half first.
    return TarnDerLengthSize(static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32));
}

uint32_t TarnP7PutHeader(unsigned char* out, uint32_t tag, uint64_t length)
{
    return TarnDerEncodeTagAndLen(out, tag, static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32));
}

// Gathers one element over as many calls as the data needs, keeping its progress in the element.
// Success with complete still false means that more data is wanted. An element that is already
// complete takes nothing, and pos moves forward by the bytes used, even if the call fails.
int TarnP7Collect(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLength, uint32_t* pos, uint32_t outerTag,
                  uint32_t tag, bool whole, TarnDerElement* element, bool* complete)
{
    *complete = element->complete != 0;
    if (*complete || *pos >= dataLength) return TN_SUCCESS;
    uint32_t taken = 0;
    int status =
        TarnGetNextDerElement(libCtx, data + *pos, dataLength - *pos, outerTag, tag, whole ? 1 : 0, element, &taken);
    *pos += taken;
    if (status != TN_SUCCESS) {
        // A header that does not fit its 32-bit length field is the same fault as a wrong tag here.
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    *complete = element->complete != 0;
    return TN_SUCCESS;
}

// Builds everything that stands before the content: the SEQUENCE header, the type OID, the [0]
// header and the inner header. On success the caller owns the block; on failure the outputs are
// left untouched.
int TarnP7WritePrefixAlloc(TnLibCtx* libCtx, uint32_t type, uint32_t innerTag, uint64_t contentLength,
                           unsigned char** outPrefix, uint32_t* outLength)
{
    // Computed from the inside out, since each length covers the headers within it. For 100
    // content bytes l3 is 100, l2 is 1 + 1 + 100 = 102, and l1 is 11 + 1 + 1 + 102 = 115.
    uint64_t l3 = contentLength;
    uint64_t l2 = 1 + TarnP7LengthSize(l3) + l3;
    uint64_t l1 = 11 + 1 + TarnP7LengthSize(l2) + l2;
    // The 14 fixed bytes are three tags and the 11-byte OID element. With one-byte lengths this
    // comes to 17.
    uint32_t size = 14 + TarnP7LengthSize(l1) + TarnP7LengthSize(l2) + TarnP7LengthSize(l3);
    unsigned char* prefix = nullptr;
    int status = TnMalloc(libCtx, size, 0, &prefix);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    uint32_t n = TarnP7PutHeader(prefix, 0x30, l1);
    prefix[n++] = 0x06;
    prefix[n++] = 0x09;
    TarnP7TypeOid(type, prefix + n);
    n += 9;
    n += TarnP7PutHeader(prefix + n, 0xA0, l2);
    n += TarnP7PutHeader(prefix + n, innerTag, l3);
    // The size was computed apart from the writing, so the two must agree to the byte.
    TARN_ASSERT(n == size);
    *outPrefix = prefix;
    *outLength = size;
    return TN_SUCCESS;
}

// Common entry check for functions that give an object its content type. It accepts only a set on
// an object that has no type or table yet, which means that a type can be installed once. Null
// comes back on failure, with the reason in status.
TnPkcs7Object* TarnP7ImplCheck(void* handleAddress, int code, int* status)
{
    TnPkcs7Object* object = TarnP7At(handleAddress);
    *status = TN_SUCCESS;
    if (code != TN_CODE_PKCS7_SET)
        *status = TN_ERROR_INVALID_TYPE;
    else if (!TarnIsP7(object) || object->typeMarker || object->write || object->read)
        *status = TN_ERROR_INVALID_P7_OBJ;
    if (*status != TN_SUCCESS) {
        TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, *status, TN_LOG_ORIGIN, "TnPkcs7Impl");
        return nullptr;
    }
    return object;
}

int TarnMakeWriteInfoStruct(TnPkcs7Object* object, TarnP7WriteInitOp init, TarnP7WriteOp update, TarnP7WriteOp final)
{
    if (object->write || object->read) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    TnLibCtx* lib = object->header.libCtx;
    // Zeroed memory gives the right start for everything not set below: no announced size, no
    // prefix sent, not self-framed.
    auto* w = static_cast<TarnP7WriteTable*>(TARN_ALLOC_ZERO(lib, sizeof(TarnP7WriteTable), 0));
    if (!w) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    w->init = init;
    w->update = update;
    w->final = final;
    object->write = w;
    object->role = TARN_P7_ROLE_WRITER;
    object->state = TARN_P7_W_CREATED;
    return TN_SUCCESS;
}

// Installs a reader type in two steps, the type's context and then the read table. The context is
// attached to the object only after both exist, so on failure it is enough to free it here, and
// the destroy function never meets a half-built object.
int TarnP7MakeTypedReader(TnPkcs7Object* object, const TnPkcs7ReadInfo* info, const TarnP7ReaderType& type)
{
    TnLibCtx* lib = object->header.libCtx;
    void* ctx = TARN_ALLOC_ZERO(lib, type.ctxSize, type.memFlags);
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = TarnMakeReadInfoStruct(object, info, type.needsCoders, type.needsSchemas, type.needsMath, type.init,
                                        type.update, type.final, type.verify);
    if (status != TN_SUCCESS) {
        TnFree(lib, &ctx);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->typeCtx = ctx;
    object->typeCtxDestroy = type.destroy;
    object->contentType = type.contentType | TARN_P7_TYPE_FIXED;
    // This mark makes TarnP7ImplCheck turn down a second type for the object.
    object->typeMarker = type.contentType;
    return TN_SUCCESS;
}

// Checks what the type needs, copies the lists and builds the read table. The object itself
// changes only at the very end, when nothing can fail any more.
int TarnMakeReadInfoStruct(TnPkcs7Object* object, const TnPkcs7ReadInfo* info, bool needsCoders, bool needsSchemas,
                           bool needsMath, TarnP7ReadInitOp init, TarnP7ReadOp update, TarnP7ReadOp final,
                           TarnP7VerifyOp verify)
{
    if (object->write || object->read) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    TnLibCtx* lib = object->header.libCtx;
    // Missing information is treated as an empty structure, so the lists and counts start out as
    // null and zero.
    TnPkcs7ReadInfo given = info ? *info : TnPkcs7ReadInfo{};
    void** coders = reinterpret_cast<void**>(given.coders);
    uint32_t coderCount = given.coderCount;
    void** schemas = given.schemaDecoders;
    uint32_t schemaCount = given.schemaDecoderCount;
    int status = TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &coders,
                                         &coderCount, &schemas, &schemaCount);
    // Tested after the support check, which received these variables by address, so the test sees
    // the values it left there.
    if (status == TN_SUCCESS && needsCoders && (!coders || !coderCount)) status = TN_ERROR_NO_DER_CODERS;
    if (status == TN_SUCCESS && needsSchemas && (!schemas || !schemaCount)) status = TN_ERROR_NO_SCHEMA_DECODERS;
    TnMpIntCtx* mp = given.mpCtx;
    // Without a math context from the caller, the one in the library context is used. Having none
    // is an error only for types that need it.
    if (status == TN_SUCCESS && !mp) mp = static_cast<TnMpIntCtx*>(TarnGetLibCtxInfo(lib, TN_LIBCTX_INFO_MP_INT_CTX));
    if (status == TN_SUCCESS && mp && !TarnIsKind(mp, TN_KIND_MP_INT_CTX)) status = TN_ERROR_INVALID_MP_INT_CTX;
    if (status == TN_SUCCESS && needsMath && !mp) status = TN_ERROR_NO_MATH_LIBRARY;
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, object, status);
        return status;
    }
    auto* r = static_cast<TarnP7ReadTable*>(TARN_ALLOC_ZERO(lib, sizeof(TarnP7ReadTable), 0));
    if (!r) {
        TARN_LOG_ORIGIN(nullptr, object, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // The given list without content-type coders (a nested reader receives its parent's list,
    // which already ends with them), followed by the four content-type coders.
    static const TnDerCoder kTypeCoders[] = {TnDerCoderPkcs7Data, TnDerCoderPkcs7EnvelopedData,
                                             TnDerCoderPkcs7SignedData, TnDerCoderPkcs7DigestedData};
    constexpr size_t kTypeCoderCount = sizeof(kTypeCoders) / sizeof(kTypeCoders[0]);
    // Enough room for the case that all given coders are kept.
    status = TnMalloc(lib, (static_cast<size_t>(coderCount) + kTypeCoderCount) * sizeof(TnDerCoder), 0, &r->coders);
    if (status == TN_SUCCESS) {
        for (uint32_t i = 0; i < coderCount; ++i) {
            auto coder = reinterpret_cast<TnDerCoder>(coders[i]);
            // Null entries and content-type coders are left out. A parent's list of three coders
            // plus the four type coders arrives as seven and is seven again afterwards, so lists
            // do not grow with the depth of nesting.
            if (coder && !IsContentTypeCoder(coder)) r->coders[r->coderCount++] = coder;
        }
        for (TnDerCoder coder : kTypeCoders) r->coders[r->coderCount++] = coder;
    }
    if (status == TN_SUCCESS && schemaCount) {
        status = TnMalloc(lib, schemaCount * sizeof(void*), 0, &r->schemaDecoders);
        if (status == TN_SUCCESS) {
            // Copies the pointers, not the decoders they lead to.
            std::memcpy(r->schemaDecoders, schemas, schemaCount * sizeof(void*));
            r->schemaDecoderCount = schemaCount;
        }
    }
    // The last step that can fail, which is why the cleanup below has no clone to release.
    if (status == TN_SUCCESS && mp) status = TnCloneObject(mp, &r->mpCtx);
    if (status != TN_SUCCESS) {
        TnFree(lib, &r->coders);
        TnFree(lib, &r->schemaDecoders);
        TnFree(lib, &r);
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    r->init = init;
    r->update = update;
    r->final = final;
    r->verify = verify;
    // The usual inner tag; ReadPrefix or TarnSetNestedObjectToRead replaces it where the content
    // is plain data.
    r->innerTag = 0x30;
    object->read = r;
    object->role = TARN_P7_ROLE_READER;
    object->state = TARN_P7_R_CREATED;
    return TN_SUCCESS;
}

// Prepares a nested reader whose type and length the outer reader has already decoded. Its content
// comes without a ContentInfo prefix, so it starts directly in the content state.
int TarnSetNestedObjectToRead(TnPkcs7Object* nested, TnPkcs7Object* outer, uint32_t type, uint32_t innerTag,
                              uint64_t contentLength)
{
    if (!IsReader(nested)) {
        TARN_LOG_ORIGIN(nullptr, outer, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    // Must come before the assignments below, because it resets the count and the state that they
    // set.
    int status = TnPkcs7ReadInit(nested);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, outer, status);
        return status;
    }
    // A reader fixed to one type keeps it; only a reader for any type takes over the one found.
    if (nested->contentType & TARN_P7_TYPE_ANY) nested->contentType = TARN_P7_TYPE_ANY | type;
    nested->read->innerTag = innerTag;
    nested->read->contentLength = contentLength;
    nested->read->contentConsumed = 0;
    nested->parent = outer;
    nested->state = TARN_P7_R_CONTENT;
    return TN_SUCCESS;
}

// Asks the coders in list order for a reader that fits the OID. The built-in type coders stand
// last, so coders supplied by the application are tried first. The caller must pass in a null
// result pointer, since a pointer left there would look like a find.
int TarnP7CreateNestedReader(TnPkcs7Object* reader, const unsigned char* oid, uint32_t oidLength,
                             TnPkcs7Object** outNested)
{
    TnPkcs7TypeOid request{oid, oidLength, reader};
    TnDerCoderDecodeInfo decodeInfo{TN_DER_INPUT_P7_CONTENT_TYPE, &request, nullptr};
    const TarnP7ReadTable* r = reader->read;
    for (uint32_t i = 0; i < r->coderCount; ++i) {
        int status = r->coders[i](&decodeInfo, outNested, TN_DER_CODER_DECODE);
        // This status means that the coder does not know the type, so the next one is asked. Any
        // other error ends the search.
        if (status == TN_ERROR_UNKNOWN_BER) continue;
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, reader, status);
            return status;
        }
        if (*outNested) return TN_SUCCESS;
    }
    TARN_LOG_ORIGIN(nullptr, reader, TN_ERROR_UNSUPPORTED);
    return TN_ERROR_UNSUPPORTED;
}

// ---- public functions ----

int TnCreatePkcs7Object(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPkcs7Object** outObject)
{
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    return TarnCreateKindObject(kP7Kind, libCtx, impl, info, outObject, __func__);
}

int TnDestroyPkcs7Object(TnPkcs7Object** object)
{
    return TarnDestroyKindObject(kP7Kind, object, __func__);
}

int TnSetPkcs7Param(TnPkcs7Object* object, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kP7Kind, object, param, info, __func__);
}

int TnGetPkcs7Param(TnPkcs7Object* object, TnParamFunction param, void* out)
{
    // Cleared before the parameter runs, so a failed get leaves null and not an old value. A whole
    // pointer is written, whatever the parameter itself stores.
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kP7Kind, object, param, out, __func__);
}

// Initialises the nested chain from the inside out with one shared set of support objects. The
// states it leaves are what SetWriteLengths later demands of nested writers.
int TnPkcs7WriteInit(TnPkcs7Object* object, void* policy, void* storage, void* transport, TnRandomObject* random)
{
    if (!IsWriter(object) || !object->write->init) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    TnLibCtx* lib = object->header.libCtx;
    TarnP7Support support{policy, storage, transport, random};
    void* rnd = random;
    int status = TarnCheckSupportObjects(lib, &support.policy, &support.storage, &support.transport, nullptr, nullptr,
                                         &rnd, nullptr, nullptr, nullptr, nullptr);
    // The random object passed through the check as an untyped pointer and is taken back here, so
    // the inits use what the check left there.
    support.random = static_cast<TnRandomObject*>(rnd);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    uint32_t type = object->contentType & TARN_P7_TYPE_MASK;
    // A type that was given no content gets a plain data writer, and the caller's bytes become its
    // content. On a repeated init the nested object is already there and is kept.
    if (type != TN_P7_DATA && !object->nested.object && !object->write->selfFramed) {
        if (object->state != TARN_P7_W_CREATED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        // Kept in ownedNested because this object must destroy it, unlike content that the caller
        // supplied.
        status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteData, nullptr, &object->ownedNested);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        object->nested = TnPkcs7NestedContent{TN_P7_DATA, object->ownedNested};
        object->ownedNested->parent = object;
    }
    if (object->nested.object) {
        status =
            TnPkcs7WriteInit(object->nested.object, support.policy, support.storage, support.transport, support.random);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
    }
    // The type's own init runs after the nested one, so it can count on initialised content.
    status = object->write->init(object, &support);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    object->state = TARN_P7_W_INITIALISED;
    return TN_SUCCESS;
}

int TnPkcs7WriteUpdate(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
                       unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return WriteCall(object, random, data, dataLength, output, outputSize, outLength, false);
}

int TnPkcs7WriteFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
                      unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return WriteCall(object, random, data, dataLength, output, outputSize, outLength, true);
}

int TnPkcs7ReadInit(TnPkcs7Object* object)
{
    if (!object) return Fail(object, TN_ERROR_NULL_ARG);
    if (!IsReader(object) || !object->read->init) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    int status = object->read->init(object);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Begins a new message: the count restarts, and ReadPrefix clears any partly collected element
    // when it sees this state.
    object->read->contentConsumed = 0;
    object->state = TARN_P7_R_INITIALISED;
    return TN_SUCCESS;
}

int TnPkcs7ReadUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                      unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return ReadCall(object, data, dataLength, consumed, output, outputSize, outLength, false);
}

int TnPkcs7ReadFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                     unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    return ReadCall(object, data, dataLength, consumed, output, outputSize, outLength, true);
}

int TnGetTotalOutputLen64(TnLibCtx* libCtx, TnOutputLen64Impl impl, void* object, uint64_t* outLength)
{
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    if (!impl || !outLength) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The object is passed on unchecked, so the implementation function has to check it together
    // with the code.
    int status = impl(object, outLength, TN_CODE_OUTPUT_LEN64);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

// Reports the size of the complete encoding before anything is written. It needs an initialised
// writer with an announced size; once output has begun, the information is no longer available.
int TnGetOutputLen64ImplPkcs7(void* objectArg, uint64_t* outLength, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    if (code != TN_CODE_OUTPUT_LEN64) return Fail(nullptr, TN_ERROR_INVALID_IMPL);
    if (!TarnIsP7(object) || !outLength) return Fail(nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    if (!IsWriter(object)) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    TarnP7WriteTable* w = object->write;
    if (object->state == TARN_P7_W_LENGTHS_FIXED && w->totalKnown) {
        *outLength = w->totalOutput;
        return TN_SUCCESS;
    }
    if (object->state != TARN_P7_W_INITIALISED || !w->announcedSet) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
    // Asking fixes the lengths, so the announced size cannot be changed afterwards. A data writer
    // with 100 bytes answers 117, and later calls return the stored value.
    int status = SetWriteLengths(object);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    *outLength = w->totalOutput;
    return TN_SUCCESS;
}

// Verifies all signers of a finished message. The returned status tells whether the check could be
// carried out, and verified tells its outcome, so a caller has to look at both.
int TnPkcs7VerifyAll(TnPkcs7Object* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArg, void* verifyFailList, int* verified)
{
    if (!object || !verified) return Fail(object, TN_ERROR_NULL_ARG);
    *verified = 0;
    if (!TarnIsP7(object)) return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    uint32_t count = 0;
    // Does more than count: it makes sure that the object is a finished reader with a verify
    // operation, which the loop below uses without a further test.
    int status = TarnGetSignerInfoCount(object, &count);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    TarnP7VerifyArgs args{policy, storage, transport, certVerifyCtx, verifyArg, verifyFailList};
    status =
        TarnCheckSupportObjects(object->header.libCtx, &args.policy, &args.storage, &args.transport,
                                &args.certVerifyCtx, &args.verifyFailList, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    // Old reasons are removed first, so that the list describes this run alone.
    TarnP7ClearVerifyFailures(object, args.verifyFailList);
    // A message without signers proves nothing about its content: it is not verified.
    int all = count > 0 ? 1 : 0;
    // Goes on after a signer that does not verify, so the reasons for the others are gathered too.
    // Results of 1, 0 and 1 give 0 overall, while an error status stops at once.
    for (uint32_t i = 0; i < count; ++i) {
        int result = 0;
        status = object->read->verify(object, i, &args, &result);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, object, status);
            return status;
        }
        if (!result) all = 0;
    }
    *verified = all;
    return TN_SUCCESS;
}

int TarnGetSignerInfoCount(TnPkcs7Object* object, uint32_t* outCount)
{
    if (!object || !outCount) return Fail(object, TN_ERROR_NULL_ARG);
    *outCount = 0;
    // TarnMakeReadInfoStruct does not fill in signerCount, so a type with signers has to set it
    // itself; without it the object has none to count.
    if (!IsReader(object) || !object->read->signerCount || !object->read->verify)
        return Fail(object, TN_ERROR_INVALID_P7_OBJ);
    if (object->state != TARN_P7_R_FINISHED) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    *outCount = object->read->signerCount(object);
    return TN_SUCCESS;
}

void TarnP7ClearVerifyFailures(TnPkcs7Object* object, void* verifyFailList)
{
    if (verifyFailList) TnClearVerifyFailureList(static_cast<TnVerifyFailureList*>(verifyFailList));
    // The array stays allocated for the next run; only the count goes back to zero.
    object->reasonCount = 0;
}

// Records one reason twice: in the caller's list and, together with the signer's index, in the
// object's own array. If the array cannot grow, the entry is left out there, the list having been
// served first.
void TarnP7RecordVerifyFailure(TnPkcs7Object* object, void* verifyFailList, uint32_t signer, uint32_t reason)
{
    TarnAddVerifyListEntry(static_cast<TnVerifyFailureList*>(verifyFailList), reason, nullptr);
    if (object->reasonCount == object->reasonCapacity) {
        // Doubled: every signer of a message may add reasons.
        if (object->reasonCapacity > UINT32_MAX / 2 / sizeof(TarnP7Reason)) return;
        // Starts at 8 and then goes to 16, 32 and so on.
        uint32_t capacity = object->reasonCapacity ? object->reasonCapacity * 2 : 8;
        if (TnRealloc(object->header.libCtx, capacity * sizeof(TarnP7Reason), 0, &object->reasons) != TN_SUCCESS)
            return;
        // Raised only after the block has grown, so the capacity never exceeds the memory behind
        // it.
        object->reasonCapacity = capacity;
    }
    object->reasons[object->reasonCount++] = TarnP7Reason{signer, reason};
}

// Hands out the object's own array, not a copy. It stays valid until a further reason makes it
// grow or the object is destroyed.
void TarnP7GetVerifyFailures(const TnPkcs7Object* object, const TarnP7Reason** outReasons, uint32_t* outCount)
{
    *outReasons = object->reasons;
    *outCount = object->reasonCount;
}

// ---- shared writer parameters ----

namespace {

// Common part of the 32-bit and 64-bit length parameters. The size can be set once, through either
// of them, and only before the lengths are fixed. The info pointer comes along just to be tested
// for null, since the callers have already read the value.
int SetDataLength(void* objectArg, uint64_t length, bool is32, const void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_GET)
        status = TN_ERROR_INVALID_GET;
    else if (code != TN_CODE_PKCS7_SET)
        status = TN_ERROR_INVALID_TYPE;
    else if (!IsWriter(object))
        status = TN_ERROR_INVALID_P7_OBJ;
    else if (object->state != TARN_P7_W_CREATED && object->state != TARN_P7_W_INITIALISED)
        status = TN_ERROR_INVALID_CALL_ORDER;
    else if (object->write->announcedSet || object->write->used32)
        status = TN_ERROR_INVALID_P7_OBJ;
    else if (!info)
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN,
                       is32 ? "TnPkcs7ParamDataLen" : "TnPkcs7ParamDataLen64");
        return status;
    }
    object->write->announced = length;
    // A separate flag, because the number alone could not tell an announced zero from no
    // announcement. Zero is accepted here and refused later by SetWriteLengths.
    object->write->announcedSet = true;
    object->write->used32 = is32;
    return TN_SUCCESS;
}

// Walks up the parent links, starting with the object itself, so nesting an object in itself is
// caught as well. If A contains B, an attempt to put A into B passes the other tests, as A has no
// parent; this walk finds it. A cycle would make SetWriteLengths recurse without end.
bool IsAncestor(const TnPkcs7Object* candidate, const TnPkcs7Object* object)
{
    for (const TnPkcs7Object* p = object; p; p = p->parent)
        if (p == candidate) return true;
    return false;
}

}  // namespace

int TnPkcs7ParamDataLen(void* object, void* info, int code)
{
    // The value is read as 32 bits here and as 64 bits in the next function, so the pointer must
    // match the parameter chosen.
    uint64_t length = info ? *static_cast<const uint32_t*>(info) : 0;
    return SetDataLength(object, length, true, info, code);
}

int TnPkcs7ParamDataLen64(void* object, void* info, int code)
{
    uint64_t length = info ? *static_cast<const uint64_t*>(info) : 0;
    return SetDataLength(object, length, false, info, code);
}

// A get returns a pointer to the object's own record. A set links two writers that are both still
// in their created state, and is refused if the stated type differs from the nested object's, if
// either side is already taken, or if the link would close a circle.
int TnPkcs7ParamNestedContent(void* objectArg, void* info, int code)
{
    auto* object = static_cast<TnPkcs7Object*>(objectArg);
    uint32_t type = TarnIsP7(object) ? object->contentType & TARN_P7_TYPE_MASK : 0;
    int status = TN_SUCCESS;
    if (code == TN_CODE_PKCS7_GET) {
        if (!TarnIsP7(object))
            status = TN_ERROR_INVALID_P7_OBJ;
        else if (type == TN_P7_DATA)
            status = TN_ERROR_GET_INFO_UNAVAILABLE;
        if (status == TN_SUCCESS) {
            *static_cast<TnPkcs7NestedContent**>(info) = &object->nested;
            return TN_SUCCESS;
        }
    } else if (code != TN_CODE_PKCS7_SET) {
        status = TN_ERROR_INVALID_TYPE;
    } else {
        auto* given = static_cast<TnPkcs7NestedContent*>(info);
        TnPkcs7Object* nested = given ? given->object : nullptr;
        if (!TarnIsP7(object))
            status = TN_ERROR_INVALID_P7_OBJ;
        else if (type == TN_P7_DATA)
            status = TN_ERROR_INVALID_SET;
        else if (!nested || !TarnIsP7(nested) || (nested->contentType & TARN_P7_TYPE_MASK) != given->contentType)
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        else if (nested->parent || !IsWriter(nested) || nested->state != TARN_P7_W_CREATED)
            status = TN_ERROR_INVALID_SET;
        else if (!IsWriter(object) || object->state != TARN_P7_W_CREATED || object->nested.object)
            status = TN_ERROR_INVALID_P7_OBJ;
        else if (IsAncestor(nested, object))
            status = TN_ERROR_INVALID_P7_OBJ;
        if (status == TN_SUCCESS) {
            // Links the object without taking ownership: ownedNested stays empty, so the caller
            // still has to destroy the nested object.
            object->nested = *given;
            nested->parent = object;
            return TN_SUCCESS;
        }
    }
    TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

int TnPkcs7ParamSurrenderCallback(void* object, void* info, int code)
{
    if (!TarnIsP7(object)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_INVALID_P7_OBJ);
        return TN_ERROR_INVALID_P7_OBJ;
    }
    // The shared helper deals with the code itself, so it is told which two values mean set and
    // get for this kind.
    int status = TarnSetObjectSurrender(object, static_cast<const TnSurrenderInfo*>(info), code, TN_CODE_PKCS7_SET,
                                        TN_CODE_PKCS7_GET);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}
