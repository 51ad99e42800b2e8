// The client policy document: defaults, the parser over the compact XML reader, and the accessors
// the local policy answers from.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto/api/libctx.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/resources.h"
#include "providers/qxlib/source/qxutils.h"
#include "providers/qxlib/source/qxxml.h"
#include "providers/transport/secure/clientpolicy.h"
#include "tn/memory.h"

// This pattern does two jobs. The fall-through accessor hands it out when the document names no
// such district, and the aggressive-district check matches against it when that list is empty.
const char* const kTarnDefaultDistrict = "district.orvanta.com";
const char* const kTarnDefaultInternalHeader = "This message was sent securely using Orvanta Postvane.";
// Used last: the policy's own header comes first, then the string of the build-strings module,
// then this text. The footer below follows the same order, while the internal header skips the
// module.
const char* const kTarnDefaultProvisionedHeader =
    "This message was sent securely using Orvanta Postvane.  Please contact your local administrator or the sender "
    "to learn how to view this message.";
const char* const kTarnDefaultFooter = "This message was sent using Orvanta Postvane.\r\n";
// The $(META), $(SCRIPT) and $(FORM) markers are returned unexpanded by the template accessor, so
// filling them in is left to its caller.
const char* const kTarnDefaultReaderPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "$(META)\n"
    "<title>Protected message</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
    "h1 { font-size: 1.3em; }\n"
    "form { margin-top: 1.5em; }\n"
    "</style>\n"
    "$(SCRIPT)\n"
    "</head>\n"
    "<body>\n"
    "<h1>This message is protected</h1>\n"
    "<p>To read it, open it with the reader below. You may be asked to sign in to your key server.</p>\n"
    "$(FORM)\n"
    "</body>\n"
    "</html>\n";

namespace {

// Resets the list to empty after the release, so the struct can be filled again or released a
// second time without touching the old strings.
void FreeList(TarnStringList* list, TnLibCtx* lib)
{
    freeStringArray(list->items, list->count, lib);
    list->items = nullptr;
    list->count = 0;
}

// Each group is freed before the array that holds the pointers to them. The count goes back to
// zero so that a later release finds nothing to walk.
void FreeSettingsList(TarnClientPolicy* policy, TnLibCtx* lib)
{
    for (uint32_t i = 0; i < policy->clientSettingsCount; ++i) FreeClientSettings(policy->clientSettings[i], lib);
    TnFree(lib, &policy->clientSettings);
    policy->clientSettingsCount = 0;
}

// The kind selects both how ReadKey fills a field and how FreeClientPolicy releases it. Trimmed
// differs from Text in two ways: surrounding blanks are removed, and a text of blanks alone counts
// as not given.
enum class Kind { Int, Text, Trimmed, List, RefreshRate, Settings };

// One row ties an element name to a place in TarnClientPolicy. The kind must agree with the real
// type of the field at that offset, because nothing checks it at compile time.
struct Key {
    const char* element;
    Kind kind;
    size_t offset;
};

// Takes the offset from the field name, so the rows stay right when fields of the policy are
// reordered.
#define KEY(element, kind, field)                              \
    {                                                          \
        element, Kind::kind, offsetof(TarnClientPolicy, field) \
    }
// Parsing and releasing both walk this table. A new text or list field needs a row here, or the
// document can't set it and FreeClientPolicy won't free it. The parameterRefreshRate row names
// only shortPeriod, but its reader fills longPeriod as well.
constexpr Key kKeys[] = {
    KEY("localPolicyLocked", Int, localPolicyLocked),
    KEY("localDomains", List, localDomains),
    KEY("defaultDistrict", Int, defaultDistrict),
    KEY("userWhitelist", List, userWhitelist),
    KEY("federationWhitelist", List, federationWhitelist),
    KEY("provisionedUserList", List, provisionedUsers),
    KEY("provisionedUserDistrict", Trimmed, provisionedUserDistrict),
    KEY("fallThroughDistrict", Trimmed, fallThroughDistrict),
    KEY("messageHeaderInternal", Trimmed, messageHeaderInternal),
    KEY("messageHeaderInternalAndProvisioned", Trimmed, messageHeaderInternalAndProvisioned),
    KEY("messageFooter", Text, messageFooter),
    KEY("parameterRefreshRate", RefreshRate, shortPeriod),
    KEY("strictParameterChecking", Int, strictParameterChecking),
    KEY("parameterAggressiveDistricts", List, aggressiveDistricts),
    KEY("trustedDistricts", List, trustedDistricts),
    KEY("passwordCaching", Int, passwordCaching),
    KEY("ibeAlgorithm", Int, ibeAlgorithm),
    KEY("decryptionSettings", Int, decryptionSettings),
    KEY("sendQLR", Int, sendQLR),
    KEY("qlrTemplate", Text, qlrTemplate),
    KEY("qlr2Template", Text, qlr2Template),
    KEY("msgBodyTemplate", Text, msgBodyTemplate),
    KEY("encryptRules", Text, encryptRules),
    KEY("keyPurgeTime", Int, keyPurgeTime),
    KEY("clientSettings", Settings, clientSettings),
    KEY("defaultQLN", Text, defaultQLN),
    KEY("brand", Trimmed, brand),
    KEY("locale", Trimmed, locale),
};
#undef KEY

// Reaches a field by its byte offset. T must be the field's exact type: int32_t for Int, char* for
// Text and Trimmed, TarnStringList for List. Any other pairing would reinterpret foreign memory.
template <class T>
T& Field(TarnClientPolicy* policy, size_t offset)
{
    return *reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(policy) + offset);
}

// Without a name, any element passes; this is how the loops skip text nodes between elements. With
// a name, the comparison is exact and case-sensitive.
bool IsElement(const QXXmlNode* node, const char* name = nullptr)
{
    return node->type == QX_XML_NODE_ELEMENT && (!name || std::strcmp(node->name, name) == 0);
}

// The one text an element must hold, or null.
const char* OnlyText(const QXXmlNode* element)
{
    // An element with no child at all fails here too, so a text or list key written as an empty
    // element makes the whole document be refused rather than read as an empty value.
    if (element->childCount != 1 || element->children[0]->type != QX_XML_NODE_TEXT) return nullptr;
    return element->children[0]->text;
}

// An empty string counts as blank, since the loop ends without finding anything else.
bool IsBlank(const char* text)
{
    for (; *text; ++text) {
        if (*text != ' ' && *text != '\r' && *text != '\n') return false;
    }
    return true;
}

// Reads one known element into the policy; false when the document breaks the grammar.
bool ReadKey(TarnClientPolicy* policy, const Key& key, const QXXmlNode* element, TnLibCtx* lib, bool* noMemory)
{
    switch (key.kind) {
        case Kind::Int:
            // The value sits in an attribute, not in the element's text. A failed read rejects the
            // document instead of keeping the default.
            return TarnGetIntAttribute(&Field<int32_t>(policy, key.offset), element, "value", lib) == 0;
        case Kind::RefreshRate: {
            // Both numbers go into locals first, so the policy's two periods change together or
            // not at all.
            int32_t shortPeriod = 0, longPeriod = 0;
            if (TarnGetIntAttribute(&shortPeriod, element, "negative", lib) != 0 ||
                TarnGetIntAttribute(&longPeriod, element, "positive", lib) != 0) {
                return false;
            }
            policy->shortPeriod = shortPeriod;
            policy->longPeriod = longPeriod;
            return true;
        }
        case Kind::Text:
        case Kind::Trimmed: {
            const char* text = OnlyText(element);
            if (!text) return false;
            char*& field = Field<char*>(policy, key.offset);
            // Frees the text of an earlier element of the same name, so a repeated key ends with
            // its last value and leaks nothing.
            TnFree(lib, &field);
            // A trimmed key that holds only blanks is not given.
            if (key.kind == Kind::Trimmed && IsBlank(text)) return true;
            field = m_kr_copy_buf(lib, text);
            if (!field) {
                *noMemory = true;
                return false;
            }
            // Trims the policy's own copy in place; the text in the XML tree stays as it was.
            if (key.kind == Kind::Trimmed) qxTrim(field, lib);
            return true;
        }
        case Kind::List: {
            const char* text = OnlyText(element);
            if (!text) return false;
            // The new list is built completely before the old one is released, so a failed build
            // leaves the field holding its former, still valid list.
            TarnStringList fresh{};
            if (makeStringArray(&fresh.items, &fresh.count, text, lib) != TN_SUCCESS) {
                *noMemory = true;
                return false;
            }
            TarnStringList& field = Field<TarnStringList>(policy, key.offset);
            FreeList(&field, lib);
            // A plain struct copy hands the array over to the policy. The local must not be freed
            // afterwards.
            field = fresh;
            return true;
        }
        case Kind::Settings: {
            uint32_t groups = 0;
            // Counts elements only, to size the array. With five children of which two are
            // elements, room for two pointers is allocated and the second pass fills exactly those
            // two slots.
            for (uint32_t i = 0; i < element->childCount; ++i) groups += IsElement(element->children[i]) ? 1 : 0;
            // Stays null when there are no groups. That is still a success: the policy then ends
            // with an empty settings list.
            TarnClientSettings** list = nullptr;
            if (groups && TnMalloc(lib, groups * sizeof(TarnClientSettings*), 0, &list) != TN_SUCCESS) {
                *noMemory = true;
                return false;
            }
            uint32_t made = 0;
            bool ok = true;
            for (uint32_t i = 0; ok && i < element->childCount; ++i) {
                if (!IsElement(element->children[i])) continue;
                TarnClientSettings* group = ParseClientSettings(element->children[i], lib);
                if (!group) {
                    ok = false;
                    break;
                }
                list[made++] = group;
            }
            if (!ok) {
                // Only the first made slots hold groups; the rest of the array was not filled and
                // must not be read.
                for (uint32_t i = 0; i < made; ++i) FreeClientSettings(list[i], lib);
                TnFree(lib, &list);
                return false;
            }
            // The earlier groups are released only now that the whole replacement exists, and then
            // the policy takes over the array and its groups.
            FreeSettingsList(policy, lib);
            policy->clientSettings = list;
            policy->clientSettingsCount = made;
            return true;
        }
    }
    return false;
}

// The list entry is the pattern and the caller's text is the subject, so the argument order
// matters. An empty list matches nothing.
bool MatchesAny(const TarnStringList& patterns, const char* text, TnLibCtx* lib)
{
    for (uint32_t i = 0; i < patterns.count; ++i) {
        if (qxWildcardMatch(patterns.items[i], text, lib)) return true;
    }
    return false;
}

constexpr int kMaxBuildString = 512;  // UTF-16 units

// A string of the build-strings module as a fresh UTF-8 copy, or null when the module or the
// string is missing. The module, an outside library found by name, is loaded on first use and
// kept with the policy.
char* BuildString(TarnClientPolicy* policy, UINT id, TnLibCtx* lib)
{
    // Policy contexts are shared between threads: the first use loads the module once, under a lock.
    static std::mutex loadLock;
    // Copied out under the lock, so that the code after the block reads a local and not the shared
    // field.
    HMODULE module = nullptr;
    {
        std::lock_guard<std::mutex> lock(loadLock);
        // The flag is set before the load and whatever its result, so a missing module is looked
        // for once per policy and not on every call.
        if (!policy->buildStringsTried) {
            policy->buildStringsTried = 1;
            policy->buildStrings = LoadLibraryW(u"KrBuildStrings.dll");
        }
        module = static_cast<HMODULE>(policy->buildStrings);
    }
    if (!module) return nullptr;
    // One unit more than the limit leaves room for the terminator: LoadStringW is given 513 units
    // and returns at most 512 characters, cutting longer strings.
    char16_t text[kMaxBuildString + 1] = {};
    const int length = LoadStringW(static_cast<HINSTANCE>(module), id, text, kMaxBuildString + 1);
    std::string utf8;
    // A length of zero means the string is not in the module. This and a failed conversion both
    // give null, which lets the accessors go on to their built-in text.
    if (length <= 0 || !platform::Utf16ToUtf8(std::u16string_view(text, size_t(length)), utf8)) return nullptr;
    return m_kr_copy_buf(lib, utf8.c_str());
}

}  // namespace

// Null in gives null out, so accessors can pass an unset field straight through. A null result
// therefore means either no text or no memory. The copy belongs to the caller.
char* m_kr_copy_buf(TnLibCtx* libCtx, const char* text)
{
    return text ? TarnDupText(libCtx, text, "m_kr_copy_buf", __LINE__) : nullptr;
}

// Fields not set here stay zero, so texts are null and lists are empty. The accessors read a null
// text as not given and fall back to their default.
TarnClientPolicy* NewClientPolicy(TnLibCtx* libCtx)
{
    auto* policy = static_cast<TarnClientPolicy*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnClientPolicy), 0));
    if (!policy) return nullptr;
    policy->version = 1;
    policy->defaultDistrict = 2;
    policy->shortPeriod = 86400;
    policy->longPeriod = 604800;
    policy->ibeAlgorithm = 1;
    policy->sendQLR = 1;
    policy->keyPurgeTime = -1;
    return policy;
}

// Accepts null and half-filled policies, which ParseClientPolicy relies on when it gives up
// midway.
void FreeClientPolicy(TarnClientPolicy* policy, TnLibCtx* libCtx)
{
    if (!policy) return;
    // Balances the single load made by BuildString. Strings taken from the module were copied, so
    // they outlive it.
    if (policy->buildStrings) FreeLibrary(static_cast<HMODULE>(policy->buildStrings));
    for (const Key& key : kKeys) {
        switch (key.kind) {
            case Kind::Text:
            case Kind::Trimmed:
                TnFree(libCtx, &Field<char*>(policy, key.offset));
                break;
            case Kind::List:
                FreeList(&Field<TarnStringList>(policy, key.offset), libCtx);
                break;
            case Kind::Settings:
                FreeSettingsList(policy, libCtx);
                break;
            // Int and RefreshRate fields are plain numbers and own no memory.
            default:
                break;
        }
    }
    TnFree(libCtx, &policy);
}

TarnClientSettings* NewClientSettings(TnLibCtx* libCtx)
{
    return static_cast<TarnClientSettings*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnClientSettings), 0));
}

// Also used on a group that failed halfway: the list counts cover just the entries stored so far.
void FreeClientSettings(TarnClientSettings* settings, TnLibCtx* libCtx)
{
    if (!settings) return;
    TnFree(libCtx, &settings->name);
    FreeList(&settings->names, libCtx);
    FreeList(&settings->values, libCtx);
    TnFree(libCtx, &settings);
}

// The group's name comes from its own attribute. Each child element gives one setting: its tag is
// the name, its value attribute the value. Children a with value 1 and b with value 2 give names
// a, b, values 1, 2 and count 2. A missing attribute refuses the group, and with it the whole
// document.
TarnClientSettings* ParseClientSettings(const QXXmlNode* element, TnLibCtx* lib)
{
    const char* name = qxTableGet(element->attributes, "name");
    if (!name) return nullptr;
    TarnClientSettings* group = NewClientSettings(lib);
    if (!group) return nullptr;
    uint32_t entries = 0;
    for (uint32_t i = 0; i < element->childCount; ++i) entries += IsElement(element->children[i]) ? 1 : 0;
    bool ok = (group->name = m_kr_copy_buf(lib, name)) != nullptr;
    // A group without settings is valid and keeps both arrays null.
    if (ok && entries) {
        ok = TnMalloc(lib, entries * sizeof(char*), 0, &group->names.items) == TN_SUCCESS &&
             TnMalloc(lib, entries * sizeof(char*), 0, &group->values.items) == TN_SUCCESS;
    }
    for (uint32_t i = 0; ok && i < element->childCount; ++i) {
        const QXXmlNode* setting = element->children[i];
        if (!IsElement(setting)) continue;
        const char* value = qxTableGet(setting->attributes, "value");
        if (!value) {
            ok = false;
            break;
        }
        // Both copies are made before either is stored, so names and values keep equal lengths and
        // entry i of one belongs to entry i of the other.
        char* nameCopy = m_kr_copy_buf(lib, setting->name);
        char* valueCopy = m_kr_copy_buf(lib, value);
        if (!nameCopy || !valueCopy) {
            TnFree(lib, &nameCopy);
            TnFree(lib, &valueCopy);
            ok = false;
            break;
        }
        group->names.items[group->names.count++] = nameCopy;
        group->values.items[group->values.count++] = valueCopy;
        ++group->count;
    }
    if (!ok) {
        FreeClientSettings(group, lib);
        return nullptr;
    }
    return group;
}

// Returns a policy built on the defaults with the document's keys laid over them, or null. There
// is no partial result: one bad known element discards everything. The caller frees the policy
// with the same library context.
TarnClientPolicy* ParseClientPolicy(const char* text, TnLibCtx* libCtx)
{
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    if (length > UINT32_MAX) return nullptr;
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    TarnClientPolicy* policy = nullptr;
    // The steps stop at the first failure, while both destroy calls further down run in every
    // case, possibly on a stream or parser that is still null.
    bool ok = qxInputStreamCreate(QXInputStreamImplString, text, uint32_t(length), 0, &stream, libCtx) == 0 &&
              qxXmlParserCreate(&parser, libCtx) == 0 && qxXmlParserParse(parser, stream, libCtx) == 0;
    qxInputStreamDestroy(&stream, libCtx);
    const QXXmlNode* root = ok ? parser->root : nullptr;
    int32_t version = 0;
    // The root is checked before a policy is allocated, so a foreign document or a version other
    // than 1 or 2 costs no policy.
    ok = root && IsElement(root, "clientPolicy") && TarnGetIntAttribute(&version, root, "version", libCtx) == 0 &&
         (version == 1 || version == 2);
    if (ok) ok = (policy = NewClientPolicy(libCtx)) != nullptr;
    if (ok) policy->version = version;
    bool noMemory = false;
    for (uint32_t i = 0; ok && i < root->childCount; ++i) {
        const QXXmlNode* child = root->children[i];
        if (!IsElement(child)) continue;
        // An element without a row in the table is skipped and leaves ok true, so unknown keys
        // don't invalidate a document.
        for (const Key& key : kKeys) {
            if (std::strcmp(child->name, key.element) == 0) {
                ok = ReadKey(policy, key, child, libCtx, &noMemory);
                break;
            }
        }
    }
    // The tree can go at this point because ReadKey copied the texts it kept. Nothing after this
    // line may use root or its children.
    qxXmlParserDestroy(&parser, libCtx);
    if (!ok) {
        FreeClientPolicy(policy, libCtx);
        return nullptr;
    }
    return policy;
}

// A null result means that even the default policy could not be allocated. A refused document
// gives the defaults with *parsed set to 0, so callers that must tell the two apart have to look
// at parsed.
TarnClientPolicy* ParseClientPolicyOrDefault(const char* text, TnLibCtx* libCtx, int* parsed)
{
    TarnClientPolicy* policy = ParseClientPolicy(text, libCtx);
    if (parsed) *parsed = policy ? 1 : 0;
    return policy ? policy : NewClientPolicy(libCtx);
}

m_kr_cp* m_kr_cp_new(TnLibCtx* libCtx, const char* xml, int* parsed)
{
    auto* handle = static_cast<m_kr_cp*>(TARN_ALLOC_ZERO(libCtx, sizeof(m_kr_cp), 0));
    // On this path *parsed is left untouched.
    if (!handle) return nullptr;
    handle->libCtx = libCtx;
    handle->policy = ParseClientPolicyOrDefault(xml, libCtx, parsed);
    // The null return for a missing policy rests on TnFree clearing the pointer whose address it
    // gets.
    if (!handle->policy) TnFree(libCtx, &handle);
    return handle;
}

void m_kr_cp_free(m_kr_cp* handle)
{
    if (!handle) return;
    TnLibCtx* lib = handle->libCtx;
    FreeClientPolicy(handle->policy, lib);
    TnFree(lib, &handle);
}

// Compares whole strings exactly, with no wildcards, unlike the trusted-district check, which uses
// the same list as patterns.
int m_kr_cp_is_local_domain(const m_kr_cp* cp, const char* domain)
{
    if (!cp || !domain) return 0;
    const TarnStringList& list = cp->policy->localDomains;
    for (uint32_t i = 0; i < list.count; ++i) {
        if (std::strcmp(list.items[i], domain) == 0) return 1;
    }
    return 0;
}

// Null means an empty list or a failed copy. As in the accessors below, cp itself must not be
// null.
char* m_kr_cp_first_local_domain(const m_kr_cp* cp)
{
    const TarnStringList& list = cp->policy->localDomains;
    return list.count ? m_kr_copy_buf(cp->libCtx, list.items[0]) : nullptr;
}

int m_kr_cp_in_federation_whitelist(const m_kr_cp* cp, const char* address, uint32_t* whitelistCount)
{
    // The count lets a caller tell an absent whitelist from a miss: 0 with a count of 0 means
    // nothing was configured, 0 with a count of 3 means three patterns were tried in vain.
    if (whitelistCount) *whitelistCount = cp->policy->federationWhitelist.count;
    return MatchesAny(cp->policy->federationWhitelist, address, cp->libCtx) ? 1 : 0;
}

int m_kr_cp_is_provisioned_user(const m_kr_cp* cp, const char* address)
{
    return MatchesAny(cp->policy->provisionedUsers, address, cp->libCtx) ? 1 : 0;
}

int m_kr_cp_is_aggressive_district(const m_kr_cp* cp, const char* district)
{
    const TarnStringList& list = cp->policy->aggressiveDistricts;
    // An empty list does not mean that no district is aggressive: the built-in default district
    // still is. Once the document lists any pattern, the default no longer counts unless it is
    // listed too.
    if (list.count == 0) return qxWildcardMatch(kTarnDefaultDistrict, district, cp->libCtx);
    return MatchesAny(list, district, cp->libCtx) ? 1 : 0;
}

// Local domains count as trusted without being listed, and here their entries act as wildcard
// patterns.
int m_kr_cp_is_trusted_district(const m_kr_cp* cp, const char* district)
{
    return MatchesAny(cp->policy->trustedDistricts, district, cp->libCtx) ||
                   MatchesAny(cp->policy->localDomains, district, cp->libCtx)
               ? 1
               : 0;
}

// Has no built-in default, so an unset or blank district comes back as null.
char* m_kr_cp_provisioned_district(const m_kr_cp* cp)
{
    return m_kr_copy_buf(cp->libCtx, cp->policy->provisionedUserDistrict);
}

char* m_kr_cp_fall_through_district(const m_kr_cp* cp)
{
    const char* text = cp->policy->fallThroughDistrict;
    return m_kr_copy_buf(cp->libCtx, text ? text : kTarnDefaultDistrict);
}

char* m_kr_cp_internal_header(const m_kr_cp* cp)
{
    const char* text = cp->policy->messageHeaderInternal;
    return m_kr_copy_buf(cp->libCtx, text ? text : kTarnDefaultInternalHeader);
}

char* m_kr_cp_provisioned_header(const m_kr_cp* cp)
{
    const char* text = cp->policy->messageHeaderInternalAndProvisioned;
    // The module is asked only when the policy has no text, so a document that sets this header
    // doesn't cause the load. The call can change the policy's module fields although cp is const.
    char* fromModule = text ? nullptr : BuildString(cp->policy, 10001, cp->libCtx);
    return fromModule ? fromModule : m_kr_copy_buf(cp->libCtx, text ? text : kTarnDefaultProvisionedHeader);
}

char* m_kr_cp_footer(const m_kr_cp* cp)
{
    const char* text = cp->policy->messageFooter;
    char* fromModule = text ? nullptr : BuildString(cp->policy, 10002, cp->libCtx);
    return fromModule ? fromModule : m_kr_copy_buf(cp->libCtx, text ? text : kTarnDefaultFooter);
}

char* m_kr_cp_reader_template(const m_kr_cp* cp)
{
    const char* text = cp->policy->qlrTemplate;
    return m_kr_copy_buf(cp->libCtx, text ? text : kTarnDefaultReaderPage);
}
