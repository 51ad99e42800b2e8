// What the secure-archive writer and reader share: the parameter rule, temporary streams, the
// empty-line test of names and values, and the names of entries and their attributes.
#include "ibe/postvane/common/sacommon.h"

#include <cstdio>
#include <cstring>

#include "crypto/api/error.h"
#include "ibe/stream/streamobj.h"
#include "tn/file.h"
#include "tn/libctx.h"

// Carries the parameter rule of the secure archive, the life cycle of its temporary streams and
// small text helpers for entry names and attribute values. Parameter calls pass through the mask
// to the object's setParam or getParam slot. A temporary stream is made in memory or in a file,
// and should end in TarnSecureArchiveDestroyTempStream, which overwrites file content before
// closing. The text helpers keep no state and report bad input by their return value.
static constexpr const char* kTarnModule = "ibe/postvane/common/sacommon";

TnSecureArchiveObject* TarnSecureArchiveImplCheck(void* handleAddress, int code, int* status)
{
    TnSecureArchiveObject* object = handleAddress ? *static_cast<TnSecureArchiveObject**>(handleAddress) : nullptr;
    *status = TN_SUCCESS;
    // A non-null local marks an object that already has its Impl, so it is refused a second one.
    if (code != TN_CODE_SECURE_ARCHIVE_SET)
        *status = TN_ERROR_INVALID_TYPE;
    else if (!TarnIsSecureArchive(object) || object->local)
        *status = TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ;
    if (*status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, *status);
        return nullptr;
    }
    return object;
}

int TarnSecureArchiveParamCommon(void* objectArg, int code, uint32_t mask, int id, void* info)
{
    auto* object = static_cast<TnSecureArchiveObject*>(objectArg);
    int status = TN_SUCCESS;
    if (code == TN_CODE_SECURE_ARCHIVE_SET) {
        // Permission is tested first, then info, then the object. With TARN_SA_MAY_SET alone, both
        // null and non-null info pass; the two info flags each rule out one of them.
        if (!(mask & TARN_SA_MAY_SET))
            status = TN_ERROR_INVALID_SET;
        else if (info && (mask & TARN_SA_SET_NO_INFO))
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        else if (!info && (mask & TARN_SA_SET_NEEDS_INFO))
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        else if (!TarnIsSecureArchive(object) || !object->setParam)
            status = TN_ERROR_INVALID_IMPL;
        else
            status = object->setParam(object, id, info);
    } else if (code == TN_CODE_SECURE_ARCHIVE_GET) {
        // The answer is written through info, so a get needs it even where a set may leave it
        // null.
        if (!(mask & TARN_SA_MAY_GET))
            status = TN_ERROR_INVALID_GET;
        else if (!info)
            status = TN_ERROR_NULL_ARG;
        else if (!TarnIsSecureArchive(object) || !object->getParam)
            status = TN_ERROR_INVALID_IMPL;
        else
            status = object->getParam(object, id, info);
    } else {
        status = TN_ERROR_INVALID_TYPE;
    }
    // The end of a read-out and the recipient question are answers, not failures.
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT && status != TN_ERROR_DATA_NODE_NOT_FOUND)
        TARN_LOG_APPEND(nullptr, TarnIsObject(object) ? object : nullptr, status);
    return status;
}

int TarnSecureArchiveCreateTempStream(TnLibCtx* libCtx, const TnBufferTypeInfo* info, TnStreamObject** outStream)
{
    int status = TN_SUCCESS;
    if (!info || info->bufferType == TN_SA_BUFFER_MEMORY) {
        TnStreamImplMemoryInfo memory{nullptr, 0, TN_STREAM_OPEN_READ_WRITE,
                                      TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_NOW | TN_STREAM_OPEN_ON_USE};
        status = TnCreateStreamObject(libCtx, TnStreamImplMemory, &memory, outStream);
    } else if (info->bufferType == TN_SA_BUFFER_FILE) {
        // The file provider makes temporary files exclusively, readable by the user only, and
        // removes them when they are closed.
        TnStreamImplFileInfo file{info->fileCtx, "tn_", TN_STREAM_OPEN_TEMPORARY, TN_STREAM_OPEN_NOW};
        status = TnCreateStreamObject(libCtx, TnStreamImplFile, &file, outStream);
    } else {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

void TarnSecureArchiveDestroyTempStream(TnStreamObject** stream)
{
    if (!stream || !*stream) return;
    // A memory stream's buffer is wiped by the memory provider; only files need overwriting. A
    // file that another name also leads to (a hard link made to it) is someone's there: its bytes
    // are left as they are, and only the temporary's own name goes.
    TnStreamSize size = 0;
    // If the names cannot be counted, the file is treated as not shared and is overwritten.
    uint32_t names = 1;
    const bool shared = TarnFileStreamCountNames(*stream, &names) == TN_SUCCESS && names > 1;
    // A GetBuffer slot is taken as the mark of a memory stream. Writing must start at position 0,
    // so the wipe is skipped if the size is unknown or the stream cannot be rewound.
    if (!shared && !(*stream)->GetBuffer && TnStreamGetSize(*stream, &size) == TN_SUCCESS && size > 0 &&
        TnStreamSetPosition(*stream, 0, TN_STREAM_FROM_START) == 0) {
        static const unsigned char kZeros[4096] = {};
        // Works in pieces of at most 4096 bytes: a size of 10000 is written as 4096, 4096 and
        // 1808. A failed write ends the loop, but the stream is still destroyed below.
        for (TnStreamSize done = 0; done < size;) {
            TnStreamSize piece = size - done < sizeof kZeros ? size - done : TnStreamSize(sizeof kZeros);
            if (TnStreamWrite(*stream, kZeros, piece) != TN_SUCCESS) break;
            done += piece;
        }
    }
    TnDestroyStreamObject(stream);
}

// Counts breaks with no other character between them. "a\r\n\r\nb" gives true at the second CR,
// while "a\r\nb" reaches only 1 before b resets the count.
bool TarnSecureArchiveHasEmptyLine(const char* text)
{
    if (!text) return false;
    uint32_t count = 0;
    bool lastCR = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        // The CR has already been counted, so its LF neither adds to the count nor resets it.
        if (c == '\n' && lastCR) {
            lastCR = false;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (++count >= 2) return true;
        } else {
            count = 0;
        }
        lastCR = c == '\r';
    }
    return false;
}

int TarnSecureArchiveFormatEntryExpression(uint32_t number, const char* name, char* buffer, uint32_t bufferSize)
{
    if (!name || !buffer) return TN_ERROR_NULL_ARG;
    // snprintf returns the full prefix length even when it had to cut the text, so the sum below
    // also catches a prefix that did not fit. For number 12 and name "Size", that is 16 + 4 + 1 =
    // 21 bytes; a buffer of 20 is refused.
    int prefix = std::snprintf(buffer, bufferSize, "Attachments[%u].", number);
    size_t nameLength = std::strlen(name);
    if (prefix < 0 || size_t(prefix) + nameLength + 1 > bufferSize) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_BUFFER_TOO_SMALL);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer + prefix, name, nameLength + 1);
    return TN_SUCCESS;
}

// The buffer must hold TARN_SA_ENTRY_PATH_SIZE bytes, since no size is passed in. The longest
// result, "File_4294967295", takes 16 with its terminator.
void TarnSecureArchiveEntryPath(uint32_t number, char* buffer)
{
    std::snprintf(buffer, TARN_SA_ENTRY_PATH_SIZE, "File_%u", number);
}

// Signs, spaces and empty text are refused, while leading zeros are accepted: "007" gives 7. On
// failure *value is left untouched.
int TarnSecureArchiveParseDecimal(const char* text, uint32_t* value)
{
    uint64_t v = 0;
    if (!text || !*text) return TN_ERROR_NUMERIC_CONVERSION;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return TN_ERROR_NUMERIC_CONVERSION;
        v = v * 10 + uint64_t(*p - '0');
        // Testing after every digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow. "4294967295" passes and "4294967296" is refused at its last
        // digit.
        if (v > UINT32_MAX) return TN_ERROR_NUMERIC_CONVERSION;
    }
    *value = uint32_t(v);
    return TN_SUCCESS;
}
