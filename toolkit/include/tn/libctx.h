// The library context: the root object of the toolkit. It owns the memory and thread providers
// and an info list holding the default support objects that operations pick up when the caller
// passes none. Every other object keeps a counted reference to its context, so the context
// outlives all its objects.
//
// The info list is locked: operations on any thread look defaults up while another thread installs
// or replaces one. A default replaced by TnReplaceLibCtxParam is never missing to a look-up; one
// cleared and set again is missing in between. A look-up returns the object without a reference,
// so whoever replaces a default keeps the replaced object alive while operations may still use it.
#ifndef TN_LIBCTX_H
#define TN_LIBCTX_H

#include "tn/memory.h"
#include "tn/object.h"
#include "tn/thread.h"

// Info ids of the library context.
#define TN_LIBCTX_INFO_ERROR_CTX 1
#define TN_LIBCTX_INFO_IBE_CACHE_CTX 2
#define TN_LIBCTX_INFO_POLICY_CTX 3
#define TN_LIBCTX_INFO_TRANSPORT_CTX 4
#define TN_LIBCTX_INFO_STORAGE_CTX 5
#define TN_LIBCTX_INFO_MP_INT_CTX 6
#define TN_LIBCTX_INFO_FILE_CTX 7
#define TN_LIBCTX_INFO_CERT_VERIFY_CTX 8
#define TN_LIBCTX_INFO_VERIFY_FAIL_LIST 9
#define TN_LIBCTX_INFO_RANDOM_OBJ 10
#define TN_LIBCTX_INFO_DER_CODERS 11
#define TN_LIBCTX_INFO_SCHEMA_DECODERS 12
// An IBE cache context that the library context no longer holds a reference to.
#define TN_LIBCTX_INFO_RELEASED_IBE_CACHE 92

// Creates a library context over a memory and a thread provider (the suite passes
// TnMemoryImplWin32 and TnThreadImplWin32Multi with null infos). *outCtx must be null
// (TN_ERROR_NON_NULL_ARG); null Impls or out: TN_ERROR_NULL_ARG; a provider Impl's failure is
// returned as it is; an Impl that makes no provider gives TN_ERROR_UNSUPPORTED_MEMORY_TYPE or
// TN_ERROR_UNSUPPORTED_THREAD_TYPE. Nothing is logged (there is no context to log into yet).
int TnCreateLibCtx(TnImplFunction memoryImpl, void* memoryInfo, TnImplFunction threadImpl, void* threadInfo,
                   TnLibCtx** outCtx);

// Drops every info entry (releasing the support objects), then releases the caller's reference
// and clears *ctx. A null address or handle returns 0; another kind TN_ERROR_INVALID_LIB_CTX.
int TnDestroyLibCtx(TnLibCtx** ctx);

// Calls param(ctx, info, 320). The context keeps its own reference on a stored object, so the
// caller may destroy its handle after the set. Setting a null object clears that default.
// Setting an id twice without clearing it gives TN_ERROR_INVALID_LIB_CTX_PARAM; an object of
// another kind or another library context gives TN_ERROR_INVALID_ASSOCIATED_INFO.
int TnSetLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* info);

// Calls param(ctx, info, 321): puts the object in place of the default of its id in one step, or
// installs it when the id has none, so that no operation on another thread finds the id empty. The
// context takes its own reference on the new object and releases the one it held on the old. A
// null object, an object of another kind or another library context: as TnSetLibCtxParam, nothing
// changed.
int TnReplaceLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* info);

// Clears *out (an object handle slot), then calls param(ctx, out, 325). The object returned is
// owned by the context (no reference is added). TN_ERROR_GET_INFO_UNAVAILABLE when none is set.
int TnGetLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* out);

// Library-context Param functions, one per default support object.
int TnLibCtxParamErrorCtx(void* ctx, void* info, int code);
int TnLibCtxParamIBECacheCtx(void* ctx, void* info, int code);
int TnLibCtxParamPolicyCtx(void* ctx, void* info, int code);
int TnLibCtxParamTransportCtx(void* ctx, void* info, int code);
int TnLibCtxParamStorageCtx(void* ctx, void* info, int code);
int TnLibCtxParamMpCtx(void* ctx, void* info, int code);
int TnLibCtxParamFileCtx(void* ctx, void* info, int code);
int TnLibCtxParamCertVerifyCtx(void* ctx, void* info, int code);
int TnLibCtxParamRandomObj(void* ctx, void* info, int code);

#endif  // TN_LIBCTX_H
