// Host objects of one thread called from a worker through marshalled pointers: every call runs on
// the owner thread while it shows a modal box, waits while the owner is busy, and fails once the
// owner's apartment has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adapters/KrMessageAdapters.h"
#include "adapters/KrUserAdapters.h"
#include "message/TemporaryMessage.h"
#include "module/KrCOM2Module.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui_driver.h"
#include "tests/RecordingPluginUser.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// A temporary message that notes the thread of every call before passing it on.
class ThreadNotingMessage final : public platform::com::Object<ThreadNotingMessage, ITemporaryMessage> {
public:
    // Must be set before the first forwarded call, because no method here checks it for null;
    // SetUp fills it right after creating the wrapper and before the wrapper is marshalled.
    ComPtr<ITemporaryMessage> real;
    // Grows without a lock: the calls are meant to arrive on the owner thread alone, and the first
    // test reads the list after it has joined the worker.
    std::vector<DWORD> threads;

protected:
    // The removed-recipients face of the real message.
    IUnknown* FindInterface(REFIID iid) override
    {
        // Any other interface id that reaches this hook is refused with nullptr.
        if (iid != IID_ITemporaryMessageEx1) return nullptr;
        // The query is noted here because later calls on the returned interface go straight to the
        // real message and leave no entry in threads.
        threads.push_back(GetCurrentThreadId());
        ComPtr<ITemporaryMessageEx1> ex1;
        real.As(&ex1);
        return ex1.Get();  // the real message keeps it; the caller adds its own reference
    }

public:
    // As in the forwarders below, the entry is made before the real call and the HRESULT is handed
    // back unchanged, so a call that fails in the real message is still counted.
    STDMETHODIMP get_Version(LONG* version) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_Version(version);
    }
    STDMETHODIMP put_Version(LONG version) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_Version(version);
    }
    STDMETHODIMP get_Subject(BSTR* subject) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_Subject(subject);
    }
    STDMETHODIMP put_Subject(BSTR subject) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_Subject(subject);
    }
    STDMETHODIMP get_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR* body) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_Body(format, originalFormat, originalCodepage, body);
    }
    STDMETHODIMP put_Body(BSTR* format, BSTR* originalFormat, LONG* originalCodepage, BSTR body) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_Body(format, originalFormat, originalCodepage, body);
    }
    // The stream handed out is the real message's own, so writes through it bypass this class and
    // add nothing to threads; just the request for the item does.
    STDMETHODIMP get_NewAttachmentItem(LONG id, BSTR name, LONG* index, IUnknown** stream) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_NewAttachmentItem(id, name, index, stream);
    }
    STDMETHODIMP get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_AttachmentItem(index, id, name, stream);
    }
    STDMETHODIMP get_AttachmentCount(LONG* count) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_AttachmentCount(count);
    }
    STDMETHODIMP get_ToAddressCount(LONG* count) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_ToAddressCount(count);
    }
    STDMETHODIMP get_ToAddressItem(LONG index, BSTR* address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_ToAddressItem(index, address);
    }
    STDMETHODIMP put_ToAddressItem(LONG index, BSTR address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_ToAddressItem(index, address);
    }
    STDMETHODIMP get_CcAddressCount(LONG* count) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_CcAddressCount(count);
    }
    STDMETHODIMP get_CcAddressItem(LONG index, BSTR* address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_CcAddressItem(index, address);
    }
    STDMETHODIMP put_CcAddressItem(LONG index, BSTR address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_CcAddressItem(index, address);
    }
    STDMETHODIMP get_SenderAddress(BSTR* address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_SenderAddress(address);
    }
    STDMETHODIMP put_SenderAddress(BSTR address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_SenderAddress(address);
    }
    STDMETHODIMP get_SignerAddress(BSTR* address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_SignerAddress(address);
    }
    STDMETHODIMP put_SignerAddress(BSTR address) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_SignerAddress(address);
    }
    STDMETHODIMP get_SigningDistrict(BSTR* district) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_SigningDistrict(district);
    }
    STDMETHODIMP put_SigningDistrict(BSTR district) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_SigningDistrict(district);
    }
    STDMETHODIMP get_SignatureCode(LONG* code) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_SignatureCode(code);
    }
    STDMETHODIMP put_SignatureCode(LONG code) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_SignatureCode(code);
    }
    STDMETHODIMP get_SignatureMessage(BSTR* message) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_SignatureMessage(message);
    }
    STDMETHODIMP put_SignatureMessage(BSTR message) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_SignatureMessage(message);
    }
    STDMETHODIMP get_PrintedSigningDistrict(BSTR* district) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->get_PrintedSigningDistrict(district);
    }
    STDMETHODIMP put_PrintedSigningDistrict(BSTR district) override
    {
        threads.push_back(GetCurrentThreadId());
        return real->put_PrintedSigningDistrict(district);
    }
    STDMETHODIMP LogMessageData() override
    {
        threads.push_back(GetCurrentThreadId());
        return real->LogMessageData();
    }
};

// The inner user of the adapters in this test: never asked.
class UnusedUser final : public KrUser {
public:
    // These overrides do nothing and answer empty, null or false. ConfirmSelectedIdentity is not
    // among them, so the true that the first test expects from it cannot come from a stub here.
    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    std::u16string AttachmentInsecureText() override { return {}; }
    std::u16string AttachmentVersionTooAdvancedText() override { return {}; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string DecryptionFailedText() override { return {}; }
    std::u16string InvalidSecureObjectText() override { return {}; }
    bool PickIdentityIndex(const KrStringList&, int&) override { return false; }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return false; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return {}; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return {}; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return {}; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    std::u16string PickPassword(const std::u16string&) override { return {}; }
};

// Makes the test thread the owner: it enters a single-threaded apartment, creates both host
// objects there and marshals each into a stream that a worker unmarshals once. Raw pointers give
// the tests direct access to the recorded calls, while the keep pointers hold the references.
class MailApartments : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // Marshalling these custom interfaces needs their proxies registered, so this comes before
        // the two CoMarshalInterThreadInterfaceInStream calls.
        RegisterKrCOM2Proxies();
        // CoInitialize would return S_FALSE on a thread that was already initialized. Insisting on
        // S_OK means that one CoUninitialize really ends this apartment, which the second test
        // relies on.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        owner_ = GetCurrentThreadId();
        ComPtr<ITemporaryMessage> noting;
        ASSERT_EQ(ThreadNotingMessage::CreateInstance(nullptr, IID_PPV_ARGS(&noting)), S_OK);
        // The cast back to the class works because the object was created in this apartment, so
        // the pointer is direct and not a proxy. It takes no reference; noting holds one until
        // keepMessage_ takes over.
        message_ = static_cast<ThreadNotingMessage*>(noting.Get());
        ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_PPV_ARGS(&message_->real)), S_OK);
        ComPtr<IPluginUser> user;
        ASSERT_EQ(RecordingPluginUser::CreateInstance(nullptr, IID_PPV_ARGS(&user)), S_OK);
        user_ = static_cast<RecordingPluginUser*>(user.Get());
        // The stream carries one marshalled reference and can be unmarshalled once;
        // CoGetInterfaceAndReleaseStream also releases the stream, so the fixture does not.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITemporaryMessage, noting.Get(), &messageStream_), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IPluginUser, user.Get(), &userStream_), S_OK);
        keepMessage_ = noting;
        keepUser_ = user;
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        platform::ui::ResetDriver();
        // The host objects belong to this apartment, so their references are dropped before
        // CoUninitialize.
        keepMessage_ = nullptr;
        keepUser_ = nullptr;
        // Skipped when the test has already ended the apartment itself, since a second
        // CoUninitialize would be unbalanced.
        if (initialized_) CoUninitialize();
        PlatformRootTest::TearDown();
    }

    // Pumps until `done`.
    static void PumpUntil(const std::atomic<bool>& done)
    {
        while (!done) {
            // Calls from the worker reach this apartment as window messages, so dispatching them
            // is what runs the calls. The 10 ms limit matters because another thread sets the flag
            // without posting a message; the loop then notices it at the next timeout.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        }
    }

    DWORD owner_ = 0;
    // Tells TearDown whether the owner's apartment is still to be closed; a test that calls
    // CoUninitialize itself sets it to false.
    bool initialized_ = true;
    // Not owning: valid only as long as keepMessage_, or another reference, keeps the object
    // alive. The same holds for user_ and keepUser_.
    ThreadNotingMessage* message_ = nullptr;
    RecordingPluginUser* user_ = nullptr;
    ComPtr<ITemporaryMessage> keepMessage_;
    ComPtr<IPluginUser> keepUser_;
    IStream* messageStream_ = nullptr;
    IStream* userStream_ = nullptr;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
};

TEST_F(MailApartments, WorkerCallsRunOnTheOwnerWhileItShowsAModalBox)
{
    driver_->Expect(platform::ui::Match::MessageBox());
    // The worker writes this and the next three locals and the owner reads them after join, so
    // they need no atomics.
    DWORD worker = 0;
    std::string body;
    bool confirmed = false;
    LONG attachments = 0;
    std::thread b([&] {
        // The worker enters an apartment of its own, so what it unmarshals are proxies whose calls
        // travel to the owner.
        CoInitialize(nullptr);
        worker = GetCurrentThreadId();
        ComPtr<ITemporaryMessage> message;
        ComPtr<IPluginUser> user;
        CoGetInterfaceAndReleaseStream(messageStream_, IID_PPV_ARGS(&message));
        CoGetInterfaceAndReleaseStream(userStream_, IID_PPV_ARGS(&user));
        // If unmarshalling failed, the calls are skipped but the box below is still dismissed; the
        // expectations after join then report the failure.
        if (message && user) {
            // The engine's views over the proxies, as the encryption worker uses them.
            KrArchivedMessageITMImpl archived(message.Get());
            archived.SetSubject("Quarterly");
            // The byte E9 is é in code page 1252. Body returns the text as UTF-8, so the four
            // bytes written here come back as five, ending in C3 A9.
            archived.SetBody("caf\xe9", "text/plain", "text/plain", 1252, 1252);
            std::string format, original;
            UINT codePage = 0;
            body = archived.Body(format, original, codePage);
            auto attachment = archived.NewAttachment(3, u"a.bin");
            attachment->OutputStream()->WriteBytes("xyz", 3);
            message->get_AttachmentCount(&attachments);
            ComPtr<ITemporaryMessageEx1> ex1;  // asked of the real object, on its thread
            if (SUCCEEDED(message.As(&ex1))) ex1->put_RemovedRecipients(Bstr(u"x@a\r\n").Get());

            KrUserDecryptMsgImpl prompts(std::make_shared<UnusedUser>(), user.Get());
            prompts.NotifySignatureFraudulent(u"forged");
            confirmed = prompts.ConfirmSelectedIdentity(u"me@a", u"a.example");  // no IPluginUser1: asked nothing
            user->Startup_Notify_ForNoPolicy();
        }
        // Both proxies go before this thread's CoUninitialize and while the box still dispatches
        // messages. Once the box closes, the owner blocks in join and could not serve a call any
        // more.
        message = nullptr;
        user = nullptr;
        auto box = driver_->WaitForWindow(platform::ui::Match::MessageBox());
        if (box) platform::ui::PressId(box->hwnd, IDOK);
        CoUninitialize();
    });
    // The box's modal loop dispatches the worker's calls, and it returns when the worker presses
    // OK, after its last call.
    EXPECT_EQ(MessageBoxW(nullptr, u"Sending securely...", u"Progress", MB_OK), IDOK);
    b.join();

    EXPECT_NE(worker, owner_);
    EXPECT_EQ(body, "caf\xc3\xa9");
    EXPECT_EQ(attachments, 1);
    EXPECT_TRUE(confirmed);
    ComPtr<ITemporaryMessageEx1> ex1;
    // Asked of the real message directly, so this check adds no entry to threads.
    ASSERT_EQ(message_->real.As(&ex1), S_OK);
    Bstr removed;
    ex1->get_RemovedRecipients(&removed);
    EXPECT_EQ(removed.View(), u"x@a\r\n");
    // Without this, the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(message_->threads.empty());
    for (DWORD t : message_->threads) EXPECT_EQ(t, owner_);
    // 53 is recorded for the fraudulent-signature notice and 3 for the direct no-policy call. The
    // exact match also shows that ConfirmSelectedIdentity reached no method of the host object in
    // between.
    ASSERT_EQ(user_->Slots(), (std::vector<int>{53, 3}));
    for (const auto& call : user_->calls) EXPECT_EQ(call.thread, owner_);
}

TEST_F(MailApartments, ACallWaitsForTheBusyOwnerAndFailsOnceItsApartmentEnded)
{
    // The handshake in order: ready, the worker has unmarshalled; go, the owner has stopped
    // pumping; returned, the first call came back; ended, the owner's apartment is gone.
    std::atomic<bool> ready{false}, go{false}, returned{false}, ended{false};
    HRESULT later = S_OK;
    std::thread b([&] {
        ComPtr<IPluginUser> user;
        CoGetInterfaceAndReleaseStream(userStream_, IID_PPV_ARGS(&user));
        ComPtr<ITemporaryMessage> message;
        CoGetInterfaceAndReleaseStream(messageStream_, IID_PPV_ARGS(&message));
        ready = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Blocks until the owner dispatches messages again, so returned stays false while the
        // owner sleeps.
        if (user) user->Startup_Notify_ForInvalidPolicy();
        returned = true;
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LONG version = 0;
        // E_FAIL stands for a proxy that was never obtained, which keeps that case apart from the
        // expected RPC_E_DISCONNECTED.
        later = message ? message->get_Version(&version) : E_FAIL;
        if (user) {
            EXPECT_EQ(user->Startup_Notify_ForNoPolicy(), RPC_E_DISCONNECTED);
        }
    });
    PumpUntil(ready);
    go = true;  // no pumping here from now on
    // The worker polls go each millisecond, so 100 ms leaves it ample time to make its call and
    // get stuck in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);  // the owner is busy
    EXPECT_TRUE(user_->calls.empty());
    // Pumping again lets the waiting call run on this thread; the next check shows that it arrived
    // exactly once.
    PumpUntil(returned);
    ASSERT_EQ(user_->Slots(), std::vector<int>{4});
    EXPECT_EQ(user_->calls[0].thread, owner_);

    // From here on message_ and user_ must not be used, as the fixture no longer keeps their
    // objects alive.
    keepMessage_ = nullptr;
    keepUser_ = nullptr;
    CoUninitialize();  // the owner's apartment ends
    initialized_ = false;
    // Set only after CoUninitialize: a call made earlier could still find a live apartment whose
    // thread no longer pumps.
    ended = true;
    b.join();
    EXPECT_EQ(later, RPC_E_DISCONNECTED);
}

}  // namespace
