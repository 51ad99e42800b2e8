// Bob's mail client for the read path's end-to-end test: a process of its own with a platform root
// of its own. It installs the mail server and the add-in there, imports the message file alice's
// client sent into bob's Inbox, starts the test mail client with the add-in, enrols bob (the test
// process plays his browser: this program hands it the sign-in address and waits for the token
// document), then opens the message in a reading window and reports what the window shows, what
// the store keeps, and what a second opening does.
//
//   outlook_reader_peer <platform root> <exchange folder> <mail server library> <add-in library>
//                       <policy address> <message file> [restore]
//
// A folder in place of the message file holds several message files: bob reads each in turn (in
// the order of their names) in a reading window, which he then closes; the report and files of
// each use its file's name as stem ("<stem>-read", "<stem>-open-body", "<stem>-stored-body" and
// the like, the stored ones read once the window closed), and the message boxes the reading
// showed are answered with OK and reported as "<stem>-box".
//
// With "restore" (a policy that keeps messages stored encrypted) bob instead reads three copies of
// the message, each shown decrypted and then put back into its encrypted form: the first when its
// reading window, where he flagged it and set its importance high, closes (and a second opening
// decrypts it again); the second, saved while two windows show it, when it moves to Drafts; the
// third, whose restore fails when its windows close, at the client's shutdown. Its report and files
// use the stems "first", "first-again", "second", "third".
//
// The exchange folder gets "signin-address" and "report" (one "key=value" line each) and the shown
// and stored bodies and attachments ("open-body" and "open-text" (the HTML and the text body),
// "open-<i>", "stored-body", "stored-text", "stored-<i>").
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "baselib/KrBase.h"
#include "mailclient.h"
#include "mailcom/KrCOM2Lib.h"
#include "mailhost_exchange.h"
#include "mailhost_machine.h"
#include "platform/kernel.h"
#include "platform/mapi_testing.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using mailhost::ReadFile;
using mailhost::Take;
using mailhost::WriteFile;
using platform::com::Bstr;
using platform::com::ComPtr;

constexpr ULONG kHtml = PROP_TAG(PT_BINARY, 0x1013);
constexpr ULONG kText = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG kLongFileName = PROP_TAG(PT_UNICODE, 0x3707);
constexpr ULONG kData = PROP_TAG(PT_BINARY, 0x3701);
constexpr ULONG kHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
constexpr GUID kPublicStrings = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
constexpr GUID kDecryptionIdSet = platform::MakeGuid("{91B37484-066A-431C-B889-CBACE3827B30}");
constexpr ULONG kFlagStatus = PROP_TAG(PT_LONG, 0x1090);
constexpr ULONG kImportance = PROP_TAG(PT_LONG, 0x0017);

std::string Bytes(IMAPIProp* object, ULONG tag)
{
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value)) || !value) return {};
    std::string out;
    if (PROP_TYPE(tag) == PT_BINARY)
        out.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
    else if (PROP_TYPE(tag) == PT_UNICODE)
        out = KrBase::UTF8StringFromW(reinterpret_cast<const char16_t*>(value->Value.lpszW));
    else if (PROP_TYPE(tag) == PT_STRING8)
        out = value->Value.lpszA;
    else if (PROP_TYPE(tag) == PT_BOOLEAN)
        out = value->Value.b ? "1" : "0";
    else if (PROP_TYPE(tag) == PT_LONG)
        out = std::to_string(value->Value.l);
    MAPIFreeBuffer(value);
    return out;
}

// A text property of a property set, by name.
std::string NamedString(IMessage* message, const GUID& propertySet, const char16_t* name)
{
    GUID set = propertySet;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    if (FAILED(message->GetIDsFromNames(1, ids, 0, &tags)) || !tags) return {};
    const ULONG tag = PROP_TAG(PT_STRING8, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(message, tag, &value)) || !value) return {};
    std::string out = value->Value.lpszA;
    MAPIFreeBuffer(value);
    return out;
}

std::string PublicString(IMessage* message, const char16_t* name)
{
    return NamedString(message, kPublicStrings, name);
}

class BobsReader {
public:
    BobsReader(fs::path exchange, fs::path messageFile)
        : exchange_(std::move(exchange)), messageFile_(std::move(messageFile))
    {
    }

    int Run(const std::u16string& server, const std::u16string& addin, const std::u16string& policyAddress)
    {
        if (!Install(server, policyAddress) || !Install(addin, policyAddress)) return Fail("not installed");
        std::unique_ptr<mailclient::Mailbox> box;
        std::string id, error;
        if (FAILED(mailclient::Mailbox::Open("Bob", true, &box)) ||
            (!fs::is_directory(messageFile_) && FAILED(box->Import(messageFile_, &id, &error))))
            return Fail("import: " + error);
        mailclient::MailClient client(box->Session(), u"12.0.4518.1014");
        if (!client.Load(addin)) return Fail("the add-in does not load");
        if (client.Start() != S_OK) return Fail("the add-in did not start");

        // Bob signs in before he reads: his key comes with the enrolment.
        ComPtr<IPlugin> plugin;
        if (FAILED(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                    reinterpret_cast<void**>(&plugin))) ||
            !plugin)
            return Fail("no session");
        Bstr bob(u"bob@sign.test"), caption(u"Orvanta Encryption");
        BSTR url = nullptr;
        tagEnrollmentResult enrolled = ENROLL_RESULT_INVALID;
        plugin->EnrollUserIdentity(bob.Get(), 0, caption.Get(), 0, 0, &url, &enrolled);
        report_("enrolment", std::to_string(enrolled));
        WriteFile(exchange_ / "signin-address", Take(url));
        const std::string token = report_.Await("token");
        if (token.empty()) return Fail("no token came");
        Bstr document(KrBase::WStringFromUTF8(token).c_str());
        BSTR identity = nullptr;
        LONG stored = 0;
        plugin->StoreAuthToken(document.Get(), &identity, &stored);
        report_("token-identity", Take(identity));
        plugin = nullptr;

        if (restore_) return RunRestore(client, *box, id);
        if (fs::is_directory(messageFile_)) return RunEach(client, *box);
        ComPtr<IMessage> message = box->OpenMessage(id);
        if (!message) return Fail("the message does not open");
        bool tookPart = false;
        report_("read", std::to_string(client.Read(message.Get(), box->Store(), &tookPart)));
        report_("took-part", tookPart ? "1" : "0");
        report_("decryptions", std::to_string(Decryptions()));
        Show("open", message.Get());
        message = nullptr;

        ComPtr<IMessage> again = box->OpenMessage(id);
        Show("stored", again.Get());
        client.Read(again.Get(), box->Store(), &tookPart);
        report_("again-took-part", tookPart ? "1" : "0");
        report_("decryptions", std::to_string(Decryptions()));
        again = nullptr;
        for (const std::string& line : driver_->Unanswered()) report_("unanswered", line);
        client.Stop();
        return report_.Done(0);
    }

    bool restore_ = false;

private:
    // Every message file of the folder, read and closed in turn.
    int RunEach(mailclient::MailClient& client, mailclient::Mailbox& box)
    {
        auto boxes = std::make_shared<std::vector<std::string>>();
        driver_->Rule(platform::ui::Match::MessageBox(), [boxes](const platform::ui::WindowView& view) {
            std::u16string text;
            for (const auto& control : view.controls)
                if (control.kind == "text") text += control.text;
            boxes->push_back(KrBase::UTF8StringFromW(text));
            platform::ui::PressId(view.hwnd, IDOK);
        });
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(messageFile_)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            const std::string stem = file.stem().string();
            std::string id, error;
            if (FAILED(box.Import(file, &id, &error))) return Fail("import " + stem + ": " + error);
            ComPtr<IMessage> message = box.OpenMessage(id);
            if (!message) return Fail("the message does not open: " + stem);
            report_(stem + "-read", std::to_string(client.Read(message.Get(), box.Store())));
            Show(stem + "-open", message.Get());
            client.CloseReading();
            message = nullptr;
            Show(stem + "-stored", box.OpenMessage(id).Get());
            for (const std::string& text : *boxes) report_(stem + "-box", text);
            boxes->clear();
        }
        for (const std::string& line : driver_->Unanswered()) report_("unanswered", line);
        client.Stop();
        return report_.Done(0);
    }

    int RunRestore(mailclient::MailClient& client, mailclient::Mailbox& box, const std::string& first)
    {
        std::string second, third, error;
        if (FAILED(box.Import(messageFile_, &second, &error)) || FAILED(box.Import(messageFile_, &third, &error)))
            return Fail("import: " + error);

        // The first: read, flagged, importance high, written and closed.
        ComPtr<IMessage> open = box.OpenMessage(first);
        report_("first-read", std::to_string(client.Read(open.Get(), box.Store())));
        Show("first-open", open.Get());
        SPropValue edits[2] = {{kFlagStatus, 0, {}}, {kImportance, 0, {}}};
        edits[0].Value.l = 2;  // flagged
        edits[1].Value.l = 2;  // high
        open->SetProps(2, edits, nullptr);
        report_("first-write", std::to_string(client.WriteReading()));
        client.CloseReading();
        open = nullptr;
        Show("first", box.OpenMessage(first).Get());

        // The second: selected, shown in two windows, saved from one, then moved.
        client.Select({second});
        ComPtr<IMessage> one = box.OpenMessage(second), two = box.OpenMessage(second);
        client.Read(one.Get(), box.Store());
        client.Read(two.Get(), box.Store());
        client.WriteReading();
        Show("second-saved", box.OpenMessage(second).Get());
        const std::string moved = Move(box, second, u"Drafts");
        report_("second-moved", moved.empty() ? "0" : "1");
        Show("second", box.OpenMessage(moved).Get());
        client.CloseReading();
        client.CloseReading();
        one = two = nullptr;

        // The first once more, now that another message was decrypted since: its restored
        // carrier is decrypted again.
        open = box.OpenMessage(first);
        client.Read(open.Get(), box.Store());
        report_("decryptions", std::to_string(Decryptions()));
        Show("first-again", open.Get());
        client.CloseReading();
        open = nullptr;

        // The third: saved while shown twice; its restore fails when the windows close.
        client.Select({third});
        ComPtr<IMessage> three = box.OpenMessage(third), four = box.OpenMessage(third);
        client.Read(three.Get(), box.Store());
        client.Read(four.Get(), box.Store());
        client.WriteReading();
        client.CloseReading();
        platform::mail::FailNextCall("SaveChanges", MAPI_E_CALL_FAILED);
        platform::mail::FailNextCall("SaveChanges", MAPI_E_CALL_FAILED);
        client.CloseReading();
        three = four = nullptr;
        Show("third-closed", box.OpenMessage(third).Get());
        for (const std::string& line : driver_->Unanswered()) report_("unanswered", line);
        client.Stop();
        Show("third", box.OpenMessage(third).Get());
        return report_.Done(0);
    }

    // Moves a message of the Inbox to another folder; its new entry id, or empty.
    static std::string Move(mailclient::Mailbox& box, const std::string& id, const std::u16string& folder)
    {
        auto open = [&](const std::string& folderId) {
            ComPtr<IMAPIFolder> f;
            ULONG type = 0;
            std::string bytes = folderId;
            box.Store()->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                   &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&f));
            return f;
        };
        ComPtr<IMAPIFolder> inbox = open(platform::mail::FolderEntryId(box.Profile(), 0, u"Inbox"));
        ComPtr<IMAPIFolder> target = open(platform::mail::FolderEntryId(box.Profile(), 0, folder));
        if (!inbox || !target) return {};
        std::string bytes = id;
        SBinary entry{static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
        ENTRYLIST list{1, &entry};
        if (inbox->CopyMessages(&list, &IID_IMAPIFolder, target.Get(), 0, nullptr, MESSAGE_MOVE) != S_OK) return {};
        const std::vector<std::string> there = box.Messages(folder);
        return there.empty() ? std::string() : there.back();
    }

    bool Install(const std::u16string& library, const std::u16string& policyAddress)
    {
        const bool registered = mailhost::RegisterServer(library);
        if (!driver_) driver_ = mailhost::SetUpMachine(policyAddress);
        return registered;
    }

    // How often the mail server's decryptor was asked, from the process's log.
    int Decryptions() const
    {
        int count = 0;
        const char* root = std::getenv("KR_PLATFORM_ROOT");
        for (const auto& entry : fs::recursive_directory_iterator(root ? root : ".")) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() != "logs") continue;
            std::istringstream lines(ReadFile(entry.path()));
            for (std::string line; std::getline(lines, line);)
                if (line.find("get_DecryptionResult: Entering.") != std::string::npos) ++count;
        }
        return count;
    }

    // The message's HTML body, stored-decrypted mark, signature text and attachments.
    void Show(const std::string& stem, IMessage* message)
    {
        std::string html = Bytes(message, kHtml);
        if (html.empty()) html = Bytes(message, PROP_TAG(PT_STRING8, 0x1013));
        WriteFile(exchange_ / (stem + "-body"), html);
        std::string text = Bytes(message, kText);
        if (text.empty()) text = Bytes(message, PROP_TAG(PT_STRING8, 0x1000));
        WriteFile(exchange_ / (stem + "-text"), text);
        report_(stem + "-flag", PublicString(message, u"KrStoredDecryptedFlag"));
        if (restore_) {
            report_(stem + "-flag-status", Bytes(message, kFlagStatus));
            report_(stem + "-importance", Bytes(message, kImportance));
            report_(stem + "-decryption-id",
                    NamedString(message, kDecryptionIdSet, u"KrMDecryptionID").empty() ? "" : "set");
        }
        WriteFile(exchange_ / (stem + "-signature"), PublicString(message, u"SignatureInfo"));
        ComPtr<IMAPITable> table;
        LPSRowSet rows = nullptr;
        SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
        if (FAILED(message->GetAttachmentTable(0, &table)) ||
            FAILED(
                HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
            return;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            ComPtr<IAttach> attachment;
            if (FAILED(message->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr,
                                           MAPI_BEST_ACCESS, &attachment)))
                continue;
            const std::string name = Bytes(attachment.Get(), kLongFileName);
            report_(stem + "-attachment", name + (Bytes(attachment.Get(), kHidden) == "1" ? " hidden" : ""));
            WriteFile(exchange_ / (stem + "-" + std::to_string(i)), Bytes(attachment.Get(), kData));
        }
        FreeProws(rows);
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
    if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "restore")) return 2;
    // The root decides every folder, the registry and the window session: set before anything else.
    setenv("KR_PLATFORM_ROOT", argv[1], 1);
    CoInitialize(nullptr);
    int code = 0;
    {
        BobsReader reader(argv[2], argv[6]);
        reader.restore_ = argc == 8;
        code = reader.Run(KrBase::WStringFromUTF8(argv[3]), KrBase::WStringFromUTF8(argv[4]),
                          KrBase::WStringFromUTF8(argv[5]));
    }
    platform::ui::ResetDriver();
    CoUninitialize();
    return code;
}
