// The client policy document: its record with every key's default, the parser, and the handle
// through which the local policy provider answers policy questions.
#ifndef TARN_PROVIDERS_TRANSPORT_SECURE_CLIENTPOLICY_H
#define TARN_PROVIDERS_TRANSPORT_SECURE_CLIENTPOLICY_H

#include <cstdint>

#include "tn/libctx.h"

// A list of owned texts.
struct TarnStringList {
    char** items;
    uint32_t count;
};

struct TarnClientSettings {
    char* name;
    TarnStringList names;
    TarnStringList values;
    uint32_t count;
};

struct TarnClientPolicy {
    int32_t version;  // 1 or 2
    int32_t localPolicyLocked;
    TarnStringList localDomains;
    int32_t defaultDistrict;
    TarnStringList userWhitelist;
    TarnStringList federationWhitelist;
    TarnStringList provisionedUsers;
    char* provisionedUserDistrict;
    char* fallThroughDistrict;
    char* messageHeaderInternal;
    char* messageHeaderInternalAndProvisioned;
    char* messageFooter;
    int32_t shortPeriod;  // seconds
    int32_t longPeriod;   // seconds
    int32_t strictParameterChecking;
    TarnStringList aggressiveDistricts;
    TarnStringList trustedDistricts;
    int32_t passwordCaching;
    int32_t ibeAlgorithm;
    int32_t decryptionSettings;
    int32_t sendQLR;
    char* qlrTemplate;
    char* qlr2Template;
    char* msgBodyTemplate;
    char* encryptRules;
    int32_t keyPurgeTime;
    TarnClientSettings** clientSettings;
    uint32_t clientSettingsCount;
    char* defaultQLN;
    char* brand;
    char* locale;
    void* buildStrings;         // the build-strings module, once loaded
    int32_t buildStringsTried;  // loaded on first use only
};

// The fixed values of the suite that the policy falls back on.
extern const char* const kTarnDefaultDistrict;        // fall-through and aggressive-refresh default
extern const char* const kTarnDefaultInternalHeader;  // header of internal messages
extern const char* const kTarnDefaultProvisionedHeader;
extern const char* const kTarnDefaultFooter;
extern const char* const kTarnDefaultReaderPage;  // holds $(META), $(SCRIPT) and $(FORM)

TarnClientPolicy* NewClientPolicy(TnLibCtx* libCtx);
void FreeClientPolicy(TarnClientPolicy* policy, TnLibCtx* libCtx);
TarnClientSettings* NewClientSettings(TnLibCtx* libCtx);
void FreeClientSettings(TarnClientSettings* settings, TnLibCtx* libCtx);
// A settings group element: its "name" attribute and one child element per setting carrying
// "value". Null when either is missing (or memory runs out).
struct QXXmlNode;
TarnClientSettings* ParseClientSettings(const QXXmlNode* element, TnLibCtx* libCtx);
// The policy a document describes, or null when it does not parse (or memory runs out).
TarnClientPolicy* ParseClientPolicy(const char* text, TnLibCtx* libCtx);
// ParseClientPolicy, falling back on the default policy for a null or unreadable text; null only
// when memory runs out. *parsed (may be null) tells whether the text was used.
TarnClientPolicy* ParseClientPolicyOrDefault(const char* text, TnLibCtx* libCtx, int* parsed = nullptr);

// The policy handle the local policy provider holds.
struct m_kr_cp {
    TnLibCtx* libCtx;
    TarnClientPolicy* policy;
};
m_kr_cp* m_kr_cp_new(TnLibCtx* libCtx, const char* xml, int* parsed = nullptr);
void m_kr_cp_free(m_kr_cp* handle);
// A fresh copy of text (freed through the library context), or null for null.
char* m_kr_copy_buf(TnLibCtx* libCtx, const char* text);

// Accessors. Text answers are fresh copies, or null.
int m_kr_cp_is_local_domain(const m_kr_cp* cp, const char* domain);
char* m_kr_cp_first_local_domain(const m_kr_cp* cp);
int m_kr_cp_in_federation_whitelist(const m_kr_cp* cp, const char* address, uint32_t* whitelistCount);
int m_kr_cp_is_provisioned_user(const m_kr_cp* cp, const char* address);
int m_kr_cp_is_aggressive_district(const m_kr_cp* cp, const char* district);
int m_kr_cp_is_trusted_district(const m_kr_cp* cp, const char* district);
char* m_kr_cp_provisioned_district(const m_kr_cp* cp);
char* m_kr_cp_fall_through_district(const m_kr_cp* cp);
char* m_kr_cp_internal_header(const m_kr_cp* cp);
char* m_kr_cp_provisioned_header(const m_kr_cp* cp);
char* m_kr_cp_footer(const m_kr_cp* cp);
char* m_kr_cp_reader_template(const m_kr_cp* cp);

#endif  // TARN_PROVIDERS_TRANSPORT_SECURE_CLIENTPOLICY_H
