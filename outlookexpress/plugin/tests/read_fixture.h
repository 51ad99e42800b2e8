// What the read-path tests share: a scripted decryptor in the session's place, a temporary message
// that hands back what the script says the server decrypted, and the test host's windows attached
// the way the hook library attaches them (a CBT hook on the test's thread).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "KrDecryptionController.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "mailcom/KrCOM2Lib.h"
#include "oehost.h"
#include "platform/com_bstr.h"
#include "platform/com_object.h"
#include "platform/com_stream.h"
#include "platform/com_testing.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"
#include "recording_plugin.h"

namespace readtest {

namespace fs = std::filesystem;

// What the next decryption answers, and what the server was handed.
struct DecryptScript {
    std::int32_t result = DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY;  // any value the server may write
    std::u16string format = u"text/html";
    std::u16string body = u"<P>clear text</P>";
    std::vector<std::pair<std::u16string, std::string>> attachments;  // name, content
    LONG version = 2;
    std::u16string signer = u"alice@example.test", district = u"example.test", message = u"Signature verified.";
    LONG signatureCode = 1;
    std::function<void(IReceivedMessage*)> during;  // runs inside get_DecryptionResult

    int calls = 0;
    std::u16string html, text, sender;
    std::vector<std::u16string> names;
    std::vector<std::string> contents;
    bool ignoreBody = false;
};
DecryptScript& Script();

class ScriptedDecryptor final : public platform::com::Object<ScriptedDecryptor, IMessageDecryptor> {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
    STDMETHODIMP get_DecryptionResult(LONGLONG, IUnknown* received, IUnknown*, tagDecryptionResult* result) override;
    STDMETHODIMP get_PluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_PluginUser(IUnknown*) override { return S_OK; }
    STDMETHODIMP put_IgnoreBodyWhileDecrypting(LONG ignore) override
    {
        Script().ignoreBody = ignore != 0;
        return S_OK;
    }
};

// The server's temporary message as the script fills it.
class ScriptedTemporary final : public platform::com::Object<ScriptedTemporary, ITemporaryMessage> {
public:
    STDMETHODIMP get_Version(LONG* version) override
    {
        *version = Script().version;
        return S_OK;
    }
    STDMETHODIMP get_Body(BSTR* format, BSTR* originalFormat, LONG* codePage, BSTR* body) override
    {
        *format = SysAllocString(Script().format.c_str());
        *originalFormat = SysAllocString(Script().format.c_str());
        *codePage = 65001;
        *body = SysAllocStringLen(Script().body.data(), static_cast<UINT>(Script().body.size()));
        return S_OK;
    }
    STDMETHODIMP get_AttachmentCount(LONG* count) override
    {
        *count = static_cast<LONG>(Script().attachments.size());
        return S_OK;
    }
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override;
    STDMETHODIMP get_SignerAddress(BSTR* text) override { return Text(Script().signer, text); }
    STDMETHODIMP get_PrintedSigningDistrict(BSTR* text) override { return Text(Script().district, text); }
    STDMETHODIMP get_SignatureMessage(BSTR* text) override { return Text(Script().message, text); }

    STDMETHODIMP put_Version(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Subject(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Subject(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP put_Body(BSTR*, BSTR*, LONG*, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_NewAttachmentItem(LONG, BSTR, LONG*, IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP get_ToAddressCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ToAddressItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ToAddressItem(LONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_CcAddressCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_CcAddressItem(LONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SenderAddress(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SenderAddress(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP put_SignerAddress(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SigningDistrict(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SigningDistrict(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignatureCode(LONG* code) override
    {
        *code = Script().signatureCode;
        return S_OK;
    }
    STDMETHODIMP put_SignatureCode(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP put_SignatureMessage(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP put_PrintedSigningDistrict(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP LogMessageData() override { return S_OK; }

private:
    static HRESULT Text(const std::u16string& value, BSTR* out)
    {
        *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
        return S_OK;
    }
};

std::string ReadFile(const fs::path& path);

// TMP names `shared`, a folder others share (as /tmp), in which another account made the plug-in's
// save folder "oeattdir" first (0777, with a file of its own; owned by another account where the
// test may give it one).
void ShareTmpWhereAnotherAccountMadeTheSaveFolder(const fs::path& shared);
// What that account made is left as it was.
void ExpectTheOtherAccountsSaveFolderUntouched(const fs::path& shared);

class ReadTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The Outlook Express version the host's registry names (the plug-in reads it once a process).
    virtual std::u16string OEVersionText() const { return u"6.00.2900.5512"; }

    // A note of `kind`, attached as the hook library attaches it (its procedure builds its handler).
    HWND NewNote(oehost::NoteKind kind, oehost::BodyKind body = oehost::BodyKind::Html);
    KrGUIHandler* Handler(HWND window) { return KrHandlerOf(window); }
    // Runs one decryption of what `window` shows, as the note procedure or the preview would.
    int Decrypt(HWND window);
    // The body element's HTML of what `window` shows now, and an attribute of it.
    std::u16string BodyHtml(HWND window);
    std::u16string BodyAttribute(HWND window, const char16_t* name);
    const DecryptStatus* Record(HWND window);
    std::shared_ptr<KrOEUtility> Utility() { return kroe::Utility(); }

    fs::path temp_, files_;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>> session_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<ScriptedTemporary>> temporary_;
    HWND main_ = nullptr;
    std::vector<HWND> notes_;
    HHOOK hook_ = nullptr;
};

}  // namespace readtest
