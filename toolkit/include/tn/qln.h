// Browser-readable secure messages: an HTML page that carries a protected message, so that a
// recipient without the mail plug-in can still open it. One object kind (TnQLNObject) with three
// implementations chosen at creation:
//   TnQLNImplRead   reads version-1 pages: the older hidden-field wrapper around version-1 armour
//                   or a version-1 protected file;
//   TnQLN2ImplWrite writes version-2 and version-3 pages: the secure archive of the message as
//                   Base64 inside the client policy's wrapper template (version 2 in one block,
//                   version 3 spread over hidden form fields), or the archive's raw encrypted index;
//   TnQLN2ImplRead  reads version-2 and version-3 pages.
// The version written is the lowest that the recipients' districts advertise (never above 3), and
// the page's link target (the QLN location) comes from the districts and the policy.
//
// A caller that receives a candidate page passes its first 1024 bytes to
// TnQLNDetermineVersionAndType and creates the reader that the version calls for.
//
// Writing: set sender, recipients and attributes; write-init; select the body
// (TnQLNParamCurrentEntry 1) and write it, each attachment (entry 2) and write it; select entry 3
// to end the input; then read the page out through TnQLNWriteUpdate without input until
// TN_ERROR_END_OF_STREAM, or through one TnQLNWriteFinal. Without an output buffer, write-update
// answers TN_ERROR_BUFFER_TOO_SMALL with the size still to come (an upper bound).
//
// Reading a version-2 or -3 page: read-init; feed the whole page through TnQLNReadUpdate; select
// the body (entry 1) or an attachment (entry 2 and its index) and read it out without input until
// TN_ERROR_END_OF_STREAM. The first decryption answers TN_ERROR_CHOOSE_RECIPIENT: read the
// recipient list, set TnQLNParamRecipientIndex and read again.
//
// Every function returns a toolkit status (0 on success) and logs its failures with its own name.
#ifndef TN_QLN_H
#define TN_QLN_H

#include <cstdint>

#include "tn/object.h"
#include "tn/pkcs7.h"
#include "tn/postvane.h"

struct TnQLNObject;

// Info of the e-mail list parameters (To and Cc). A count of 0 needs no array; otherwise every
// address must be present.
struct TnQLNEmailRecipientList {
    uint32_t count;
    char** addresses;  // NUL-terminated UTF-8
};

// Entries of TnQLNParamCurrentEntry.
#define TN_QLN_ENTRY_BODY 1u
#define TN_QLN_ENTRY_ATTACHMENT 2u
#define TN_QLN_ENTRY_END 3u  // end of input (writer) / of the message (reader)
struct TnQLNCurrentEntry {
    uint32_t entry;
    uint32_t index;  // the attachment's index for entry 2 (reader)
};

// Message formats of TnQLNParamMessageFormat.
#define TN_QLN_FORMAT_RAW_INDEX 1u  // the archive's encrypted index alone, for the versioned armour
#define TN_QLN_FORMAT_PAGE 2u
#define TN_QLN_FORMAT_PAGE_DEFAULT 10u

struct TnQLNDataFill {
    uint32_t size;               // version-2 pages: the secure block is filled up to this size
    unsigned char padCharacter;  // the fill lines' character
};

struct TnQLNBrandInfo {
    const char* brandName;
    const char* brandDistrict;
};

// Message types of TnQLNDetermineVersionAndType.
#define TN_QLN_TYPE_MESSAGE 1u
#define TN_QLN_TYPE_DOCUMENT 2u

// Creates the object (kind 0x050) and, with an Impl, runs impl(&object, info, 446); a refusing
// Impl destroys the object again and its status is returned.
int TnCreateQLNObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnQLNObject** outObject);
// Null pointer or null handle: 0. Another kind: TN_ERROR_INVALID_QLN_OBJ, the handle kept.
int TnDestroyQLNObject(TnQLNObject** object);
// param(object, info, 446) / param(object, out, 447).
int TnSetQLNParam(TnQLNObject* object, TnParamFunction param, void* info);
int TnGetQLNParam(TnQLNObject* object, TnParamFunction param, void* out);

// Null support objects come from the library context.
int TnQLNWriteInit(TnQLNObject* object, void* policy, void* storage, void* transport, TnRandomObject* random);
int TnQLNWriteUpdate(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                     unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnQLNWriteFinal(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnQLNReadInit(TnQLNObject* object);
// consumed and outputLength may be null.
int TnQLNReadUpdate(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                    unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnQLNReadFinal(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                   unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
// *result is 1 when every signer verified; reasons of a failure go to the failure list (cleared
// first). Writers have no verify: TN_ERROR_INVALID_QLN_OBJ.
int TnQLNVerify(TnQLNObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                void* verifyArgument, void* verifyFailureList, int* result);

// Recognises a page by its first bytes: the version meta tag (name "OrvantaQPTVersion", value 1,
// 2 or 3) and the type meta tag ("OrvantaQPTMsg" type 1, "OrvantaQPTDoc" type 2), letter case
// ignored. TN_ERROR_INVALID_QLN_MSG when either is missing (the version found is still given).
int TnQLNDetermineVersionAndType(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLength, uint32_t* version,
                                 uint32_t* type);

// Implementations. Read info: a TnPkcs7ReadInfo or null (library defaults). The writer takes none.
int TnQLNImplRead(void* handleAddress, void* info, int code);
int TnQLN2ImplWrite(void* handleAddress, void* info, int code);
int TnQLN2ImplRead(void* handleAddress, void* info, int code);

// Parameters (set info / get out; "set" and "get" say which the parameter allows).
int TnQLNParamSubjectLine(void* object, void* info, int code);                // const char* / const char**
int TnQLNParamSenderId(void* object, void* info, int code);                   // set TnIdentityObject*
int TnQLNParamRecipientList(void* object, void* info, int code);              // TnIdentityList* / TnIdentityList**
int TnQLNParamAES128CBC(void* object, void* info, int code);                  // set, no info needed
int TnQLNParamMessageTime(void* object, void* info, int code);                // get TnTime*
int TnQLNParamContentType(void* object, void* info, int code);                // const char* / const char**
int TnQLNParamCharacterSet(void* object, void* info, int code);               // const char* / const char**
int TnQLNParamOriginalCharacterSet(void* object, void* info, int code);       // const char* / const char**
int TnQLNParamFileName(void* object, void* info, int code);                   // const char* / const char**
int TnQLNParamRecipientIndex(void* object, void* info, int code);             // set TnPkcs7RecipientIndex*
int TnQLNParamSignerList(void* object, void* info, int code);                 // get TnIdentityList**
int TnQLNParamContentDescriptors(void* object, void* info, int code);         // get TnContentDescriptors**
int TnQLNParamPrimaryEmailRecipientList(void* object, void* info, int code);  // TnQLNEmailRecipientList* / **
int TnQLNParamCCEmailRecipientList(void* object, void* info, int code);       // TnQLNEmailRecipientList* / **
int TnQLNParamCurrentEntry(void* object, void* info, int code);               // set TnQLNCurrentEntry*
int TnQLNParamTemplateCharset(void* object, void* info, int code);            // set const char*
int TnQLNParamSupportedVersion(void* object, void* info, int code);           // get uint32_t*
int TnQLNParamMessageFormat(void* object, void* info, int code);              // set uint32_t*
int TnQLNParamMessageBodySize(void* object, void* info, int code);            // get uint32_t*
int TnQLNParamAttachmentCount(void* object, void* info, int code);            // get uint32_t*
int TnQLNParamDataFill(void* object, void* info, int code);                   // set TnQLNDataFill*
int TnQLNParamBrandInfo(void* object, void* info, int code);                  // TnQLNBrandInfo* / TnQLNBrandInfo**
int TnQLNParamLocale(void* object, void* info, int code);                     // const char* / const char**
// Get only, on a version-1 page reader whose read is finished: *(uint64_t*)info is 1 when the
// content read is what its signer signed, 0 when it is not (TnPostvaneParamContentIntact).
// TN_ERROR_GET_INFO_UNAVAILABLE before read-final, for content that is not signed and for the
// readers of versions 2 and 3.
int TnQLNParamContentIntact(void* object, void* info, int code);

#endif  // TN_QLN_H
