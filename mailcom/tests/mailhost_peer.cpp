// Bob's mail host for the end-to-end test: a process of its own with a platform root of its own.
// It registers the mail server there, starts a session through CoCreateInstance as a host does and
// opens the message that alice's host sent, with the server's default prompt object answered by
// the scripted UI driver. The test process plays the browser: this program hands it the sign-in
// address from its launch journal and waits for the token document.
//
//   mailcom_mailhost_peer <platform root> <exchange folder> <server library> <policy address>
//                         [<message file>]
//
// With a message file, the message is bob's mail: the file is imported into the Inbox of his
// mailbox and the message read from there. The exchange folder holds what the test hands over
// ("sender", "body", "attachment-0"..., without a message file; "token") and what this program reports ("report": one
// "key=value" line each, and the decrypted body and attachments as "shown-body", "shown-<i>-name", "shown-<i>").
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "baselib/KrBase.h"
#include "crypt/tests/host_messages.h"
#include "mailclient.h"
#include "mailcom/KrCOM2Lib.h"
#include "mailhost_exchange.h"
#include "mailhost_machine.h"
#include "platform/kernel.h"
#include "platform/logging.h"
#include "platform/mapi_testing.h"
#include "platform/ui_driver.h"
#include "user/UserResources.h"

namespace {

namespace fs = std::filesystem;
using mailhost::ReadFile;
using mailhost::Take;
using mailhost::WriteFile;
using platform::com::Bstr;
using platform::com::ComPtr;

class BobsHost {
public:
    BobsHost(fs::path exchange, fs::path messageFile)
        : exchange_(std::move(exchange)), messageFile_(std::move(messageFile))
    {
    }

    int Run(const std::u16string& server, const std::u16string& policyAddress)
    {
        if (!Install(server, policyAddress)) return Fail("the server did not register");
        ComPtr<IPlugin> plugin;
        if (FAILED(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                    reinterpret_cast<void**>(&plugin))) ||
            !plugin) {
            return Fail("no Plugin");
        }
        // The host's log, as every client program hands it to the server.
        ComPtr<IKrLogging> logging;
        if (SUCCEEDED(CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_INPROC_SERVER, IID_IKrLogging,
                                       reinterpret_cast<void**>(&logging)))) {
            Bstr application(u"BobsHost");
            logging->Initialize(application.Get());
            plugin->SetupKrLogging(logging.Get());
        }
        if (plugin->BeginSession(0) != S_OK) return Fail("BeginSession");
        ComPtr<IMessageDecryptor> decryptor;
        if (plugin->get_MessageDecryptor(&decryptor) != S_OK || !decryptor) return Fail("no MessageDecryptor");
        ComPtr<comcrypt::HostReceivedMessage> received = messageFile_.empty() ? Received() : FromInbox();
        if (!received) return Fail("the message did not arrive");

        // Bob has no enrolment yet: he is asked which of the message's recipients he is, then, as the
        // key server wants a sign-in for his key, whether to sign in; he answers Continue.
        driver_->Queue(
            platform::ui::Match::Template(krcom2::IDD_SELECT_IDENTITY), [this](const platform::ui::WindowView& view) {
                const auto* list = view.Control(krcom2::IDC_IDENTITY_LIST);
                const std::vector<std::u16string> items = list ? list->items : std::vector<std::u16string>{};
                for (std::size_t i = 0; i < items.size(); ++i) {
                    report_("identity-offered", KrBase::UTF8StringFromW(items[i]));
                    if (items[i].find(u"bob@sign.test") != std::u16string::npos) {
                        platform::ui::ScriptedDriver::Pick(krcom2::IDC_IDENTITY_LIST, static_cast<int>(i))(view);
                    }
                }
                platform::ui::ScriptedDriver::PressButton(IDOK)(view);
            });
        driver_->Queue(platform::ui::Match::Template(krcom2::IDD_PROMPT), [this](const platform::ui::WindowView& view) {
            if (auto text = view.Control(krcom2::IDC_SUMMARY)) report_("asked", KrBase::UTF8StringFromW(text->text));
            platform::ui::ScriptedDriver::PressButton(krcom2::IDC_ACTION1)(view);
        });
        report_("first-result", std::to_string(Decrypt(decryptor.Get(), received.Get(), false)));
        // Besides the agent the session started, what the question's answer opened.
        std::string address;
        for (const auto& record : platform::ReadLaunchJournal()) {
            const std::string last = record.argv.empty() ? "" : KrBase::UTF8StringFromW(record.argv.back());
            if (last == "run") continue;
            report_("opened", last);
            address = last;
        }
        WriteFile(exchange_ / "signin-address", address);

        const std::string token = report_.Await("token");
        if (token.empty()) return Fail("no token came");
        Bstr document(KrBase::WStringFromUTF8(token).c_str());
        BSTR identity = nullptr;
        LONG stored = 0;
        report_("token-hr", std::to_string(plugin->StoreAuthToken(document.Get(), &identity, &stored)));
        report_("token-stored", std::to_string(stored));
        report_("token-identity", Take(identity));

        report_("second-result", std::to_string(Decrypt(decryptor.Get(), received.Get(), true)));
        for (const std::string& line : driver_->Unanswered()) report_("unanswered", line);
        decryptor = nullptr;
        plugin->EndSession();
        return report_.Done(0);
    }

private:
    bool Install(const std::u16string& server, const std::u16string& policyAddress)
    {
        const bool registered = mailhost::RegisterServer(server);
        driver_ = mailhost::SetUpMachine(policyAddress);
        // And a web browser, for the sign-in.
        KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"KrBrowserHTML");
        KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowserHTML\\shell\\open\\command", u"",
                                      u"/opt/browser/bin \"%1\"");
        return registered;
    }

    ComPtr<comcrypt::HostReceivedMessage> Received()
    {
        ComPtr<comcrypt::HostReceivedMessage> message;
        comcrypt::HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage,
                                                      reinterpret_cast<void**>(&message));
        message->sender = KrBase::WStringFromUTF8(ReadFile(exchange_ / "sender"));
        message->htmlBody = KrBase::WStringFromUTF8(ReadFile(exchange_ / "body"));
        for (int i = 0; fs::exists(exchange_ / ("attachment-" + std::to_string(i))); ++i) {
            const std::string stem = "attachment-" + std::to_string(i);
            message->attachments.push_back(
                {KrBase::WStringFromUTF8(ReadFile(exchange_ / (stem + "-name"))), ReadFile(exchange_ / stem)});
        }
        return message;
    }

    // The message file delivered into bob's Inbox, read back from there as his mail client reads it.
    ComPtr<comcrypt::HostReceivedMessage> FromInbox()
    {
        std::unique_ptr<mailclient::Mailbox> box;
        std::string id, error;
        platform::mail::MessageSetup stored;
        if (FAILED(mailclient::Mailbox::Open("Bob", true, &box)) || FAILED(box->Import(messageFile_, &id, &error)) ||
            FAILED(platform::mail::ReadMessage(box->Profile(), id, &stored))) {
            report_("import", error);
            return nullptr;
        }
        report_("inbox", std::to_string(box->Messages(u"Inbox").size()));
        // A property by id; texts of either type come back wide.
        auto find = [](const platform::mail::PropertyRow& row, ULONG id) -> const platform::mail::Property* {
            for (const platform::mail::Property& p : row)
                if (PROP_ID(p.tag) == id) return &p;
            return nullptr;
        };
        auto text = [&](const platform::mail::PropertyRow& row, ULONG id) {
            const platform::mail::Property* p = find(row, id);
            if (!p) return std::u16string();
            return PROP_TYPE(p->tag) == PT_UNICODE ? p->wideText : KrBase::WStringFromA(p->text);
        };
        ComPtr<comcrypt::HostReceivedMessage> message;
        comcrypt::HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage,
                                                      reinterpret_cast<void**>(&message));
        message->sender = text(stored.props, 0x0C1F);  // the sender's address
        const auto* codePage = find(stored.props, 0x3FDE);
        if (const auto* html = find(stored.props, 0x1013))
            message->htmlBody =
                KrBase::WStringFromCP(html->text, codePage ? static_cast<UINT>(codePage->number) : CP_UTF8);
        for (const platform::mail::PropertyRow& attachment : stored.attachments) {
            const auto* data = find(attachment, 0x3701);
            message->attachments.push_back({text(attachment, 0x3707), data ? data->text : ""});
        }
        return message;
    }

    // One decryption into a new temporary message; the shown message is reported when `keep`.
    LONG Decrypt(IMessageDecryptor* decryptor, comcrypt::HostReceivedMessage* received, bool keep)
    {
        ComPtr<ITemporaryMessage> shown;
        if (FAILED(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                                    reinterpret_cast<void**>(&shown)))) {
            return -1;
        }
        tagDecryptionResult result = DECRYPT_RESULT_INVALID;
        if (decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received), shown.Get(), &result) !=
            S_OK) {
            return -2;
        }
        if (!keep) return result;
        BSTR format = nullptr, original = nullptr, body = nullptr, signer = nullptr;
        LONG codePage = 0, code = -1, count = 0;
        shown->get_Body(&format, &original, &codePage, &body);
        report_("shown-format", Take(format));
        SysFreeString(original);
        WriteFile(exchange_ / "shown-body", Take(body));
        shown->get_SignerAddress(&signer);
        report_("signer", Take(signer));
        shown->get_SignatureCode(&code);
        report_("signature-code", std::to_string(code));
        shown->get_AttachmentCount(&count);
        report_("shown-attachments", std::to_string(count));
        for (LONG i = 0; i < count; ++i) {
            LONG id = 0;
            BSTR name = nullptr;
            ComPtr<IUnknown> unknown;
            shown->get_AttachmentItem(i, &id, &name, &unknown);
            ComPtr<IStream> stream;
            if (unknown) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
            const std::string stem = "shown-" + std::to_string(i);
            WriteFile(exchange_ / (stem + "-name"), Take(name));
            WriteFile(exchange_ / stem, stream ? comcrypt::ReadAll(stream.Get()) : std::string());
        }
        return result;
    }

    int Fail(const std::string& what)
    {
        return report_.Fail(what, driver_ ? driver_->Transcript() : std::vector<std::string>{});
    }

    fs::path exchange_, messageFile_;
    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    mailhost::HostReport report_{exchange_};
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) return 2;
    // The root decides every folder, the registry and the window session: set before anything else.
    setenv("KR_PLATFORM_ROOT", argv[1], 1);
    CoInitialize(nullptr);
    int code = 0;
    {
        BobsHost host(argv[2], argc == 6 ? argv[5] : "");
        code = host.Run(KrBase::WStringFromUTF8(argv[3]), KrBase::WStringFromUTF8(argv[4]));
    }
    platform::ui::ResetDriver();
    CoUninitialize();
    return code;
}
