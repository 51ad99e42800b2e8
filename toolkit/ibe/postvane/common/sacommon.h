// Internal view of the secure-archive object: the operation slots its Impls fill, the parameter
// ids, and the helpers that writer and reader share.
#ifndef IBE_POSTVANE_COMMON_SACOMMON_H
#define IBE_POSTVANE_COMMON_SACOMMON_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/datanode.h"
#include "tn/securearchive.h"
#include "tn/stream.h"

// Parameter ids.
enum : int {
    TARN_SA_SIGNER_ID = 1,
    TARN_SA_SIGNER_INFO = 2,
    TARN_SA_RECIPIENT_LIST = 3,
    TARN_SA_RECIPIENT_INFO_LIST = 4,
    TARN_SA_3DES_CBC = 5,
    TARN_SA_AES128_CBC = 6,
    TARN_SA_MESSAGE_TIME = 7,
    TARN_SA_RECIPIENT_INDEX = 8,
    TARN_SA_BUFFER_TYPE = 9,
    TARN_SA_FILE_NAME = 10,
    TARN_SA_FILE_SIZE = 11,
    TARN_SA_SIGNER_LIST = 12,
    TARN_SA_ARCHIVE_ATTRIBUTE = 13,
    TARN_SA_ENTRY_ATTRIBUTE = 14,
    TARN_SA_OUTPUT_STREAM = 16,
    TARN_SA_COMPRESSION = 17,
    TARN_SA_CURRENT_ENTRY = 19,
    TARN_SA_ATTRIBUTES_NODE = 20,
    TARN_SA_OUTPUT_TYPE = 21,
    TARN_SA_INDEX_SIZE = 22,
    TARN_SA_ENTRY_COUNT = 23,
    TARN_SA_SURRENDER = 24,
    TARN_SA_REMAINING_OUTPUT = 25,
};

// Permission mask of a parameter.
#define TARN_SA_MAY_GET 1u
#define TARN_SA_MAY_SET 2u
#define TARN_SA_SET_NEEDS_INFO 4u
#define TARN_SA_SET_NO_INFO 8u

// The support objects a write-init or verify receives, after the library's defaults were filled in.
struct TarnSaSupport {
    void* policy;
    void* storage;
    void* transport;
    TnRandomObject* random;
};
struct TarnSaVerifyArgs {
    void* policy;
    void* storage;
    void* transport;
    void* certVerifyCtx;
    void* verifyArg;
    void* verifyFailList;
};

struct TnSecureArchiveObject {
    TarnObjectHeader header;
    void* local;
    void (*destroyCtx)(TnSecureArchiveObject* object);
    int (*setParam)(TnSecureArchiveObject* object, int id, void* info);
    int (*getParam)(TnSecureArchiveObject* object, int id, void* out);
    int (*writeInit)(TnSecureArchiveObject* object, const TarnSaSupport* support);
    int (*writeUpdate)(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                       unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*writeFinal)(TnSecureArchiveObject* object);
    int (*readInit)(TnSecureArchiveObject* object);
    int (*readUpdate)(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                      uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*readFinal)(TnSecureArchiveObject* object);
    int (*verify)(TnSecureArchiveObject* object, const TarnSaVerifyArgs* args, int* verified);
};

inline bool TarnIsSecureArchive(const void* object)
{
    return TarnIsKind(object, TN_KIND_SECURE_ARCHIVE);
}

// Checks an Impl call: the set code (else TN_ERROR_INVALID_TYPE) and a secure-archive object
// without an Impl yet (else TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ). Returns the object or null.
TnSecureArchiveObject* TarnSecureArchiveImplCheck(void* handleAddress, int code, int* status);

// The common parameter rule: permission mask, info presence, then the object's operation.
int TarnSecureArchiveParamCommon(void* object, int code, uint32_t mask, int id, void* info);

// A new, open temporary stream: memory (growable) for buffer type 1 or null info, a temporary
// file whose name begins with "tn_" in the info's file context (or the library's) for type 2.
// Temporary files are created exclusively with mode 0600 and removed when the stream goes;
// destroy them with TarnSecureArchiveDestroyTempStream, which wipes their content first.
int TarnSecureArchiveCreateTempStream(TnLibCtx* libCtx, const TnBufferTypeInfo* info, TnStreamObject** outStream);
// Overwrites a file stream's content with zeros (memory streams wipe themselves), then destroys it.
// Null accepted.
void TarnSecureArchiveDestroyTempStream(TnStreamObject** stream);

// True when the text holds two line breaks in a row (CR LF counts as one break).
bool TarnSecureArchiveHasEmptyLine(const char* text);

// "Attachments[number].name" into a buffer of bufferSize bytes (TN_ERROR_BUFFER_TOO_SMALL when it
// does not fit).
#define TARN_SA_EXPRESSION_SIZE 1000u
int TarnSecureArchiveFormatEntryExpression(uint32_t number, const char* name, char* buffer, uint32_t bufferSize);

// The zip entry name of a secure entry: "File_" and the decimal number.
#define TARN_SA_ENTRY_PATH_SIZE 100u
void TarnSecureArchiveEntryPath(uint32_t number, char* buffer);

// Counts line breaks as the index split does: a LF right after a CR is not counted, every other
// CR or LF adds one, any other byte resets the count. Returns true when the byte is the first one
// after the header (the count was 2 and the byte is not a LF right after a CR).
struct TarnSaLineCounter {
    uint32_t count = 0;
    bool lastCR = false;
    bool Feed(unsigned char c)
    {
        if (count >= 2 && !(c == '\n' && lastCR)) return true;
        if (c == '\n' && lastCR) {
            lastCR = false;
            return false;
        }
        if (c == '\r' || c == '\n')
            ++count;
        else
            count = 0;
        lastCR = c == '\r';
        return false;
    }
};

// Reads a decimal attribute value (digits only, fits 32 bits): TN_ERROR_NUMERIC_CONVERSION else.
int TarnSecureArchiveParseDecimal(const char* text, uint32_t* value);

#endif  // IBE_POSTVANE_COMMON_SACOMMON_H
