// The district provider: the download-parameters operation of both transport providers, and the
// filling of a district object from a parsed parameter text.
#ifndef TARN_PROVIDERS_TRANSPORT_SECURE_DISTRICTPROV_H
#define TARN_PROVIDERS_TRANSPORT_SECURE_DISTRICTPROV_H

#include <cstdint>

#include "providers/qxlib/source/qxdistrict.h"
#include "tn/transport.h"

struct TnLibCtx;
struct TnMpIntCtx;
struct TnDistrictObject;
struct TnStorageCtx;

// What the download operation answers in its flags: bit 0 = the district's parameters are set.
#define TARN_DOWNLOAD_PARAMS_DONE 0x1001u

// Downloads the district's parameter text from its parameter server (by qualified name, else by
// domain), accepts it only as qxDistrictParametersVerify says, and fills the district. Network,
// HTTP and parse failures give TN_ERROR_UNKNOWN_DISTRICT; a text that is not the district's own
// TN_ERROR_DISTRICT_NOT_VERIFIED. On any failure the district is as it was. Progress events
// {32, 2, 1} and {32, 2, 2} go to the transport context's surrender record.
int TarnDefaultDownloadParameters(TnTransportCtx* transport, TnDistrictObject* district, uint32_t* outFlags);

// The request record of the context's download-parameters slot.
struct TarnDownloadParametersRequest {
    TnDistrictObject* district;
    uint32_t* outFlags;
};
// The slot's form of TarnDefaultDownloadParameters (request: a TarnDownloadParametersRequest).
int TarnDownloadParametersOperation(TnTransportCtx* transport, void* request);

// The download object of one retrieval.
struct TarnQxDistrict {
    TnLibCtx* libCtx;
    TnTransportCtx* transport;
    TnHttpFunction http;
    void* parentWindow;
    uint32_t reserved;
    uint32_t timeout;
    QxDistrictParams* params;
    char* text;
};
// Null HTTP function or transport context: TN_ERROR_NULL_ARG.
int mQxDistrictCreateObject(TnLibCtx* libCtx, TnTransportCtx* transport, TnHttpFunction http, void* parentWindow,
                            uint32_t reserved, uint32_t timeoutMs, TarnQxDistrict** outObject);
void mQxDistrictDestroyObject(TarnQxDistrict** object);
// Retrieves into the object. Failures of the exchange or the text: TN_ERROR_UNKNOWN_DISTRICT;
// a text that is not the district's: TN_ERROR_DISTRICT_NOT_VERIFIED.
int mQxDistrictRetrieveParams(const char* domain, const char* qualifiedName, TarnQxDistrict* object, TnMpIntCtx* mpCtx,
                              TnLibCtx* libCtx);

// Fills the district from a parsed text (all or nothing: on failure the district is unchanged).
// A district without a qualified name takes it from the text's qualified-name extension
// (TN_ERROR_INVALID_ENCODING without one); a district that has one keeps it. With a storage
// context and a cache in the library context, a stored math context of the old form's parameter
// sets is brought into the cache first (IETF sets are read by their coders, which use the cache).
int TarnSetDistFromQxParams(const char* text, uint32_t length, QxDistrictParams* params, TnMpIntCtx* mpCtx,
                            TnStorageCtx* storage, TnDistrictObject* district);
// Parses a stored text and fills the district the same way.
int TarnSetDistFromParamsText(const char* text, uint32_t length, TnDistrictObject* district, TnMpIntCtx* mpCtx,
                              TnStorageCtx* storage, TnLibCtx* libCtx);

#endif  // TARN_PROVIDERS_TRANSPORT_SECURE_DISTRICTPROV_H
