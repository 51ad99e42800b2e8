// Internal steps of key acquisition that other modules call.
#ifndef TARN_IBE_API_IBEPROTOCOL_H
#define TARN_IBE_API_IBEPROTOCOL_H

#include <cstdint>

#include "tn/keyacq.h"

struct TnRandomObject;

// Determination statuses of SetQualDistrictFromUnqual and TarnObtainIBEParams.
#define TARN_DISTRICT_DETERMINED 1
#define TARN_DISTRICT_DOMAIN_ONLY 2
#define TARN_DISTRICT_UNDETERMINED 4

// Names the district by candidate (or by its own domain) and finds its qualified name in storage
// or from its parameter server. *outStatus: TARN_DISTRICT_*.
int SetQualDistrictFromUnqual(TnDistrictObject* district, const char* candidate, uint32_t candidateLength,
                              TnTransportCtx* transport, TnPolicyCtx* policy, TnStorageCtx* storage, bool refreshChecks,
                              bool ietf, int* outStatus);
// The district's current parameters (storage, else download); outStatus may be null.
int TarnObtainIBEParams(TnDistrictObject* district, TnPolicyCtx* policy, TnStorageCtx* storage,
                        TnTransportCtx* transport, int ietf, int* outStatus);
int TarnGetKeyAndCertFromStorage(TnStorageCtx* storage, TnIdentityObject* identity, TnRandomObject* random,
                                 TnKeyObject* signingKey, TnCertObject* cert, TnKeyObject* decryptionKey);

#endif  // TARN_IBE_API_IBEPROTOCOL_H
