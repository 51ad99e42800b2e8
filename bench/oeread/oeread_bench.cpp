// Preview decryption of a protected Outlook Express message with one attachment of 1, 10 and 50 MB
// through the plug-in: the message selected in the test host's message list, the displayed message
// read out of the preview (its attachment saved by Outlook Express's Save Attachments), handed to
// the mail server's decryptor (in this process, as Outlook Express loads it), the decrypted body
// written back and the decrypted attachment written to disk. Beside it, as anchor,
// get_DecryptionResult of the same message through a plain received message that holds it in
// memory. The goal is within 25 % of the anchor.
//
// The plug-in keeps each preview's decrypted attachments until it unloads: "disk_growth_MB" of the
// selection case is what 100 selections of the 1 MB message added to the temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/oe_host.h"
#include "../common/peak_rss.h"
#include "../common/sized_runs.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "baselib/KrBase.h"
#include "crypt/tests/host_messages.h"
#include "district.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "oehost.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using krbench::Check;
using krbench::IsClass;
using krbench::Pump;
using platform::com::ComPtr;

const std::u16string kBody = u"<html><body><p>Ann, the figures are attached.</p></body></html>";
constexpr int kSizes[] = {1, 10, 50};

// The hook library's part: dialogs attached when activated (the main window's Save Attachments,
// which the plug-in fills in).
LRESULT CALLBACK DialogHook(int code, WPARAM wp, LPARAM lp)
{
    auto window = reinterpret_cast<HWND>(wp);
    if (code == HCBT_ACTIVATE && IsClass(window, u"#32770")) kroe::AttachOEWindow(window, nullptr);
    return CallNextHookEx(nullptr, code, wp, lp);
}

std::string Take(BSTR text)
{
    std::string out = text ? KrBase::UTF8StringFromW(std::u16string(text, SysStringLen(text))) : std::string();
    SysFreeString(text);
    return out;
}

std::string ReadAll(IUnknown* unknown)
{
    ComPtr<IStream> stream;
    if (!unknown || FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) return {};
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    char buffer[65536];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) bytes.append(buffer, read);
    return bytes;
}

std::uintmax_t FolderBytes(const fs::path& folder)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
}

// A protected message as ann's mail client received it: its body and its page attachment.
struct Protected {
    std::u16string html;
    std::u16string pageName;
    std::string page;
    int index = -1;  // in the host's message store
};

// The shared world, with dialogs attached by the hook when activated, and for each size a message
// ann sent herself, in the host's store after one plain message.
struct World : krbench::OEWorld {
    World() : OEWorld("bench_oeread", &DialogHook)
    {
        plain = oehost::AddMessage(main, {u"Bob <bob@alpha.test>", u"plain", u"<p>nothing protected</p>", {}, false});
        for (int megabytes : kSizes) {
            Protected& message = messages[megabytes];
            Check(Encrypt(megabytes, message), "protected message");
            std::vector<oehost::Attachment> attachments = {{message.pageName, {}, message.page, false}};
            message.index = oehost::AddMessage(
                main, {u"Ann <ann@alpha.test>", u"figures", message.html, std::move(attachments), false});
        }
        // One of each, checked: the preview shows the clear body with the decrypted attachment.
        for (int megabytes : kSizes) {
            Check(PluginSelect(megabytes), "plug-in preview");
            Check(AnchorDecrypt(megabytes), "anchor decryption");
        }
    }

    // Ann's message to herself with one attachment of `megabytes`, as the mail server protects it.
    bool Encrypt(int megabytes, Protected& out)
    {
        krbench::Generator generator{static_cast<size_t>(megabytes) * krbench::kMB};
        std::string figures(generator.size, '\0');
        generator.Read(figures.data(), figures.size());
        ComPtr<comcrypt::HostComposedMessage> message;
        comcrypt::HostComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                      reinterpret_cast<void**>(&message));
        message->sender = u"ann@alpha.test";
        message->subject = u"figures";
        message->to = {u"ann@alpha.test"};
        message->format = u"text/html";
        message->originalFormat = u"text/html";
        message->body = kBody;
        message->attachments = {{u"figures.bin", std::move(figures)}};
        ComPtr<ITemporaryMessage> temporary;
        CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                         reinterpret_cast<void**>(&temporary));
        ComPtr<IMessageEncryptor> encryptor;
        kroe::Utility()->Session()->get_MessageEncryptor(&encryptor);
        if (!temporary || !encryptor) {
            std::fprintf(stderr, "bench_oeread: no encryptor\n");
            return false;
        }
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        const HRESULT hr = encryptor->get_EncryptionResult(0, static_cast<IComposedMessage*>(message.Get()),
                                                           temporary.Get(), 0, &result);
        if (hr != S_OK || result != ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND) {
            std::fprintf(stderr, "bench_oeread: encryption 0x%08x, result %d\n", static_cast<unsigned>(hr),
                         static_cast<int>(result));
            return false;
        }
        BSTR format = nullptr, original = nullptr, body = nullptr;
        LONG codePage = 0, count = 0;
        temporary->get_Body(&format, &original, &codePage, &body);
        SysFreeString(format);
        SysFreeString(original);
        out.html = KrBase::WStringFromUTF8(Take(body));
        temporary->get_AttachmentCount(&count);
        if (count != 1) {
            std::fprintf(stderr, "bench_oeread: %ld attachments\n", static_cast<long>(count));
            return false;
        }
        LONG id = 0;
        BSTR name = nullptr;
        ComPtr<IUnknown> stream;
        temporary->get_AttachmentItem(0, &id, &name, &stream);
        out.pageName = KrBase::WStringFromUTF8(Take(name));
        out.page = ReadAll(stream.Get());
        return !out.page.empty();
    }

    // The message clicked in the list after the plain one; true when the preview shows it
    // decrypted with its attachment. Only the click on the protected message is timed.
    bool PluginSelect(int megabytes, benchmark::State* state = nullptr)
    {
        oehost::SelectMessage(main, plain);
        Pump();
        if (state) state->ResumeTiming();
        oehost::SelectMessage(main, messages[megabytes].index);
        if (state) state->PauseTiming();
        Pump();
        HWND body = oehost::FindDescendant(main, u"Internet Explorer_Server");
        const auto* record =
            body ? static_cast<const DecryptStatus*>(GetPropW(body, kDecryptionInfoProperty)) : nullptr;
        std::error_code ec;
        const bool shown = record && record->decrypted == 1 && record->attachmentPaths.size() == 1 &&
                           fs::file_size(platform::U8(record->attachmentPaths[0]), ec) ==
                               static_cast<std::uintmax_t>(megabytes) * krbench::kMB;
        // A timed run leaves the next one the disk as it found it.
        if (state)
            for (const auto& entry : fs::directory_iterator(temp, ec)) fs::remove_all(entry.path(), ec);
        return shown;
    }

    // What a mail host with the message in memory does to show it decrypted.
    bool AnchorDecrypt(int megabytes, benchmark::State* state = nullptr)
    {
        const Protected& protectedMessage = messages[megabytes];
        ComPtr<comcrypt::HostReceivedMessage> message;
        comcrypt::HostReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage,
                                                      reinterpret_cast<void**>(&message));
        message->sender = u"ann@alpha.test";
        message->htmlBody = protectedMessage.html;
        message->attachments = {{protectedMessage.pageName, protectedMessage.page}};
        ComPtr<ITemporaryMessage> temporary;
        CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                         reinterpret_cast<void**>(&temporary));
        ComPtr<IMessageDecryptor> decryptor;
        kroe::Utility()->Session()->get_MessageDecryptor(&decryptor);
        if (!temporary || !decryptor) return false;
        tagDecryptionResult result = DECRYPT_RESULT_INVALID;
        if (state) state->ResumeTiming();
        HRESULT hr =
            decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(message.Get()), temporary.Get(), &result);
        if (state) state->PauseTiming();
        LONG count = 0;
        temporary->get_AttachmentCount(&count);
        return hr == S_OK &&
               (result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY ||
                result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT) &&
               count == 1;
    }

    int plain = -1;
    std::map<int, Protected> messages;
};

// Ended when the program ends, the district stopped and its platform root removed.
World& TheWorld()
{
    static World world;
    return world;
}

// Only the decryption is timed: the message's making and the plain message's preview are not.
template <bool (World::*Decrypt)(int, benchmark::State*)>
void Measure(benchmark::State& state)
{
    World& world = TheWorld();
    const auto megabytes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Check((world.*Decrypt)(megabytes, &state), "decryption");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * megabytes * static_cast<int64_t>(krbench::kMB));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

// 100 selections of the 1 MB message: what they leave in the temporary folder.
void DiskGrowth(benchmark::State& state)
{
    World& world = TheWorld();
    for (auto _ : state) {
        const std::uintmax_t before = FolderBytes(world.temp);
        for (int i = 0; i < 100; ++i) Check(world.PluginSelect(1), "preview");
        state.counters["disk_growth_MB"] = static_cast<double>(FolderBytes(world.temp) - before) / krbench::kMB;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int megabytes : kSizes) {
        const std::string name = "/preview/" + std::to_string(megabytes) + "MB";
        const int iterations = megabytes >= 50 ? 2 : 5;
        benchmark::RegisterBenchmark(("plugin" + name).c_str(), &Measure<&World::PluginSelect>)
            ->Arg(megabytes)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("received" + name).c_str(), &Measure<&World::AnchorDecrypt>)
            ->Arg(megabytes)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("disk/100-previews/1MB", &DiskGrowth)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond);
    return krbench::RunAnchored(argc, argv, "plugin", "received", 5);
}
