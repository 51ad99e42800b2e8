// Internal view of the PKCS#7 object: the generic layer that owns the ContentInfo state machine,
// and the operation tables that each content type installs.
#ifndef IBE_API_P7OBJ_H
#define IBE_API_P7OBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "providers/der/source/derhelp.h"
#include "tn/pkcs7.h"

#define TARN_P7_ROLE_WRITER 1
#define TARN_P7_ROLE_READER 2

// Writer states.
#define TARN_P7_W_CREATED 1
#define TARN_P7_W_INITIALISED 2
#define TARN_P7_W_LENGTHS_FIXED 3
#define TARN_P7_W_UPDATING 4
#define TARN_P7_W_FINISHED 5
// Reader states.
#define TARN_P7_R_CREATED 1
#define TARN_P7_R_INITIALISED 2
#define TARN_P7_R_PREFIX_OID 3
#define TARN_P7_R_PREFIX_CONTENT 4
#define TARN_P7_R_CONTENT 5
#define TARN_P7_R_FINISHED 6

// Content-type field of a reader: the number combined with these marks.
#define TARN_P7_TYPE_FIXED 0x4000u
#define TARN_P7_TYPE_ANY 0x8000u
#define TARN_P7_TYPE_MASK 0x00FFu

// The supported support objects a writer's Init receives.
struct TarnP7Support {
    void* policy;
    void* storage;
    void* transport;
    TnRandomObject* random;
};

typedef int (*TarnP7WriteInitOp)(TnPkcs7Object* object, const TarnP7Support* support);
// Update and Final of a writer type: the same shape as TnPkcs7WriteUpdate. Called with null data,
// a length and no output they answer TN_ERROR_BUFFER_TOO_SMALL with the output size.
typedef int (*TarnP7WriteOp)(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data,
                             uint32_t dataLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
typedef int (*TarnP7ReadInitOp)(TnPkcs7Object* object);
typedef int (*TarnP7ReadOp)(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                            unsigned char* output, uint32_t outputSize, uint32_t* outLength);
// Verify of one signer (signed data only).
struct TarnP7VerifyArgs {
    void* policy;
    void* storage;
    void* transport;
    void* certVerifyCtx;
    void* verifyArg;
    void* verifyFailList;
};
typedef int (*TarnP7VerifyOp)(TnPkcs7Object* object, uint32_t index, const TarnP7VerifyArgs* args, int* outResult);
typedef void (*TarnP7TypeCtxDestroy)(TnPkcs7Object* object, void* typeCtx);
// Number of signers of a finished reader (signed data only).
typedef uint32_t (*TarnP7SignerCountOp)(const TnPkcs7Object* object);

struct TarnP7WriteTable {
    uint64_t announced;  // content length announced (0: none yet)
    uint64_t accepted;   // input accepted so far
    uint64_t totalOutput;
    bool announcedSet;
    bool used32;
    bool totalKnown;
    unsigned char* prefix;
    uint32_t prefixLength;
    bool prefixEmitted;
    // The nested writer's output of one call, kept from call to call (wiped when freed).
    unsigned char* nestedOut;
    uint32_t nestedOutSize;
    // The type writes its whole encoding itself (indefinite lengths): no announced length, no
    // nested data writer; update and final go straight to the type.
    bool selfFramed;
    TarnP7WriteInitOp init;
    TarnP7WriteOp update;
    TarnP7WriteOp final;
};

struct TarnP7ReadTable {
    uint32_t innerTag;
    uint64_t contentLength;
    uint64_t contentConsumed;
    uint64_t outerLength;  // the ContentInfo SEQUENCE's length, checked against its parts
    TnDerCoder* coders;    // owned: the given list followed by the content-type coders
    uint32_t coderCount;
    void** schemaDecoders;  // owned copy
    uint32_t schemaDecoderCount;
    TnMpIntCtx* mpCtx;  // owned clone
    TarnP7ReadInitOp init;
    TarnP7ReadOp update;
    TarnP7ReadOp final;
    TarnP7VerifyOp verify;
    TarnP7SignerCountOp signerCount;
    TarnDerElement element;  // the prefix collector
    // The type reads its whole encoding itself (indefinite lengths): no ContentInfo prefix or
    // content length is checked here.
    bool selfFramed;
};

struct TarnP7Reason {
    uint32_t signer;
    uint32_t reason;
};

struct TnPkcs7Object {
    TarnObjectHeader header;
    void* typeCtx;
    TarnP7TypeCtxDestroy typeCtxDestroy;
    uint32_t role;
    uint32_t state;
    uint32_t typeMarker;   // which Impl configured the object (its content type, 0 for none)
    uint32_t contentType;  // writer: n; reader: n | TARN_P7_TYPE_FIXED, or TARN_P7_TYPE_ANY
    TarnP7WriteTable* write;
    TarnP7ReadTable* read;
    TnPkcs7NestedContent nested;  // the inner writer or reader (a link unless owned)
    TnPkcs7Object* ownedNested;   // the default nested object, destroyed with this one
    TnPkcs7Object* parent;
    TarnP7Reason* reasons;  // of the last verification
    uint32_t reasonCount;
    uint32_t reasonCapacity;
};

inline bool TarnIsP7(const void* object)
{
    return TarnIsKind(object, TN_KIND_PKCS7);
}

inline TnPkcs7Object* TarnP7At(void* handleAddress)
{
    return handleAddress ? *static_cast<TnPkcs7Object**>(handleAddress) : nullptr;
}

// Builds the operation tables (once: a second call gives TN_ERROR_INVALID_P7_OBJ).
int TarnMakeWriteInfoStruct(TnPkcs7Object* object, TarnP7WriteInitOp init, TarnP7WriteOp update, TarnP7WriteOp final);
// The reader table, with the coder list (given, else the library context's, followed by the
// content-type coders), schema decoders and a clone of the MP context. needsCoders,
// needsSchemas and needsMath make a missing list or context an error (TN_ERROR_NO_DER_CODERS,
// TN_ERROR_NO_SCHEMA_DECODERS, TN_ERROR_NO_MATH_LIBRARY).
int TarnMakeReadInfoStruct(TnPkcs7Object* object, const TnPkcs7ReadInfo* info, bool needsCoders, bool needsSchemas,
                           bool needsMath, TarnP7ReadInitOp init, TarnP7ReadOp update, TarnP7ReadOp final,
                           TarnP7VerifyOp verify);

// What a reader Impl gives its object: the reader table (as TarnMakeReadInfoStruct), a zeroed type
// context of ctxSize bytes allocated with memFlags, and the fixed content type.
struct TarnP7ReaderType {
    uint32_t contentType;
    size_t ctxSize;
    uint32_t memFlags;
    bool needsCoders, needsSchemas, needsMath;
    TarnP7ReadInitOp init;
    TarnP7ReadOp update, final;
    TarnP7VerifyOp verify;
    TarnP7TypeCtxDestroy destroy;
};
// Installs the reader type; on failure nothing is kept and the status is logged.
int TarnP7MakeTypedReader(TnPkcs7Object* object, const TnPkcs7ReadInfo* info, const TarnP7ReaderType& type);

// Checks an Impl call: set code (else TN_ERROR_INVALID_TYPE), a PKCS#7 object without a type
// (else TN_ERROR_INVALID_P7_OBJ). Returns the object or null with *status set.
TnPkcs7Object* TarnP7ImplCheck(void* handleAddress, int code, int* status);

// Number of signer infos of a finished signed-data reader: TN_ERROR_INVALID_CALL_ORDER before
// Final, TN_ERROR_INVALID_P7_OBJ for any other object.
int TarnGetSignerInfoCount(TnPkcs7Object* object, uint32_t* outCount);

// Places a nested reader directly in content reading with the given inner tag and content length
// (its outer reader has read its headers); the outer reader becomes its parent.
int TarnSetNestedObjectToRead(TnPkcs7Object* nested, TnPkcs7Object* outer, uint32_t type, uint32_t innerTag,
                              uint64_t contentLength);

// Asks each coder of the reader's list for the reader of a content-type OID (content octets).
// TN_ERROR_UNSUPPORTED when none knows it.
int TarnP7CreateNestedReader(TnPkcs7Object* reader, const unsigned char* oid, uint32_t oidLength,
                             TnPkcs7Object** outNested);

// Writes the ContentInfo prefix 30 L 06 09 <oid n> A0 L <tag> L for a content of the given
// length into a new block.
int TarnP7WritePrefixAlloc(TnLibCtx* libCtx, uint32_t type, uint32_t innerTag, uint64_t contentLength,
                           unsigned char** outPrefix, uint32_t* outLength);

// The nine content octets of a PKCS#7 content-type OID for type n.
void TarnP7TypeOid(uint32_t type, unsigned char out[9]);
bool TarnP7IsTypeOid(const unsigned char* oid, uint32_t length, uint32_t type);

// Size of the DER length field of a 64-bit length; writing of a tag and a 64-bit length.
uint32_t TarnP7LengthSize(uint64_t length);
uint32_t TarnP7PutHeader(unsigned char* out, uint32_t tag, uint64_t length);
// Whole element size of a content of the given length.
inline uint64_t TarnP7ElementSize(uint64_t contentLength)
{
    return 1 + TarnP7LengthSize(contentLength) + contentLength;
}

// Collects one element into a collector from input at data[*pos]; advances *pos. Returns the
// status; *complete tells whether the element is whole.
int TarnP7Collect(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLength, uint32_t* pos, uint32_t outerTag,
                  uint32_t tag, bool whole, TarnDerElement* element, bool* complete);

// The body of every content-type coder: creates the reader (impl) of the given type for the
// parent reader named in the request, handing on the parent's lists when passReadInfo is set.
int TarnP7ContentTypeCoder(void* coderInfo, void* handleAddress, int code, uint32_t type, TnImplFunction impl,
                           bool passReadInfo);

// Verify-failure reasons of the last verification, kept by the reader for each signer, so that
// the signed-data reader does not depend on how the verify-failure list is built. The list given
// to the verification receives the same reasons once the list object can take them.
void TarnP7ClearVerifyFailures(TnPkcs7Object* object, void* verifyFailList);
void TarnP7RecordVerifyFailure(TnPkcs7Object* object, void* verifyFailList, uint32_t signer, uint32_t reason);
// The reasons recorded by the last TnPkcs7VerifyAll (owned by the object).
void TarnP7GetVerifyFailures(const TnPkcs7Object* object, const TarnP7Reason** outReasons, uint32_t* outCount);

// Content octets of a collected element.
inline const unsigned char* TarnP7ElementContent(const TarnDerElement* element)
{
    return element->buffer + (element->totalSize - element->contentLength);
}

#endif  // IBE_API_P7OBJ_H
