// A Manager that records each command instead of carrying it out, served in place of the
// document server's: in the test program through the class registry's override, in a KrFiler2
// process as the in-process server library krfiler2_testmanager.
#pragma once

#include <string>
#include <vector>

#include "doccom/Manager.h"
#include "platform/com_object.h"

namespace filertest {

// One command: the method's name, the window and path it was given, and its flag (DecryptCopy,
// Email) as 0 or 1, -1 for methods without one.
struct ManagerCall {
    std::u16string method;
    LONGLONG parent = 0;
    std::u16string path;
    int flag = -1;
    bool operator==(const ManagerCall&) const = default;
};

// What the test program's managers were asked, oldest first; cleared by Reset.
std::vector<ManagerCall> RecordedCalls();
void Reset();
// What OpenLeafvane answers (S_OK after Reset).
void SetOpenLeafvaneResult(HRESULT result);
// What every other command answers (S_OK after Reset).
void SetCommandResult(HRESULT result);
// What every command but OpenLeafvane answers for `path` in place of the above (none after Reset).
void SetCommandResultFor(const std::u16string& path, HRESULT result);

// Besides keeping them, a manager writes every command as a line "method|parent|path|flag" to
// the file named by KRFILER2_TEST_CALLS. With KRFILER2_TEST_DIALOG set, each command then runs a
// modal dialog that ends as the document services' dialogs do on their close-dialogs message,
// writing "dialog" when it is up and "closed by the close-dialogs message" when it ends so.
class RecordingManager final : public platform::com::Object<RecordingManager, IManager> {
    PLATFORM_DISPATCH_NONE

public:
    STDMETHODIMP ResetLibrary() override { return S_OK; }
    STDMETHODIMP SetLogger(IUnknown* logger) override;
    STDMETHODIMP CreateRefreshAndValidateClientPolicy(IDispatch*, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP ShowHelp(LONGLONG parent, BSTR path) override;
    STDMETHODIMP CreateLeafvane(LONGLONG parent, BSTR path) override;
    STDMETHODIMP CreateLeafvaneAndShare(LONGLONG parent, BSTR path, VARIANT_BOOL email) override;
    STDMETHODIMP ExtractLeafvane(LONGLONG parent, BSTR path, VARIANT_BOOL copy) override;
    STDMETHODIMP ModifyLeafvane(LONGLONG parent, BSTR path) override;
    STDMETHODIMP EncryptOfficeDocument(LONGLONG parent, BSTR path) override;
    STDMETHODIMP EncryptOfficeDocumentAndShare(LONGLONG parent, BSTR path) override;
    STDMETHODIMP RemoveOfficeDocumentEncryption(LONGLONG parent, BSTR path) override;
    STDMETHODIMP ModifyOfficeDocumentEncryption(LONGLONG parent, BSTR path) override;
    STDMETHODIMP AuthenticateOfficeDocumentUser(LONGLONG, IUnknown*, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateOfficeDocumentSession(LONGLONG, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP ShowOfficeDocumentSessionEditor(LONGLONG, IDispatch*, VARIANT_BOOL*, VARIANT_BOOL*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP OpenLeafvane(LONGLONG parent, BSTR path) override;
    STDMETHODIMP ViewAccessList(LONGLONG parent, BSTR path) override;

private:
    HRESULT Record(const char16_t* method, LONGLONG parent, BSTR path, int flag = -1);
};

}  // namespace filertest
