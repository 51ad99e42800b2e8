// Key objects: hold key material (symmetric keys, DSA keys, IBE keys). A key is set once by a key
// Param; a second set fails with TN_ERROR_INVALID_SET until the key data is cleared.
#ifndef TN_KEY_H
#define TN_KEY_H

#include "tn/object.h"

// Key type word bits.
#define TN_KEY_TYPE_SET 0x80000000u        // key data is set
#define TN_KEY_TYPE_EXTERNAL 0x40000000u   // key data is fetched through the accessor
#define TN_KEY_TYPE_SYMMETRIC 0x03000000u  // either bit: a symmetric key
#define TN_KEY_TYPE_ALG_MASK 0x03F00000u   // algorithm field of a symmetric key
#define TN_KEY_TYPE_AES 0x01800000u
#define TN_KEY_TYPE_TRIPLE_DES 0x01300000u
#define TN_KEY_TYPE_HMAC 0x02200000u

// Creates a key object (set code 576); the Impl is optional. A failing Impl leaves no object.
int TnCreateKeyObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnKeyObject** outKey);
// Releases the caller's reference and clears *key. Another kind: TN_ERROR_INVALID_KEY_OBJ.
int TnDestroyKeyObject(TnKeyObject** key);
// param(key, info, 576). TN_ERROR_INVALID_SET on a key fixed with TARN_OBJECT_FIXED.
int TnSetKeyParam(TnKeyObject* key, TnParamFunction param, void* info);
// param(key, out, 584).
int TnGetKeyParam(TnKeyObject* key, TnParamFunction param, void* out);

// Configures nothing; the info must be null.
int TnKeyImplDefault(void* handleAddress, void* info, int code);
// Gives the key a clone of the MP-integer context in info (null: the library context's default).
int TnKeyImplMpCtx(void* handleAddress, void* info, int code);
// Get only: *(TnItem**)out receives the key's symmetric key bytes (owned by the key).
int TnKeyParamSymmetricData(void* key, void* out, int code);
// Attaches a surrender record (info: TnSurrenderInfo) to a key.
int TnKeyParamSurrenderCtx(void* key, void* info, int code);

#endif  // TN_KEY_H
