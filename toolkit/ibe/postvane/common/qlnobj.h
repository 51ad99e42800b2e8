// Internal view of the browser-readable message object: the operation slots its Impls fill and
// the parameter ids that the parameter descriptors hand to them.
#ifndef IBE_POSTVANE_COMMON_QLNOBJ_H
#define IBE_POSTVANE_COMMON_QLNOBJ_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/qln.h"

enum : int {
    TARN_QLN_SUBJECT = 2,
    TARN_QLN_SENDER_ID = 3,
    TARN_QLN_RECIPIENT_LIST = 5,
    TARN_QLN_AES128_CBC = 8,
    TARN_QLN_MESSAGE_TIME = 9,
    TARN_QLN_CONTENT_TYPE = 13,
    TARN_QLN_CHARACTER_SET = 14,
    TARN_QLN_ORIGINAL_CHARACTER_SET = 15,
    TARN_QLN_FILE_NAME = 16,
    TARN_QLN_RECIPIENT_INDEX = 18,
    TARN_QLN_SIGNER_LIST = 19,
    TARN_QLN_CONTENT_DESCRIPTORS = 20,
    TARN_QLN_PRIMARY_LIST = 21,
    TARN_QLN_CC_LIST = 22,
    TARN_QLN_CURRENT_ENTRY = 24,
    TARN_QLN_TEMPLATE_CHARSET = 28,
    TARN_QLN_SUPPORTED_VERSION = 30,
    TARN_QLN_MESSAGE_FORMAT = 31,
    TARN_QLN_BODY_SIZE = 32,
    TARN_QLN_ATTACHMENT_COUNT = 34,
    TARN_QLN_DATA_FILL = 36,
    TARN_QLN_BRAND_INFO = 42,
    TARN_QLN_LOCALE = 43,
    TARN_QLN_CONTENT_INTACT = 44,
};

// Permission mask of a parameter.
#define TARN_QLN_MAY_GET 1u
#define TARN_QLN_MAY_SET 2u
#define TARN_QLN_SET_NEEDS_INFO 4u

struct TnQLNObject {
    TarnObjectHeader header;
    void* local;
    void (*destroyCtx)(TnQLNObject* object);
    int (*setParam)(TnQLNObject* object, int id, void* info);
    int (*getParam)(TnQLNObject* object, int id, void* out);
    int (*writeInit)(TnQLNObject* object, void* policy, void* storage, void* transport, TnRandomObject* random);
    int (*writeUpdate)(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                       unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*writeFinal)(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                      unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*readInit)(TnQLNObject* object);
    int (*readUpdate)(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                      unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*readFinal)(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                     unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*verify)(TnQLNObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                  void* verifyArgument, void* verifyFailureList, int* result);
};

inline bool TarnIsQLN(const void* object)
{
    return TarnIsKind(object, TN_KIND_QLN);
}

// Checks an Impl call: the set code (else TN_ERROR_INVALID_TYPE) and a QLN object without an Impl
// yet (else TN_ERROR_INVALID_QLN_OBJ). Returns the object or null.
TnQLNObject* TarnQLNImplCheck(void* handleAddress, int code, int* status);

// The common parameter rule: permission mask, info presence, then the object's operation.
int TarnQLNParamCommon(void* object, int code, uint32_t mask, int id, void* info);

// The version-1 mail reader inside a version-1 page reader (null for other Impls).
struct TnPostvaneObject;
TnPostvaneObject* TarnQLNVersion1Reader(TnQLNObject* object);

// 0 when the list is usable: count 0, or an array of count present addresses.
int TnQLNValidateEmailRecipientList(const TnQLNEmailRecipientList* list);

#endif  // IBE_POSTVANE_COMMON_QLNOBJ_H
