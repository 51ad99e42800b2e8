// The ASN.1 types of the identity encoding (DER through OpenSSL's template engine).
#ifndef TARN_IBE_IDENTITY_ENCODING_IDASN1_H
#define TARN_IBE_IDENTITY_ENCODING_IDASN1_H

#include <openssl/asn1t.h>

#include "providers/der/source/derhelp.h"

// Asn1Identity ::= SEQUENCE {
//   version    INTEGER OPTIONAL,                    -- 2, version 2 only
//   profiles   SEQUENCE OF OBJECT IDENTIFIER OPTIONAL,  -- version 1 only
//   district   UTF8String,                          -- qualified name (1, 2) or domain name (4)
//   serialNum  INTEGER OPTIONAL,                    -- version 4 only
//   schemaOID  OBJECT IDENTIFIER OPTIONAL,          -- version 4 only
//   schema     ANY }                                -- the schema encoder's element, verbatim
struct Asn1Identity {
    ASN1_INTEGER* version;
    STACK_OF(ASN1_OBJECT) * profiles;
    ASN1_UTF8STRING* district;
    ASN1_INTEGER* serialNum;
    Asn1ObjectId* schemaOID;
    Asn1Encoded* schema;
};
DECLARE_ASN1_FUNCTIONS(Asn1Identity)

// Version 1 e-mail schema: SEQUENCE { notBefore Asn1AttributeV1, email Asn1AttributeV1 }, each
// SEQUENCE { id UTF8String, value OCTET STRING }.
struct Asn1AttributeV1 {
    ASN1_UTF8STRING* id;
    ASN1_OCTET_STRING* value;
};
DECLARE_ASN1_FUNCTIONS(Asn1AttributeV1)

struct Asn1AttributeListV1 {
    Asn1AttributeV1* notBefore;
    Asn1AttributeV1* email;
};
DECLARE_ASN1_FUNCTIONS(Asn1AttributeListV1)

// Versions 2 and 4: SEQUENCE { oid OBJECT IDENTIFIER, value OCTET STRING }, the value holding the
// DER of SEQUENCE { notBefore GeneralizedTime, address UTF8String }.
struct Asn1SchemaV2 {
    Asn1ObjectId* oid;
    ASN1_OCTET_STRING* value;
};
DECLARE_ASN1_FUNCTIONS(Asn1SchemaV2)

struct Asn1EmailValueV2 {
    ASN1_GENERALIZEDTIME* notBefore;
    ASN1_UTF8STRING* address;
};
DECLARE_ASN1_FUNCTIONS(Asn1EmailValueV2)

#endif  // TARN_IBE_IDENTITY_ENCODING_IDASN1_H
