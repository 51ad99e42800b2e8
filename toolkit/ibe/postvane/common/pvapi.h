// The bodies of the secure-mail and protected-file API functions: one family description per
// kind (type word, set and get codes, the status of a wrong object, the module to log under).
#ifndef IBE_POSTVANE_COMMON_PVAPI_H
#define IBE_POSTVANE_COMMON_PVAPI_H

#include "crypto/api/object.h"
#include "ibe/postvane/common/pvobj.h"

struct TarnPVFamily {
    TarnKindInfo kind;
    uint32_t finishedState;  // the state after which verify and the signer list work
};
extern const TarnPVFamily kTarnPostvaneFamily;
extern const TarnPVFamily kTarnLeafvaneFamily;

int TarnPVDestroyObject(void* handleAddress);
int TarnPVApiWriteInit(const TarnPVFamily& f, TnPostvaneObject* object, void* policy, void* storage, void* transport,
                       TnRandomObject* random, const char* function);
int TarnPVApiWrite(const TarnPVFamily& f, bool final, TnPostvaneObject* object, TnRandomObject* random,
                   const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t outputSize,
                   uint32_t* outputLength, const char* function);
int TarnPVApiReadInit(const TarnPVFamily& f, TnPostvaneObject* object, const char* function);
int TarnPVApiRead(const TarnPVFamily& f, bool final, TnPostvaneObject* object, const unsigned char* input,
                  uint32_t inputLength, uint32_t* bytesRead, unsigned char* output, uint32_t outputSize,
                  uint32_t* outputLength, const char* function);
int TarnPVApiVerify(const TarnPVFamily& f, TnPostvaneObject* object, void* policy, void* storage, void* transport,
                    void* certVerifyCtx, void* verifyArgument, void* verifyFailureList, int* result,
                    const char* function);

// Logs a parameter failure under the family's module.
int TarnPVParamFail(const TarnPVFamily& f, const void* object, int status, const char* function, int line);
#define TARN_PV_PARAM_FAIL(family, object, status) TarnPVParamFail((family), (object), (status), __func__, __LINE__)

#endif  // IBE_POSTVANE_COMMON_PVAPI_H
