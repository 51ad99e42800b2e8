// Parameter objects: domain parameters (DSA, IBE). Every parameter object owns an MP-integer
// context once created.
#ifndef TN_PARAMETER_H
#define TN_PARAMETER_H

#include "tn/object.h"

// Creates a parameter object (set code 608). Without an MP-integer context from its Impl the
// object takes a clone of the library context's default; with none there the call fails with
// TN_ERROR_INVALID_SET and leaves *outParams null.
int TnCreateParameterObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnParameterObject** outParams);
// Another kind: TN_ERROR_INVALID_PARAM_OBJ.
int TnDestroyParameterObject(TnParameterObject** params);
int TnSetParameterParam(TnParameterObject* params, TnParamFunction param, void* info);  // code 608
int TnGetParameterParam(TnParameterObject* params, TnParamFunction param, void* out);   // code 616
// Gives the object a clone of the MP-integer context in info (null: the library default).
int TnParameterImplMpCtx(void* handleAddress, void* info, int code);

#endif  // TN_PARAMETER_H
