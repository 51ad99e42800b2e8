// Certificate objects: X.509 certificates of DSA signing keys, as the key server issues them.
//
// Besides the usual fields such a certificate carries the Base64 text of its owner's identity
// encoding (tn/identity.h) in the private extension 2.16.840.1.114334.3.1. A certificate object
// keeps the DER bytes, the decoded structure and the public key, and answers for the subject, the
// embedded identity, the issuing district and the key usage; everything but the DER is derived on
// first request and cached.
#ifndef TN_CERT_H
#define TN_CERT_H

#include <cstdint>

#include "tn/der.h"
#include "tn/district.h"
#include "tn/object.h"

struct TnCertObject;

// Key usage in its 16-bit form: the first byte of the keyUsage BIT STRING shifted left by 8, ORed
// with the second byte when there is one.
#define TN_CERT_USAGE_DIGITAL_SIGNATURE 0x8000u
#define TN_CERT_USAGE_NON_REPUDIATION 0x4000u
#define TN_CERT_USAGE_KEY_ENCIPHERMENT 0x2000u
#define TN_CERT_USAGE_DATA_ENCIPHERMENT 0x1000u
#define TN_CERT_USAGE_KEY_AGREEMENT 0x0800u
#define TN_CERT_USAGE_KEY_CERT_SIGN 0x0400u
#define TN_CERT_USAGE_CRL_SIGN 0x0200u
#define TN_CERT_USAGE_ENCIPHER_ONLY 0x0100u
#define TN_CERT_USAGE_DECIPHER_ONLY 0x0080u

// Info of TnCertParamX509Der and TnKeyParamX509Cert: the DER coders that may read the subject's
// public key (null or 0: the library context's list, info id 11) and the certificate's DER.
struct TnCertDerInfo {
    TnDerCoder* coders;
    uint32_t count;
    const unsigned char* der;
    uint32_t derLength;
};

// What the text gets point at: a NUL-terminated text and its length, owned by the certificate.
struct TnCertText {
    const char* text;
    uint32_t length;
};

// What TnCertParamBasicUsage points at. pathLength is TN_CERT_PATH_LENGTH_NONE when the
// basicConstraints extension sets no limit (or is absent).
struct TnCertBasicUsage {
    uint32_t keyUsage;
    uint32_t ca;  // 1 when basicConstraints says cA TRUE
    uint32_t pathLength;
};
#define TN_CERT_PATH_LENGTH_NONE 0xFFFFFFFFu

// Creates a certificate object (set code 600) and calls the Impl when given; a failing Impl leaves
// no object.
int TnCreateCertObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertObject** outCert);
// Another kind: TN_ERROR_INVALID_CERT_OBJ.
int TnDestroyCertObject(TnCertObject** cert);
// param(cert, info, 600); TN_ERROR_INVALID_SET on a certificate fixed with TARN_OBJECT_FIXED.
int TnSetCertParam(TnCertObject* cert, TnParamFunction param, void* info);
// Clears *out first, then param(cert, out, 602).
int TnGetCertParam(TnCertObject* cert, TnParamFunction param, void* out);
// The certificate's MP-integer context: info, or null for the library default.
int TnCertImplMpCtx(void* handleAddress, void* info, int code);

// Set only (TnCertDerInfo), once per object (TN_ERROR_INVALID_CERT_OBJ afterwards): decodes the
// certificate (TN_ERROR_UNKNOWN_BER when it is not one certificate exactly filling the bytes) and
// builds its public key through the coders. A failed set leaves the object as it was.
int TnCertParamX509Der(void* cert, void* info, int code);
// Get only: *(TnItem**)out, the DER bytes.
int TnCertParamX509DerData(void* cert, void* out, int code);
// Get only: *(TnCertText**)out, the value of the subject's first commonName.
int TnCertParamSubjectCommonName(void* cert, void* out, int code);
// Get only: *(TnItem**)out, the identity encoding the certificate carries
// (TN_ERROR_GET_INFO_UNAVAILABLE without the extension).
int TnCertParamSubjectEncodedID(void* cert, void* out, int code);
// Get only: *(TnCertText**)out, the qualified district name the identity encoding names.
int TnCertParamDistrictName(void* cert, void* out, int code);
// Get only: *(TnCertBasicUsage**)out. Needs a keyUsage extension of one byte
// (TN_ERROR_GET_INFO_UNAVAILABLE otherwise).
int TnCertParamBasicUsage(void* cert, void* out, int code);

// Key Params. TnKeyParamX509Cert (set only, TnCertDerInfo with every field given): the key
// becomes the certificate's public key. TnKeyParamPartnerCert: set attaches a clone of a
// certificate (TnCertObject*) whose public key belongs to this private key (checked by signing
// and verifying); the same certificate again changes nothing, another one gives
// TN_ERROR_INVALID_SET. Get: *(TnCertObject**)out, owned by the key.
int TnKeyParamX509Cert(void* key, void* info, int code);
int TnKeyParamPartnerCert(void* key, void* info, int code);

#endif  // TN_CERT_H
