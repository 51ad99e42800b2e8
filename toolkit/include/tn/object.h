// Toolkit objects: the common header, the object kinds, the descriptor calling convention
// (Impl and Param functions), reference counting, cloning and the surrender (progress and cancel)
// record every object can carry.
//
// Every handle the toolkit hands out points at an object whose first field is a 32-bit type word:
//   bits 16-31  the toolkit tag 0x1486
//   bits 12-15  flags (TARN_OBJECT_*)
//   bits 0-11   the object kind (TnObjectKind)
// A key object as created reads 0x14864007.
//
// Two-call sizing: an operation writing output of variable length takes (buffer, size, out length).
// A null buffer counts as size 0. When the buffer is too small the needed length is stored in the
// out length and TN_ERROR_BUFFER_TOO_SMALL is returned without consuming input or changing the
// object; the caller allocates that many bytes and repeats the call with the same input.
#ifndef TN_OBJECT_H
#define TN_OBJECT_H

#include <cstdint>

#include "tn/status.h"
#include "tn/types.h"

// Opaque handles of the frame's object kinds (other kinds declare theirs in their own headers).
struct TnLibCtx;
struct TnErrorCtx;
struct TnMpIntCtx;
struct TnKeyObject;
struct TnAlgorithmObject;
struct TnParameterObject;
struct TnRandomObject;

#define TN_OBJECT_TAG 0x14860000u
#define TN_OBJECT_TAG_MASK 0xFFFF0000u
#define TN_OBJECT_FLAG_MASK 0x0000F000u
// Mask applied before a kind check: keeps the tag and the kind, drops the flags.
#define TN_OBJECT_KIND_CHECK_MASK 0xFFFF0FFFu
// The library-context check also drops the low byte.
#define TN_LIB_CTX_CHECK_MASK 0xFFFF0F00u

// Type-word flags.
#define TARN_OBJECT_CONFIGURED 0x8000u   // an Impl or Param function succeeded on the object
#define TARN_OBJECT_CREATED 0x4000u      // set by TnCreateObject on every object it makes
#define TARN_OBJECT_THREAD_SAFE 0x2000u  // reference count changes under the toolkit lock
#define TARN_OBJECT_FIXED 0x1000u        // key and certificate set functions refuse the object

enum TnObjectKind : uint32_t {
    TN_KIND_IDENTITY = 0x002,
    TN_KIND_DISTRICT = 0x003,
    TN_KIND_IDENTITY_LIST = 0x004,
    TN_KIND_RANDOM = 0x005,
    TN_KIND_ALGORITHM = 0x006,
    TN_KIND_KEY = 0x007,
    TN_KIND_PARAMETER = 0x008,
    TN_KIND_CERT_REQUEST = 0x009,
    TN_KIND_CERT = 0x00a,
    TN_KIND_VERIFY_FAIL_LIST = 0x00b,
    TN_KIND_ERROR_CTX = 0x00d,
    TN_KIND_IBE_CACHE_CTX = 0x00f,
    TN_KIND_CERT_VERIFY_CTX = 0x010,
    TN_KIND_STORAGE_CTX = 0x011,
    TN_KIND_POLICY_CTX = 0x022,
    TN_KIND_TRANSPORT_CTX = 0x023,
    TN_KIND_MP_INT_CTX = 0x024,
    TN_KIND_FILE_CTX = 0x025,
    TN_KIND_PKCS7 = 0x040,
    TN_KIND_RECIP_INFO = 0x042,
    TN_KIND_RECIP_INFO_LIST = 0x044,
    TN_KIND_POSTVANE = 0x048,
    TN_KIND_LEAFVANE = 0x04c,
    TN_KIND_QLN = 0x050,
    TN_KIND_ARBITRARY_STORAGE = 0x060,
    TN_KIND_STREAM = 0x070,
    TN_KIND_TEMPLATE = 0x080,
    TN_KIND_COMPRESS = 0x090,
    TN_KIND_ARCHIVE = 0x0a0,
    TN_KIND_SECURE_ARCHIVE = 0x0b0,
    TN_KIND_LIB_CTX = 0x800,
    TN_KIND_AUTH_TOKEN_LIST = 0x801,
};

// The type word of kind k as a kind check compares it (tag plus kind, no flags).
#define TN_TYPE_WORD(kind) (TN_OBJECT_TAG | (uint32_t)(kind))

// Set and get codes that Impl and Param functions answer, per kind.
#define TN_CODE_MEMORY_IMPL 288
#define TN_CODE_THREAD_IMPL 304
#define TN_CODE_LIB_CTX_SET 320
#define TN_CODE_LIB_CTX_REPLACE 321
#define TN_CODE_LIB_CTX_GET 325
#define TN_CODE_IBE_CACHE_SET 329
#define TN_CODE_ERROR_CTX_SET 331
#define TN_CODE_ERROR_CTX_GET 332
#define TN_CODE_POLICY_SET 336
#define TN_CODE_POLICY_GET 337
#define TN_CODE_TRANSPORT_SET 352
#define TN_CODE_TRANSPORT_GET 353
#define TN_CODE_MP_INT_CTX_SET 368
#define TN_CODE_FILE_CTX_SET 384
#define TN_CODE_CERT_VERIFY_SET 400
#define TN_CODE_VERIFY_FAIL_LIST_SET 408
#define TN_CODE_PKCS7_SET 416
#define TN_CODE_PKCS7_GET 417
#define TN_CODE_RECIP_INFO_SET 420
#define TN_CODE_RECIP_INFO_LIST_SET 422
#define TN_CODE_POSTVANE_SET 433
#define TN_CODE_POSTVANE_GET 434
#define TN_CODE_LEAFVANE_SET 439
#define TN_CODE_LEAFVANE_GET 440
#define TN_CODE_QLN_SET 446
#define TN_CODE_QLN_GET 447
#define TN_CODE_RANDOM_SET 544
#define TN_CODE_ALGORITHM_SET 560
#define TN_CODE_ALGORITHM_GET 564
#define TN_CODE_BLOCK_CIPHER_SET 568
#define TN_CODE_FEEDBACK_SET 569
#define TN_CODE_PADDING_SET 572
#define TN_CODE_KEY_SET 576
#define TN_CODE_KEY_GET 584
#define TN_CODE_CERT_REQUEST_SET 592
#define TN_CODE_CERT_SET 600
#define TN_CODE_CERT_GET 602
#define TN_CODE_PARAMETER_SET 608
#define TN_CODE_PARAMETER_GET 616
#define TN_CODE_IDENTITY_SET 624
#define TN_CODE_IDENTITY_LIST_SET 628
#define TN_CODE_IDENTITY_GET 632
#define TN_CODE_DISTRICT_SET 640
#define TN_CODE_DISTRICT_GET 648
#define TN_CODE_STORAGE_SET 656
#define TN_CODE_STORAGE_GET 657
#define TN_CODE_ARBITRARY_STORAGE_SET 720
#define TN_CODE_STREAM_SET 821
#define TN_CODE_TEMPLATE_SET 832
#define TN_CODE_COMPRESS_SET 848
#define TN_CODE_ARCHIVE_SET 864
#define TN_CODE_SECURE_ARCHIVE_GET 880
#define TN_CODE_SECURE_ARCHIVE_SET 881

// Descriptors.
//
// An Impl function gives a freshly created object its behaviour. It is called once, by the kind's
// create function, as impl(address of the object's handle, info, set code). The handle address is
// passed untyped (for a key object it is a TnKeyObject**). Provider Impls (memory, thread) are
// called with the address of a null handle and an Impl info record.
typedef int (*TnImplFunction)(void* handleAddress, void* info, int code);

// A Param function sets (set code) or reads (get code) one parameter of an object:
// param(object, info, code); for a get the info is the out slot.
// A descriptor called with a code it does not answer returns TN_ERROR_INVALID_TYPE; a read-only
// Param answers the set code with TN_ERROR_INVALID_SET, a set-only Param answers the get code with
// TN_ERROR_INVALID_GET.
typedef int (*TnParamFunction)(void* object, void* info, int code);

// Surrender (progress and cancel). Long operations fill the event record and call the callback;
// a non-zero return stops the operation, which returns that value (by convention
// TN_ERROR_SURRENDER_CANCEL).
struct TnSurrenderEvent {
    int32_t event;
    int32_t value;
    int32_t step;
};
typedef int (*TnSurrenderCallback)(TnLibCtx* libCtx, void* appData, TnSurrenderEvent* event);
// Duplicates application data for a clone (or for attaching to an object): writes the copy
// into *outData.
typedef int (*TnSurrenderCopyFunction)(TnLibCtx* libCtx, void* appData, void** outData);
// Releases application data; *data is the record's data field.
typedef int (*TnSurrenderReleaseFunction)(TnLibCtx* libCtx, void** data);

// The info of the surrender Params (TnAlgorithmParamSurrenderCtx, TnKeyParamSurrenderCtx).
// Copy and release operations are given both or neither.
struct TnSurrenderInfo {
    TnSurrenderCallback callback;
    void* appData;
    TnSurrenderCopyFunction copy;
    TnSurrenderReleaseFunction release;
};

// Adds one reference to a toolkit object. TN_ERROR_NULL_ARG for null, TN_ERROR_INVALID_OBJ when
// the argument is not a toolkit object, TN_ERROR_TOOLKIT_LOCK when a thread-safe object's lock is
// missing.
int TnAcquireObjectReference(void* object);

// Removes one reference from *handleAddress (a TnXxx** of any kind). When the count reaches zero
// the kind's destroy function runs (outside the toolkit lock) and clears the handle; otherwise the
// handle is left as it is. A null address or handle returns 0. Releasing an object whose count is
// already zero does nothing (and asserts in debug builds) so a destroy function never runs twice.
int TnReleaseObjectReference(void* handleAddress);

// Makes an independent copy of a clonable object into *newHandleAddress, which must hold null.
// TN_ERROR_NOT_CLONABLE for kinds without a clone operation (the library context among them).
// A surrender record is carried over to the clone, its copy operation duplicating the data.
int TnCloneObject(void* object, void* newHandleAddress);

#endif  // TN_OBJECT_H
