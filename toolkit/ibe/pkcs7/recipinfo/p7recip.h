// Internal view of recipient-info objects and lists, and the identity-based IssuerAndSerialNumber
// shared by the enveloped-data writer and reader.
#ifndef IBE_PKCS7_RECIPINFO_P7RECIP_H
#define IBE_PKCS7_RECIPINFO_P7RECIP_H

#include <cstdint>

#include "crypto/api/object.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "tn/idlist.h"
#include "tn/recipinfo.h"

struct TnRecipientInfoObject {
    TarnObjectHeader header;
    TnImplFunction impl;
    TnMpIntCtx* mpCtx;           // owned clone
    TnIdentityObject* identity;  // owned
    unsigned char* der;          // the RecipientInfo it was decoded from
    uint32_t derLength;
    unsigned char* encryptedKey;
    uint32_t encryptedKeyLength;
    TnItem clearKey;  // owned bytes, or empty
    unsigned char* keyAlgId;
    uint32_t keyAlgIdLength;
    TnDerCoder coder;  // the coder that knows the key transport
    TnRecipientInfoList* owner;
    uint32_t owned;
};

struct TnRecipientInfoList {
    TarnObjectHeader header;
    TnImplFunction impl;
    TnMpIntCtx* mpCtx;  // owned clone
    unsigned char* algId;
    uint32_t algIdLength;
    TnDerCoder coder;  // the coder that knows the content encryption
    TnItem key;        // the shared clear content key, or empty
    TnRecipientInfoObject** members;
    uint32_t count;
    uint32_t capacity;     // grown by 5
    TnIdentityList* view;  // the members' identities, each active
};

// Writes 30 L | 30 L | 31 L | 30 L | 06 03 55 04 29 | 13 L <Base64 of the encoding> | 02 01 01 for an
// identity whose encoding is fixed. TN_ERROR_INVALID_ID_OBJ without an encoding.
int TarnBuildIssuerSerialAlloc(TnLibCtx* libCtx, const unsigned char* encoding, uint32_t encodingLength,
                               unsigned char** outBytes, uint32_t* outLength);

// Decodes one RecipientInfo and the identity in its issuer into an empty identity; the caller frees
// *outInfo with Asn1RecipientInfo_free. TN_ERROR_INVALID_ENCODING for a malformed recipient info or
// an issuer without a PrintableString; otherwise the identity decoder's status.
int TarnDecodeRecipInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, TnSchemaDecoder* decoders,
                              uint32_t decoderCount, uint32_t* outDecoderIndex, TnIdentityObject* identity,
                              Asn1RecipientInfo** outInfo);

#endif  // IBE_PKCS7_RECIPINFO_P7RECIP_H
