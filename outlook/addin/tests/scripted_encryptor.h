// A message encryptor whose answers a test sets, recording what it was asked.
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_object.h"

namespace outlook::testing {

// The Internet header's value in the message, or "(none)" when it has no such header.
inline std::string InternetHeader(IMessage* message, const char16_t* name)
{
    // A named variable, because MAPINAMEID keeps a pointer to the set and needs it alive during
    // the lookup.
    GUID set = PS_INTERNET_HEADERS;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    const ULONG tag = OutlookMessage::NamedPropTag(message, &id, PT_STRING8);
    LPSPropValue value = nullptr;
    // A tag of 0 means that the name has no property, so the read is skipped. A known name can
    // still be absent from this message, in which case the read fails and leaves nothing to free.
    if (!tag || FAILED(HrGetOneProp(message, tag, &value))) return "(none)";
    // Copied before MAPIFreeBuffer, which releases the text together with the value.
    std::string text = value->Value.lpszA;
    MAPIFreeBuffer(value);
    return text;
}

// A new T(args...) held through its own class (the first interface's reference).
template <class T, class I, class... Args>
platform::com::ComPtr<T> MakeObject(Args&&... args)
{
    I* raw = nullptr;
    if (FAILED(T::CreateInstance(nullptr, platform::IidOf<I>(), reinterpret_cast<void**>(&raw),
                                 std::forward<Args>(args)...)))
        return nullptr;
    platform::com::ComPtr<T> object;
    // The static_cast from the interface to the class adjusts the address if needed, and Attach
    // adopts the reference from CreateInstance without adding one. A failed creation has already
    // returned null.
    object.Attach(static_cast<T*>(raw));
    return object;
}

// Public fields hold both the script and the record: the getters answer from them, and several
// setters and get_EncryptionResult store what they were given. Setters for users and UI objects
// accept the call and keep nothing.
class ScriptedEncryptor : public platform::com::Object<ScriptedEncryptor, IMessageEncryptor> {
    PLATFORM_DISPATCH_NONE
public:
    static platform::com::ComPtr<ScriptedEncryptor> Create()
    {
        return MakeObject<ScriptedEncryptor, IMessageEncryptor>();
    }
    struct Brand {
        HRESULT hr = S_OK;
        std::u16string brand, district, locale;
    };
    // Each text read answers its optional value, or E_FAIL when it has none.
    std::optional<std::u16string> signerDistrict = u"district.example";
    // These start without a value, so their getters fail with E_FAIL until a test sets them;
    // signerDistrict above starts with one.
    std::optional<std::u16string> bccName, bccValue, flagName, flagValue;
    // Serves two methods: GetBrandInfoFromQLN uses it whole, with its hr, while GetBrandInfo takes
    // the brand and locale but returns brandInfoHr.
    Brand qln{S_OK, u"Postvane", u"district.example", u"en_US"};
    // The district stays empty because GetBrandInfoFromPolicy has no parameter for it.
    Brand policy{S_OK, u"Postvane", {}, u"en_US"};
    HRESULT brandInfoHr = S_OK;
    std::u16string charset;

    // get_EncryptionResult: what it answers and what it saw.
    // Any number, also outside the enumeration (written as the 32-bit value the caller reads).
    LONG result = 1;
    std::function<void(IUnknown* composed, IUnknown* temporary)> onEncrypt;
    int calls = 0;
    LONGLONG window = 0;
    // Starts at -1, so a test can tell a flag of 0 from a call that was not made.
    LONG insecure = -1;
    LONG bccEnabled = 0;
    ULONG flagSecureEnabled = 0;

    STDMETHODIMP get_EncryptionResult(LONGLONG hwnd, IUnknown* composed, IUnknown* temporary, LONG insecureFlag,
                                      tagEncryptionResult* answer) override
    {
        ++calls;
        window = hwnd;
        insecure = insecureFlag;
        // Runs after the arguments are recorded and before the answer is written, so the callback
        // can alter the messages and even change `result` for this very call.
        if (onEncrypt) onEncrypt(composed, temporary);
        // The answer is copied as raw bytes, so both types must have the same size or memcpy would
        // write too much or too little.
        static_assert(sizeof(tagEncryptionResult) == sizeof(LONG));
        if (answer) std::memcpy(answer, &result, sizeof result);
        return S_OK;
    }
    STDMETHODIMP get_PluginUser(IUnknown** user) override
    {
        // Cleared even though the call fails, so the caller is not left with a stray pointer.
        if (user) *user = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP put_PluginUser(IUnknown*) override { return S_OK; }
    STDMETHODIMP put_BccSupportEnabled(LONG enabled) override
    {
        bccEnabled = enabled;
        return S_OK;
    }
    STDMETHODIMP get_BCCSupportXHeaderName(BSTR* out) override { return Text(bccName, out); }
    STDMETHODIMP get_BCCSupportXHeaderValue(BSTR* out) override { return Text(bccValue, out); }
    STDMETHODIMP get_SignerDistrict(BSTR* out) override { return Text(signerDistrict, out); }
    STDMETHODIMP put_FlagSecureEnabled(ULONG enabled) override
    {
        flagSecureEnabled = enabled;
        return S_OK;
    }
    STDMETHODIMP get_FlagSecureXHeaderName(BSTR* out) override { return Text(flagName, out); }
    STDMETHODIMP get_FlagSecureXHeaderValue(BSTR* out) override { return Text(flagValue, out); }
    STDMETHODIMP GetBrandInfoFromQLN(BSTR* brand, BSTR* district, BSTR* locale) override
    {
        // The texts are written whatever hr says, so a scripted failure still hands out strings
        // that the caller has to free.
        Put(qln.brand, brand);
        Put(qln.district, district);
        Put(qln.locale, locale);
        return qln.hr;
    }
    STDMETHODIMP GetBrandInfoFromPolicy(BSTR* brand, BSTR* locale) override
    {
        Put(policy.brand, brand);
        Put(policy.locale, locale);
        return policy.hr;
    }
    STDMETHODIMP put_SafeListUser(IUnknown*) override { return S_OK; }
    STDMETHODIMP GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charsetOut) override
    {
        Put(qln.brand, brand);
        Put(qln.locale, locale);
        Put(charset, charsetOut);
        return brandInfoHr;
    }
    STDMETHODIMP put_SMIMESignEncryptUI(IUnknown*) override { return S_OK; }

private:
    static void Put(const std::u16string& text, BSTR* out)
    {
        // The caller owns the new string. Empty text gives an empty BSTR, not null, and a null out
        // pointer is skipped silently, unlike in Text.
        if (out) *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    static HRESULT Text(const std::optional<std::u16string>& text, BSTR* out)
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The out parameter is already null here, so a failed read leaves the caller nothing to
        // free.
        if (!text) return E_FAIL;
        Put(*text, out);
        return S_OK;
    }
};

}  // namespace outlook::testing
