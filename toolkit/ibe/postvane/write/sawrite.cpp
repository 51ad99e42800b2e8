// The secure-archive writer: entries are collected in temporary streams (attachments compressed
// as they arrive), and each is signed, enveloped and added to the zip when the next entry is
// selected; ending the input writes the encrypted index and closes the zip, which is then read
// out whole or as its encrypted index alone.
#include <cstdio>
#include <cstring>
#include <utility>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/sacommon.h"
#include "ibe/postvane/common/sapieces.h"
#include "tn/archive.h"
#include "tn/compress.h"
#include "tn/datanode.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/recipinfo.h"

// Supplies the setParam, getParam, writeInit and writeUpdate callbacks of an archive object, all
// working on one WriteCtx held in object->local. SetParam gathers signer, recipients and options,
// and passes entry changes to SelectEntry, which flushes the outgoing entry before moving
// ctx->current on; WriteUpdateOp then treats its input, or its output request, according to
// ctx->current. WriteInitOp has to run before the first entry holding a stream is left, because
// FlushEntry and EncryptStream write into the zip it creates. The secure entry array and the data
// node tree grow in step, and WriteIndex joins them at the end. A null zip together with an output
// stream and the end entry selected marks an archive ready to be read.
static constexpr const char* kTarnModule = "ibe/postvane/write/sawrite";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Unit of work for stream reads and for the compressor's output buffer. When reads come back full,
// a 12000 byte stream is sealed in steps of 5000, 5000 and 2000.
constexpr uint32_t kPiece = 5000;
// Opens the plain text of the index; the XML follows directly on the same line.
constexpr char kIndexHeader[] = "QLNv2Headers: ";
constexpr uint32_t kXmlFlags = 0x3A11;

// Its position in the array is the entry's number, used both for its zip path and for its node in
// the index tree, so the order must never change.
struct SecureEntry {
    char* name;
    // Fixed when the entry's stream begins, so a later change of the compression option leaves an
    // entry already begun as it is.
    bool compressed;
    uint64_t size;            // data bytes written
    // Stays 0 for an uncompressed entry, and WriteIndex then leaves the value out of the index.
    uint32_t compressedSize;  // header line plus compressed data
};

// State of one archive from configuration to read-out. Apart from a caller's output stream and
// whatever support refers to, what the pointers lead to is released by DestroyCtx.
struct WriteCtx {
    TnIdentityObject* signerId;
    TnKeyObject* signerKey;
    TnCertObject* signerCert;
    TnIdentityList* recipients;
    TnRecipientInfoList* recipientInfos;
    TnIdentityList* infoRecipients;  // built on request from the recipient infos
    bool tripleDes;
    bool compress;
    // Lives from the first update of a compressed entry until FinishCompression, so each entry
    // gets a compression stream of its own.
    TnCompressObject* compressor;
    // Set from WriteInitOp until WriteIndex has closed it; several calls use its being null to
    // tell that output may be read.
    TnArchiveObject* zip;
    TnArchiveObject* indexReader;  // output type 2
    TnBufferTypeInfo buffer;
    // The kind of entry now receiving data. It also tells FlushEntry how to treat entryStream, so
    // it may change only after the flush.
    uint32_t current;
    uint32_t outputType;
    // Bytes of the signed and enveloped index, not of its plain text; indexRead counts how many of
    // them were handed out.
    uint32_t indexSize;
    uint32_t indexRead;
    TnStreamObject* entryStream;
    TnStreamObject* spareStream;  // an emptied memory entry stream, kept for the next entry
    // The main text waits here until the end, because it is stored inside the index entry rather
    // than in an entry of its own.
    TnStreamObject* mainStream;
    TnStreamObject* output;
    // False for a stream the caller supplied, which is then never destroyed here.
    bool ownsOutput;
    SecureEntry* entries;
    uint32_t count;
    uint32_t capacity;
    char* plainPath;
    TnDataNodeObject* tree;
    TarnSaSupport support;
    bool failed;  // a failure left the archive unusable
};

WriteCtx* Ctx(TnSecureArchiveObject* object)
{
    return static_cast<WriteCtx*>(object->local);
}

TnLibCtx* Lib(TnSecureArchiveObject* object)
{
    return object->header.libCtx;
}

// A failure inside the archive's construction: nothing written after it could be trusted.
int Broken(TnSecureArchiveObject* object, int status)
{
    // WriteInitOp, SelectEntry and WriteUpdateOp test this flag and refuse to go on, so one
    // failure ends the writing for good.
    Ctx(object)->failed = true;
    TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

void DestroyCtx(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    if (!ctx) return;
    TnLibCtx* lib = Lib(object);
    TnDestroyIdentityObject(&ctx->signerId);
    TnReleaseObjectReference(&ctx->signerKey);
    TnReleaseObjectReference(&ctx->signerCert);
    TnDestroyIdentityList(&ctx->recipients);
    TnDestroyRecipientInfoList(&ctx->recipientInfos);
    TnDestroyIdentityList(&ctx->infoRecipients);
    TnDestroyCompressObject(&ctx->compressor);
    // Both archive objects work on ctx->output, so they go before that stream does.
    TnDestroyArchiveObject(&ctx->indexReader);
    TnDestroyArchiveObject(&ctx->zip);
    TarnSecureArchiveDestroyTempStream(&ctx->entryStream);
    TarnSecureArchiveDestroyTempStream(&ctx->spareStream);
    TarnSecureArchiveDestroyTempStream(&ctx->mainStream);
    if (ctx->ownsOutput) TarnSecureArchiveDestroyTempStream(&ctx->output);
    for (uint32_t i = 0; i < ctx->count; ++i) TnFree(lib, &ctx->entries[i].name);
    TnFree(lib, &ctx->entries);
    TnFree(lib, &ctx->plainPath);
    TnDestroyDataNodeObject(&ctx->tree);
    // This frees the block and clears the local variable alone, so object->local needs its own
    // reset below.
    TnFree(lib, &ctx);
    object->local = nullptr;
}

// A clone where the kind can be cloned, else a reference of our own.
int Keep(void* source, void* handleAddress)
{
    int status = TnCloneObject(source, handleAddress);
    if (status == TN_ERROR_NOT_CLONABLE) {
        status = TnAcquireObjectReference(source);
        // The pointer is stored only once the reference is held, so a failed call leaves nothing
        // in the slot that a later release would count down wrongly.
        if (status == TN_SUCCESS) *static_cast<void**>(handleAddress) = source;
    }
    return status;
}

int ReplaceText(TnLibCtx* lib, const char* text, char** slot)
{
    // Copying before freeing keeps the old text when memory runs out, and also allows text to be
    // the very string in the slot.
    char* copy = TarnDupText(lib, text, __func__, __LINE__);
    if (!copy) return TN_ERROR_MEMORY;
    TnFree(lib, slot);
    *slot = copy;
    return TN_SUCCESS;
}

// ---- entry streams ----

int WriteText(TnStreamObject* stream, const char* text)
{
    // The terminating zero is not written.
    return TnStreamWrite(stream, text, TnStreamSize(std::strlen(text)));
}

// Creates the entry's stream at first use; a secure entry's stream begins with its header.
int EnsureEntryStream(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    // An existing stream means the header is already in place, so repeated updates do not write it
    // twice.
    if (ctx->entryStream) return TN_SUCCESS;
    int status = TN_SUCCESS;
    // entryStream is null here, so the swap also leaves spareStream empty and free to take this
    // stream back after the flush.
    if (ctx->spareStream)
        std::swap(ctx->entryStream, ctx->spareStream);
    else
        status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &ctx->entryStream);
    // The header is 16 bytes long and becomes part of what is signed. An entry of 1000 bytes that
    // compresses to 300 ends with size 1000 and compressedSize 316.
    if (status == TN_SUCCESS && ctx->current == TN_SA_ENTRY_SECURE) {
        SecureEntry& entry = ctx->entries[ctx->count - 1];
        entry.compressed = ctx->compress;
        status = WriteText(ctx->entryStream, entry.compressed ? "Compression: 1\n\n" : "Compression: 0\n\n");
    }
    return status;
}

// Feeds input through the compressor in as many rounds as it needs, since one call may take only
// part of the input or fill the output block. With the final flag it takes no input and just
// drains what the compressor still holds.
int WriteCompressed(TnSecureArchiveObject* object, uint32_t flags, const unsigned char* input, uint32_t length)
{
    WriteCtx* ctx = Ctx(object);
    TarnSaBlock out(Lib(object));
    int status = out.Reserve(kPiece);
    uint32_t done = 0;
    while (status == TN_SUCCESS) {
        uint32_t consumed = 0, produced = 0;
        // Resumes where the last round stopped: if 6000 of 8000 bytes were consumed, this round
        // starts at offset 6000 with 2000 left.
        status = TnCompressUpdate(ctx->compressor, flags, input ? input + done : nullptr, length - done, &consumed,
                                  out.data(), kPiece, &produced);
        if (status != TN_SUCCESS) break;
        done += consumed;
        if (produced) status = TnStreamWrite(ctx->entryStream, out.data(), produced);
        // Input: until all is taken. The end: until the compressor has nothing more to give.
        if (flags & TN_COMPRESS_FLAG_FINAL ? produced == 0 : done == length) break;
        // A round that neither takes nor gives anything would repeat forever, so it is turned into
        // an error.
        if (consumed == 0 && produced == 0) status = TN_ERROR_COMPRESS;
    }
    return status;
}

// Expects EnsureEntryStream to have run, because that call fixes entry.compressed and writes the
// header.
int AppendSecure(TnSecureArchiveObject* object, const unsigned char* input, uint32_t length)
{
    WriteCtx* ctx = Ctx(object);
    SecureEntry& entry = ctx->entries[ctx->count - 1];
    // Counts the caller's bytes before compression; the header is never included.
    entry.size += length;
    if (!entry.compressed) return length ? TnStreamWrite(ctx->entryStream, input, length) : TN_SUCCESS;
    int status = TN_SUCCESS;
    // Created even for zero bytes of input, so that an empty compressed entry still gets a
    // properly ended compression stream when it is flushed.
    if (!ctx->compressor) {
        status = TnCreateCompressObject(Lib(object), TnCompressImplZlib, nullptr, &ctx->compressor);
        if (status == TN_SUCCESS) status = TnCompressInit(ctx->compressor);
    }
    if (status == TN_SUCCESS && length) status = WriteCompressed(object, 0, input, length);
    return status;
}

// ---- sealing ----

// Signs the stream's content with DSA and envelopes the signed data for the recipients, into the
// zip's current entry.
int EncryptStream(TnSecureArchiveObject* object, TnStreamObject* stream, bool isIndex)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    TnStreamSize length = 0;
    // The stream stands at its end after being written, so it is rewound before it is read back.
    int status = TnStreamSetPosition(stream, 0, TN_STREAM_FROM_START);
    if (status == TN_SUCCESS) status = TnStreamGetSize(stream, &length);
    if (status != TN_SUCCESS) return status;
    // A signer is either an identity or a key with its certificate; a key or certificate alone,
    // which SetParam accepts, is refused here.
    if (!ctx->signerId && !(ctx->signerKey && ctx->signerCert)) return TN_ERROR_INVALID_ID_OBJ;

    TnPkcs7Object* signer = nullptr;
    TnPkcs7Object* envelope = nullptr;
    status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, &signer);
    if (status == TN_SUCCESS && object->header.surrender)
        status = TarnSetObjectSurrenderCtx(signer, object->header.surrender);
    if (status == TN_SUCCESS) {
        // Key and certificate take precedence over an identity; the identity is still passed along
        // and may be null.
        if (ctx->signerKey && ctx->signerCert) {
            TnPkcs7SignerInfoInput input{ctx->signerKey, ctx->signerCert, ctx->signerId};
            status = TnSetPkcs7Param(signer, TnPkcs7ParamSignerInfo, &input);
        } else {
            status = TnSetPkcs7Param(signer, TnPkcs7ParamSignerId, ctx->signerId);
        }
    }
    uint64_t plainLength = length;
    if (status == TN_SUCCESS) status = TnSetPkcs7Param(signer, TnPkcs7ParamDataLen64, &plainLength);
    const TarnSaSupport& s = ctx->support;
    if (status == TN_SUCCESS) status = TnPkcs7WriteInit(signer, s.policy, s.storage, s.transport, s.random);
    uint64_t signedLength = 0;
    // The envelope must be told its content length before any data flows, and its content is the
    // signer's output. The length is therefore computed from the plain length instead of being
    // measured.
    if (status == TN_SUCCESS) status = TnGetTotalOutputLen64(lib, TnGetOutputLen64ImplPkcs7, signer, &signedLength);

    if (status == TN_SUCCESS) status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope);
    if (status == TN_SUCCESS && object->header.surrender)
        status = TarnSetObjectSurrenderCtx(envelope, object->header.surrender);
    if (status == TN_SUCCESS) {
        // A recipient list wins over recipient infos when both are set. The choice between 3DES
        // and AES-128 is applied only in this branch.
        if (ctx->recipients) {
            status =
                TnSetPkcs7Param(envelope, ctx->tripleDes ? TnPkcs7ParamEnv3DESCBC : TnPkcs7ParamEnvAES128CBC, s.random);
            if (status == TN_SUCCESS) status = TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, ctx->recipients);
        } else if (ctx->recipientInfos) {
            status = TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientInfoList, ctx->recipientInfos);
        } else {
            status = TN_ERROR_INVALID_CALL_ORDER;
        }
    }
    if (status == TN_SUCCESS) status = TnSetPkcs7Param(envelope, TnPkcs7ParamDataLen64, &signedLength);
    if (status == TN_SUCCESS) status = TnPkcs7WriteInit(envelope, s.policy, s.storage, s.transport, s.random);

    TarnSaBlock piece(lib), signedOut(lib), envelopedOut(lib);
    if (status == TN_SUCCESS) status = piece.Reserve(kPiece);
    for (uint64_t done = 0; status == TN_SUCCESS;) {
        TnStreamSize got = 0;
        // No read is attempted on an empty stream; the single pass then just finishes both writers
        // with zero bytes.
        if (done < length) {
            status = TnStreamRead(stream, piece.data(), kPiece, &got);
            if (status != TN_SUCCESS) break;
            done += got;
        }
        // True in the pass that reaches the full length, so with full reads of a 12000 byte stream
        // it is set in the third pass. Signer and envelope share the flag: the signer's closing
        // bytes are the last input of the envelope.
        const bool last = done >= length;
        uint32_t signedCount = 0, envelopedCount = 0;
        status = TarnSaP7Write(signer, s.random, piece.data(), got, last, signedOut, &signedCount);
        if (status == TN_SUCCESS)
            status =
                TarnSaP7Write(envelope, s.random, signedOut.data(), signedCount, last, envelopedOut, &envelopedCount);
        if (status == TN_SUCCESS && envelopedCount) {
            uint32_t none = 0;
            status = TnArchiveWriteUpdate(ctx->zip, envelopedOut.data(), envelopedCount, nullptr, 0, &none);
            // Counted as written, because this is the size that GetParam reports and that ReadOut
            // counts down from.
            if (isIndex) ctx->indexSize += envelopedCount;
        }
        if (last) break;
    }
    // Reached from every failure after the first object was requested; the earlier returns have
    // created nothing yet.
    TnDestroyPkcs7Object(&envelope);
    TnDestroyPkcs7Object(&signer);
    return status;
}

// Drops a memory stream's content, keeping its buffer (opening for writing alone empties it).
int EmptyStream(TnStreamObject* stream)
{
    int status = TnStreamClose(stream);
    if (status == TN_SUCCESS) status = TnStreamOpen(stream, TN_STREAM_OPEN_WRITE);
    if (status == TN_SUCCESS) status = TnStreamClose(stream);
    // Opened for both directions again, because the next entry is written to the stream and then
    // read back from it by the flush.
    if (status == TN_SUCCESS) status = TnStreamOpen(stream, TN_STREAM_OPEN_READ_WRITE);
    return status;
}

int FinishCompression(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    // Drains the pending output first; TnCompressFinal may then add some closing bytes, which must
    // follow it in the stream.
    int status = WriteCompressed(object, TN_COMPRESS_FLAG_FINAL, nullptr, 0);
    TarnSaBlock out(Lib(object));
    uint32_t produced = 0;
    if (status == TN_SUCCESS) status = out.Reserve(kPiece);
    if (status == TN_SUCCESS) status = TnCompressFinal(ctx->compressor, out.data(), kPiece, &produced);
    if (status == TN_SUCCESS && produced) status = TnStreamWrite(ctx->entryStream, out.data(), produced);
    // Dropped on failure too. A null compressor is what makes AppendSecure start afresh for the
    // next entry.
    TnDestroyCompressObject(&ctx->compressor);
    return status;
}

// Moves the collected entry into the zip and gives up its stream. It relies on ctx->current still
// being the kind of the entry that is ending, and for a secure one on that entry being the last in
// the array.
int FlushEntry(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    if (ctx->current == TN_SA_ENTRY_SECURE) {
        SecureEntry& entry = ctx->entries[ctx->count - 1];
        // The compressor's tail has to be in the stream before its size is taken, or
        // compressedSize and the signed length would both fall short.
        if (ctx->compressor) status = FinishCompression(object);
        TnStreamSize stored = 0;
        if (status == TN_SUCCESS) status = TnStreamGetSize(ctx->entryStream, &stored);
        if (entry.compressed) entry.compressedSize = stored;
        char path[TARN_SA_ENTRY_PATH_SIZE];
        // The zip path comes from the entry's number; the name the caller gave appears only in the
        // encrypted index.
        TarnSecureArchiveEntryPath(ctx->count - 1, path);
        if (status == TN_SUCCESS) status = TnSetArchiveParam(ctx->zip, TnArchiveParamCurrentEntryPath, path);
        if (status == TN_SUCCESS) status = EncryptStream(object, ctx->entryStream, false);
    } else if (ctx->current == TN_SA_ENTRY_PLAIN) {
        // A plain entry is stored under its own name, so one must have been set before the entry
        // is left.
        if (!ctx->plainPath) return TN_ERROR_INVALID_CALL_ORDER;
        status = TnSetArchiveParam(ctx->zip, TnArchiveParamCurrentEntryPath, ctx->plainPath);
        if (status == TN_SUCCESS) status = TnStreamSetPosition(ctx->entryStream, 0, TN_STREAM_FROM_START);
        TarnSaBlock piece(Lib(object));
        if (status == TN_SUCCESS) status = piece.Reserve(kPiece);
        // Copies the bytes unsigned and unencrypted. The loop has no other normal exit than the
        // end-of-stream status, which is turned into success below.
        while (status == TN_SUCCESS) {
            TnStreamSize got = 0;
            status = TnStreamRead(ctx->entryStream, piece.data(), kPiece, &got);
            uint32_t none = 0;
            if (status == TN_SUCCESS) status = TnArchiveWriteUpdate(ctx->zip, piece.data(), got, nullptr, 0, &none);
        }
        if (status == TN_ERROR_END_OF_STREAM) status = TN_SUCCESS;
        // Cleared so that the next plain entry has to bring its own name instead of overwriting or
        // doubling this one.
        TnFree(Lib(object), &ctx->plainPath);
    }
    // A memory stream is emptied and kept: the next entry then reuses its grown buffer instead of
    // growing (and faulting in, and wiping) a fresh one. Files go at once.
    if (status == TN_SUCCESS && !ctx->spareStream && ctx->buffer.bufferType == TN_SA_BUFFER_MEMORY &&
        EmptyStream(ctx->entryStream) == TN_SUCCESS)
        std::swap(ctx->spareStream, ctx->entryStream);
    // After a swap entryStream is null; otherwise this disposes of a file stream, a stream that
    // could not be emptied, or one whose entry failed.
    TarnSecureArchiveDestroyTempStream(&ctx->entryStream);
    return status;
}

int SetNumber(TnDataNodeObject* root, uint32_t entry, const char* name, uint64_t value)
{
    char expression[TARN_SA_EXPRESSION_SIZE];
    // The largest 64-bit value has 20 digits, so with its terminating zero it needs 21 of these
    // bytes.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    TnDataNodeObject* node = nullptr;
    int status = TarnSecureArchiveFormatEntryExpression(entry, name, expression, sizeof expression);
    if (status == TN_SUCCESS) status = TnDataNodeResolveChild(root, expression, 1, &node);
    if (status == TN_SUCCESS) status = TnDataNodeSetStringValue(node, digits);
    return status;
}

// Completes the tree from the entry array, then builds the plain index as header, XML, newline and
// main text, in that order, and seals it as the zip's last entry. All secure entries must have
// been flushed before, since their sizes are recorded here.
int WriteIndex(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnStreamObject* plain = nullptr;
    int status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &plain);
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->count; ++i) {
        const SecureEntry& entry = ctx->entries[i];
        char expression[TARN_SA_EXPRESSION_SIZE];
        TnDataNodeObject* node = nullptr;
        // A name is optional, and an entry without one simply has no such value in the index.
        if (entry.name) {
            status = TarnSecureArchiveFormatEntryExpression(i, "Name", expression, sizeof expression);
            if (status == TN_SUCCESS) status = TnDataNodeResolveChild(ctx->tree, expression, 1, &node);
            if (status == TN_SUCCESS) status = TnDataNodeSetStringValue(node, entry.name);
        }
        if (status == TN_SUCCESS) status = SetNumber(ctx->tree, i, "Size", entry.size);
        if (status == TN_SUCCESS) status = SetNumber(ctx->tree, i, "Compression", entry.compressed ? 1 : 0);
        if (status == TN_SUCCESS && entry.compressed)
            status = SetNumber(ctx->tree, i, "CompressedSize", entry.compressedSize);
    }
    if (status == TN_SUCCESS) status = WriteText(plain, kIndexHeader);
    if (status == TN_SUCCESS) status = TarnDataNodeWriteXMLPrivate(ctx->tree, kXmlFlags, plain);
    if (status == TN_SUCCESS) status = WriteText(plain, "\n");
    // Null when no main text was ever written; the index then ends after the newline.
    if (status == TN_SUCCESS && ctx->mainStream) {
        TnStreamSize size = 0;
        status = TnStreamGetSize(ctx->mainStream, &size);
        if (status == TN_SUCCESS && size) status = TnStreamCopySection(ctx->mainStream, 0, size, plain, nullptr);
    }
    if (status == TN_SUCCESS) status = TnSetArchiveParam(ctx->zip, TnArchiveParamCurrentEntryPath, (void*)"Index");
    if (status == TN_SUCCESS) status = EncryptStream(object, plain, true);
    TarnSecureArchiveDestroyTempStream(&plain);
    TarnSecureArchiveDestroyTempStream(&ctx->mainStream);
    uint32_t none = 0;
    // Closes the zip and must follow the index, as no entry can be added afterwards.
    if (status == TN_SUCCESS) status = TnArchiveWriteFinal(ctx->zip, nullptr, 0, &none);
    // Done on failure as well. The null pointer is what lets ReadOut and SetOutputType proceed.
    TnDestroyArchiveObject(&ctx->zip);
    // The zip writer leaves the stream at its end, while reading starts from the first byte.
    if (status == TN_SUCCESS) status = TnStreamSetPosition(ctx->output, 0, TN_STREAM_FROM_START);
    return status;
}

// Adds the entry in both places, an array slot and an Attachment node, so that the same number
// finds it in either.
int AddSecureEntry(TnSecureArchiveObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    // Capacity grows 0, 1, 3, 7, 15 and so on, so adding many entries copies the array only a few
    // times.
    if (ctx->count == ctx->capacity) {
        if (ctx->capacity > (UINT32_MAX / 2 - 1) / sizeof(SecureEntry)) return TN_ERROR_MEMORY;
        uint32_t capacity = ctx->capacity * 2 + 1;
        SecureEntry* grown = nullptr;
        int status = TnMalloc(lib, capacity * sizeof(SecureEntry), 0, &grown);
        if (status != TN_SUCCESS) return status;
        std::memset(grown, 0, capacity * sizeof(SecureEntry));
        // The name pointers move with the bytes, so the old array is freed without freeing the
        // names.
        if (ctx->count) std::memcpy(grown, ctx->entries, ctx->count * sizeof(SecureEntry));
        TnFree(lib, &ctx->entries);
        ctx->entries = grown;
        ctx->capacity = capacity;
    }
    TnDataNodeObject* list = nullptr;
    TnDataNodeObject* child = nullptr;
    int status = TnDataNodeResolveChild(ctx->tree, "Attachments", 1, &list);
    if (status == TN_SUCCESS) status = TnCreateDataNodeObject(lib, "Attachment", &child);
    if (status == TN_SUCCESS) {
        status = TnDataNodeInsertChild(list, child, -1);
        // Once inserted, the child belongs to the tree; it is destroyed here only if the insertion
        // failed.
        if (status != TN_SUCCESS) TnDestroyDataNodeObject(&child);
    }
    // The count rises last, so it never includes an entry that has no node in the tree.
    if (status == TN_SUCCESS) ctx->entries[ctx->count++] = SecureEntry{};
    return status;
}

// Declared ahead because SelectEntry ends a secure entry with an empty update.
int WriteUpdateOp(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outputLength);

// Performs every change of entry in a fixed order: finish the old one, prepare the new one, and
// only then switch ctx->current. A failure in between marks the archive as failed, since the zip
// may already hold part of an entry.
int SelectEntry(TnSecureArchiveObject* object, const TnSecureArchiveEntry* entry)
{
    WriteCtx* ctx = Ctx(object);
    if (ctx->failed) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TN_SUCCESS;
    if (ctx->current == TN_SA_ENTRY_SECURE) {
        uint32_t none = 0;
        // Guarantees that even a secure entry without data has its stream, header and, where
        // wanted, compressor, so it is sealed like the others and its number has a matching zip
        // entry.
        status = WriteUpdateOp(object, nullptr, 0, nullptr, 0, &none);
    }
    // The main text lives in mainStream and a plain entry that got no update has no stream, so
    // neither is flushed here.
    if (status == TN_SUCCESS && ctx->entryStream) {
        if (!ctx->zip) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        status = FlushEntry(object);
    }
    if (status == TN_SUCCESS && entry->kind == TN_SA_ENTRY_SECURE) status = AddSecureEntry(object);
    // Selecting the end a second time writes nothing, because the zip is gone by then.
    if (status == TN_SUCCESS && entry->kind == TN_SA_ENTRY_END && ctx->zip) status = WriteIndex(object);
    if (status != TN_SUCCESS) return Broken(object, status);
    ctx->current = entry->kind;
    return TN_SUCCESS;
}

// Chooses what ReadOut delivers, once the archive is complete. Each call restarts from the
// beginning, so the same archive can be read first as its index and then whole.
int SetOutputType(TnSecureArchiveObject* object, const uint32_t* type)
{
    WriteCtx* ctx = Ctx(object);
    if (ctx->current != TN_SA_ENTRY_END || !ctx->output || ctx->zip) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TnDestroyArchiveObject(&ctx->indexReader);
    ctx->indexRead = 0;
    int status = TnStreamSetPosition(ctx->output, 0, TN_STREAM_FROM_START);
    // No type given means the whole archive.
    const uint32_t value = type ? *type : TN_SA_OUTPUT_ARCHIVE;
    if (status == TN_SUCCESS && value == TN_SA_OUTPUT_INDEX) {
        // The reader works directly on the output stream and moves its position, which is why
        // index reading is tracked by indexRead instead.
        TnBufferTypeInfo buffer{TN_ARCHIVE_BUFFER_STREAM, ctx->output, nullptr};
        status = TnCreateArchiveObject(Lib(object), TnArchiveImplZipRead, &buffer, &ctx->indexReader);
        if (status == TN_SUCCESS) status = TnArchiveReadInit(ctx->indexReader);
        if (status == TN_SUCCESS)
            status = TnSetArchiveParam(ctx->indexReader, TnArchiveParamCurrentEntryPath, (void*)"Index");
        if (status != TN_SUCCESS) TnDestroyArchiveObject(&ctx->indexReader);
    }
    if (status != TN_SUCCESS) return Broken(object, status);
    ctx->outputType = value;
    return TN_SUCCESS;
}

int SetAttribute(TnSecureArchiveObject* object, const TnSecureArchiveAttribute* attribute, bool ofEntry)
{
    WriteCtx* ctx = Ctx(object);
    if (!attribute->name || !attribute->value) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    if (TarnSecureArchiveHasEmptyLine(attribute->value)) return Fail(object, TN_ERROR_INVALID_END_OF_LINES);
    char expression[TARN_SA_EXPRESSION_SIZE];
    const char* path = attribute->name;
    // An archive attribute is looked up from the root of the tree, while an entry attribute is
    // first turned into an expression for the newest secure entry.
    if (ofEntry) {
        if (ctx->current != TN_SA_ENTRY_SECURE || ctx->count == 0)
            return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
        int status =
            TarnSecureArchiveFormatEntryExpression(ctx->count - 1, attribute->name, expression, sizeof expression);
        if (status != TN_SUCCESS) return Fail(object, status);
        path = expression;
    }
    TnDataNodeObject* node = nullptr;
    if (TnDataNodeResolveChild(ctx->tree, path, 1, &node) != TN_SUCCESS)
        return Fail(object, TN_ERROR_SECURE_ARCHIVE_ATTR_NAME);
    if (TnDataNodeSetStringValue(node, attribute->value) != TN_SUCCESS)
        return Fail(object, TN_ERROR_SECURE_ARCHIVE_SET_ATTR);
    return TN_SUCCESS;
}

int SetParam(TnSecureArchiveObject* object, int id, void* info)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_SA_SIGNER_ID:
            // The signer can be set only once, in either form.
            if (ctx->signerId || ctx->signerKey || ctx->signerCert) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
            status = TnCloneObject(info, &ctx->signerId);
            break;
        case TARN_SA_SIGNER_INFO: {
            if (ctx->signerId || ctx->signerKey || ctx->signerCert) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
            auto* signer = static_cast<TnSecureArchiveSignerInfo*>(info);
            if (signer->privateKey) status = Keep(signer->privateKey, &ctx->signerKey);
            if (status == TN_SUCCESS && signer->certificate) status = Keep(signer->certificate, &ctx->signerCert);
            if (status == TN_SUCCESS && signer->identity) status = TnCloneObject(signer->identity, &ctx->signerId);
            // Undoes a partly stored signer, so that the slots are empty again and the caller may
            // retry.
            if (status != TN_SUCCESS) {
                TnReleaseObjectReference(&ctx->signerKey);
                TnReleaseObjectReference(&ctx->signerCert);
                TnDestroyIdentityObject(&ctx->signerId);
            }
            break;
        }
        case TARN_SA_RECIPIENT_LIST: {
            TnIdentityList* copy = nullptr;
            // The copy is made first, so a failed clone leaves the earlier list in force.
            status = TnCloneObject(info, &copy);
            if (status == TN_SUCCESS) {
                TnDestroyIdentityList(&ctx->recipients);
                ctx->recipients = copy;
            }
            break;
        }
        case TARN_SA_RECIPIENT_INFO_LIST: {
            TnRecipientInfoList* copy = nullptr;
            status = TnCloneObject(info, &copy);
            if (status == TN_SUCCESS) {
                TnDestroyRecipientInfoList(&ctx->recipientInfos);
                // This list was derived from the old infos and would otherwise be returned for the
                // new ones.
                TnDestroyIdentityList(&ctx->infoRecipients);
                ctx->recipientInfos = copy;
            }
            break;
        }
        case TARN_SA_3DES_CBC:
        case TARN_SA_AES128_CBC:
            // Both settings share one flag, so the last one given counts.
            ctx->tripleDes = id == TARN_SA_3DES_CBC;
            break;
        case TARN_SA_BUFFER_TYPE:
            ctx->buffer =
                info ? *static_cast<TnBufferTypeInfo*>(info) : TnBufferTypeInfo{TN_SA_BUFFER_MEMORY, nullptr, nullptr};
            // The setting is a template for temporary streams created later, so a stream passed in
            // with it is dropped.
            ctx->buffer.stream = nullptr;
            break;
        case TARN_SA_FILE_NAME: {
            const char* text = static_cast<const char*>(info);
            if (TarnSecureArchiveHasEmptyLine(text)) return Fail(object, TN_ERROR_INVALID_END_OF_LINES);
            // The same setting has two uses: a secure entry's name goes into the encrypted index,
            // a plain entry's name becomes its visible path in the zip.
            if (ctx->current == TN_SA_ENTRY_SECURE && ctx->count)
                status = ReplaceText(lib, text, &ctx->entries[ctx->count - 1].name);
            else if (ctx->current == TN_SA_ENTRY_PLAIN)
                status = ReplaceText(lib, text, &ctx->plainPath);
            else
                return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
            break;
        }
        case TARN_SA_ARCHIVE_ATTRIBUTE:
        case TARN_SA_ENTRY_ATTRIBUTE:
            return SetAttribute(object, static_cast<TnSecureArchiveAttribute*>(info), id == TARN_SA_ENTRY_ATTRIBUTE);
        case TARN_SA_OUTPUT_STREAM:
            if (ctx->ownsOutput) TarnSecureArchiveDestroyTempStream(&ctx->output);
            // The caller keeps ownership, and the stream must stay valid as long as this object
            // writes to it or reads from it.
            ctx->output = static_cast<TnStreamObject*>(info);
            ctx->ownsOutput = false;
            break;
        case TARN_SA_COMPRESSION:
            // Takes effect for entries whose stream has not begun; see EnsureEntryStream.
            ctx->compress = *static_cast<uint32_t*>(info) != 0;
            break;
        case TARN_SA_CURRENT_ENTRY:
            return SelectEntry(object, static_cast<TnSecureArchiveEntry*>(info));
        case TARN_SA_OUTPUT_TYPE:
            return SetOutputType(object, static_cast<uint32_t*>(info));
        case TARN_SA_SURRENDER:
            status = TarnSetObjectSurrender(object, static_cast<TnSurrenderInfo*>(info), TN_CODE_SECURE_ARCHIVE_SET,
                                            TN_CODE_SECURE_ARCHIVE_SET, 0);
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_SET);
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// The identities of the recipient infos, for callers that gave only the infos.
int InfoRecipients(TnSecureArchiveObject* object, TnIdentityList** out)
{
    WriteCtx* ctx = Ctx(object);
    // Built once and kept, because callers receive the pointer itself and the context stays its
    // owner.
    if (!ctx->infoRecipients) {
        uint32_t count = 0;
        TnIdentityList* list = nullptr;
        int status = TnGetRecipientInfoListCount(ctx->recipientInfos, &count);
        if (status == TN_SUCCESS) status = TnCreateIdentityList(Lib(object), TnIdentityListImplMpCtx, nullptr, &list);
        for (uint32_t i = 0; status == TN_SUCCESS && i < count; ++i) {
            TnRecipientInfoObject* member = nullptr;
            TnIdentityObject* identity = nullptr;
            status = TnGetRecipientInfoListMember(ctx->recipientInfos, i, &member);
            if (status == TN_SUCCESS) status = TnGetRecipientInfoParam(member, TnRecipientInfoParamIdentity, &identity);
            // Infos without an identity are skipped, so the list can be shorter than the list of
            // infos.
            if (status == TN_SUCCESS && identity) status = TnAddIdObjectToIdentityList(list, identity, nullptr);
        }
        if (status != TN_SUCCESS) {
            TnDestroyIdentityList(&list);
            return status;
        }
        ctx->infoRecipients = list;
    }
    *out = ctx->infoRecipients;
    return TN_SUCCESS;
}

// Objects are returned as the context's own pointers, not copies. They remain valid only until the
// setting is replaced or the archive object is destroyed.
int GetParam(TnSecureArchiveObject* object, int id, void* out)
{
    WriteCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_SA_SIGNER_ID:
            if (!ctx->signerId) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
            *static_cast<TnIdentityObject**>(out) = ctx->signerId;
            return TN_SUCCESS;
        case TARN_SA_RECIPIENT_LIST:
            // Uses the same precedence as EncryptStream, so the answer matches the recipients the
            // envelope is made for.
            if (ctx->recipients) {
                *static_cast<TnIdentityList**>(out) = ctx->recipients;
                return TN_SUCCESS;
            }
            if (!ctx->recipientInfos) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
            status = InfoRecipients(object, static_cast<TnIdentityList**>(out));
            break;
        case TARN_SA_RECIPIENT_INFO_LIST:
            if (!ctx->recipientInfos) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
            *static_cast<TnRecipientInfoList**>(out) = ctx->recipientInfos;
            return TN_SUCCESS;
        case TARN_SA_ATTRIBUTES_NODE:
            *static_cast<TnDataNodeObject**>(out) = ctx->tree;
            return TN_SUCCESS;
        case TARN_SA_INDEX_SIZE:
            *static_cast<uint32_t*>(out) = ctx->indexSize;
            return TN_SUCCESS;
        case TARN_SA_REMAINING_OUTPUT: {
            if (ctx->current != TN_SA_ENTRY_END || !ctx->output || ctx->zip)
                return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
            // The index is read through the zip reader, which moves about the whole archive.
            if (ctx->outputType == TN_SA_OUTPUT_INDEX) {
                *static_cast<uint32_t*>(out) = ctx->indexSize - ctx->indexRead;
                return TN_SUCCESS;
            }
            TnStreamSize size = 0, position = 0;
            status = TnStreamGetSize(ctx->output, &size);
            if (status == TN_SUCCESS) status = TnStreamGetPosition(ctx->output, &position);
            // With 9000 bytes in the stream and 5000 already read this gives 4000; a position at
            // or past the end gives 0.
            if (status == TN_SUCCESS) *static_cast<uint32_t*>(out) = position < size ? size - position : 0;
            break;
        }
        default:
            return Fail(object, TN_ERROR_INVALID_GET);
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

int WriteInitOp(TnSecureArchiveObject* object, const TarnSaSupport* support)
{
    WriteCtx* ctx = Ctx(object);
    // Allowed once, and not after the end was selected. Data may already have been collected,
    // since entries reach the zip only when they are left.
    if (ctx->zip || ctx->current == TN_SA_ENTRY_END || ctx->failed) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    // Copied by value, because EncryptStream needs it for every later entry.
    ctx->support = *support;
    int status = TN_SUCCESS;
    if (!ctx->output) {
        status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &ctx->output);
        // Only a stream created here is owned; if a later step fails, it stays in the context and
        // another attempt uses it again.
        ctx->ownsOutput = status == TN_SUCCESS;
    }
    TnBufferTypeInfo buffer{TN_ARCHIVE_BUFFER_STREAM, ctx->output, nullptr};
    if (status == TN_SUCCESS) status = TnCreateArchiveObject(Lib(object), TnArchiveImplZipWrite, &buffer, &ctx->zip);
    if (status == TN_SUCCESS) status = TnArchiveWriteInit(ctx->zip);
    if (status != TN_SUCCESS) {
        TnDestroyArchiveObject(&ctx->zip);
        TARN_LOG_APPEND(nullptr, object, status);
    }
    return status;
}

int ReadOut(TnSecureArchiveObject* object, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    if (!ctx->output || ctx->zip) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    uint32_t remaining = 0;
    int status = GetParam(object, TARN_SA_REMAINING_OUTPUT, &remaining);
    if (status != TN_SUCCESS) return status;
    if (remaining == 0) return TN_ERROR_END_OF_STREAM;
    // A zero-sized buffer asks for the length: with 700 index bytes of which 500 were read, it
    // reports 200 and the buffer-too-small status.
    if (outputSize == 0) {
        *outputLength = remaining;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    if (ctx->outputType == TN_SA_OUTPUT_INDEX) {
        status = TnArchiveReadUpdate(ctx->indexReader, nullptr, 0, output, outputSize, outputLength);
        if (status == TN_SUCCESS) ctx->indexRead += *outputLength;
    } else {
        TnStreamSize got = 0;
        status = TnStreamRead(ctx->output, output, outputSize, &got);
        *outputLength = got;
    }
    // Reaching the end is an ordinary result for a reader, so it is returned without being logged.
    if (status != TN_SUCCESS && status != TN_ERROR_END_OF_STREAM) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

int WriteUpdateOp(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                  unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    *outputLength = 0;
    if (ctx->failed) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TN_SUCCESS;
    switch (ctx->current) {
        case TN_SA_ENTRY_END:
            // After the end the same call turns into the read side and accepts no more input.
            if (inputLength) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
            // Returned directly, so an end of data or a size query does not mark the archive as
            // failed.
            return ReadOut(object, output, outputSize, outputLength);
        case TN_SA_ENTRY_MAIN:
            // Created at the first update, so the buffer type can still be chosen before that.
            if (!ctx->mainStream)
                status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &ctx->mainStream);
            if (status == TN_SUCCESS && inputLength) status = TnStreamWrite(ctx->mainStream, input, inputLength);
            break;
        case TN_SA_ENTRY_SECURE:
            status = EnsureEntryStream(object);
            if (status == TN_SUCCESS) status = AppendSecure(object, input, inputLength);
            break;
        case TN_SA_ENTRY_PLAIN:
            status = EnsureEntryStream(object);
            if (status == TN_SUCCESS && inputLength) status = TnStreamWrite(ctx->entryStream, input, inputLength);
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
    }
    // Part of the data may already be in the stream or the compressor, so the update cannot be
    // repeated and the archive is given up.
    if (status != TN_SUCCESS) return Broken(object, status);
    return TN_SUCCESS;
}

}  // namespace

int TnSecureArchiveImplWrite(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnSecureArchiveObject* object = TarnSecureArchiveImplCheck(handleAddress, code, &status);
    if (!object) return status;
    if (info) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = Lib(object);
    // Zeroed memory gives every handle, counter and flag its empty starting value; only the
    // settings that differ are assigned below.
    auto* ctx = static_cast<WriteCtx*>(TARN_ALLOC_ZERO(lib, sizeof(WriteCtx), 0));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    object->local = ctx;
    // Set before the tree is created, so a failure there leaves the context attached with its
    // cleanup already in place.
    object->destroyCtx = DestroyCtx;
    ctx->compress = true;
    // Writing can begin at once with the main text, without selecting an entry.
    ctx->current = TN_SA_ENTRY_MAIN;
    ctx->outputType = TN_SA_OUTPUT_ARCHIVE;
    ctx->buffer = TnBufferTypeInfo{TN_SA_BUFFER_MEMORY, nullptr, nullptr};
    status = TnCreateDataNodeObject(lib, "QLNAttributes", &ctx->tree);
    if (status != TN_SUCCESS) return Fail(object, status);
    // The callbacks are installed only after everything they depend on exists.
    object->setParam = SetParam;
    object->getParam = GetParam;
    object->writeInit = WriteInitOp;
    object->writeUpdate = WriteUpdateOp;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
