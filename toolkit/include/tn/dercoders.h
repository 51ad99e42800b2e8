// DER coders of the symmetric, digest and DSA algorithms (see tn/der.h for how coders are used).
// Each answers TN_DER_CODER_ENCODE, TN_DER_CODER_DECODE and TN_DER_CODER_MATCH_OID (the key
// coders also TN_DER_CODER_IS_MINE) and gives TN_ERROR_UNKNOWN_BER for anything not its own.
//
// Triple DES and DSA with SHA-1 are kept for the formats that carry them; they are not meant for
// new uses.
#ifndef TN_DERCODERS_H
#define TN_DERCODERS_H

#include "tn/der.h"

// Algorithm numbers returned by TN_DER_CODER_MATCH_OID.
#define TN_DER_ALG_AES128_CBC 130
#define TN_DER_ALG_AES256_CBC 138
#define TN_DER_ALG_3DES_EDE_CBC 118
#define TN_DER_ALG_SHA1 65
#define TN_DER_ALG_SHA256 66
#define TN_DER_ALG_DSA_WITH_SHA1 49
#define TN_DER_ALG_DSA_PRIVATE_KEY 0x8031  // BER kind 5 (PrivateKeyInfo) only
#define TN_DER_ALG_DSA_PUBLIC_KEY 0x8032   // BER kind 3 (SubjectPublicKeyInfo) only

// Block ciphers in CBC mode; the AlgorithmIdentifier parameters are the IV as an OCTET STRING.
// The AES coders leave the key size to the key object. The two AES-256 coders share an OID: the
// first of them in a list decodes it; on encoding each takes only objects of its own padding.
int TnDerCoderAES128CBCPad(void* coderInfo, void* object, int code);    // PKCS #5 padding
int TnDerCoderAES256CBCPad(void* coderInfo, void* object, int code);    // PKCS #5 padding
int TnDerCoderAES256CBC(void* coderInfo, void* object, int code);       // no padding
int TnDerCoder3DESEDEwCBCPad(void* coderInfo, void* object, int code);  // PKCS #5 padding

// Digests: fixed AlgorithmIdentifiers with NULL parameters (11 and 15 bytes); decoding makes a
// digest object; matching gives the digest Impl in the second further word.
int TnDerCoderSHA1(void* coderInfo, void* object, int code);
int TnDerCoderSHA256(void* coderInfo, void* object, int code);

// DSA with SHA-1: the fixed 11-byte AlgorithmIdentifier without parameters. Decoding (of
// dsa-with-SHA1 or of id-dsa) makes an object that signs and verifies with DER signatures and
// its digest algorithm fixed to SHA-1.
int TnDerCoderDSAwSHA1(void* coderInfo, void* object, int code);

// DSA keys as SubjectPublicKeyInfo and PKCS #8 PrivateKeyInfo (id-dsa with the parameters
// SEQUENCE { p, q, g }; the key octets are INTEGER y or INTEGER x). The public decoder also takes
// a SubjectPublicKeyInfo without parameters whose BIT STRING holds SEQUENCE { y, p, q, g }.
int TnDerCoderDSAPublicKey(void* coderInfo, void* object, int code);
int TnDerCoderDSAPrivateKey(void* coderInfo, void* object, int code);

#endif  // TN_DERCODERS_H
