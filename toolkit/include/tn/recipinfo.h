// Recipient infos: the part of an enveloped message that lets one recipient recover the content
// key. The recipient is named by its identity, carried Base64-encoded in a PrintableString of the
// issuer name of an IssuerAndSerialNumber (attribute 2.5.4.41, serial number 1), and the content
// key is encrypted to that identity with an identity-based key transport.
//
// A recipient-info object holds one decoded recipient info; a recipient-info list holds recipient
// infos that share one content key and one content-encryption algorithm, so that a new message
// can be written for the same recipients without encrypting the key again.
#ifndef TN_RECIPINFO_H
#define TN_RECIPINFO_H

#include <cstdint>

#include "tn/der.h"
#include "tn/identity.h"
#include "tn/object.h"

struct TnRecipientInfoObject;
struct TnRecipientInfoList;

#define TN_CODE_RECIP_INFO_GET 421
#define TN_CODE_RECIP_INFO_LIST_GET 423

// Creates a recipient-info object (set code 420) and ensures an MP-integer context (none:
// TN_ERROR_INVALID_SET). A failure leaves *outObject null.
int TnCreateRecipientInfoObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRecipientInfoObject** outObject);
// Info: an MP-integer context (cloned) or null for the library default.
int TnRecipientInfoImplMpCtx(void* handleAddress, void* info, int code);
// Null accepted; another kind: TN_ERROR_INVALID_RECIP_INFO_OBJ.
int TnDestroyRecipientInfoObject(TnRecipientInfoObject** object);
int TnSetRecipientInfoParam(TnRecipientInfoObject* object, TnParamFunction param, void* info);
int TnGetRecipientInfoParam(TnRecipientInfoObject* object, TnParamFunction param, void* out);
// The clear content key. Set: info is a TnItem (both fields non-empty, else
// TN_ERROR_INVALID_ASSOCIATED_INFO), copied; a key already present gives TN_ERROR_INVALID_SET.
// Get: *(TnItem**)out, owned by the object; TN_ERROR_GET_INFO_UNAVAILABLE when none is set.
int TnRecipientInfoParamSymmetricKey(void* object, void* info, int code);
// Get only: *(TnIdentityObject**)out, the recipient's identity, owned by the object.
int TnRecipientInfoParamIdentity(void* object, void* out, int code);

// Fills an empty object from one DER RecipientInfo. Decoders and coders: the given lists, else the
// library context's. TN_ERROR_NULL_ARG; TN_ERROR_INVALID_RECIP_INFO_OBJ for another kind or an
// object already filled; TN_ERROR_INVALID_ENCODING for a malformed recipient info or an issuer
// without a PrintableString; the identity decoder's status (TN_ERROR_UNKNOWN_SCHEMA) and
// TN_ERROR_UNKNOWN_BER for an unknown key transport. The index outputs are optional.
int TnDecodeRecipientInfo(const unsigned char* der, uint32_t derLength, TnSchemaDecoder* decoders,
                          uint32_t decoderCount, uint32_t* outDecoderIndex, TnDerCoder* coders, uint32_t coderCount,
                          uint32_t* outCoderIndex, TnRecipientInfoObject* object);

// Lists (set code 422, get code 423).
int TnCreateRecipientInfoList(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRecipientInfoList** outList);
int TnRecipientInfoListImplMpCtx(void* handleAddress, void* info, int code);
// Null accepted; another kind: TN_ERROR_INVALID_RECIP_INFO_LIST. Destroys every member.
int TnDestroyRecipientInfoList(TnRecipientInfoList** list);
int TnSetRecipientInfoListParam(TnRecipientInfoList* list, TnParamFunction param, void* info);
int TnGetRecipientInfoListParam(TnRecipientInfoList* list, TnParamFunction param, void* out);
// Set only: the content-encryption AlgorithmIdentifier (a block cipher, algorithm numbers 102 to
// 255) found through the coders (null or empty: the library context's).
struct TnRecipientInfoListAlgorithm {
    TnDerCoder* coders;
    uint32_t coderCount;
    const unsigned char* algId;
    uint32_t algIdLength;
};
int TnRecipientInfoListParamSymmetricAlgorithm(void* list, void* info, int code);
// Appends a copy of the object; *outIndex (optional) receives its index. The object needs an
// identity, a key-transport coder and an encrypted or clear key (TN_ERROR_INVALID_RECIP_INFO_OBJ);
// a clear key that differs from the list's gives TN_ERROR_MISMATCHED_KEYS.
int TnAddRecipientInfoToList(TnRecipientInfoList* list, TnRecipientInfoObject* object, uint32_t* outIndex);
// The number of members and the member at an index (owned by the list).
int TnGetRecipientInfoListCount(TnRecipientInfoList* list, uint32_t* outCount);
int TnGetRecipientInfoListMember(TnRecipientInfoList* list, uint32_t index, TnRecipientInfoObject** outObject);

#endif  // TN_RECIPINFO_H
