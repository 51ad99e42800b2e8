// Secure messages and protected files as streams: the secure-mail object (TnPostvaneObject) and
// the protected-file object (TnLeafvaneObject), one structure under two kinds, each driven by the
// implementation given at creation.
//
// A version-1 protected file is the clear line "version: 1", a blank line and the DER of
// enveloped data (identity-based recipients) around DSA-signed data around a content descriptor
// block and the file's bytes. Version-1 secure mail is text armour whose Base64 body carries the
// same signed-then-enveloped structure.
//
// Writers know every output length before their first byte: announce the file size with
// TnLeafvaneParamDataLen and stream through WriteUpdate, or give everything to one WriteFinal.
// Every write and read call follows the two-call sizing rule of tn/object.h: a null or too small
// output gives TN_ERROR_BUFFER_TOO_SMALL with the size needed and (for writers) takes no input.
// Readers report in *bytesRead the input they took; the caller gives the rest again. A reader
// may answer a call with output and no input taken (its held output had to go first), and
// TN_ERROR_BUFFER_TOO_SMALL after taking input (what it decoded waits for a larger buffer).
// Reading an enveloped message is a dialogue: TN_ERROR_CHOOSE_RECIPIENT asks the caller to read
// the recipient list, set the recipient index (which obtains the private key) and call again.
//
// After any other failure inside a write or a read the object cannot continue: further write and
// read calls give TN_ERROR_INVALID_CALL_ORDER (a read-final repeats the failure). Failures are
// logged under "ibe/api/postvane" and "ibe/api/leafvane".
#ifndef TN_POSTVANE_H
#define TN_POSTVANE_H

#include <cstdint>

#include "tn/object.h"
#include "tn/pkcs7.h"

struct TnPostvaneObject;
struct TnLeafvaneObject;
struct TnIdentityList;
struct TnIdentityObject;

// ---- secure mail ----

// Creates the object and, with an implementation, runs impl(&object, info, 433); a refusing
// implementation destroys the object and its status is returned.
int TnCreatePostvaneObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPostvaneObject** outObject);
// Null handle or null object: 0. Another kind: TN_ERROR_INVALID_POSTVANE_OBJ.
int TnDestroyPostvaneObject(TnPostvaneObject** object);
// param(object, value, 433) / param(object, out, 434).
int TnSetPostvaneParam(TnPostvaneObject* object, TnParamFunction param, void* value);
int TnGetPostvaneParam(TnPostvaneObject* object, TnParamFunction param, void* out);
int TnPostvaneWriteInit(TnPostvaneObject* object, void* policy, void* storage, void* transport, TnRandomObject* random);
int TnPostvaneWriteUpdate(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                          uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnPostvaneWriteFinal(TnPostvaneObject* object, TnRandomObject* random, const unsigned char* input,
                         uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnPostvaneReadInit(TnPostvaneObject* object);
int TnPostvaneReadUpdate(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength,
                         uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnPostvaneReadFinal(TnPostvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
// Only after read-final (else TN_ERROR_INVALID_CALL_ORDER). *result is 1 when every signer
// verified; reasons of a failure go to the verify-failure list. Null support objects: the library
// context's.
int TnPostvaneVerify(TnPostvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArgument, void* verifyFailureList, int* result);

// Reader of version-1 armour. Info: a TnPkcs7ReadInfo or null (library defaults).
int TnPostvaneImplRead(void* handleAddress, void* info, int code);

// Reader of versioned armour (versions 2 and 3), as text or inside an HTML page: the Base64 of
// enveloped data around signed data around an inner header block ("QLNv2Headers:" and the XML of
// the message's attributes, up to the first empty line) and the content. Info as the version-1
// reader's. Content type and character sets come from the inner header block.
int TnPostvane2ImplRead(void* handleAddress, void* info, int code);
// Writer of versioned armour over a page writer: info is the TnQLNObject, which the caller keeps
// alive while this writer runs (it is held by pointer). The page writer must have had its input
// ended (entry 3) before the first write-update or write-final; this writer then pulls the page's
// raw encrypted index from it. Its recipients and version come from the page writer at write-init.
int TnPostvane2ImplWriteFromQLN(void* handleAddress, void* info, int code);

// Reader of any version: the version-1 and the versioned reader are given every input side by
// side; one that rejects it is dropped, and the one left answers everything from then on (the
// version is TN_ERROR_UNDETERMINED_VERSION and other reader parameters TN_ERROR_INVALID_CALL_ORDER
// while both live). A message neither reads gives TN_ERROR_NOT_SPECIFIED_FORMAT, one that a reader
// took for its own but found broken TN_ERROR_INVALID_POSTVANE_MSG. Info as the readers' own.
int TnPostvaneGenericImplRead(void* handleAddress, void* info, int code);

// Message formats of TnPostvaneParamMessageFormat (versioned writer).
#define TN_POSTVANE_FORMAT_TEXT 5u
#define TN_POSTVANE_FORMAT_HTML 9u  // the policy's HTML message-body template; text without a policy

// The content descriptor lines of a message read so far (owned by the object).
struct TnContentDescriptors {
    uint32_t count;
    char** lines;  // NUL-terminated, line ends removed
};

// Parameters (set 433, get 434; any other code TN_ERROR_INVALID_TYPE).
// RecipientList: get *(TnIdentityList**)out, the recipients of the message (reader).
int TnPostvaneParamRecipientList(void* object, void* value, int code);
// RecipientIndex: set a TnPkcs7RecipientIndex* (reader, after TN_ERROR_CHOOSE_RECIPIENT).
int TnPostvaneParamRecipientIndex(void* object, void* value, int code);
// ContentDescriptors: get *(TnContentDescriptors**)out once the descriptor block was read.
int TnPostvaneParamContentDescriptors(void* object, void* value, int code);
// SignerList: get *(TnIdentityList**)out after read-final. MessageTime: get into a TnTime.
int TnPostvaneParamSignerList(void* object, void* value, int code);
int TnPostvaneParamMessageTime(void* object, void* value, int code);
// ContentIntact: get *(uint64_t*)out after read-final: 1 when the content read is what its signer
// signed, 0 when it is not (TnPkcs7ParamContentIntact; integrity only, not whether the signer is
// trusted). TN_ERROR_GET_INFO_UNAVAILABLE before read-final and for content that is not signed.
int TnPostvaneParamContentIntact(void* object, void* value, int code);
// Version: get into a uint32_t; TN_ERROR_UNDETERMINED_VERSION while unknown.
int TnPostvaneParamVersion(void* object, void* value, int code);
// ContentType: get *(const char**)out: version 1, the text after "content-type: " of the
// descriptors; versioned reader, the inner header's ContentType. Set (versioned writer before
// write-init): a const char*, kept (it replaces an earlier one) but not written.
int TnPostvaneParamContentType(void* object, void* value, int code);
// Character sets: get *(const char**)out from a versioned reader (null when the message has
// none); version-1 readers answer TN_ERROR_INVALID_POSTVANE_OBJ. Set as the content type.
int TnPostvaneParamCharacterSet(void* object, void* value, int code);
int TnPostvaneParamOriginalCharacterSet(void* object, void* value, int code);
// Versioned writer, set only, before write-init: the HTML form's Charset (const char*), and the
// message format (uint32_t*: TN_POSTVANE_FORMAT_TEXT or _HTML, else TN_ERROR_INVALID_ASSOCIATED_INFO).
int TnPostvaneParamTemplateCharset(void* object, void* value, int code);
int TnPostvaneParamMessageFormat(void* object, void* value, int code);

// ---- protected files ----

int TnCreateLeafvaneObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnLeafvaneObject** outObject);
int TnDestroyLeafvaneObject(TnLeafvaneObject** object);
int TnSetLeafvaneParam(TnLeafvaneObject* object, TnParamFunction param, void* value);
int TnGetLeafvaneParam(TnLeafvaneObject* object, TnParamFunction param, void* out);
int TnLeafvaneWriteInit(TnLeafvaneObject* object, void* policy, void* storage, void* transport, TnRandomObject* random);
int TnLeafvaneWriteUpdate(TnLeafvaneObject* object, TnRandomObject* random, const unsigned char* input,
                          uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnLeafvaneWriteFinal(TnLeafvaneObject* object, TnRandomObject* random, const unsigned char* input,
                         uint32_t inputLength, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnLeafvaneReadInit(TnLeafvaneObject* object);
int TnLeafvaneReadUpdate(TnLeafvaneObject* object, const unsigned char* input, uint32_t inputLength,
                         uint32_t* bytesRead, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnLeafvaneReadFinal(TnLeafvaneObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* bytesRead,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnLeafvaneVerify(TnLeafvaneObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArgument, void* verifyFailureList, int* result);

// Version-1 writer (info must be null) and reader (info: TnPkcs7ReadInfo or null).
int TnLeafvaneImplWrite(void* handleAddress, void* info, int code);
int TnLeafvaneImplRead(void* handleAddress, void* info, int code);
// Reader of version-2 files (read only): a clear attribute block, then enveloped data whose
// content starts with a second block. Info as the version-1 reader's. The file name is the inner
// block's FileName; verify of a file whose content is not signed gives TN_ERROR_NO_SIGNED_CONTENT.
int TnLeafvane2ImplRead(void* handleAddress, void* info, int code);
// Generic reader over the readers the list names, each made with the same info: every input goes
// to each living one, one that rejects it is dropped, and parameters, verify and the rest go to
// the one left (TN_ERROR_INVALID_CALL_ORDER while several live).
int TnLeafvaneImplReadGenericShared(void* handleAddress, void* info, int code, const TnImplFunction* implList,
                                    uint32_t count);
// The generic reader over the version-1 and version-2 readers.
int TnLeafvaneImplReadPDFEmbedded(void* handleAddress, void* info, int code);
// Reader of a protected file inside a PDF form: the embedded stream found by its markers, read by
// the version-1 or version-2 reader, its MD5 compared with the checksum after it
// (TN_ERROR_PDF_CHECKSUM); read-final before the checksum line: TN_ERROR_INVALID_INPUT_LENGTH.
// Every parameter goes to the embedded file's reader.
int TnLeafvaneImplReadPDF(void* handleAddress, void* info, int code);

// Parameters (set 439, get 440).
int TnLeafvaneParamRecipientList(void* object, void* value, int code);       // set: TnIdentityList*
int TnLeafvaneParamRecipientIndex(void* object, void* value, int code);      // set: TnPkcs7RecipientIndex*
int TnLeafvaneParamSenderId(void* object, void* value, int code);            // set: TnIdentityObject*
int TnLeafvaneParamAES128CBC(void* object, void* value, int code);           // set: random or null
int TnLeafvaneParamDataLen(void* object, void* value, int code);             // set: uint32_t*
int TnLeafvaneParamFileName(void* object, void* value, int code);            // set: const char*; get: const char**
int TnLeafvaneParamContentDescriptors(void* object, void* value, int code);  // get: TnContentDescriptors**
int TnLeafvaneParamSignerList(void* object, void* value, int code);          // get: TnIdentityList**
int TnLeafvaneParamMessageTime(void* object, void* value, int code);         // get: TnTime*
// Get only, on a reader whose read is finished: *(uint64_t*)value is 1 when the file's content is what
// its signer signed and 0 when it is not (TnPkcs7ParamContentIntact: the digest of the content and
// the signature over it, with the key the file carries; not whether the signer is trusted).
// Clear content is handed out as it is read, before this can be known: a caller keeps what it
// wrote out of use until this answers 1. TN_ERROR_GET_INFO_UNAVAILABLE before read-final and for
// a file whose content is not signed.
int TnLeafvaneParamContentIntact(void* object, void* value, int code);

// ---- coders ----

// An encode/decode algorithm that passes bytes through unchanged (algorithm set code; info must
// be null).
int TnAlgorithmImplCopy(void* handleAddress, void* info, int code);

#endif  // TN_POSTVANE_H
