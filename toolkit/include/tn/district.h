// District objects: a key-server domain and what is known of it.
//
// A district has two names: its domain name (DNS-style) and its qualified name, the domain name
// followed by '#' and the decimal serial number of its current parameter generation. The district
// provider fills in the rest when parameters are obtained: identity-based parameter sets, the
// identity schemas it accepts, the extensions of its parameter certificate (key server, supported
// algorithms), DSA parameters and trusted certificates.
#ifndef TN_DISTRICT_H
#define TN_DISTRICT_H

#include <cstdint>

#include "tn/dsa.h"
#include "tn/object.h"

struct TnDistrictObject;
struct TnCertObject;

// One extension of the district's parameter certificate; value is the OCTET STRING content.
struct TnDistrictExtension {
    unsigned char* oid;  // content bytes
    uint32_t oidLength;
    uint32_t critical;
    unsigned char* value;
    uint32_t valueLength;
};

struct TnDistrictExtensionList {
    uint32_t count;
    TnDistrictExtension* entries;
};

// A counted array of certificate objects (trusted certificates, verification lists).
struct TnCertList {
    uint32_t count;
    TnCertObject** certs;
};

// Creates a district (set code 640), calls the Impl when given and takes a clone of the library's
// default MP-integer context when the Impl installed none (none: TN_ERROR_INVALID_SET).
int TnCreateDistrictObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnDistrictObject** outDistrict);
// Another kind: TN_ERROR_INVALID_DIST_OBJ.
int TnDestroyDistrictObject(TnDistrictObject** district);
int TnSetDistrictParam(TnDistrictObject* district, TnParamFunction param, void* info);  // code 640
// Clears *out first, then param(district, out, 648).
int TnGetDistrictParam(TnDistrictObject* district, TnParamFunction param, void* out);

int TnDistrictImplBasic(void* handleAddress, void* info, int code);  // info must be null
int TnDistrictImplMpCtx(void* handleAddress, void* info, int code);  // MP-integer context or null

// Names. Set (once, while the district has no name of that kind, else TN_ERROR_INVALID_SET):
// UTF-8 text; empty text, control characters or (qualified name) a text that is not name, '#',
// decimal digits give TN_ERROR_INVALID_ASSOCIATED_INFO. Setting the qualified name also derives
// the domain name when there is none. Get: *(const char**)out (TN_ERROR_GET_INFO_UNAVAILABLE
// without a name).
int TnDistrictParamDomainName(void* district, void* info, int code);
int TnDistrictParamQualifiedName(void* district, void* info, int code);
// Get only: *(uint32_t**)out, the serial number after the '#' of the qualified name.
int TnDistrictParamSerialNumber(void* district, void* out, int code);
// Get only: *(TnDistrictExtensionList**)out (owned by the district).
int TnDistrictParamExtensions(void* district, void* out, int code);
// Get only: *(TnDsaParamsInfo**)out (owned by the district); none: TN_ERROR_GET_INFO_UNAVAILABLE.
int TnDistrictParamDSAParams(void* district, void* out, int code);
// Get only: *(TnCertList**)out (owned by the district).
int TnDistrictParamTrustedCerts(void* district, void* out, int code);
// Get only: *(const char**)out, the key server's host (cached). From the parameter certificate's
// key-server extension (a host name, optionally with ":port"), else derived from the qualified
// name. A host that is not a valid DNS name gives TN_ERROR_URL; a district without a qualified
// name and without the extension gives TN_ERROR_INVALID_DIST_OBJ.
int TnDistrictParamKeyServer(void* district, void* out, int code);

#endif  // TN_DISTRICT_H
