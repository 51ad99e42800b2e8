// The document server's manager and Office-document access list as a test plays them: the three
// Office-document session calls answer from one script (a failure, a list or none, the editor's
// answers) and record what they saw; every other command answers E_NOTIMPL. Serve the manager with
// platform::com::testing::ScopedClassOverride<ScriptedManager>(CLSID_Manager).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "doccom/IBEDocAccessList.h"
#include "doccom/Manager.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"

namespace officehost {

using platform::com::ComPtr;

// A 32-byte content key (the bytes 0 to 31) as Base64 text.
inline constexpr const char16_t* kScriptedContentKey = u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Plain data members stand in for the properties, so a test sets them before handing the list over
// and the getters read them on each call. Calls that the script does not model answer E_NOTIMPL
// and leave their output untouched.
class ScriptedAccessList final : public platform::com::Object<ScriptedAccessList, IIBEDocAccessList> {
    PLATFORM_DISPATCH_NONE
public:
    // Without a value the getter still succeeds but yields a null BSTR, which is how a test plays
    // a list that has no header.
    std::optional<std::u16string> encoding = u"<header/>";
    std::optional<std::u16string> key = std::u16string(kScriptedContentKey);
    LONG userType = 1;
    bool cloneFails = false;
    // Holds a reference to the newest clone, so a test can inspect it after the caller has
    // released its own. The next successful Clone replaces it.
    ComPtr<ScriptedAccessList> lastClone;

    static ComPtr<ScriptedAccessList> Make()
    {
        ComPtr<ScriptedAccessList> list;
        // Attach adopts the raw pointer without counting it; the AddRef that follows takes the
        // reference the returned pointer holds.
        list.Attach(new ScriptedAccessList());
        list->AddRef();
        return list;
    }
    // The length is passed explicitly, so an empty but present string gives a non-null BSTR of
    // length 0, distinct from the null BSTR of a missing value. The caller frees the result.
    static HRESULT Text(const std::optional<std::u16string>& text, BSTR* out)
    {
        *out = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
        return S_OK;
    }

    STDMETHODIMP get_UserCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserItem(LONG, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP AddUser(IDispatch*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveUser(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIndex(IDispatch*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Encoding(BSTR* out) override { return Text(encoding, out); }
    STDMETHODIMP put_Encoding(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IDispatch** out) override
    {
        *out = nullptr;
        // This failure reports S_OK with a null object, so a caller has to test the pointer as
        // well as the HRESULT. lastClone keeps its earlier value.
        if (cloneFails) return S_OK;
        lastClone = Make();
        // The clone gets its own copies, so later changes to either list do not reach the other.
        // cloneFails is not carried over.
        lastClone->encoding = encoding;
        lastClone->key = key;
        lastClone->userType = userType;
        *out = lastClone.Get();
        (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP get_OwnerKey(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_OwnerKey(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_ContentKey(BSTR* out) override { return Text(key, out); }
    STDMETHODIMP put_ContentKey(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserType(LONG* out) override
    {
        *out = userType;
        return S_OK;
    }
    STDMETHODIMP get_DocHeaderID(LONG*) override { return E_NOTIMPL; }
};

// What the played manager answers and what it saw.
struct ManagerScript {
    HRESULT hr = S_OK;
    // The script keeps its own reference, and successive session calls hand out this same object
    // rather than copies.
    ComPtr<ScriptedAccessList> list;  // null: the user cancelled
    VARIANT_BOOL remove = VARIANT_FALSE;
    VARIANT_BOOL modified = VARIANT_FALSE;
    // Counts constructions, not living managers: nothing lowers it when one is destroyed.
    int created = 0;
    int sessionCalls = 0;
    std::vector<bool> loggers;  // SetLogger: whether a controller was handed over
    std::vector<unsigned char> authenticatedData;
};
// The one script of the process.
ManagerScript& Script();

class ScriptedManager final : public platform::com::Object<ScriptedManager, IManager> {
    PLATFORM_DISPATCH_NONE
public:
    ScriptedManager() { ++Script().created; }

    STDMETHODIMP ResetLibrary() override { return E_NOTIMPL; }
    STDMETHODIMP SetLogger(IUnknown* logger) override
    {
        // Only the presence is noted and no reference is kept; setting a logger and then clearing
        // it records true, false.
        Script().loggers.push_back(logger != nullptr);
        return S_OK;
    }
    STDMETHODIMP CreateRefreshAndValidateClientPolicy(IDispatch*, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP ShowHelp(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP CreateLeafvane(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP CreateLeafvaneAndShare(LONGLONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP ExtractLeafvane(LONGLONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP ModifyLeafvane(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptOfficeDocument(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptOfficeDocumentAndShare(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveOfficeDocumentEncryption(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP ModifyOfficeDocumentEncryption(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AuthenticateOfficeDocumentUser(LONGLONG, IUnknown* stream, IDispatch** out) override
    {
        ComPtr<IStream> data;
        // Recording comes before the scripted answer, so the data is kept even when the call is
        // told to fail. With a null stream, or one that is not an IStream, the previous record
        // stays.
        if (stream && SUCCEEDED(stream->QueryInterface(IID_PPV_ARGS(&data)))) {
            unsigned char buffer[4096];
            ULONG got = 0;
            // One read fills at most the buffer: of a 5000-byte stream the first 4096 bytes are
            // recorded. got starts at 0, so a read that delivers nothing leaves an empty record.
            data->Read(buffer, sizeof buffer, &got);
            Script().authenticatedData.assign(buffer, buffer + got);
        }
        return Answer(out);
    }
    STDMETHODIMP CreateOfficeDocumentSession(LONGLONG, IDispatch** out) override { return Answer(out); }
    STDMETHODIMP ShowOfficeDocumentSessionEditor(LONGLONG, IDispatch*, VARIANT_BOOL* remove,
                                                 VARIANT_BOOL* modified) override
    {
        // The editor shares this counter with the calls that go through Answer.
        ++Script().sessionCalls;
        *remove = Script().remove;
        *modified = Script().modified;
        // Returned unchanged, after both flags are written, so a scripted failure still delivers
        // them. The access list plays no part here.
        return Script().hr;
    }
    STDMETHODIMP OpenLeafvane(LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP ViewAccessList(LONGLONG, BSTR) override { return E_NOTIMPL; }

private:
    static HRESULT Answer(IDispatch** out)
    {
        ++Script().sessionCalls;
        *out = nullptr;
        // Only failures pass through. A success code such as S_FALSE becomes S_OK here, whereas
        // the editor call returns it as it is.
        if (FAILED(Script().hr)) return Script().hr;
        if (Script().list) {
            *out = Script().list.Get();
            (*out)->AddRef();
        }
        return S_OK;
    }
};

}  // namespace officehost
