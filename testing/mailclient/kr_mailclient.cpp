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
//
// --root sets KR_PLATFORM_ROOT. The profile (default "MailClient") is made on first use. Exit 0 on success; otherwise
// the reason goes to the standard error stream.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mailclient.h"
#include "platform/com.h"
#include "platform/core_string.h"

namespace {

int Usage()
{
    std::fputs(
        "usage: kr-mailclient [--root DIR] [--profile NAME] list FOLDER | import FILE | export ENTRYID FILE |\n"
        "       send --addin PATH [--version V] [--from A] [--to A]... [--cc A]... [--bcc A]...\n"
        "            [--subject S] [--html FILE] [--text FILE] [--attach FILE]... [--mark] [--export FILE]\n",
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
    if (command == "send") {
        CoInitialize(nullptr);
        const int code = Send(*box, args);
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
