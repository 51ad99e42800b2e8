// Secure archives: the container inside browser-readable messages. A zip file whose attachments
// ("File_0", "File_1", ...) are each compressed, signed with the sender's DSA key and enveloped
// for the recipients, whose plain entries stay readable without a key, and whose last entry,
// "Index", is encrypted the same way and carries the message's attributes as XML followed by its
// main data (the body).
//
// Writing (TnSecureArchiveImplWrite): set the signer, the recipients and the options; write-init;
// select an entry with TnSecureArchiveParamCurrentEntry (main data is selected at first) and write
// its bytes with TnSecureArchiveWriteUpdate; selecting the next entry seals the previous one.
// Selecting entry 4 ends the input and writes the index; the archive (output type 1) or the raw
// encrypted index (output type 2) is then read out through TnSecureArchiveWriteUpdate without
// input until TN_ERROR_END_OF_STREAM.
//
// Reading (TnSecureArchiveImplRead): read-init; feed the whole archive through
// TnSecureArchiveReadUpdate; select an entry and read it out through TnSecureArchiveReadUpdate
// without input until TN_ERROR_END_OF_STREAM. The first decryption answers
// TN_ERROR_CHOOSE_RECIPIENT: read the recipient list, choose with TnSecureArchiveParamRecipientIndex
// and read again. Every secure entry must be signed by the index's signer and have the sizes the
// index gives it, else its read fails with TN_ERROR_ARCHIVE_READ; inflation never passes the
// index's size. TnSecureArchiveVerify checks every entry decrypted so far.
//
// Every function returns a toolkit status and logs its failures with its own name.
#ifndef TN_SECUREARCHIVE_H
#define TN_SECUREARCHIVE_H

#include <cstdint>

#include "tn/archive.h"
#include "tn/object.h"
#include "tn/pkcs7.h"

struct TnSecureArchiveObject;

// Entry kinds of TnSecureArchiveParamCurrentEntry.
#define TN_SA_ENTRY_SECURE 1u  // an attachment: "File_" and its number; encrypted
#define TN_SA_ENTRY_PLAIN 2u   // a zip entry under a caller-given path; not encrypted
#define TN_SA_ENTRY_MAIN 3u    // the main data, after the header inside "Index"
#define TN_SA_ENTRY_END 4u     // end of input: the archive is complete

// Output types of TnSecureArchiveParamOutputType.
#define TN_SA_OUTPUT_ARCHIVE 1u  // the whole zip file
#define TN_SA_OUTPUT_INDEX 2u    // only the bytes of the encrypted zip entry "Index"

// Buffer types (TnBufferTypeInfo of tn/archive.h; its stream member stays null here): where the
// object keeps decrypted and not yet encrypted data.
#define TN_SA_BUFFER_MEMORY 1u
#define TN_SA_BUFFER_FILE 2u  // temporary files of the info's file context (null: the library's)

// Info of TnSecureArchiveParamCurrentEntry. The reader takes the number of a secure entry and the
// path of a plain entry from it; the writer only the kind (a plain entry's path is given with
// TnSecureArchiveParamFileName).
struct TnSecureArchiveEntry {
    uint32_t kind;
    uint32_t number;
    const char* path;
};

// Info of the attribute parameters. Set: name and value (UTF-8, NUL-terminated). Get: name in,
// value out (owned by the object, valid until the next call on it).
struct TnSecureArchiveAttribute {
    const char* name;
    const char* value;
};

// The signer given by its key, certificate and identity (each may be null).
struct TnSecureArchiveSignerInfo {
    TnKeyObject* privateKey;
    TnCertObject* certificate;
    TnIdentityObject* identity;
};

// Impl info of the reader (optional): the PKCS#7 reader info; missing parts come from the
// library context (TN_ERROR_NO_DER_CODERS, TN_ERROR_NO_SCHEMA_DECODERS, TN_ERROR_NO_MATH_LIBRARY);
// an MP context of another kind gives TN_ERROR_INVALID_MP_INT_CTX.
int TnSecureArchiveImplWrite(void* handleAddress, void* info, int code);
int TnSecureArchiveImplRead(void* handleAddress, void* info, int code);

// Creates the object and applies the Impl with code 881 (a failing Impl destroys it again).
int TnCreateSecureArchiveObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnSecureArchiveObject** outObject);
// Drops one reference and clears *object; null accepted; another kind
// TN_ERROR_INVALID_SECURE_ARCHIVE_OBJ with the handle left alone.
int TnDestroySecureArchiveObject(TnSecureArchiveObject** object);
// param(object, info, 881) / param(object, out, 880).
int TnSetSecureArchiveParam(TnSecureArchiveObject* object, TnParamFunction param, void* info);
int TnGetSecureArchiveParam(TnSecureArchiveObject* object, TnParamFunction param, void* out);

// Writer. Null support objects come from the library context.
int TnSecureArchiveWriteInit(TnSecureArchiveObject* object, void* policy, void* storage, void* transport,
                             TnRandomObject* random);
int TnSecureArchiveWriteUpdate(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                               unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
// Reader.
int TnSecureArchiveReadInit(TnSecureArchiveObject* object);
int TnSecureArchiveReadUpdate(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength,
                              uint32_t* consumed, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
// *verified is 1 only when every entry decrypted so far (the index included) verifies and carries
// the index's signer. TN_ERROR_INVALID_CALL_ORDER before the first decryption. The failure list
// receives the reasons of the first entry that failed.
int TnSecureArchiveVerify(TnSecureArchiveObject* object, void* policy, void* storage, void* transport,
                          void* certVerifyCtx, void* verifyArg, void* verifyFailList, int* verified);

// Parameters (set info / get out):
// TnIdentityObject* / TnIdentityObject**
int TnSecureArchiveParamSignerId(void* object, void* info, int code);
// TnSecureArchiveSignerInfo* (set only)
int TnSecureArchiveParamSignerInfo(void* object, void* info, int code);
// TnIdentityList* / TnIdentityList**
int TnSecureArchiveParamRecipientList(void* object, void* info, int code);
// TnRecipientInfoList* / TnRecipientInfoList**
int TnSecureArchiveParamRecipientInfoList(void* object, void* info, int code);
// No info (set only): the envelope cipher; AES-128 CBC is the default.
int TnSecureArchiveParam3DESCBC(void* object, void* info, int code);
int TnSecureArchiveParamAES128CBC(void* object, void* info, int code);
// TnTime* (get only): signing time of the last decrypted entry.
int TnSecureArchiveParamMessageTime(void* object, void* out, int code);
// TnPkcs7RecipientIndex* (set only); without info the choice is forgotten.
int TnSecureArchiveParamRecipientIndex(void* object, void* info, int code);
// TnBufferTypeInfo* or null for memory (set only).
int TnSecureArchiveParamBufferType(void* object, void* info, int code);
// const char* (set: name of the current secure entry or path of the current plain entry) /
// const char** (get: name of the current secure entry).
int TnSecureArchiveParamFileName(void* object, void* info, int code);
// uint32_t* (get only): size of the current secure entry.
int TnSecureArchiveParamFileSize(void* object, void* out, int code);
// TnIdentityList** (get only): signers of the last decrypted entry.
int TnSecureArchiveParamSignerList(void* object, void* out, int code);
// TnSecureArchiveAttribute*: of the archive, and of the current secure entry.
int TnSecureArchiveParamArchiveAttribute(void* object, void* info, int code);
int TnSecureArchiveParamEntryAttribute(void* object, void* info, int code);
// TnStreamObject* (set only): receives the archive; the caller keeps it.
int TnSecureArchiveParamOutputStream(void* object, void* info, int code);
// uint32_t* (set only): compress secure entries when not 0 (the default).
int TnSecureArchiveParamCompressionEnabled(void* object, void* info, int code);
// TnSecureArchiveEntry* (set only).
int TnSecureArchiveParamCurrentEntry(void* object, void* info, int code);
// TnDataNodeObject** (get only): the attributes tree, owned by the object.
int TnSecureArchiveParamAttributesNode(void* object, void* out, int code);
// uint32_t* or null for the whole archive (set only).
int TnSecureArchiveParamOutputType(void* object, void* info, int code);
// uint32_t* (get only).
int TnSecureArchiveParamIndexSize(void* object, void* out, int code);
int TnSecureArchiveParamEntryCount(void* object, void* out, int code);
// TnSurrenderInfo* / the record is passed to the PKCS#7 writers and readers.
int TnSecureArchiveParamSurrenderCallback(void* object, void* info, int code);
// uint32_t* (get only): bytes still to be read out.
int TnSecureArchiveParamRemainingOutputSize(void* object, void* out, int code);

#endif  // TN_SECUREARCHIVE_H
