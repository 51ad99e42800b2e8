/*
 * Answers a mail host's policy questions by forwarding each property to the stored policy and
 * turning the value into its COM type. Over makes the object first and gives it the policy
 * afterwards; until then Held throws inside each getter's lambda. The two directory group
 * properties also go through LoadGroups, which asks the rules engine for an array that the object
 * keeps until its destructor. Table offers the same getters to late-bound callers, so both ways of
 * calling end in one implementation.
 */
#include "session/PluginPolicy.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "adapters/ComText.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "pluginlib/TgPolicy.h"
#include "session/Getters.h"

using krcom2::GuardedGet;
using krcom2::ToBstr;
using platform::com::ComPtr;

namespace {

// VARIANT_TRUE is -1, not 1, so a plain conversion of true would give a value that fails a
// comparison with VARIANT_TRUE.
VARIANT_BOOL Bool(bool value)
{
    return value ? VARIANT_TRUE : VARIANT_FALSE;
}

// A dispatch member over a getter of no arguments whose value a VARIANT of `vt` carries.
template <class Value, VARTYPE vt>
platform::com::DispatchMember<CPluginPolicy> Getter(const char16_t* name, DISPID id,
                                                    HRESULT (CPluginPolicy::*get)(Value*))
{
    return {name, id, DISPATCH_PROPERTYGET, [get](CPluginPolicy& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
                // Starts as null or zero, so nothing uninitialised is read whatever the getter
                // does.
                Value value{};
                HRESULT hr = (self.*get)(&value);
                if (FAILED(hr)) return hr;
                if (!result) {
                    // With no VARIANT to receive it, the string has no owner left and would leak.
                    if constexpr (vt == VT_BSTR) SysFreeString(value);
                    return hr;
                }
                // The type is set only after the getter succeeded, so a failed call leaves the
                // caller's VARIANT untouched. The branches below choose the union field by `vt`;
                // the last one writes lVal, so a new entry with a type other than VT_BSTR, VT_BOOL
                // or VT_I4 needs its own branch.
                result->vt = vt;
                if constexpr (vt == VT_BSTR) {
                    result->bstrVal = value;
                } else if constexpr (vt == VT_BOOL) {
                    result->boolVal = value;
                } else {
                    result->lVal = value;
                }
                return hr;
            }};
}

}  // namespace

// Built on the first call and shared by all objects, which works because entries hold member
// pointers and receive the object as `self`. ActiveDirectoryInRulesItem is written out by hand
// since it is the entry that takes an argument.
const platform::com::DispatchTable<CPluginPolicy>& CPluginPolicy::Table()
{
    static const platform::com::DispatchTable<CPluginPolicy> table{
        Getter<VARIANT_BOOL, VT_BOOL>(u"BccSupportEnabled", 1, &CPluginPolicy::get_BccSupportEnabled),
        Getter<BSTR, VT_BSTR>(u"BccXHeaderName", 2, &CPluginPolicy::get_BccXHeaderName),
        Getter<BSTR, VT_BSTR>(u"BccXHeaderValue", 3, &CPluginPolicy::get_BccXHeaderValue),
        Getter<VARIANT_BOOL, VT_BOOL>(u"SecureConversationsEnabled", 4, &CPluginPolicy::get_SecureConversationsEnabled),
        Getter<BSTR, VT_BSTR>(u"EncryptionRules", 5, &CPluginPolicy::get_EncryptionRules),
        Getter<VARIANT_BOOL, VT_BOOL>(u"StoreEncryptedEnabled", 6, &CPluginPolicy::get_StoreEncryptedEnabled),
        Getter<BSTR, VT_BSTR>(u"MessageFooter", 7, &CPluginPolicy::get_MessageFooter),
        Getter<LONG, VT_I4>(u"ActiveDirectoryInRulesCount", 8, &CPluginPolicy::get_ActiveDirectoryInRulesCount),
        {u"ActiveDirectoryInRulesItem", 9, DISPATCH_PROPERTYGET,
         [](CPluginPolicy& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT index;
             VariantInit(&index);
             // Only lVal is read afterwards, so the index is asked for as VT_I4; a failure returns
             // before any string exists.
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &index); FAILED(hr)) return hr;
             BSTR group = nullptr;
             HRESULT hr = self.get_ActiveDirectoryInRulesItem(index.lVal, &group);
             // On success the VARIANT takes over the string. In every other case it is freed here,
             // and SysFreeString accepts the null that a failed getter leaves.
             if (SUCCEEDED(hr) && result) {
                 result->vt = VT_BSTR;
                 result->bstrVal = group;
             } else {
                 SysFreeString(group);
             }
             return hr;
         }},
        Getter<LONG, VT_I4>(u"AutoKeyPrefetchEnabled", 10, &CPluginPolicy::get_AutoKeyPrefetchEnabled),
    };
    return table;
}

CPluginPolicy::CPluginPolicy()
    : platform::com::Object<CPluginPolicy, IPluginPolicy>(&CKrCOM2Module::Instance().Objects())
{
}

CPluginPolicy::~CPluginPolicy()
{
    FreeGroups();
}

ComPtr<IPluginPolicy> CPluginPolicy::Over(std::shared_ptr<KrStored::Policy> policy)
{
    ComPtr<IPluginPolicy> out;
    if (FAILED(CreateInstance(nullptr, IID_IPluginPolicy, reinterpret_cast<void**>(&out)))) return {};
    // The downcast holds because CreateInstance of this very class has just made the object. The
    // policy goes in before the reference is returned, so the caller never meets the half-made
    // state.
    static_cast<CPluginPolicy*>(out.Get())->policy_ = std::move(policy);
    return out;
}

KrStored::Policy& CPluginPolicy::Held()
{
    if (!policy_) throw std::logic_error("no policy");
    return *policy_;
}

// Frees each string and then the array with std::free, matching the engine's malloc. The count
// goes back to -1, meaning "not loaded"; 0 would mean "loaded, no groups" and keep LoadGroups from
// loading again.
void CPluginPolicy::FreeGroups()
{
    if (groups_) {
        for (int i = 0; i < groupCount_; ++i) std::free(groups_[i]);
        std::free(groups_);
    }
    groups_ = nullptr;
    groupCount_ = -1;
}

void CPluginPolicy::LoadGroups()
{
    // A count of 0 or more, even for an empty list, is a finished load and is not repeated.
    if (groupCount_ >= 0) return;
    KrStored::Policy& policy = Held();
    const std::string rules = KrBase::UTF8StringFromW(policy.EncryptionRulesXmlFilepath());
    const std::string dtd = KrBase::UTF8StringFromW(policy.EncryptionRulesDtdFilepath());
    TgPolicyHandle handle;
    if (const int loaded = handle.Load(rules.c_str(), dtd.c_str()); loaded != kTgOk) {
        // No rules file, or an empty one, holds no rule and so tests no group. One that holds
        // bytes and still does not load (cut by a write that stopped short, or unreadable) may
        // test groups: that is never answered as "no groups", the caller is failed and told why.
        WIN32_FILE_ATTRIBUTE_DATA there{};
        const std::u16string path = policy.EncryptionRulesXmlFilepath();
        // A missing file fails the attribute query and so counts as no rules. Both size halves are
        // tested because a file of exactly 4 GB has a low half of 0.
        if (!path.empty() && GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &there) != FALSE &&
            (there.nFileSizeLow != 0 || there.nFileSizeHigh != 0)) {
            KrScopeLogger trace("KrCOM2", "CPluginPolicy::LoadGroups", 5);
            trace.WriteAt(2, "The encryption rules file " + rules + " cannot be loaded (status " +
                                 std::to_string(loaded) + "); the directory groups its rules test are not known.");
            throw std::runtime_error("the encryption rules cannot be loaded");
        }
        // The count stays -1, so the next call tries again and picks up a rules file written in
        // the meantime.
        return;
    }
    char** groups = nullptr;
    int count = 0;
    if (const int listed = handle.GetDirectoryGroups(&groups, &count); listed != kTgOk) {
        KrScopeLogger trace("KrCOM2", "CPluginPolicy::LoadGroups", 5);
        trace.WriteAt(2, "The directory groups of the encryption rules file " + rules + " cannot be listed (status " +
                             std::to_string(listed) + ").");
        throw std::runtime_error("the directory groups cannot be listed");
    }
    // Ownership of the array passes to the object here, and only after both engine calls
    // succeeded, so a throw above leaves the fields as they were.
    groups_ = groups;
    groupCount_ = count;
}

STDMETHODIMP CPluginPolicy::get_BccSupportEnabled(VARIANT_BOOL* enabled)
{
    return GuardedGet(enabled, [&] { *enabled = Bool(Held().BccSupportEnabled()); });
}

STDMETHODIMP CPluginPolicy::get_BccXHeaderName(BSTR* name)
{
    return GuardedGet(name, [&] { *name = ToBstr(Held().BccXHeaderName()).Detach(); });
}

STDMETHODIMP CPluginPolicy::get_BccXHeaderValue(BSTR* value)
{
    return GuardedGet(value, [&] { *value = ToBstr(Held().BccXHeaderValue()).Detach(); });
}

STDMETHODIMP CPluginPolicy::get_SecureConversationsEnabled(VARIANT_BOOL* enabled)
{
    return GuardedGet(enabled, [&] { *enabled = Bool(Held().SecureConversationsEnabled()); });
}

STDMETHODIMP CPluginPolicy::get_EncryptionRules(BSTR* rules)
{
    // The rules are held as UTF-8, unlike the header and footer texts, and need widening before
    // they become a BSTR.
    return GuardedGet(rules, [&] { *rules = ToBstr(KrBase::WStringFromUTF8(Held().EncryptionRules())).Detach(); });
}

STDMETHODIMP CPluginPolicy::get_StoreEncryptedEnabled(VARIANT_BOOL* enabled)
{
    // Only the setting 1 keeps messages stored encrypted; 2 and every other value do not.
    return GuardedGet(enabled, [&] { *enabled = Bool(Held().DecryptionSettings() == 1); });
}

STDMETHODIMP CPluginPolicy::get_MessageFooter(BSTR* footer)
{
    return GuardedGet(footer, [&] { *footer = ToBstr(Held().MessageFooter()).Detach(); });
}

STDMETHODIMP CPluginPolicy::get_ActiveDirectoryInRulesCount(LONG* count)
{
    return GuardedGet(count, [&] {
        LoadGroups();
        *count = groupCount_;
    });
}

STDMETHODIMP CPluginPolicy::get_ActiveDirectoryInRulesItem(LONG itemId, BSTR* group)
{
    return GuardedGet(group, [&] {
        *group = nullptr;
        LoadGroups();
        // With 3 groups the indexes 0 to 2 are valid. With nothing loaded the count is -1, so
        // index 0 already satisfies 0 >= -1 and the null array is never read. A refused index
        // leaves the string null without throwing.
        if (itemId < 0 || itemId >= groupCount_ || !groups_[itemId]) return;
        *group = ToBstr(KrBase::WStringFromUTF8(groups_[itemId])).Detach();
    });
}

STDMETHODIMP CPluginPolicy::get_AutoKeyPrefetchEnabled(LONG* enabled)
{
    // This property is a LONG, so true is 1 here and not the -1 of the VARIANT_BOOL properties.
    return GuardedGet(enabled, [&] { *enabled = Held().PrefetchFeatureEnabled() ? 1 : 0; });
}
