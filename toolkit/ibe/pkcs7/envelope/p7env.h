// Internal interface of the enveloped-data types: the parts of the recipient parameters that the
// writer answers and the private key handed to a reader.
#ifndef IBE_PKCS7_ENVELOPE_P7ENV_H
#define IBE_PKCS7_ENVELOPE_P7ENV_H

#include <cstdint>

#include "ibe/api/p7obj.h"
#include "tn/idlist.h"
#include "tn/recipinfo.h"

bool TarnP7IsEnvWriter(const TnPkcs7Object* object);
int TarnP7EnvWriterSetRecipients(TnPkcs7Object* object, void* identityList);
int TarnP7EnvWriterGetRecipients(TnPkcs7Object* object, void* out);
int TarnP7EnvWriterSetRecipientInfos(TnPkcs7Object* object, void* recipientInfoList);
// AES-256-CBC content encryption (random: for the IV, or null for the library's); the content key
// the caller fixes (its length must be the cipher's key length).
int TarnP7EnvWriterSetAES256(TnPkcs7Object* object, TnRandomObject* random);
int TarnP7EnvWriterSetKey(TnPkcs7Object* object, const unsigned char* key, uint32_t length);

// Set only, on an enveloped reader that waits for the recipient choice: chooses the recipient at
// an index with a private key the caller already holds (a reference is taken). The same checks
// as TnPkcs7ParamRecipientIndex; nested readers pass it on.
struct TarnP7RecipientKey {
    uint32_t index;
    TnKeyObject* privateKey;
};
int TarnPkcs7ParamRecipientKey(void* object, void* info, int code);

// Set only: chooses the recipient whose encoding equals the given identity's (found through the
// recipient list of this reader or the nested one; TN_ERROR_ENTRY_NOT_FOUND when absent), copies
// the given identity's key-request attributes onto it and sets TnPkcs7ParamRecipientIndex.
struct TarnP7RecipientId {
    TnIdentityObject* identity;
    void* policy;
    void* storage;
    void* transport;
};
int TarnPkcs7ParamRecipientId(void* object, void* info, int code);

// Adds one identity per RecipientInfo of a DER RecipientInfos SET (the whole element, which must
// fill setLength and hold at least one) to the list; the first failure stops the walk.
int TarnGetIdentitiesFromRecipInfo(TnLibCtx* libCtx, const unsigned char* set, uint32_t setLength,
                                   TnSchemaDecoder* decoders, uint32_t decoderCount, TnIdentityList* list);

// The reader of an enveloped reader's content (owned by it; null before the content type was
// read) and that content's type number.
TnPkcs7Object* TarnP7EnvReaderNested(const TnPkcs7Object* object, uint32_t* contentType);

// Gives an enveloped-data writer bytes to digest with `digest` during its next encrypting update
// (see TarnP7SignedDeferDigest); the bytes must stay intact until then and must not lie in that
// call's output. TarnP7EnvelopedFinishAlongside digests what no update took (after a failed or a
// final call) and drops the request. Both answer TN_ERROR_INVALID_P7_OBJ for anything but an
// enveloped-data writer; the second answers a failure of the digest.
int TarnP7EnvelopedDigestAlongside(TnPkcs7Object* writer, TnAlgorithmObject* digest, const unsigned char* bytes,
                                   uint32_t length);
int TarnP7EnvelopedFinishAlongside(TnPkcs7Object* writer);

#endif  // IBE_PKCS7_ENVELOPE_P7ENV_H
