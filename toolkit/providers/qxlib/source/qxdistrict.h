// District parameter texts: their ASN.1 parameter sets, the parser of the text (PEM-style blocks:
// an optional IETF marker line, a PKCS#7 signed-data block carrying the parameter set, then
// certificates), the check that a downloaded text comes from the district asked for, and the
// retrieval from the district's parameter server.
#ifndef TARN_PROVIDERS_QXLIB_SOURCE_QXDISTRICT_H
#define TARN_PROVIDERS_QXLIB_SOURCE_QXDISTRICT_H

#include <openssl/asn1t.h>

#include <cstdint>
#include <string_view>

#include "providers/der/source/derhelp.h"
#include "tn/der.h"
#include "tn/transport.h"

struct TnLibCtx;
struct TnMpIntCtx;
struct TnPkcs7Object;
struct TnCertObject;

// ---- ASN.1 of the parameter sets (DER) ----

struct QxFieldId {
    Asn1ObjectId* fieldType;
    ASN1_INTEGER* p;
};
DECLARE_ASN1_FUNCTIONS(QxFieldId)

struct QxCurve {
    Asn1ObjectId* type;  // optional
    ASN1_OCTET_STRING* a;
    ASN1_OCTET_STRING* b;
    ASN1_BIT_STRING* seed;  // optional
};
DECLARE_ASN1_FUNCTIONS(QxCurve)

struct QxEcParameters {
    ASN1_INTEGER* version;
    QxFieldId* fieldId;
    QxCurve* curve;
    ASN1_OCTET_STRING* base;  // point
    ASN1_INTEGER* order;
    ASN1_INTEGER* cofactor;  // optional
};
DECLARE_ASN1_FUNCTIONS(QxEcParameters)

struct QxUsageParams {
    Asn1ObjectId* usage;
    ASN1_OCTET_STRING* reference;
    QxEcParameters* ecParams;  // optional
};
DECLARE_ASN1_FUNCTIONS(QxUsageParams)

// The old form's parameter set.
struct QxPublicParameters {
    ASN1_INTEGER* version;
    ASN1_OCTET_STRING* defReference;  // the public point
    QxEcParameters* defECParams;
    STACK_OF(ASN1_VALUE) * usageParams;  // SET OF QxUsageParams, optional
    Asn1Encoded* validity;
    STACK_OF(ASN1_VALUE) * extensions;  // SET OF Asn1X509Extension, optional
};
DECLARE_ASN1_FUNCTIONS(QxPublicParameters)

struct Asn1IBEPubParameter {
    Asn1ObjectId* oid;
    ASN1_OCTET_STRING* paramData;
};
DECLARE_ASN1_FUNCTIONS(Asn1IBEPubParameter)

// The IETF form's parameter set.
struct Asn1IETFDistrict {
    ASN1_INTEGER* version;
    ASN1_UTF8STRING* districtName;
    ASN1_INTEGER* serialNum;
    Asn1Encoded* validity;
    STACK_OF(ASN1_VALUE) * pubParams;  // SEQUENCE OF Asn1IBEPubParameter
    Asn1ObjectId* schema;
    STACK_OF(ASN1_VALUE) * extensions;  // SEQUENCE OF Asn1X509Extension, optional
};
DECLARE_ASN1_FUNCTIONS(Asn1IETFDistrict)

// Identifier content bytes (all under 2.16.840.1.114334.1).
extern const unsigned char kQxOldCurveOid[11];          // .1.1.1.1
extern const unsigned char kQxExtCertsOid[11];          // .3.2.4 further certificates
extern const unsigned char kQxExtSchemasOid[11];        // .3.2.5 supported schemas
extern const unsigned char kQxExtQualifiedNameOid[11];  // .3.2.6 qualified district name
extern const unsigned char kQxExtDsaParamsOid[11];      // .3.2.9 DSA domain parameters

// The qualified name that a parameter set's extensions carry: the text inside the DER element
// that is the value of the first qualified-name extension. *outFound is false without one; a
// value that is not exactly one DER element gives TN_ERROR_INVALID_ENCODING. The name points into
// the extension.
int qxDistrictQualifiedNameOf(STACK_OF(ASN1_VALUE) * extensions, std::string_view* outName, bool* outFound);

// ---- the parsed text ----

#define QX_IETF_LINE "-----BEGIN IETF DISTRICT PARAMETERS-----"
#define QX_PKCS7_BEGIN "-----BEGIN PKCS7-----"
#define QX_PKCS7_END "-----END PKCS7-----"
#define QX_CERT_BEGIN "-----BEGIN CERTIFICATE-----"
#define QX_CERT_END "-----END CERTIFICATE-----"

// The DER coders the parameter reader hands to the signed-data reader and to certificates.
extern TnDerCoder kQxDistrictCoders[3];

// A certificate object (TnCertImplMpCtx) of DER read with those coders, as the text's certificate
// blocks and the further-certificates extension carry them.
int qxDistrictCertFromDer(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const unsigned char* der, uint32_t length,
                          TnCertObject** outCert);

struct QxDistrictParams {
    uint32_t reserved;  // always 0
    QxPublicParameters* oldForm;
    Asn1IETFDistrict* ietf;
    TnPkcs7Object* p7;  // the finished signed-data reader
    uint32_t certCount;
    TnCertObject** certs;      // of the certificate blocks, in order
    TnCertObject* domainCert;  // cache of qxDistrictParametersGetDomainCert
    TnMpIntCtx* mpCtx;         // a clone, for the certificates of the check
};

// Parses a parameter text (line ends CR LF, LF or CR, each taken as it stands). The text must be
// longer than 20 bytes and start with the IETF line or the PKCS#7 BEGIN line; its signed data
// must read, and its content decode as the form's parameter set. Otherwise
// TN_ERROR_INVALID_DIST_PARAMS; a PKCS#7 block that does not read gives the reader's status.
// Certificate blocks follow the signed data; one that does not decode fails the text. No
// signature or certificate is checked here (qxDistrictParametersVerify does).
int qxDistrictParametersNew(QxDistrictParams** outParams, const char* text, uint32_t length, TnMpIntCtx* mpCtx,
                            TnLibCtx* libCtx);
// Frees the record with everything it holds; clears *params. Null accepted.
void qxDistrictParametersFree(QxDistrictParams** params, TnLibCtx* libCtx);
// The second certificate (decoded once); TN_ERROR_INVALID_DIST_PARAMS unless there are exactly 2.
int qxDistrictParametersGetDomainCert(QxDistrictParams* params, TnCertObject** outCert, TnLibCtx* libCtx);

// Whether a parsed text may stand for the district asked for (its qualified name when one was
// asked for, which must then share the domain given with it; else the domain): the signed data verifies (signature and
// attributes) with a signer certificate that is valid now for signing and chains to a CA certificate of the text's own
// certificate blocks; the text has exactly the CA and the signer certificate; both name the
// district (common name "<domain>[#serial][:suffix]", the domain compared without case and the
// serial, when both give one, equal); the parameter set names it too. Anything else
// TN_ERROR_DISTRICT_NOT_VERIFIED. Trust rests on the channel: the text must have come over
// verified HTTPS from the district's own parameter host.
int qxDistrictParametersVerify(QxDistrictParams* params, const char* domain, const char* qualifiedName,
                               TnLibCtx* libCtx);

// Fetches "https://" + host + "/params/" + path + ".pem" (host and path from the qualified name,
// each "#" written "%23", else from the domain; neither: TN_ERROR_INVALID_PARAMS), traces it,
// parses and verifies the text. Any status but 200 gives TN_ERROR_DOWNLOAD_FAILURE. On success
// *outParams and *outText (NUL-terminated) belong to the caller.
int qxRetrieveDistrictParameters(QxDistrictParams** outParams, char** outText, const char* domain,
                                 const char* qualifiedName, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                                 uint32_t timeoutMs, TnTransportCtx* transport, TnMpIntCtx* mpCtx, TnLibCtx* libCtx);

#endif  // TARN_PROVIDERS_QXLIB_SOURCE_QXDISTRICT_H
