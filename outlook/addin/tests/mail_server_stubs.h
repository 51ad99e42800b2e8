// The mail server's plug-in session and temporary message with every call unanswered (E_NOTIMPL):
// a test's fake derives from one and answers only what the path it plays asks.
#pragma once

#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com_dispatch.h"
#include "platform/com_object.h"
#include "platform/com_stream.h"

namespace outlook::testing {

// Gives every method of the two mail server interfaces a body that returns E_NOTIMPL, so that a
// test's fake is a concrete class after overriding just the calls it needs. The macro is the
// shared body: it is defined here, expanded in both class templates and undefined after them so
// that it does not leak into the including test. Calls reach a fake's own overrides through the
// virtual interface, and the rest land on these stubs. A separate helper builds the memory streams
// with which a fake can answer attachment calls.
#define NOT_USED          \
    {                     \
        return E_NOTIMPL; \
    }

// The fake passes itself as Derived, which hands the final type to the Object base; ReadSession,
// for one, is then created through its own CreateInstance. Adding a method to IPlugin means adding
// a stub here, or the fakes become abstract and stop compiling.
template <class Derived>
class UnusedSession : public platform::com::Object<Derived, IPlugin> {
    PLATFORM_DISPATCH_NONE
public:
    STDMETHODIMP get_ParentHwnd(LONGLONG*) override NOT_USED;
    STDMETHODIMP put_ParentHwnd(LONGLONG) override NOT_USED;
    // A fake replaces a stub by repeating its exact signature with `override`, so a change to the
    // interface shows up as a compile error and not as a stub that silently keeps answering.
    STDMETHODIMP BeginSession(LONGLONG) override NOT_USED;
    // Out pointers are left as the caller set them, here and in the other stubs. Code that reads
    // one without checking the result sees its own initial value.
    STDMETHODIMP get_Policy(IPluginPolicy**) override NOT_USED;
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor**) override NOT_USED;
    STDMETHODIMP get_BaseRegistryPath(BSTR*) override NOT_USED;
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor**) override NOT_USED;
    STDMETHODIMP get_UserIdentityCount(LONG*) override NOT_USED;
    STDMETHODIMP get_UserIdentityItem(LONG, IUserIdentity**) override NOT_USED;
    STDMETHODIMP EnrollUserIdentity(BSTR, LONGLONG, BSTR, LONG, LONG, BSTR*, tagEnrollmentResult*) override NOT_USED;
    STDMETHODIMP DeleteUserIdentity(BSTR, BSTR, LONGLONG, BSTR) override NOT_USED;
    STDMETHODIMP SelectDefaultUserIdentity(BSTR, BSTR) override NOT_USED;
    STDMETHODIMP StoreAuthToken(BSTR, BSTR*, LONG*) override NOT_USED;
    STDMETHODIMP get_RefreshKeysMessageID(LONG*) override NOT_USED;
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override NOT_USED;
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*) override NOT_USED;
    STDMETHODIMP GetDefaultEnrollment(BSTR*, BSTR*) override NOT_USED;
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG, BSTR, SAFEARRAY*, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override NOT_USED;
    STDMETHODIMP get_PasswordIsSet(LONG*) override NOT_USED;
    STDMETHODIMP SetPassword(LONGLONG, BSTR, BSTR, LONG*) override NOT_USED;
    STDMETHODIMP SetupKrLogging(IUnknown*) override NOT_USED;
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR, BSTR, BSTR*) override NOT_USED;
    STDMETHODIMP get_StartupPluginUser(IUnknown**) override NOT_USED;
    STDMETHODIMP put_StartupPluginUser(IUnknown*) override NOT_USED;
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown**) override NOT_USED;
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown*) override NOT_USED;
    STDMETHODIMP DownloadKeysForActiveEnrollments() override NOT_USED;
    STDMETHODIMP RefreshStorage() override NOT_USED;
    STDMETHODIMP EndSession() override NOT_USED;
    STDMETHODIMP put_ComponentID(BSTR) override NOT_USED;
    STDMETHODIMP SetSharedSecret(BSTR, BSTR, BSTR) override NOT_USED;
    STDMETHODIMP DownloadPolicy() override NOT_USED;
    STDMETHODIMP UpdatePolicy() override NOT_USED;
    STDMETHODIMP IsStorageRefreshRequired(LONG*) override NOT_USED;
};

// `More` are further interfaces the fake answers itself.
template <class Derived, class... More>
class UnusedTemporaryMessage : public platform::com::Object<Derived, ITemporaryMessage, More...> {
public:
    STDMETHODIMP get_Version(LONG*) override NOT_USED;
    // Setters fail like the getters do. A path under test that writes to the temporary message
    // therefore gets an error and does not appear to have succeeded.
    STDMETHODIMP put_Version(LONG) override NOT_USED;
    STDMETHODIMP get_Subject(BSTR*) override NOT_USED;
    STDMETHODIMP put_Subject(BSTR) override NOT_USED;
    // The order of the out parameters, as ScriptedDecrypted fills them, is format, original
    // format, code page and body.
    STDMETHODIMP get_Body(BSTR*, BSTR*, LONG*, BSTR*) override NOT_USED;
    STDMETHODIMP put_Body(BSTR*, BSTR*, LONG*, BSTR) override NOT_USED;
    STDMETHODIMP get_NewAttachmentItem(LONG, BSTR, LONG*, IUnknown**) override NOT_USED;
    STDMETHODIMP get_AttachmentItem(LONG, LONG*, BSTR*, IUnknown**) override NOT_USED;
    STDMETHODIMP get_AttachmentCount(LONG*) override NOT_USED;
    STDMETHODIMP get_ToAddressCount(LONG*) override NOT_USED;
    STDMETHODIMP get_ToAddressItem(LONG, BSTR*) override NOT_USED;
    STDMETHODIMP put_ToAddressItem(LONG, BSTR) override NOT_USED;
    STDMETHODIMP get_CcAddressCount(LONG*) override NOT_USED;
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override NOT_USED;
    STDMETHODIMP put_CcAddressItem(LONG, BSTR) override NOT_USED;
    STDMETHODIMP get_SenderAddress(BSTR*) override NOT_USED;
    STDMETHODIMP put_SenderAddress(BSTR) override NOT_USED;
    STDMETHODIMP get_SignerAddress(BSTR*) override NOT_USED;
    STDMETHODIMP put_SignerAddress(BSTR) override NOT_USED;
    STDMETHODIMP get_SigningDistrict(BSTR*) override NOT_USED;
    STDMETHODIMP put_SigningDistrict(BSTR) override NOT_USED;
    STDMETHODIMP get_SignatureCode(LONG*) override NOT_USED;
    STDMETHODIMP put_SignatureCode(LONG) override NOT_USED;
    STDMETHODIMP get_SignatureMessage(BSTR*) override NOT_USED;
    STDMETHODIMP put_SignatureMessage(BSTR) override NOT_USED;
    STDMETHODIMP get_PrintedSigningDistrict(BSTR*) override NOT_USED;
    STDMETHODIMP put_PrintedSigningDistrict(BSTR) override NOT_USED;
    // A fake that lists further interfaces in `More` must implement their methods itself; the
    // stubs cover ITemporaryMessage alone.
    STDMETHODIMP LogMessageData() override NOT_USED;
};

#undef NOT_USED

// A new memory stream holding `bytes`, positioned at its end.
inline IStream* StreamHolding(const std::string& bytes)
{
    IStream* s = nullptr;
    // The null handle makes COM allocate the memory block, and TRUE frees that block with the last
    // reference, so nobody has to keep track of the handle.
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    // Writing moves the stream position: after "alpha" it stands at 5 and a read would return
    // nothing. A caller that hands the stream to a reader has to seek to 0 first, as
    // ScriptedDecrypted does.
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    // The stream leaves with the one reference it was created with, which now belongs to the
    // caller.
    return s;
}

}  // namespace outlook::testing
