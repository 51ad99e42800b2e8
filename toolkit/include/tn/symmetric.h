// The toolkit's own symmetric algorithms as algorithm and key descriptors: block ciphers (AES,
// triple DES) with their feedback modes and PKCS #5 padding, digests (SHA-1, SHA-256, MD5), HMAC
// and Base64. Objects are made with TnCreateAlgorithmObject / TnCreateKeyObject and driven by the
// operations of tn/crypto.h.
#ifndef TN_SYMMETRIC_H
#define TN_SYMMETRIC_H

#include <cstdint>

#include "tn/object.h"

// ---- block ciphers ----

// Info of TnAlgorithmImplAES and TnAlgorithmImpl3DESEDE.
struct TnBlockCipherInfo {
    void* cipherInfo;          // must be null for AES and triple DES
    TnParamFunction feedback;  // TnFeedbackCBC / CFB / OFB, or null for none (ECB)
    void* feedbackInfo;        // TnFeedbackInfo (CBC, OFB) or TnCFBFeedbackInfo
    TnParamFunction padding;   // TnPaddingPkcs5 or null
    void* paddingInfo;         // must be null
};

// Feedback info of CBC and OFB: the IV must be one block long.
struct TnFeedbackInfo {
    const unsigned char* iv;
    uint32_t ivLength;
};
// Feedback info of CFB: feedback size in bits is 1, 8 or eight times the block size.
struct TnCFBFeedbackInfo {
    const unsigned char* iv;
    uint32_t ivLength;
    uint32_t feedbackBits;
};

// Algorithm Impls (code 560, info TnBlockCipherInfo, required). A configured object gives
// TN_ERROR_INVALID_SET; a feedback or padding layer that refuses its info gives
// TN_ERROR_INVALID_ASSOCIATED_INFO. AES also answers code 567 by writing its block size (16) into
// the uint32_t the info points to.
int TnAlgorithmImplAES(void* handleAddress, void* info, int code);
int TnAlgorithmImpl3DESEDE(void* handleAddress, void* info, int code);

// Key Params (set 576: info is a TnItem of the key bytes, copied; get 584: *(TnItem**)out).
// AES keys are 16, 24 or 32 bytes; triple-DES keys 24 bytes (stored with odd parity); other
// lengths give TN_ERROR_INVALID_KEY_LENGTH. HMAC keys may have any length.
int TnKeyParamAES(void* key, void* info, int code);
int TnKeyParamTripleDES(void* key, void* info, int code);
int TnKeyParamHMAC(void* key, void* info, int code);

// Feedback and padding Params, called by the block-cipher Impls (codes 569 and 572).
int TnFeedbackCBC(void* alg, void* info, int code);
int TnFeedbackCFB(void* alg, void* info, int code);
int TnFeedbackOFB(void* alg, void* info, int code);
int TnPaddingPkcs5(void* alg, void* info, int code);

// ---- digests ----

// SHA-1, SHA-256 and MD5 (info must be null). A configured object gives TN_ERROR_INVALID_ALG_OBJ
// (TN_ERROR_UNIMPLEMENTED for a MAC object).
int TnAlgorithmImplSHA1(void* handleAddress, void* info, int code);
int TnAlgorithmImplSHA256(void* handleAddress, void* info, int code);
int TnAlgorithmImplMD5(void* handleAddress, void* info, int code);

#define TN_SHA1_VARIANT_STANDARD 180
#define TN_SHA1_VARIANT_FIPS186_G 186  // no padding: the G function of the FIPS 186 generator
struct TnGeneralSHA1Info {
    uint32_t variant;
    const unsigned char* initialValue;  // 20 bytes, five big-endian words
    uint32_t initialValueLength;        // must be 20
};
int TnAlgorithmImplGeneralSHA1(void* handleAddress, void* info, int code);

// Sets the initial chaining value of a SHA-256 object (32 bytes) for every following init.
// Anything else: TN_ERROR_INVALID_ASSOCIATED_INFO.
int SHA256SetDigestInitState(TnAlgorithmObject* alg, const TnItem* state);

// ---- HMAC ----

struct TnHMACInfo {
    TnImplFunction digestImpl;  // e.g. TnAlgorithmImplSHA256
    void* digestInfo;           // null for the fixed digests
};
int TnAlgorithmImplHMAC(void* handleAddress, void* info, int code);

// ---- Base64 ----

#define TN_BASE64_LINE_END_NONE 0
#define TN_BASE64_LINE_END_LF 10
#define TN_BASE64_LINE_END_CRLF 0x0D0A
// Null info: lines of 64, LF, strict decoding.
struct TnBase64Info {
    uint32_t lineLength;  // 56 to 76, a multiple of 4
    uint32_t lineEnd;     // TN_BASE64_LINE_END_*
    uint32_t strict;      // 1 strict, 0 lenient
};
int TnAlgorithmImplBase64(void* handleAddress, void* info, int code);

#endif  // TN_SYMMETRIC_H
