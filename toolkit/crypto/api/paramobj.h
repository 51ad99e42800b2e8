// Internal view of parameter objects.
#ifndef TARN_CRYPTO_API_PARAMOBJ_H
#define TARN_CRYPTO_API_PARAMOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/parameter.h"

// The hook types below return int where they can fail, and void for release.
typedef int (*TarnParamGenerateFunction)(TnParameterObject* params, TnRandomObject* random);
// One signature serves both implDataRelease and paramDataRelease, so each of the two data pointers
// can have its own release routine.
typedef void (*TarnParamDataRelease)(TnParameterObject* params, void* data);
typedef int (*TarnParamCopyFunction)(TnParameterObject* source, TnParameterObject* copy);
typedef int (*TarnParamGetDataFunction)(TnParameterObject* params, void* out);

struct TnParameterObject {
    TarnObjectHeader header;
    TnImplFunction impl;
    void* implInfo;
    uint32_t paramType;  // 0 while no parameters are set
    // Belongs to this object alone: creation and cloning both put in a clone, so the caller still
    // destroys the context it passed in.
    TnMpIntCtx* mpCtx;   // owned
    TarnParamGenerateFunction generate;
    void* implData;
    TarnParamDataRelease implDataRelease;
    void* paramData;
    uint32_t size;
    unsigned char* bytes1;  // copied on clone, freed with the object
    uint32_t bytes1Length;
    TarnParamCopyFunction copy;
    TarnParamGetDataFunction getData;
    TarnParamDataRelease paramDataRelease;
    uint32_t cloneWord;  // copied on clone
    unsigned char* bytes2;
    uint32_t bytes2Length;
};

// Fits the call TnCloneObject makes through the header's clone pointer, after it has checked the
// object and found the target handle null.
int TarnCloneParameterObject(void* object, void* newHandleAddress);

#endif  // TARN_CRYPTO_API_PARAMOBJ_H
