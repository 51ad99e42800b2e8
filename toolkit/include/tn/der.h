// DER coders: how the toolkit names algorithms, keys and parameters in DER.
//
// The toolkit never switches on object identifiers in one table. Every algorithm, key format and
// parameter format that has a DER form comes with a coder function, and the toolkit finds the
// right one by offering the job to each coder of a list in turn. A coder that does not recognise
// the job returns TN_ERROR_UNKNOWN_BER, which tells the caller to try the next one; any other
// status ends the search. Lists are used in the order received; when a function is given no list
// (null array or count 0) it takes the library context's list (info id 11) and fails with
// TN_ERROR_NO_DER_CODERS when there is none.
#ifndef TN_DER_H
#define TN_DER_H

#include <cstdint>

#include "tn/object.h"

// coder(coder info, object or handle address, code) -> status. What the second argument is
// depends on the code (below).
typedef int (*TnDerCoder)(void* coderInfo, void* object, int code);

struct TnDerCoderList {
    uint32_t count;
    TnDerCoder* coders;
};

// Codes a coder answers.
#define TN_DER_CODER_ENCODE 800     // object: null; info: TnDerCoderEncodeInfo
#define TN_DER_CODER_DECODE 801     // object: see the input kinds; info: TnDerCoderDecodeInfo
#define TN_DER_CODER_MATCH_OID 803  // object: null; info: TnDerCoderMatchInfo
#define TN_DER_CODER_IS_MINE 804    // object: the object; info: none

// Input kinds of TN_DER_CODER_DECODE. For 807 the object argument is the address of the caller's
// algorithm handle, whose half-built object the coder replaces; for 808 to 811 it is the key or
// parameter object to fill.
#define TN_DER_INPUT_ALG_ID 807        // decoded: Asn1AlgorithmId
#define TN_DER_INPUT_SUBJ_PUB_KEY 808  // decoded: Asn1SubjectPublicKey
#define TN_DER_INPUT_PRI_KEY_INFO 809  // decoded: Asn1PrivateKeyInfo
#define TN_DER_INPUT_IBE_PRI_KEY 810   // decoded: Asn1IBEPrivateKey
#define TN_DER_INPUT_PARAMS 811        // decoded: null; callerInfo: the TnBerInfo of TnParameterParamBer

// Info of TN_DER_CODER_ENCODE: writes the object's DER (an AlgorithmIdentifier for algorithm
// objects, the parameters for parameter objects, the PrivateKeyInfo for keys) with the two-call
// sizing rule (tn/object.h).
struct TnDerCoderEncodeInfo {
    TnLibCtx* libCtx;
    void* object;  // the object to encode, or null where the coder writes a constant
    unsigned char* output;
    uint32_t outputSize;  // 0 when there is no buffer
    uint32_t* outLength;
};

// Info of TN_DER_CODER_DECODE.
struct TnDerCoderDecodeInfo {
    uint32_t inputKind;
    void* decoded;     // the decoded structure (null for TN_DER_INPUT_PARAMS)
    void* callerInfo;  // the Param or Impl info of the caller
};

// Info of TN_DER_CODER_MATCH_OID: tells whether the OID is the coder's and gives its algorithm
// number. The coder also fills the two further words (block-cipher coders: the cipher's key
// Param and null; identity-based coders: null and null).
struct TnDerCoderMatchInfo {
    TnLibCtx* libCtx;
    const unsigned char* oid;  // content octets
    uint32_t oidLength;
    uint32_t berKind;  // 2 AlgorithmIdentifier, 3 SubjectPublicKeyInfo-like, 4, 5 PrivateKeyInfo
    uint32_t* outAlgorithm;
    void* further1;
    void* further2;
};

// Algorithm numbers of the identity-based coders (a caller that gets no match sees 0xFFFF).
#define TN_DER_ALG_BF_TYPE1_IBE 1
#define TN_DER_ALG_BF_TYPE1_IBE_SHA256 3
#define TN_DER_ALG_BF_TYPE1_IBE_PARAMS 33
#define TN_DER_ALG_BB_TYPE1_IBE_PARAMS 41
#define TN_DER_ALG_BB_TYPE1_IBE_PARAMS_3 42
#define TN_DER_ALG_BB_TYPE1_IBE_PARAMS_4 43
#define TN_DER_ALG_BF_TYPE1_IBE_PRIVATE_KEY 0x8001
#define TN_DER_ALG_NONE 0xFFFF

// Writes the AlgorithmIdentifier of an object through coder (code 800, two-call sizing).
// TN_ERROR_NULL_ARG without library context, coder or out length; TN_ERROR_INVALID_LIB_CTX for
// another object; otherwise the coder's status.
int TnDerEncodeAlgId(TnLibCtx* libCtx, TnDerCoder coder, void* object, unsigned char* output, uint32_t outputSize,
                     uint32_t* outLength);

// Info of TnAlgorithmImplAlgId, TnKeyParamBer and TnParameterParamBer.
struct TnBerInfo {
    TnDerCoder* coders;  // null or count 0: the library context's list
    uint32_t count;
    const unsigned char* der;
    uint32_t derLength;
};

// Algorithm Impl (code 560): the algorithm that the DER AlgorithmIdentifier names, with its
// parameters applied. TN_ERROR_UNKNOWN_BER when no coder of the list knows the OID.
int TnAlgorithmImplAlgId(void* handleAddress, void* info, int code);

// Key Param (set 576 only): loads a key from a PKCS#8 PrivateKeyInfo, a bare identity-based
// private key or a SubjectPublicKeyInfo. The key remembers the coder that took it.
int TnKeyParamBer(void* key, void* info, int code);

// Parameter Param (set 608 only): loads parameters from their DER through the coders.
int TnParameterParamBer(void* params, void* info, int code);

// Coders of the identity-based formats.
//
// Algorithm identifiers (constants, NULL parameters, 17 octets): BF type 1 is
// 2.16.840.1.114334.1.1.2.1 (2.16.840.1.114334.1.1.1 is also read as BF), BF type 1 with SHA-256
// is 2.16.840.1.114334.1.1.2.6. Encoding takes no object (TN_ERROR_NON_NULL_ARG when one is
// named); decoding (input kind 807) replaces the caller's half-built algorithm object with a
// cipher object of TnAlgorithmImplBFType1IBE or TnAlgorithmImplBFType1IBEwDigest over SHA-256.
int TnDerCoderBFType1IBE(void* coderInfo, void* object, int code);            // algorithm identifier
int TnDerCoderBFType1IBEwSHA256(void* coderInfo, void* object, int code);     // algorithm identifier
int TnDerCoderBFType1IBEParams(void* coderInfo, void* object, int code);      // toolkit BF parameter form
int TnDerCoderBFType1IBEParamsIETF(void* coderInfo, void* object, int code);  // BF form inside district data
int TnDerCoderBBType1IBEParams(void* coderInfo, void* object, int code);      // BB parameter form
// BF private keys. Encoding writes a PKCS#8 PrivateKeyInfo (algorithm 2.16.840.1.114334.1.2.5,
// its parameters the key's BF parameters in the toolkit form, the private key the bare key DER);
// TN_ERROR_GET_INFO_UNAVAILABLE for a key fixed with TARN_OBJECT_FIXED. Decoding takes that
// PrivateKeyInfo (input kind 809) or a bare key whose point has one coordinate (810). A key that
// carries no parameters takes those of its identity's district, from storage or the district's
// parameter server through the library context's default contexts (key acquisition); a key that
// names no identity either gives TN_ERROR_UNKNOWN_BER.
int TnDerCoderBFType1IBEPrivateKey(void* coderInfo, void* object, int code);  // BF private key (PKCS#8)

#endif  // TN_DER_H
