// The two byte forms of a DSA signature (r, s).
//
// Raw form: r then s, each right-aligned in 20 bytes (40 bytes in all).
// DER form: SEQUENCE { INTEGER r, INTEGER s } with short-form lengths, written minimally. The
// reader accepts minimal DER and, besides it, exactly one padded layout: the fixed 48-byte form
// 30 2E 02 15 <r in 21 bytes> 02 15 <s in 21 bytes> that signed-data writers emit so that a
// signer-info length fixed in advance still holds. Stored messages carry that layout.
#ifndef TARN_DSA_SIGFORM_H
#define TARN_DSA_SIGFORM_H

#include <cstdint>

#define TARN_DSA_RAW_SIGNATURE_LEN 40u
#define TARN_DSA_DER_SIGNATURE_MAX 48u
#define TARN_DSA_VALUE_LEN 20u

// Writes the signature of r and s (unsigned big-endian of any length up to 20 bytes, leading zero
// bytes allowed) in the given form (1 raw, 2 DER) into out, which must have room for 40 or 48
// bytes. *outLen receives the number written. TN_ERROR_INVALID_INPUT for a value longer than 20
// significant bytes or an unknown form.
int TarnDsaEncodeSignature(int format, const unsigned char* r, uint32_t rLen, const unsigned char* s, uint32_t sLen,
                           unsigned char* out, uint32_t* outLen);

// Splits a signature into r and s. The out pointers point into sig; the values are unsigned
// big-endian and may carry leading zero bytes (raw form, fixed 48-byte form); each length is at
// least 1. Raw form: the length must be 40 (TN_ERROR_INVALID_INPUT_LENGTH). DER form: anything
// other than minimal DER or the fixed 48-byte layout, negative INTEGERs included, gives
// TN_ERROR_INVALID_INPUT. An unknown form gives TN_ERROR_INVALID_INPUT.
int TarnDsaDecodeSignature(int format, const unsigned char* sig, uint32_t sigLen, const unsigned char** r,
                           uint32_t* rLen, const unsigned char** s, uint32_t* sLen);

#endif  // TARN_DSA_SIGFORM_H
