// Templates of the identity-encoding types.
#include "ibe/identity/encoding/idasn1.h"

// clang-format off
ASN1_SEQUENCE(Asn1Identity) = {
    ASN1_OPT(Asn1Identity, version, ASN1_INTEGER),
    ASN1_SEQUENCE_OF_OPT(Asn1Identity, profiles, ASN1_OBJECT),
    ASN1_SIMPLE(Asn1Identity, district, ASN1_UTF8STRING),
    ASN1_OPT(Asn1Identity, serialNum, ASN1_INTEGER),
    ASN1_OPT(Asn1Identity, schemaOID, Asn1ObjectId),
    ASN1_SIMPLE(Asn1Identity, schema, Asn1Encoded),
} ASN1_SEQUENCE_END(Asn1Identity)
IMPLEMENT_ASN1_FUNCTIONS(Asn1Identity)

ASN1_SEQUENCE(Asn1AttributeV1) = {
    ASN1_SIMPLE(Asn1AttributeV1, id, ASN1_UTF8STRING),
    ASN1_SIMPLE(Asn1AttributeV1, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1AttributeV1)
IMPLEMENT_ASN1_FUNCTIONS(Asn1AttributeV1)

ASN1_SEQUENCE(Asn1AttributeListV1) = {
    ASN1_SIMPLE(Asn1AttributeListV1, notBefore, Asn1AttributeV1),
    ASN1_SIMPLE(Asn1AttributeListV1, email, Asn1AttributeV1),
} ASN1_SEQUENCE_END(Asn1AttributeListV1)
IMPLEMENT_ASN1_FUNCTIONS(Asn1AttributeListV1)

ASN1_SEQUENCE(Asn1SchemaV2) = {
    ASN1_SIMPLE(Asn1SchemaV2, oid, Asn1ObjectId),
    ASN1_SIMPLE(Asn1SchemaV2, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1SchemaV2)
IMPLEMENT_ASN1_FUNCTIONS(Asn1SchemaV2)

ASN1_SEQUENCE(Asn1EmailValueV2) = {
    ASN1_SIMPLE(Asn1EmailValueV2, notBefore, ASN1_GENERALIZEDTIME),
    ASN1_SIMPLE(Asn1EmailValueV2, address, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(Asn1EmailValueV2)
IMPLEMENT_ASN1_FUNCTIONS(Asn1EmailValueV2)
    // clang-format on
