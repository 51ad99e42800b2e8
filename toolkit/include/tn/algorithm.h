// Algorithm objects: a configured algorithm (cipher, digest, MAC, signature, encoder) with its
// running state, driven by the operations of tn/crypto.h.
#ifndef TN_ALGORITHM_H
#define TN_ALGORITHM_H

#include "tn/object.h"

// Creates an algorithm object (set code 560); the Impl is optional.
int TnCreateAlgorithmObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnAlgorithmObject** outAlg);
// Another kind: TN_ERROR_INVALID_ALG_OBJ.
int TnDestroyAlgorithmObject(TnAlgorithmObject** alg);
// param(alg, info, 560); only before the first init of an operation, else
// TN_ERROR_INVALID_CALL_ORDER.
int TnSetAlgorithmParam(TnAlgorithmObject* alg, TnParamFunction param, void* info);
// Attaches a surrender record (info: TnSurrenderInfo) to an algorithm object.
int TnAlgorithmParamSurrenderCtx(void* alg, void* info, int code);

#endif  // TN_ALGORITHM_H
