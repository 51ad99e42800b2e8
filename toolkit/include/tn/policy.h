// Policy contexts: the toolkit asks one every question whose answer an administrator decides.
// Questions are numbered information ids; a provider answers them. The system's provider is the
// local policy, built from the client-policy XML document (TnPolicyImplXmlBuffer).
#ifndef TN_POLICY_H
#define TN_POLICY_H

#include <cstdint>

#include "tn/object.h"

struct TnPolicyCtx;

// Information ids, with the argument each takes and the form of its answer.
#define TN_POLICY_INFO_IDENTITY_LOCAL 257        // identity; text: its domain when local
#define TN_POLICY_INFO_PROVISIONED_DISTRICT 258  // identity; text
#define TN_POLICY_INFO_NONE 259                  // no result
#define TN_POLICY_INFO_FED_WHITELIST 260         // identity; TnPolicyFedWhitelist
#define TN_POLICY_INFO_FALL_THROUGH 261          // text
#define TN_POLICY_INFO_AGGRESSIVE 262            // district object; number
#define TN_POLICY_INFO_REFRESH_SHORT 263         // number, seconds
#define TN_POLICY_INFO_REFRESH_LONG 264          // number, seconds
#define TN_POLICY_INFO_STRICT 265                // number: bit 0 strict, bit 1 no override
#define TN_POLICY_INFO_TRUSTED 266               // district object; number
#define TN_POLICY_INFO_CREDENTIAL_CACHE 267      // number: -1 or 0
#define TN_POLICY_INFO_LOCAL_DOMAIN 268          // text
#define TN_POLICY_INFO_HEADER_FOOTER 1281        // const int32_t* flag; text
#define TN_POLICY_INFO_FOOTER 1282               // text
#define TN_POLICY_INFO_QLR_TEMPLATE 1284         // text
#define TN_POLICY_INFO_QLR_LOCATION 1285         // text
#define TN_POLICY_INFO_DECRYPT 1286              // number
#define TN_POLICY_INFO_QLN2_TEMPLATE 1287        // text
#define TN_POLICY_INFO_BODY_TEMPLATE 1288        // text
#define TN_POLICY_INFO_ENCRYPT_RULES 1289        // text
#define TN_POLICY_INFO_IBE_ALGORITHM 1290        // number
#define TN_POLICY_INFO_HEADER_INTERNAL 1296      // text
#define TN_POLICY_INFO_HEADER_EXTERNAL 1297      // text
#define TN_POLICY_INFO_BRAND 1298                // text
#define TN_POLICY_INFO_LOCALE 1300               // text
#define TN_POLICY_INFO_KEY_PURGE_TIME 1537       // number: seconds, or -1

// Answer forms. A text answer keeps its text in the same block, after the record.
struct TnPolicyNumber {
    int32_t value;
};
struct TnPolicyText {
    char* text;
    uint32_t length;
};
struct TnPolicyFedWhitelist {
    char* district;
    uint32_t length;
    int32_t verdict;  // 0 no whitelist configured, 1 not on it, 2 on it
};

// Creates a policy context (kind 0x022, thread-safe, strict checking left to the policy) and
// applies the Impl with code 336. No Impl: TN_ERROR_NO_IMPL; a failing Impl destroys the object.
int TnCreatePolicyCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPolicyCtx** ctx);
// Another kind: TN_ERROR_INVALID_POLICY_CTX.
int TnDestroyPolicyCtx(TnPolicyCtx** ctx);
int TnSetPolicyParam(TnPolicyCtx* ctx, TnParamFunction param, void* info);  // code 336
int TnGetPolicyParam(TnPolicyCtx* ctx, TnParamFunction param, void* out);   // code 337

// The local policy: info is the client-policy XML text (NUL-terminated; copied). A text that does
// not parse gives the default policy (TnPolicyParamDocumentStatus says so); a null text
// TN_ERROR_INVALID_ASSOCIATED_INFO.
int TnPolicyImplXmlBuffer(void* handleAddress, void* info, int code);

// Get: *(const char**)out, the brand (cached in the context); none: TN_ERROR_GET_INFO_UNAVAILABLE.
// Not settable.
int TnPolicyParamBrand(void* ctx, void* out, int code);
// The same for the locale.
int TnPolicyParamLocale(void* ctx, void* out, int code);
// Set only: info points to an int32_t 0 or 1. Refused with TN_ERROR_INVALID_SET when it differs
// from the policy's strict setting and the policy forbids overriding it.
int TnPolicyParamStrictParamCheck(void* ctx, void* info, int code);
// Get only: *(int32_t*)out is 0 when the context's policy document was used, or
// TN_ERROR_UNKNOWN_POLICY when it did not parse and the default policy stands in for it.
int TnPolicyParamDocumentStatus(void* ctx, void* out, int code);

#endif  // TN_POLICY_H
