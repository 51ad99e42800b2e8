// Templates of the identity-based DER structures.
#include "providers/der/algorithms/ibeder.h"

#include "crypto/api/error.h"

// Defines the OID constants and the OpenSSL templates that generate the allocate, free, encode and
// decode functions of the identity-based structures, plus a decode and free pair for private keys.
// The templates build on one another: field identifier and curve go into the curve parameters,
// which the three parameter forms embed, and the private data goes into the private key. A
// template and its struct in the header must be changed together.
static constexpr const char* kTarnModule = "providers/der/algorithms/ibeprider";

// These arrays hold content octets only; code that builds DER by hand has to add the 0x06 tag and
// the length. Callers pass sizeof as the length, so the array sizes are part of the value and must
// agree with the extern declarations in the header.
const unsigned char kOidIbeParamsBF[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x01, 0x01};
const unsigned char kOidIbeParamsIETF[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x08, 0x01};
const unsigned char kOidIbeParamsBB[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x08, 0x02};
const unsigned char kOidIbePriPointXY[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x01, 0x02};
const unsigned char kOidIbePriPointOne[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x01, 0x01};
const unsigned char kOidIbePrivateKey[10] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x02, 0x05};
const unsigned char kOidIbeBF[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x02, 0x01};
// Identical to the first 10 octets of kOidIbeParamsBF, so a comparison must check the length as
// well as the octets.
const unsigned char kOidIbeBFAlt[10] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x01};
const unsigned char kOidIbeBFSHA256[11] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x01, 0x02, 0x06};
const unsigned char kOidPrimeField[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01};

// The order inside a template is the order on the wire. ASN1_SIMPLE members are allocated by the
// generated _new function and required on reading; ASN1_OPT members start out null, stay null when
// absent from the input and are left out on writing while null. Asn1IBEParams and Asn1BFIETFParams
// carry the same point and curve parameters in opposite order, the former also with an OID, so
// neither can read the other's data.
ASN1_SEQUENCE(Asn1IBEFieldId) =
    {
        ASN1_SIMPLE(Asn1IBEFieldId, oid, Asn1ObjectId),
        ASN1_SIMPLE(Asn1IBEFieldId, prime, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1IBEFieldId) IMPLEMENT_ASN1_FUNCTIONS(Asn1IBEFieldId)

        ASN1_SEQUENCE(Asn1EcCurve) =
            {
                ASN1_OPT(Asn1EcCurve, oid, Asn1ObjectId),
                ASN1_SIMPLE(Asn1EcCurve, coeffA, ASN1_OCTET_STRING),
                ASN1_SIMPLE(Asn1EcCurve, coeffB, ASN1_OCTET_STRING),
                ASN1_OPT(Asn1EcCurve, seed, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Asn1EcCurve) IMPLEMENT_ASN1_FUNCTIONS(Asn1EcCurve)

                ASN1_SEQUENCE(Asn1EcParameters) =
                    {
                        ASN1_SIMPLE(Asn1EcParameters, version, ASN1_INTEGER),
                        ASN1_SIMPLE(Asn1EcParameters, fieldId, Asn1IBEFieldId),
                        ASN1_SIMPLE(Asn1EcParameters, curve, Asn1EcCurve),
                        ASN1_SIMPLE(Asn1EcParameters, basePoint, Asn1EcPoint),
                        ASN1_SIMPLE(Asn1EcParameters, subprime, ASN1_INTEGER),
                        ASN1_OPT(Asn1EcParameters, cofactor, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Asn1EcParameters) IMPLEMENT_ASN1_FUNCTIONS(Asn1EcParameters)

                        ASN1_SEQUENCE(Asn1IBEParams) =
                            {
                                ASN1_OPT(Asn1IBEParams, version, ASN1_INTEGER),
                                ASN1_SIMPLE(Asn1IBEParams, oid, Asn1ObjectId),
                                ASN1_SIMPLE(Asn1IBEParams, pubPoint, Asn1EcPoint),
                                ASN1_SIMPLE(Asn1IBEParams, ecParams, Asn1EcParameters),
} ASN1_SEQUENCE_END(Asn1IBEParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1IBEParams)

                                ASN1_SEQUENCE(Asn1BFIETFParams) =
                                    {
                                        ASN1_SIMPLE(Asn1BFIETFParams, ecParams, Asn1EcParameters),
                                        ASN1_SIMPLE(Asn1BFIETFParams, pubPoint, Asn1EcPoint),
} ASN1_SEQUENCE_END(Asn1BFIETFParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1BFIETFParams)

                                        ASN1_SEQUENCE(Asn1BBParams) =
                                            {
                                                ASN1_SIMPLE(Asn1BBParams, ecParams, Asn1EcParameters),
                                                ASN1_SIMPLE(Asn1BBParams, pubPointAlpha, Asn1EcPoint),
                                                ASN1_SIMPLE(Asn1BBParams, pubPointBeta, Asn1EcPoint),
                                                ASN1_SIMPLE(Asn1BBParams, pubPointGamma, Asn1EcPoint),
} ASN1_SEQUENCE_END(Asn1BBParams) IMPLEMENT_ASN1_FUNCTIONS(Asn1BBParams)

                                                ASN1_SEQUENCE(Asn1IBEPrivateData) =
                                                    {
                                                        ASN1_SIMPLE(Asn1IBEPrivateData, format, Asn1ObjectId),
                                                        ASN1_SIMPLE(Asn1IBEPrivateData, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Asn1IBEPrivateData) IMPLEMENT_ASN1_FUNCTIONS(Asn1IBEPrivateData)

                                                        ASN1_SEQUENCE(Asn1IBEPrivateKey) =
                                                            {
                                                                ASN1_OPT(Asn1IBEPrivateKey, version, ASN1_INTEGER),
                                                                ASN1_SIMPLE(Asn1IBEPrivateKey, privateData,
                                                                            Asn1IBEPrivateData),
                                                                ASN1_OPT(Asn1IBEPrivateKey, pubKey, Asn1Encoded),
                                                                ASN1_IMP_OPT(Asn1IBEPrivateKey, pubKeyDigest,
                                                                             Asn1Encoded, 0),
} ASN1_SEQUENCE_END(Asn1IBEPrivateKey) IMPLEMENT_ASN1_FUNCTIONS(Asn1IBEPrivateKey)

                                                                int TarnDecodeIBEPriKeyDataCreate(
                                                                    TnLibCtx * libCtx, const unsigned char* der,
                                                                    uint32_t derLength, Asn1IBEPrivateKey** out)
{
    // Refused before any decoding, and in that case *out is not touched.
    if (!der || !derLength || !out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // d2i moves the pointer it is given past the octets it has read, so it works on a copy. With a
    // null first argument it allocates a new structure, which the caller then owns and releases
    // with TarnFreeIBEPrivateKey.
    const unsigned char* p = der;
    *out = d2i_Asn1IBEPrivateKey(nullptr, &p, derLength);
    // d2i reports failure only by returning null, so *out is null whenever this error is returned
    // and there is nothing to free.
    if (!*out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_UNKNOWN_BER);
        return TN_ERROR_UNKNOWN_BER;
    }
    return 0;
}

// Releases the whole structure with its nested private data and identity, so pointers taken from
// it end here. Null is accepted, as by other generated OpenSSL free functions.
void TarnFreeIBEPrivateKey(Asn1IBEPrivateKey* key)
{
    Asn1IBEPrivateKey_free(key);
}
