// The read path's played world: a plug-in session over CLSID_Plugin whose decryptor answers a
// scripted decision and counts its calls, a policy with the secure-conversation switch, a temporary
// message over CLSID_TemporaryMessage holding a scripted decrypted form, and a reading window's
// callback over a store message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/mail_store_fixture.h"
#include "baselib/KrLogging.h"
#include "mail_server_stubs.h"
#include "mailcom/KrCOM2Lib.h"
#include "outlook/ClientOptions.h"
#include "outlook/DecryptionCache.h"
#include "outlook/KrExtension.h"
#include "platform/com_bstr.h"
#include "platform/com_object.h"
#include "platform/com_testing.h"

namespace outlook::testing {

// The decrypted form a new temporary message holds.
struct DecryptedScript {
    std::optional<std::u16string> format = u"text/html";  // none: a null format
    std::u16string body = u"<html><body>clear</body></html>";
    // 65001 is the Windows code page number for UTF-8.
    LONG codePage = 65001;
    // Name and bytes; a name of "!" makes that item fail.
    std::vector<std::pair<std::u16string, std::string>> attachments{{u"a.txt", "alpha"}, {u"b.bin", "beta"}};
    // The read tests show how OnRead takes the code: 0 leaves no signer entry, 1 gives a valid
    // one, and 2 gives an entry marked as not valid.
    LONG signatureCode = 0;
    std::u16string signer = u"alice@example.test", district = u"Example District", signatureMessage = u"Good";
};
// One object for the whole test program, so a test's change lasts until SetUp resets it.
inline DecryptedScript gDecrypted;

// Answers the calls that fetch the body, attachments and signature from a private copy of the
// script, and leaves the remaining ones to the stubs.
class ScriptedDecrypted final : public UnusedTemporaryMessage<ScriptedDecrypted> {
public:
    // The script is copied at creation. Changing gDecrypted later does not reach an object that
    // already exists, so tests set it first.
    ScriptedDecrypted() : script_(gDecrypted) {}
    // Format and original format are allocated separately although their text is equal, because a
    // caller frees each string it receives and one shared string would be freed twice.
    STDMETHODIMP get_Body(BSTR* format, BSTR* original, LONG* codePage, BSTR* body) override
    {
        *format = script_.format ? platform::com::Bstr(*script_.format).Detach() : nullptr;
        *original = script_.format ? platform::com::Bstr(*script_.format).Detach() : nullptr;
        *codePage = script_.codePage;
        *body = platform::com::Bstr(script_.body).Detach();
        return S_OK;
    }
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override
    {
        // at() throws on an index outside the list, and a negative index becomes a huge one and
        // throws too, so a wrong loop bound in the caller is not hidden.
        const auto& a = script_.attachments.at(static_cast<std::size_t>(index));
        // Fails before any out parameter is written, so the caller gets no half-filled item.
        if (a.first == u"!") return E_FAIL;
        *id = index;
        *name = platform::com::Bstr(a.first).Detach();
        IStream* s = StreamHolding(a.second);
        LARGE_INTEGER zero{};
        // StreamHolding leaves the position at the end; without the rewind the attachment would
        // read as empty.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        *stream = s;
        return S_OK;
    }
    STDMETHODIMP get_AttachmentCount(LONG* count) override
    {
        *count = static_cast<LONG>(script_.attachments.size());
        return S_OK;
    }
    STDMETHODIMP get_SignerAddress(BSTR* out) override { return Text(script_.signer, out); }
    STDMETHODIMP get_SignatureCode(LONG* code) override
    {
        *code = script_.signatureCode;
        return S_OK;
    }
    STDMETHODIMP get_SignatureMessage(BSTR* out) override { return Text(script_.signatureMessage, out); }
    STDMETHODIMP get_PrintedSigningDistrict(BSTR* out) override { return Text(script_.district, out); }

private:
    // Detach gives the string's ownership to the caller, who has to free it.
    static HRESULT Text(const std::u16string& text, BSTR* out)
    {
        *out = platform::com::Bstr(text).Detach();
        return S_OK;
    }
    DecryptedScript script_;
};

// What the decryptor answers and how often it was asked.
struct DecryptorScript {
    LONG result = DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT;
    HRESULT hr = S_OK;
    // Lets a test tell a decision taken from the cache from one asked for again.
    int calls = 0;
    bool secureConversations = false;
};
// The decryptor and policy objects are created anew on each request and hold no state, so script
// and count live here. Unlike gDecrypted, a change takes effect at once, also for objects already
// handed out.
inline DecryptorScript gDecryptor;

class ScriptedDecryptor final : public platform::com::Object<ScriptedDecryptor, IMessageDecryptor> {
    PLATFORM_DISPATCH_NONE
public:
    STDMETHODIMP get_DecryptionResult(LONGLONG, IUnknown* received, IUnknown* temporary,
                                      tagDecryptionResult* result) override
    {
        // Counted before the checks, so a call that fails is counted as well.
        ++gDecryptor.calls;
        if (!received || !temporary) return E_POINTER;
        // On a failure the result stays unwritten, as the caller must not use it.
        if (FAILED(gDecryptor.hr)) return gDecryptor.hr;
        *reinterpret_cast<LONG*>(result) = gDecryptor.result;
        return S_OK;
    }
    STDMETHODIMP get_PluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_PluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP put_IgnoreBodyWhileDecrypting(LONG) override { return E_NOTIMPL; }
};

class ScriptedPolicy final : public platform::com::Object<ScriptedPolicy, IPluginPolicy> {
    PLATFORM_DISPATCH_NONE
public:
    STDMETHODIMP get_BccSupportEnabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BccXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BccXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    // The answer must be VARIANT_TRUE, which is -1 and not 1, since callers may compare with that
    // constant.
    STDMETHODIMP get_SecureConversationsEnabled(VARIANT_BOOL* on) override
    {
        *on = gDecryptor.secureConversations ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_EncryptionRules(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_StoreEncryptedEnabled(VARIANT_BOOL* on) override
    {
        *on = VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_MessageFooter(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ActiveDirectoryInRulesCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ActiveDirectoryInRulesItem(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_AutoKeyPrefetchEnabled(LONG*) override { return E_NOTIMPL; }
};

// The plug-in session as far as the read path asks it.
class ReadSession final : public UnusedSession<ReadSession> {
public:
    STDMETHODIMP BeginSession(LONGLONG) override { return S_OK; }
    STDMETHODIMP get_Policy(IPluginPolicy** policy) override
    {
        // A new object for each request, with the caller owning the reference; the null first
        // argument means that it is not aggregated.
        return ScriptedPolicy::CreateInstance(nullptr, IID_IPluginPolicy, reinterpret_cast<void**>(policy));
    }
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor** out) override
    {
        return ScriptedDecryptor::CreateInstance(nullptr, IID_IMessageDecryptor, reinterpret_cast<void**>(out));
    }
    STDMETHODIMP SetupKrLogging(IUnknown*) override { return S_OK; }
    STDMETHODIMP EndSession() override { return S_OK; }
    STDMETHODIMP put_ComponentID(BSTR) override { return S_OK; }
};

// The add-in's session is the read session; the temporary messages hold gDecrypted.
class ReadPathTest : public MailStoreTest {
protected:
    void SetUp() override
    {
        // The store world comes first. The scripts and process-wide caches are reset next, because
        // they would otherwise carry answers over from the previous test.
        MailStoreTest::SetUp();
        gDecrypted = {};
        gDecryptor = {};
        KrExtension::ResetProcessState();
        DecryptionCache::Clear();
        // From here until TearDown, creating CLSID_TemporaryMessage gives a ScriptedDecrypted,
        // which is how the code under test receives the scripted form.
        temporaryOverride_ =
            std::make_unique<platform::com::testing::ScopedClassOverride<ScriptedDecrypted>>(CLSID_TemporaryMessage);
        IPlugin* session = nullptr;
        ASSERT_EQ(ReadSession::CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&session)), S_OK);
        // Attach takes over the reference that CreateInstance returned; assigning the pointer
        // would add a second one and leak the session.
        AddinPlugin().Attach(session);
    }
    void TearDown() override
    {
        // Undone roughly in reverse: the session goes first, and the store world goes last, after
        // the caches and the class override.
        AddinPlugin() = nullptr;
        DecryptionCache::Clear();
        KrExtension::ResetProcessState();
        temporaryOverride_.reset();
        // The extension's entry started the module's logging.
        KrLog_Uninitialize();
        MailStoreTest::TearDown();
    }
    // A new temporary message holding gDecrypted.
    static platform::com::ComPtr<ITemporaryMessage> Decrypted()
    {
        // Takes its copy of gDecrypted now, so the script has to be complete before this call.
        platform::com::ComPtr<ITemporaryMessage> temporary;
        EXPECT_EQ(
            ScriptedDecrypted::CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&temporary)),
            S_OK);
        return temporary;
    }

    // Held by pointer so that the override begins in SetUp and ends in TearDown, not with the
    // fixture object itself.
    std::unique_ptr<platform::com::testing::ScopedClassOverride<ScriptedDecrypted>> temporaryOverride_;
};

}  // namespace outlook::testing
