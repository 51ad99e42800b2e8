// The test mail client as a program: a user's mail profile in the platform root of
// KR_PLATFORM_ROOT, its folders listed, messages delivered through message files, and a send from
// a compose window with the add-in loaded as the mail client loads it. Dialogs and message boxes
// are answered by the platform's UI driver (KR_UI_DRIVER, KR_UI_ANSWERS).
//
//   kr-mailclient [--root DIR] [--profile NAME] list FOLDER               entry ids (hex), oldest first
//   kr-mailclient [--profile NAME] import FILE               into the Inbox; prints the entry id
//   kr-mailclient [--profile NAME] export ENTRYID FILE
//   kr-mailclient [--profile NAME] send --addin PATH [--version V] [--from A] [--to A]... [--cc A]...
//       [--bcc A]... [--subject S] [--html FILE] [--text FILE] [--attach FILE]... [--mark]
//       [--export FILE]                                      prints the entry id in Sent Items
//   kr-mailclient [--profile NAME] read ENTRYID --addin PATH [--version V] [--save DIR]
//       opens the message in a reading window with the add-in, as the mail client opens one, and
//       writes what the window shows: its sender, recipients, subject and the add-in's signature
//       line, its text (the HTML when it has no text) and its attachments, each with its size;
//       --save DIR writes each attachment shown into DIR (an existing file is never replaced)
//
// --root sets KR_PLATFORM_ROOT. The profile (default "MailClient") is made on first use. Exit 0 on success; otherwise
// the reason goes to the standard error stream.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mailclient.h"
#include "platform/com.h"
#include "platform/core_string.h"
#include "platform/mapi.h"

namespace {

using platform::com::ComPtr;

int Usage()
{
    std::fputs(
        "usage: kr-mailclient [--root DIR] [--profile NAME] list FOLDER | import FILE | export ENTRYID FILE |\n"
        "       send --addin PATH [--version V] [--from A] [--to A]... [--cc A]... [--bcc A]...\n"
        "            [--subject S] [--html FILE] [--text FILE] [--attach FILE]... [--mark] [--export FILE] |\n"
        "       read ENTRYID --addin PATH [--version V] [--save DIR]\n",
        stderr);
    return 2;
}

int Fail(const std::string& what, HRESULT hr = S_OK)
{
    if (hr != S_OK)
        std::fprintf(stderr, "kr-mailclient: %s (0x%08x)\n", what.c_str(), static_cast<unsigned>(hr));
    else
        std::fprintf(stderr, "kr-mailclient: %s\n", what.c_str());
    return 1;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

bool FromHex(const std::string& text, std::string* bytes)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

bool ReadFile(const std::string& path, std::string* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int Send(mailclient::Mailbox& box, const std::vector<std::string>& args)
{
    std::string addin, from, exportTo;
    std::u16string version = u"12.0.4518.1014";
    bool mark = false;
    mailclient::Draft draft;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--mark") {
            mark = true;
            continue;
        }
        if (i + 1 >= args.size()) return Usage();
        const std::string& value = args[++i];
        std::string bytes;
        if (option == "--addin") {
            addin = value;
        } else if (option == "--version") {
            version = platform::U16(value);
        } else if (option == "--from") {
            draft.sender = value;
        } else if (option == "--to") {
            draft.to.push_back(value);
        } else if (option == "--cc") {
            draft.cc.push_back(value);
        } else if (option == "--bcc") {
            draft.bcc.push_back(value);
        } else if (option == "--subject") {
            draft.subject = platform::U16(value);
        } else if (option == "--html" || option == "--text" || option == "--attach") {
            if (!ReadFile(value, &bytes)) return Fail("cannot read " + value);
            if (option == "--html")
                draft.html = bytes;
            else if (option == "--text")
                draft.text = platform::U16(bytes);
            else
                draft.attachments.emplace_back(platform::U16(std::filesystem::path(value).filename().string()), bytes);
        } else if (option == "--export") {
            exportTo = value;
        } else {
            return Usage();
        }
    }
    if (addin.empty()) return Usage();
    mailclient::MailClient client(box.Session(), version);
    if (!client.Load(platform::U16(std::filesystem::absolute(addin).string())))
        return Fail("cannot load the add-in " + addin);
    client.AddCompanion();
    if (const HRESULT hr = client.Start(); FAILED(hr)) return Fail("the add-in did not start", hr);
    platform::com::ComPtr<IMessage> message = box.Compose(draft);
    if (!message) return Fail("cannot compose the message");
    if (mark && FAILED(mailclient::MailClient::MarkForEncryption(message.Get())))
        return Fail("cannot mark the message");
    std::string sent;
    const HRESULT hr = client.Send(message.Get(), box.Store(), 0, &sent);
    message = nullptr;
    client.Stop();
    if (FAILED(hr)) return Fail("the send was stopped; the message stays in the compose window", hr);
    if (sent.empty()) return Fail("the sent message is not in Sent Items");
    std::string error;
    if (!exportTo.empty()) {
        if (const HRESULT exported = box.Export(sent, exportTo, &error); FAILED(exported))
            return Fail("cannot export: " + error, exported);
    }
    std::printf("%s\n", Hex(sent).c_str());
    return 0;
}

constexpr GUID kPublicStrings = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
constexpr ULONG kTagSubject = PROP_TAG(PT_UNICODE, 0x0037), kTagBody = PROP_TAG(PT_UNICODE, 0x1000),
                kTagHtml = PROP_TAG(PT_BINARY, 0x1013), kTagHtmlText = PROP_TAG(PT_STRING8, 0x1013),
                kTagSenderAddress = PROP_TAG(PT_STRING8, 0x0C1F), kTagAttachLongFileName = PROP_TAG(PT_UNICODE, 0x3707),
                kTagAttachData = PROP_TAG(PT_BINARY, 0x3701), kTagHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE),
                kTagRecipientType = PROP_TAG(PT_LONG, 0x0C15), kTagEmailAddress = PROP_TAG(PT_STRING8, 0x3003);

// A property as UTF-8 text (binary and 8-bit ones as their bytes), or nothing.
std::optional<std::string> Property(IMAPIProp* object, ULONG tag)
{
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value)) || !value) return std::nullopt;
    std::optional<std::string> out;
    switch (PROP_TYPE(tag)) {
        case PT_UNICODE:
            out = platform::U8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
            break;
        case PT_STRING8:
            out = value->Value.lpszA;
            break;
        case PT_BINARY:
            out.emplace(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
            break;
        case PT_BOOLEAN:
            out = value->Value.b ? "1" : "0";
            break;
        case PT_LONG:
            out = std::to_string(value->Value.l);
            break;
        default:
            break;
    }
    MAPIFreeBuffer(value);
    return out;
}

// A text of the public named properties (the add-in's signature line), or empty.
std::string PublicString(IMessage* message, const char16_t* name)
{
    GUID set = kPublicStrings;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    if (FAILED(message->GetIDsFromNames(1, ids, 0, &tags)) || !tags) return {};
    const ULONG tag = PROP_TAG(PT_STRING8, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    return Property(message, tag).value_or("");
}

// Rows of a table (all of their columns), or none.
std::vector<std::vector<std::pair<ULONG, std::string>>> Rows(IMAPITable* table, std::initializer_list<ULONG> columns)
{
    std::vector<std::vector<std::pair<ULONG, std::string>>> out;
    LPSRowSet rows = nullptr;
    std::vector<ULONG> tags(columns);
    std::vector<BYTE> array(sizeof(SPropTagArray) + tags.size() * sizeof(ULONG));
    auto* list = reinterpret_cast<LPSPropTagArray>(array.data());
    list->cValues = static_cast<ULONG>(tags.size());
    std::memcpy(list->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
    if (!table || FAILED(HrQueryAllRows(table, list, nullptr, nullptr, 0, &rows)) || !rows) return out;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        std::vector<std::pair<ULONG, std::string>> row;
        for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
            const SPropValue& v = rows->aRow[r].lpProps[c];
            if (v.ulPropTag == PR_ATTACH_NUM || v.ulPropTag == kTagRecipientType)
                row.emplace_back(v.ulPropTag, std::to_string(v.Value.l));
            else if (v.ulPropTag == kTagEmailAddress)
                row.emplace_back(v.ulPropTag, v.Value.lpszA);
        }
        out.push_back(std::move(row));
    }
    FreeProws(rows);
    return out;
}

std::string Column(const std::vector<std::pair<ULONG, std::string>>& row, ULONG tag)
{
    for (const auto& [t, value] : row)
        if (t == tag) return value;
    return {};
}

// Writes `bytes` as a new file `name` of `folder`: never over a file that is there, never outside
// the folder (a name with a path in it is refused). An empty text on success, else why not.
std::string SaveAttachment(const std::filesystem::path& folder, const std::string& name, const std::string& bytes)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return "not a file name";
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return why;
    }
    return {};
}

// A text of the message as the terminal may show it: the sender's control characters (an escape
// sequence that would drive the terminal) become '?'; line ends and tabs stay where `lines` is set.
std::string Shown(std::string text, bool lines = false)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u == 0x7F) && !(lines && (c == '\n' || c == '\t' || c == '\r'))) c = '?';
    }
    return text;
}

// What the reading window shows of `message`, written to the standard output stream.
int Show(IMessage* message, const std::string& saveTo)
{
    std::printf("From: %s\n", Shown(Property(message, kTagSenderAddress).value_or("")).c_str());
    ComPtr<IMAPITable> recipients;
    std::string to, cc;
    if (SUCCEEDED(message->GetRecipientTable(0, &recipients))) {
        for (const auto& row : Rows(recipients.Get(), {kTagRecipientType, kTagEmailAddress})) {
            std::string& list = Column(row, kTagRecipientType) == std::to_string(MAPI_CC) ? cc : to;
            list += (list.empty() ? "" : ", ") + Column(row, kTagEmailAddress);
        }
    }
    std::printf("To: %s\n", Shown(to).c_str());
    if (!cc.empty()) std::printf("Cc: %s\n", Shown(cc).c_str());
    std::printf("Subject: %s\n", Shown(Property(message, kTagSubject).value_or("")).c_str());
    if (const std::string signature = PublicString(message, u"SignatureInfo"); !signature.empty())
        std::printf("Signature: %s\n", Shown(signature, true).c_str());
    std::string body = Property(message, kTagBody).value_or("");
    if (body.find_first_not_of(" \r\n") == std::string::npos)
        body = Property(message, kTagHtml).value_or(Property(message, kTagHtmlText).value_or(""));
    body = Shown(body, true);
    std::printf("\n%s%s", body.c_str(), !body.empty() && body.back() != '\n' ? "\n" : "");
    int failed = 0;
    ComPtr<IMAPITable> table;
    if (SUCCEEDED(message->GetAttachmentTable(0, &table))) {
        for (const auto& row : Rows(table.Get(), {PR_ATTACH_NUM})) {
            ComPtr<IAttach> attachment;
            if (FAILED(message->OpenAttach(static_cast<ULONG>(std::stoul(Column(row, PR_ATTACH_NUM))), nullptr,
                                           MAPI_BEST_ACCESS, &attachment)))
                continue;
            if (Property(attachment.Get(), kTagHidden).value_or("0") == "1") continue;
            const std::string name = Property(attachment.Get(), kTagAttachLongFileName).value_or("");
            const std::string bytes = Property(attachment.Get(), kTagAttachData).value_or("");
            std::printf("\nAttachment: %s (%zu bytes)", Shown(name).c_str(), bytes.size());
            if (!saveTo.empty()) {
                if (const std::string why = SaveAttachment(saveTo, name, bytes); why.empty()) {
                    std::printf(", saved in %s", saveTo.c_str());
                } else {
                    std::fflush(stdout);
                    std::fprintf(stderr, "\nkr-mailclient: cannot save %s in %s: %s", Shown(name).c_str(),
                                 saveTo.c_str(), why.c_str());
                    ++failed;
                }
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    return failed ? 1 : 0;
}

int Read(mailclient::Mailbox& box, const std::vector<std::string>& args)
{
    if (args.empty()) return Usage();
    std::string id, addin, saveTo;
    std::u16string version = u"12.0.4518.1014";
    if (!FromHex(args[0], &id)) return Fail("not an entry id: " + args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return Usage();
        const std::string& option = args[i];
        const std::string& value = args[++i];
        if (option == "--addin")
            addin = value;
        else if (option == "--version")
            version = platform::U16(value);
        else if (option == "--save")
            saveTo = value;
        else
            return Usage();
    }
    if (addin.empty()) return Usage();
    if (!saveTo.empty() && !std::filesystem::is_directory(saveTo)) return Fail("not a folder: " + saveTo);
    platform::com::ComPtr<IMessage> message = box.OpenMessage(id);
    if (!message) return Fail("no message of that entry id: " + args[0]);
    mailclient::MailClient client(box.Session(), version);
    if (!client.Load(platform::U16(std::filesystem::absolute(addin).string())))
        return Fail("cannot load the add-in " + addin);
    client.AddCompanion();
    if (const HRESULT hr = client.Start(); FAILED(hr)) return Fail("the add-in did not start", hr);
    const HRESULT hr = client.Read(message.Get(), box.Store());
    const int code = FAILED(hr) ? Fail("the reading window did not open", hr) : Show(message.Get(), saveTo);
    client.CloseReading();
    message = nullptr;
    client.Stop();
    return code;
}

int Run(std::vector<std::string> args)
{
    std::string profile = "MailClient";
    if (args.size() >= 2 && args[0] == "--root") {
        ::setenv("KR_PLATFORM_ROOT", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 2 && args[0] == "--profile") {
        profile = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    const std::string command = args[0];
    args.erase(args.begin());
    std::unique_ptr<mailclient::Mailbox> box;
    if (const HRESULT hr = mailclient::Mailbox::Open(profile, false, &box); FAILED(hr))
        return Fail("cannot open the profile " + profile, hr);
    std::string error;
    if (command == "list" && args.size() == 1) {
        for (const std::string& id : box->Messages(platform::U16(args[0]))) std::printf("%s\n", Hex(id).c_str());
        return 0;
    }
    if (command == "import" && args.size() == 1) {
        std::string id;
        if (const HRESULT hr = box->Import(args[0], &id, &error); FAILED(hr)) return Fail(error, hr);
        std::printf("%s\n", Hex(id).c_str());
        return 0;
    }
    if (command == "export" && args.size() == 2) {
        std::string id;
        if (!FromHex(args[0], &id)) return Fail("not an entry id: " + args[0]);
        if (const HRESULT hr = box->Export(id, args[1], &error); FAILED(hr)) return Fail(error, hr);
        return 0;
    }
    if (command == "send" || command == "read") {
        CoInitialize(nullptr);
        const int code = command == "send" ? Send(*box, args) : Read(*box, args);
        CoUninitialize();
        return code;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv)
{
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
