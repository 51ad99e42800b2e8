// The local policy's answers to the information ids.
#include <cstring>
#include <string>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "providers/policy/policyctx.h"
#include "providers/transport/secure/clientpolicy.h"
#include "tn/district.h"
#include "tn/memory.h"

// Answers information ids from the parsed client policy that the context holds in localData. A
// switch picks the policy field or the m_kr_cp query for the id, and small helpers wrap the value
// in a number record or a text record that the asker frees with TarnPolicyFreeInfo. A text
// question with nothing to report succeeds with a null result, so askers have to check the result
// as well as the status.
static constexpr const char* kTarnModule = "providers/policy/localdefault/policyinfo";

namespace {

int Number(TnPolicyCtx* ctx, int32_t value, void** result)
{
    auto* number = static_cast<TnPolicyNumber*>(TARN_ALLOC(ctx->header.libCtx, sizeof(TnPolicyNumber), 0));
    // On failure *result is left alone, which is why the get-info function nulls it before the
    // switch.
    if (!number) return TN_ERROR_MEMORY;
    number->value = value;
    *result = number;
    return TN_SUCCESS;
}

// A text answer: the record and the text in one block. Null text: no result.
int Text(TnPolicyCtx* ctx, const char* text, size_t length, void** result)
{
    if (!text) return TN_SUCCESS;
    // The text sits right behind the record, so one free releases both. For "fr" the block is the
    // record plus 3 bytes: two letters and the terminator, which length does not count.
    auto* answer = static_cast<TnPolicyText*>(TARN_ALLOC(ctx->header.libCtx, sizeof(TnPolicyText) + length + 1, 0));
    if (!answer) return TN_ERROR_MEMORY;
    answer->text = reinterpret_cast<char*>(answer + 1);
    answer->length = uint32_t(length);
    std::memcpy(answer->text, text, length);
    answer->text[length] = '\0';
    *result = answer;
    return TN_SUCCESS;
}

// An accessor's fresh copy becomes a text answer; the copy is freed either way.
int TextFromCopy(TnPolicyCtx* ctx, char* copy, void** result)
{
    int status = copy ? Text(ctx, copy, std::strlen(copy), result) : TN_SUCCESS;
    TnFree(ctx->header.libCtx, &copy);
    return status;
}

int TextOrNone(TnPolicyCtx* ctx, const char* text, void** result)
{
    // TextFromCopy frees what it is given, and the field still belongs to the policy, so the field
    // is copied first.
    return TextFromCopy(ctx, m_kr_copy_buf(ctx->header.libCtx, text), result);
}

// The lower-case address of an identity and its domain; false when it has none.
bool AddressOf(void* identity, const char** address, uint32_t* addressLength, const char** domain,
               uint32_t* domainLength)
{
    // The null test comes first so that the accessor is not called without an identity.
    if (!identity || TarnGetEmailAddressParts(static_cast<TnIdentityObject*>(identity), address, addressLength, domain,
                                              domainLength) != TN_SUCCESS) {
        return false;
    }
    return *address != nullptr;
}

const char* DomainOf(void* district)
{
    const char* domain = nullptr;
    // A null district or a failed lookup gives null, which the aggressive and trusted questions
    // turn into the answer 0 instead of an error.
    if (!district || TnGetDistrictParam(static_cast<TnDistrictObject*>(district), TnDistrictParamDomainName, &domain) !=
                         TN_SUCCESS) {
        return nullptr;
    }
    return domain;
}

}  // namespace

int TarnLocalPolicyGetInfoAlloc(TnPolicyCtx* ctx, int id, void* argument, void** result)
{
    *result = nullptr;
    // TnPolicyImplXmlBuffer stores the handle before it installs this function, so localData is
    // set by the time a question gets here.
    auto* cp = static_cast<const m_kr_cp*>(ctx->localData);
    const TarnClientPolicy& p = *cp->policy;
    int status = TN_SUCCESS;
    switch (id) {
        case TN_POLICY_INFO_IDENTITY_LOCAL:
        case TN_POLICY_INFO_PROVISIONED_DISTRICT: {
            const char *address = nullptr, *domain = nullptr;
            uint32_t addressLength = 0, domainLength = 0;
            // Without an address the question still succeeds: status stays TN_SUCCESS and the
            // result stays null.
            if (!AddressOf(argument, &address, &addressLength, &domain, &domainLength)) break;
            if (id == TN_POLICY_INFO_IDENTITY_LOCAL) {
                const std::string domainText(domain, domainLength);
                if (m_kr_cp_is_local_domain(cp, domainText.c_str())) {
                    status = Text(ctx, domain, domainLength, result);
                }
            } else {
                const std::string addressText(address, addressLength);
                if (m_kr_cp_is_provisioned_user(cp, addressText.c_str())) {
                    status = TextOrNone(ctx, p.provisionedUserDistrict, result);
                }
            }
            break;
        }
        case TN_POLICY_INFO_NONE:
            break;
        case TN_POLICY_INFO_FED_WHITELIST:
            // The verdict names the district that serves the address, which district
            // determination finds; until it is there this question has no answer.
            status = TN_ERROR_UNIMPLEMENTED;
            break;
        case TN_POLICY_INFO_FALL_THROUGH:
            status = TextFromCopy(ctx, m_kr_cp_fall_through_district(cp), result);
            break;
        case TN_POLICY_INFO_AGGRESSIVE:
        case TN_POLICY_INFO_TRUSTED: {
            const char* domain = DomainOf(argument);
            int32_t yes = 0;
            if (domain) {
                yes = id == TN_POLICY_INFO_AGGRESSIVE ? m_kr_cp_is_aggressive_district(cp, domain)
                                                      : m_kr_cp_is_trusted_district(cp, domain);
            }
            status = Number(ctx, yes, result);
            break;
        }
        case TN_POLICY_INFO_REFRESH_SHORT:
            status = Number(ctx, p.shortPeriod, result);
            break;
        case TN_POLICY_INFO_REFRESH_LONG:
            status = Number(ctx, p.longPeriod, result);
            break;
        case TN_POLICY_INFO_STRICT:
            // An override other than -1 replaces the whole policy value, so the "no override" bit
            // (2) disappears with it: policy 3 overridden with 1 answers 1.
            // TnPolicyParamStrictParamCheck depends on this and clears the override before it
            // asks.
            status = Number(ctx, (ctx->strict != -1 ? ctx->strict : p.strictParameterChecking) & 3, result);
            break;
        case TN_POLICY_INFO_CREDENTIAL_CACHE:
            // Enabled is reported as -1, not as the 1 that the decrypt question uses, so a
            // comparison with 1 would miss it.
            status = Number(ctx, p.passwordCaching != 0 ? -1 : 0, result);
            break;
        case TN_POLICY_INFO_LOCAL_DOMAIN:
            status = TextFromCopy(ctx, m_kr_cp_first_local_domain(cp), result);
            break;
        case TN_POLICY_INFO_HEADER_FOOTER:
            // The argument selects the text, nonzero for the internal header and 0 for the footer,
            // so there is no answer without it.
            if (!argument) {
                status = TN_ERROR_INVALID_TYPE;
                break;
            }
            status = TextFromCopy(
                ctx, *static_cast<const int32_t*>(argument) ? m_kr_cp_internal_header(cp) : m_kr_cp_footer(cp), result);
            break;
        case TN_POLICY_INFO_FOOTER:
            status = TextFromCopy(ctx, m_kr_cp_footer(cp), result);
            break;
        case TN_POLICY_INFO_QLR_TEMPLATE:
            status = TextFromCopy(ctx, m_kr_cp_reader_template(cp), result);
            break;
        case TN_POLICY_INFO_QLR_LOCATION:
            status = TextOrNone(ctx, p.defaultQLN, result);
            break;
        case TN_POLICY_INFO_DECRYPT:
            // Any nonzero setting is folded to 1: a document value of 5 answers 1.
            status = Number(ctx, p.decryptionSettings != 0 ? 1 : 0, result);
            break;
        case TN_POLICY_INFO_QLN2_TEMPLATE:
            status = TextOrNone(ctx, p.qlr2Template, result);
            break;
        case TN_POLICY_INFO_BODY_TEMPLATE:
            status = TextOrNone(ctx, p.msgBodyTemplate, result);
            break;
        case TN_POLICY_INFO_ENCRYPT_RULES:
            status = TextOrNone(ctx, p.encryptRules, result);
            break;
        case TN_POLICY_INFO_IBE_ALGORITHM:
            status = Number(ctx, p.ibeAlgorithm, result);
            break;
        case TN_POLICY_INFO_HEADER_INTERNAL:
            status = TextFromCopy(ctx, m_kr_cp_internal_header(cp), result);
            break;
        case TN_POLICY_INFO_HEADER_EXTERNAL:
            status = TextFromCopy(ctx, m_kr_cp_provisioned_header(cp), result);
            break;
        case TN_POLICY_INFO_BRAND:
            status = TextOrNone(ctx, p.brand, result);
            break;
        case TN_POLICY_INFO_LOCALE:
            status = TextOrNone(ctx, p.locale, result);
            break;
        case TN_POLICY_INFO_KEY_PURGE_TIME:
            // Times below one week (604800 seconds) are reported as -1: 86400 gives -1, while
            // 604800 itself is passed on.
            status = Number(ctx, p.keyPurgeTime >= 604800 ? p.keyPurgeTime : -1, result);
            break;
        default:
            status = TN_ERROR_POLICY_NOT_SUPPORTED;
            break;
    }
    // TarnPolicyAnswered counts the unimplemented status as an answer, so it is returned without a
    // log entry.
    if (status != TN_SUCCESS && status != TN_ERROR_UNIMPLEMENTED) TARN_LOG_ORIGIN(nullptr, ctx, status);
    return status;
}
