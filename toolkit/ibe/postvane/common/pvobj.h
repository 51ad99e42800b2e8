// Internal view of the secure-message object (the secure-mail and protected-file kinds share it),
// its write and read contexts, and the steps that the writers and readers of the family share.
#ifndef IBE_POSTVANE_COMMON_PVOBJ_H
#define IBE_POSTVANE_COMMON_PVOBJ_H

#include <cstddef>
#include <cstdint>

#include "crypto/api/object.h"
#include "ibe/postvane/common/readinfo.h"
#include "tn/algorithm.h"
#include "tn/postvane.h"

// Object states.
#define TARN_PV_FRESH 0
#define TARN_PV_WRITER_BIT 0x8000u
#define TARN_PV_READER_BIT 0x4000u
#define TARN_PV_W_CREATED 0xA000u
#define TARN_PV_W_INITIALISED 0x9000u
#define TARN_PV_W_LENGTHS 0x8800u
#define TARN_PV_W_WRITING 0x8004u
#define TARN_PV_W_FINISHED 0x8005u
#define TARN_PV_R_CREATED 0x6000u
#define TARN_PV_R_FINISHED 0x4010u
// Version-1 mail reader.
#define TARN_PV_R_INITIALISED 0x5000u
#define TARN_PV_R_BEGIN 0x4004u
#define TARN_PV_R_CLEAR 0x4005u
#define TARN_PV_R_FIRST_LINE 0x4006u
#define TARN_PV_R_BODY 0x4007u
#define TARN_PV_R_END_SECURE 0x400au
#define TARN_PV_R_END_MESSAGE 0x400bu
#define TARN_PV_R_TEXT_DONE 0x400cu
#define TARN_PV_R_ENVELOPE_DONE 0x400du
#define TARN_PV_R_SIGNED_DONE 0x400eu
#define TARN_PV_R_QPT 0x4079u
#define TARN_PV_R_QPT_SCAN 0x407au
// Version-1 file reader.
#define TARN_LV_R_INITIALISED 0x4050u
#define TARN_LV_R_VERSION 0x4051u
#define TARN_LV_R_BLANK 0x4052u
#define TARN_LV_R_BODY 0x4053u
#define TARN_LV_R_FINISH_ENVELOPE 0x4055u
#define TARN_LV_R_FINISH_SIGNED 0x4056u
#define TARN_LV_R_FINISHED 0x4057u
// Version-2 file reader (the outer block is read in TARN_LV_R_VERSION).
#define TARN_LV2_R_START_TAG 0x4058u
#define TARN_LV2_R_BODY 0x4059u

// Versioned mail reader (0x4004 to 0x400a as above).
#define TARN_PV2_R_FIND_HTML 0x4002u
#define TARN_PV2_R_FIND_BODY 0x4003u

// formatCode values.
#define TARN_PV_FORMAT_V1 1u
#define TARN_PV_FORMAT_VERSIONED 2u
#define TARN_PV_FORMAT_GENERIC 3u
#define TARN_PV_FORMAT_QPT_MAIL 0x90u
#define TARN_PV_FORMAT_QPT_DOC 0xA0u
#define TARN_PV_FORMAT_QPT_BIT 0x80u
#define TARN_LV_FORMAT_V1 4u
#define TARN_LV_FORMAT_V2 0u
#define TARN_LV_FORMAT_GENERIC 6u
#define TARN_LV_FORMAT_PDF 7u

struct TnPostvaneObject;

// Coder-size request: input length in, output length out.
struct TarnCoderSizes {
    uint64_t input;
    uint64_t output;
};
// Kinds: 1 encode update, 2 encode final, 3 decode update, 4 decode final. Answers
// TN_ERROR_BUFFER_TOO_SMALL with sizes->output filled.
typedef int (*TarnPVCoderSizeOp)(TnAlgorithmObject* coder, void* ignored, int kind, TarnCoderSizes* sizes);
int TarnCopyGetEncodeDecodeSize(TnAlgorithmObject* coder, void* ignored, int kind, TarnCoderSizes* sizes);
int TarnBase64GetEncodeDecodeSize(TnAlgorithmObject* coder, void* ignored, int kind, TarnCoderSizes* sizes);

typedef int (*TarnPVWriteInitOp)(TnPostvaneObject* object, void* policy, void* storage, void* transport,
                                 TnRandomObject* random);
typedef int (*TarnPVWriteOp)(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                             uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
typedef int (*TarnPVReadInitOp)(TnPostvaneObject* object);
typedef int (*TarnPVReadOp)(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                            uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
typedef int (*TarnPVVerifyOp)(TnPostvaneObject* object, void* policy, void* storage, void* transport,
                              void* certVerifyCtx, void* verifyArgument, void* verifyFailureList, int* result);
typedef void (*TarnPVCtxRelease)(TnPostvaneObject* object, void* ctx);

struct TnPostvaneObject {
    TarnObjectHeader header;
    uint32_t state;
    uint32_t formatCode;
    uint32_t version;
    uint32_t dataLength;
    uint64_t plainLength;
    uint64_t plainConsumed;
    uint64_t totalOutput;
    TnPkcs7Object* signedData;
    TnPkcs7Object* envelopedData;
    TnAlgorithmObject* coder;
    TarnPVWriteInitOp writeInit;
    TarnPVWriteOp writeUpdate;
    TarnPVWriteOp writeFinal;
    TarnPVReadInitOp readInit;
    TarnPVReadOp readUpdate;
    TarnPVReadOp readFinal;
    TarnPVVerifyOp verify;
    TarnPVCoderSizeOp coderSize;
    void* implCtx;
    TarnPVCtxRelease ctxRelease;
    // A write or read that failed leaves the object unable to continue; the failure is kept so
    // that a repeated read-final answers it again.
    int failure;
    // What later calls answer once a failure was kept (0: TN_ERROR_INVALID_CALL_ORDER).
    int failureAnswer;
};

// The protected-file kind: the same structure under its own type word.
struct TnLeafvaneObject : TnPostvaneObject {};

// A growable byte buffer of the library context's memory.
struct TarnPVBuffer {
    unsigned char* data;
    uint32_t length;
    uint32_t capacity;
};
int TarnPVBufferReserve(TnLibCtx* lib, TarnPVBuffer* buffer, uint64_t capacity);
int TarnPVBufferAppend(TnLibCtx* lib, TarnPVBuffer* buffer, const unsigned char* bytes, uint32_t length);
void TarnPVBufferDrop(TarnPVBuffer* buffer, uint32_t count);  // removes count bytes from the front
void TarnPVBufferFree(TnLibCtx* lib, TarnPVBuffer* buffer);

// ---- writing ----

struct TarnPVLine {
    unsigned char* bytes;
    uint32_t length;
};

struct TarnPostvaneWriteCtx {
    TnIdentityList* recipients;  // the envelope's copy (borrowed)
    TnIdentityObject* signer;    // one reference
    bool signerSet;
    bool dataLenSet;
    uint64_t signedTotal;
    uint64_t envelopedTotal;
    uint64_t encodedTotal;
    uint32_t headerLength;
    uint32_t trailerLength;
    unsigned char lineEnd[2];
    uint32_t lineEndLength;
    unsigned char* descriptor;
    uint32_t descriptorLength;
    TarnPVLine header[3];
    TarnPVLine trailer[2];
    char* fileName;
    uint32_t fileNameLength;
    // The signed and the enveloped bytes of a call, kept from call to call: blocks of a piece's
    // size taken and given back on every call made the heap return its top and fault it in again.
    unsigned char* signedOut;
    uint32_t signedOutSize;
    unsigned char* envOut;
    uint32_t envOutSize;
};

int TarnPostvaneWriteUpdate(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                            uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TarnPostvaneWriteFinal(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                           uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
void TarnPostvaneWriteCtxRelease(TnPostvaneObject* object, void* ctx);
// Makes an encode/decode algorithm object through impl.
int CreateEncodeDecodeCopyObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnAlgorithmObject** outObject);

// ---- reading ----

// Descriptor states of the signed-content reader.
#define TARN_PV_DESC_BEFORE 0
#define TARN_PV_DESC_LINES 1
#define TARN_PV_DESC_DONE 3

struct TarnPostvaneReadCtx {
    TarnFormatReadInfo info;
    TarnPVBuffer clearText;
    char* fileName;
    uint32_t descState;
    uint32_t descCount;
    TarnPVBuffer descLines;  // every descriptor line, NUL-terminated, one after the other
    TarnPVBuffer descLine;   // the line being collected
    char** descArray;        // built on the first request
    TnContentDescriptors descView;
    TarnPVBuffer line;       // the armour line being scanned
    TarnPVBuffer decoded;    // body bytes not yet taken by the enveloped-data reader
    TarnPVBuffer envOut;     // scratch: the envelope's output (signed-data bytes)
    TarnPVBuffer signedOut;  // scratch: the signed content
    TarnPVBuffer pending;    // message data waiting for the caller's buffer
    bool final;
    bool envelopeEnded;
    bool endCr;                // the message-end line ended in a CR that ended its piece
    uint32_t firstLineLength;  // N, with S and the line end
};

void TarnPostvaneReadCtxRelease(TnPostvaneObject* object, void* ctx);
// Makes a zeroed read context of ctxSize bytes that begins with its TarnFormatReadInfo, installs
// it with its release, fills the read info and creates the two PKCS#7 readers.
int TarnPVMakeReaderCtx(TnPostvaneObject* object, const TnPkcs7ReadInfo* info, int wrongMpStatus, size_t ctxSize,
                        TarnPVCtxRelease release);
// One PKCS#7 read call into a scratch buffer that grows whenever the reader asks; *consumed counts
// every input byte taken.
int TarnPVReadInto(TnPostvaneObject* object, TnPkcs7Object* reader, bool final, const unsigned char* bytes,
                   uint32_t length, uint32_t* consumed, TarnPVBuffer* out, uint32_t* produced);
// Makes the read context, the two PKCS#7 readers (with the read info) and installs them.
// wrongMpStatus: what an MP context of another kind gives (0: the secure-mail rule).
int TarnPVMakeReader(TnPostvaneObject* object, const TnPkcs7ReadInfo* info, int wrongKindStatus, int wrongMpStatus);

// Line scanner. Flags: 1 keep the line end as it is (else its first byte becomes NUL), 8 drop
// leading spaces and tabs of a complete line, 16 a CR ending the input ends the line.
#define TARN_PV_SCAN_KEEP_END 1u
#define TARN_PV_SCAN_TRIM 8u
#define TARN_PV_SCAN_CR_ENDS 16u
int TarnPVGetNextBlock(TnPostvaneObject* object, TarnPVBuffer* line, const unsigned char* input, uint32_t inputLength,
                       uint32_t flags, uint32_t* consumed, bool* complete, uint32_t* lineEndLength);

// Feeds decoded body bytes through the enveloped-data reader and the signed-content reader; the
// message data lands in ctx->pending. Answers 538 (and the like) with the bytes still held.
int TarnPVFeedEnvelope(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes, uint32_t length);
// Runs signed-data bytes through the signed-data reader and splits off the descriptor block.
int TarnPVDoSignedDataRead(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx, const unsigned char* bytes,
                           uint32_t length);
// Moves held message data to the caller: 22 with its size when it does not fit.
int TarnPVDeliver(TarnPostvaneReadCtx* ctx, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
// Message data held from a call whose buffer was too small, before a call takes any input: 22
// while it does not fit; an update then hands it out alone. True when that answers the call.
bool TarnPVHeldFirst(TarnPostvaneReadCtx* ctx, bool final, unsigned char* output, uint32_t outputSize,
                     uint32_t* outputLength, int* status);
// Finishes the enveloped-data reader, then the signed-data reader (statuses as they come).
int TarnPVFinishEnvelope(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx);
int TarnPVFinishSigned(TnPostvaneObject* object, TarnPostvaneReadCtx* ctx);
int TarnPostvaneVerify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                       void* verifyArgument, void* verifyFailureList, int* result);
// The descriptor view (built once); 15 before the block is complete.
int TarnPVGetDescriptors(TnPostvaneObject* object, TnContentDescriptors** out);
// Puts a read-initialised version-1 mail reader into the hidden-field (QPT) scan.
int TarnPostvaneEnterQPT(TnPostvaneObject* object);
// The file name of a version-2 file's inner block; 15 before it was read or without one.
int TarnLeafvane2FileName(TnPostvaneObject* object, const char** name);
// The one living sub-reader of a generic file or mail reader: 10 while several live, 542 (files)
// or 540 (mail) when none does.
int TarnGenericTarget(TnPostvaneObject* object, TnPostvaneObject** target);
// The reader of the file inside a PDF form.
TnPostvaneObject* TarnLeafvanePdfInner(TnPostvaneObject* object);
// The reader that a generic or PDF-form file reader hands its parameters to: *target null (and
// 0) for every other object; a generic reader's look-up failure otherwise.
int TarnLeafvaneTarget(TnPostvaneObject* object, TnPostvaneObject** target);
// The first run of decimal digits between start and end (inclusive): its value and the position
// after it. No digit, or a run too long for 64 bits: TN_ERROR_INVALID_INPUT.
int TarnGetIntFromBuffer(TnLibCtx* libCtx, const unsigned char* bytes, uint32_t start, uint32_t end, uint64_t* value,
                         uint32_t* position);
// Checks an implementation call on a fresh object of the kind.
TnPostvaneObject* TarnPVImplCheck(void* handleAddress, int code, int setCode, int wrongKindStatus, uint32_t kind,
                                  int* status);

// The versioned formats' texts: content type, character set, original character set and (writer
// only) template charset.
enum TarnPV2Text { TARN_PV2_CONTENT_TYPE, TARN_PV2_CHARACTER_SET, TARN_PV2_ORIGINAL_CHARACTER_SET, TARN_PV2_CHARSET };
// Versioned writer before write-init: keeps a copy of the text (null: TN_ERROR_INVALID_ASSOCIATED_INFO).
int TarnPV2WriterKeepText(TnPostvaneObject* object, int which, const char* text);
// Versioned writer before write-init: 5 or 9, else TN_ERROR_INVALID_ASSOCIATED_INFO.
int TarnPV2WriterSetFormat(TnPostvaneObject* object, uint32_t format);
// Versioned reader: the inner header's value, null when the message has none (or before it was read).
const char* TarnPV2ReaderText(TnPostvaneObject* object, int which);

inline bool TarnPVIsReader(const TnPostvaneObject* object)
{
    return (object->state & 0xC000u) == TARN_PV_READER_BIT;
}
inline bool TarnPVIsWriter(const TnPostvaneObject* object)
{
    return (object->state & TARN_PV_WRITER_BIT) != 0;
}

#endif  // IBE_POSTVANE_COMMON_PVOBJ_H
