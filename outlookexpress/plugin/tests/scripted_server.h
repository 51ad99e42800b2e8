// The mail server as the send path's tests play it: a session whose encryptor answers what the
// test set and writes down what it was handed, a temporary message that holds the result, and
// the server's default prompt object as a recording one. Each is put in place of the server's
// class through the class registry's test override.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../../../mailcom/tests/RecordingPluginUser.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_bstr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"

namespace oesend {

// What the scripted encryptor answers, and what it saw (one script per test).
struct EncryptorScript {
    // The fields down to ask are set by the test before the send. hr is the outcome of the COM
    // call itself and result is the encryptor's verdict, so a test can make the call fail or make
    // it succeed with an unwelcome verdict.
    HRESULT hr = S_OK;
    tagEncryptionResult result = ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND;
    std::u16string format = u"text/html";  // of the result's body
    std::u16string body;
    // A vector of pairs rather than a map, so the order is kept and two attachments may share a
    // name. The bytes sit in a std::string, which can hold zeros and can be empty.
    std::vector<std::pair<std::u16string, std::string>> attachments;  // of the result
    bool unreadableAttachments = false;                               // the result's attachments cannot be read back
    std::vector<int> ask;  // prompts put to the plug-in's user object: 15 or 17

    // From here on the fields are records. Check calls first: a parent or a count of 0 looks the
    // same whether the encryptor was never reached or was handed 0.
    int calls = 0;
    LONGLONG parent = 0;
    // Starts at -1 so that a recorded 0 can be told from a value that was never written.
    LONG insecure = -1;
    std::u16string sender, subject, bodySeen, formatSeen;
    LONG to = 0, cc = 0, bcc = 0, recipients = 0, attachmentCount = 0, unencryptable = 0;
    // Name and bytes are joined into one string so a test can compare a whole list at once: a.txt
    // holding "hi" reads "a.txt=hi", and an empty a.txt reads "a.txt=".
    std::vector<std::string> attachmentsSeen;  // "<name>=<bytes>"
    // Matches ask by position: with ask set to {15, 17}, answers[0] belongs to prompt 15 and
    // answers[1] to prompt 17.
    std::vector<LONG> answers;                 // of the prompts asked, in order
};
// Hands out a reference, so what a test sets through it changes the script itself. Assigning a
// fresh EncryptorScript resets the answers and the records together, which keeps one test's counts
// out of the next.
EncryptorScript& Script();

// Holds just a body with its format and a list of attachments. The subject, address and signature
// accessors refuse with E_NOTIMPL and leave their out parameters untouched, so code that starts to
// depend on one of them sees a failure instead of an invented value.
class ScriptedTemporaryMessage final : public platform::com::Object<ScriptedTemporaryMessage, ITemporaryMessage> {
public:
    STDMETHODIMP get_Body(BSTR* format, BSTR* originalFormat, LONG* codePage, BSTR* body) override;
    STDMETHODIMP put_Body(BSTR* format, BSTR* originalFormat, LONG* codePage, BSTR body) override;
    // Although named as a getter, this takes the new attachment's name and gives back two things:
    // its index and a stream for its content.
    STDMETHODIMP get_NewAttachmentItem(LONG id, BSTR name, LONG* index, IUnknown** stream) override;
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_AttachmentCount(LONG* count) override;
    STDMETHODIMP get_Version(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Version(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Subject(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Subject(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_ToAddressCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ToAddressItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ToAddressItem(LONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_CcAddressCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_CcAddressItem(LONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SenderAddress(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SenderAddress(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignerAddress(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SignerAddress(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SigningDistrict(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SigningDistrict(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignatureCode(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SignatureCode(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignatureMessage(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SignatureMessage(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_PrintedSigningDistrict(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_PrintedSigningDistrict(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP LogMessageData() override { return E_NOTIMPL; }

private:
    std::u16string format_, body_;
    // Keeps a stream for each name, not the bytes, and no id beside them. Each ComPtr holds a
    // reference, so a stream outlives the caller that released its own.
    std::vector<std::pair<std::u16string, platform::com::ComPtr<IStream>>> attachments_;
};

class ScriptedEncryptor final : public platform::com::Object<ScriptedEncryptor, IMessageEncryptor> {
    PLATFORM_DISPATCH_NONE

public:
    // Both messages arrive as plain IUnknown and have to be queried for the interface needed
    // before use. The verdict comes back through result, apart from the HRESULT, so callers must
    // check both.
    STDMETHODIMP get_EncryptionResult(LONGLONG hwnd, IUnknown* composed, IUnknown* temporary, LONG insecure,
                                      tagEncryptionResult* result) override;
    // By COM's rules the pointer handed out carries a reference that the caller releases.
    STDMETHODIMP get_PluginUser(IUnknown** user) override;
    STDMETHODIMP put_PluginUser(IUnknown* user) override;
    STDMETHODIMP GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charset) override;
    STDMETHODIMP put_BccSupportEnabled(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_BCCSupportXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BCCSupportXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignerDistrict(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_FlagSecureEnabled(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_FlagSecureXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_FlagSecureXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetBrandInfoFromQLN(BSTR*, BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetBrandInfoFromPolicy(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SafeListUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SMIMESignEncryptUI(IUnknown*) override { return E_NOTIMPL; }

private:
    // The object that the script's prompts are put to. It is empty until put_PluginUser is called,
    // so a test that fills ask needs a user set before the encryption call.
    platform::com::ComPtr<IUnknown> user_;
};

// Has no data members: what a test sets or checks lives in Script(), and get_MessageEncryptor is
// the way from the session to the encryptor that uses it.
class ScriptedPlugin final : public platform::com::Object<ScriptedPlugin, IPlugin> {
    PLATFORM_DISPATCH_NONE

public:
    // Succeeds without noting the window or that a session is open. EndSession does the same, so a
    // missing, repeated or misplaced call to either does not show up here.
    STDMETHODIMP BeginSession(LONGLONG) override { return S_OK; }
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor** encryptor) override;
    STDMETHODIMP EndSession() override { return S_OK; }
    // Accepts any component ID and drops it; a wrong one goes unnoticed.
    STDMETHODIMP put_ComponentID(BSTR) override { return S_OK; }
    STDMETHODIMP SetupKrLogging(IUnknown*) override { return S_OK; }
    // From here to the end of the class each method fails with E_NOTIMPL and writes nothing to its
    // out parameters. Callers must test the HRESULT before reading them.
    STDMETHODIMP get_ParentHwnd(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ParentHwnd(LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Policy(IPluginPolicy**) override { return E_NOTIMPL; }
    STDMETHODIMP get_BaseRegistryPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor**) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityItem(LONG, IUserIdentity**) override { return E_NOTIMPL; }
    STDMETHODIMP EnrollUserIdentity(BSTR, LONGLONG, BSTR, LONG, LONG, BSTR*, tagEnrollmentResult*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DeleteUserIdentity(BSTR, BSTR, LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP SelectDefaultUserIdentity(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP StoreAuthToken(BSTR, BSTR*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_RefreshKeysMessageID(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDefaultEnrollment(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG, BSTR, SAFEARRAY*, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_PasswordIsSet(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPassword(LONGLONG, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_StartupPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_StartupPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadKeysForActiveEnrollments() override { return E_NOTIMPL; }
    STDMETHODIMP RefreshStorage() override { return E_NOTIMPL; }
    STDMETHODIMP SetSharedSecret(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadPolicy() override { return E_NOTIMPL; }
    STDMETHODIMP UpdatePolicy() override { return E_NOTIMPL; }
    // Fails rather than answering no, so a caller has to cope with not knowing.
    STDMETHODIMP IsStorageRefreshRequired(LONG*) override { return E_NOTIMPL; }
};

// The server's default prompt object as a recording one; the last one made is kept for the test.
class RecordingDefaultUser final : public RecordingPluginUserBase<RecordingDefaultUser, IDefaultPluginUser> {
    PLATFORM_DISPATCH_NONE

public:
    RecordingDefaultUser();
    ~RecordingDefaultUser() override;
    // In a definition that keeps the parameter name caption, the parameter hides the field of the
    // same name, which then needs this->caption.
    STDMETHODIMP get_Caption(BSTR* caption) override;
    STDMETHODIMP put_Caption(BSTR caption) override;
    STDMETHODIMP put_ComponentID(BSTR) override { return S_OK; }

    // Public, so a test can compare the text directly without taking and freeing a BSTR.
    std::u16string caption;
    // A raw pointer that adds no reference and so does not keep the object alive. Read it while
    // something else still holds the object, or take a reference first.
    static RecordingDefaultUser* last;
};

}  // namespace oesend
