// ASN.1 template types of the PKCS#7 family and of X.509 certificates, coded through OpenSSL's
// template engine. "Raw" fields hold one complete DER element verbatim (Asn1Encoded).
#ifndef IBE_PKCS7_COMMON_P7ASN1_H
#define IBE_PKCS7_COMMON_P7ASN1_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "providers/der/source/dercoder.h"
#include "providers/der/source/derhelp.h"

// IssuerAndSerialNumber with the issuer name kept raw.
struct Asn1IssuerSerial {
    Asn1Encoded* issuerName;
    ASN1_INTEGER* serialNumber;
};
DECLARE_ASN1_FUNCTIONS(Asn1IssuerSerial)

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF ANY } (values raw).
struct Asn1P9Attribute {
    Asn1ObjectId* attrType;
    STACK_OF(ASN1_VALUE) * attrValues;  // of Asn1Encoded
};
DECLARE_ASN1_FUNCTIONS(Asn1P9Attribute)

// SignerInfo. The authenticated attributes are kept raw, [0] tag included, because their
// signature is computed over exactly those bytes (with the tag replaced by SET).
struct Asn1SignerInfo {
    ASN1_INTEGER* version;
    Asn1IssuerSerial* issuerSerial;
    Asn1Encoded* digestAlg;
    Asn1Encoded* authAttributes;  // optional
    Asn1Encoded* signatureAlg;
    ASN1_OCTET_STRING* signature;
    STACK_OF(ASN1_VALUE) * unauthAttributes;  // [1] IMPLICIT SET OF Asn1P9Attribute, optional
};
DECLARE_ASN1_FUNCTIONS(Asn1SignerInfo)

// RecipientInfo with the identity-based IssuerAndSerialNumber and key-transport identifier raw.
struct Asn1RecipientInfo {
    ASN1_INTEGER* version;
    Asn1Encoded* issuerSerial;
    Asn1Encoded* keyEncAlg;
    ASN1_OCTET_STRING* encryptedKey;
};
DECLARE_ASN1_FUNCTIONS(Asn1RecipientInfo)

// X.509 certificates (RFC 5280 field for field; raw fields are read by the certificate object).
struct Asn1X509Extension {
    Asn1ObjectId* oid;
    ASN1_BOOLEAN critical;  // -1 when absent
    ASN1_OCTET_STRING* value;
};
DECLARE_ASN1_FUNCTIONS(Asn1X509Extension)

struct Asn1TBSCertificate {
    ASN1_INTEGER* version;  // [0] EXPLICIT, optional
    ASN1_INTEGER* serialNum;
    Asn1Encoded* sigAlgId;
    Asn1Encoded* issuer;
    Asn1Encoded* validity;
    Asn1Encoded* subject;
    Asn1Encoded* pubKey;
    ASN1_BIT_STRING* issuerId;          // [1] IMPLICIT, optional
    ASN1_BIT_STRING* subjectId;         // [2] IMPLICIT, optional
    STACK_OF(ASN1_VALUE) * extensions;  // [3] EXPLICIT SEQUENCE OF Asn1X509Extension, optional
};
DECLARE_ASN1_FUNCTIONS(Asn1TBSCertificate)

struct Asn1X509Cert {
    Asn1TBSCertificate* innerCert;
    Asn1AlgorithmId* sigAlgId;
    ASN1_BIT_STRING* signature;
};
DECLARE_ASN1_FUNCTIONS(Asn1X509Cert)

// The same certificate with its to-be-signed part kept as the bytes received.
struct Asn1X509CertToVerify {
    Asn1Encoded* innerCert;
    Asn1AlgorithmId* sigAlgId;
    ASN1_BIT_STRING* signature;
};
DECLARE_ASN1_FUNCTIONS(Asn1X509CertToVerify)

// Decodes a certificate to verify with innerCert in reference mode: it points into der, which
// must outlive the value. TN_ERROR_UNKNOWN_BER when it is not one certificate exactly filling der.
int TarnDecodeX509CertToVerifyCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                                     Asn1X509CertToVerify** out);

// Decodes one SignerInfo element (exactly filling der). Its optional [0] authenticated
// attributes and [1] unauthenticated attributes are told apart by their tags.
// TN_ERROR_INVALID_ENCODING when malformed; the caller frees the value with Asn1SignerInfo_free.
int TarnDecodeSignerInfoCreate(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength, Asn1SignerInfo** out);

// Writes a template value through the two-call sizing rule (TN_ERROR_INVALID_INPUT when OpenSSL
// cannot encode it).
int TarnP7EncodeItem(const void* value, const ASN1_ITEM* item, unsigned char* output, uint32_t outputSize,
                     uint32_t* outLength);

#endif  // IBE_PKCS7_COMMON_P7ASN1_H
