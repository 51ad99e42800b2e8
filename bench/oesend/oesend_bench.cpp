// Send Secure of an Outlook Express note with one attachment of 20 MB through the plug-in: the
// button pressed in the test host's compose note, the checks, the note read out of its window,
// the mail server's encryptor (in this process, as Outlook Express loads it) and the result
// written back into the note until the host sends it. Beside it, as anchor, get_EncryptionResult
// of the same message through a plain composed message that holds it in memory. Each side reports
// the process's peak resident memory so far (run one side alone with --benchmark_filter to read
// its own peak); the goal is within 20 % of the anchor, with memory that does not grow with the
// attachment beyond what the anchor holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/oe_host.h"
#include "../common/peak_rss.h"
#include "../common/sized_runs.h"
#include "KrAttachmentHandler.h"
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
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using krbench::Check;
using krbench::IsClass;
using krbench::Pump;
using platform::com::ComPtr;

constexpr int kMegabytes = 20;
const std::u16string kBody = u"<html><body><p>Bob, the figures are attached.</p></body></html>";

// The hook library's part: notes attached when created and detached when destroyed, their dialogs
// attached when activated.
LRESULT CALLBACK NoteHook(int code, WPARAM wp, LPARAM lp)
{
    auto window = reinterpret_cast<HWND>(wp);
    if (code == HCBT_CREATEWND && IsClass(window, u"ATH_Note")) kroe::AttachOEWindow(window, nullptr);
    if (code == HCBT_DESTROYWND && IsClass(window, u"ATH_Note")) kroe::DetachOEWindow(window);
    if (code == HCBT_ACTIVATE && IsClass(window, u"#32770") && GetParent(window) &&
        IsClass(GetParent(window), u"ATH_Note"))
        kroe::AttachOEWindow(window, nullptr);
    return CallNextHookEx(nullptr, code, wp, lp);
}

// The shared world, with notes attached by the hook as they come and go.
struct World : krbench::OEWorld {
    World() : OEWorld("bench_oesend", &NoteHook)
    {
        outbox = district.dir / "outbox";
        // The attachment, on disk for the note and in memory for the anchor's message.
        std::ofstream out(district.dir / "figures.bin", std::ios::binary);
        krbench::Generator generator{kMegabytes * krbench::kMB};
        figures.resize(generator.size);
        generator.Read(figures.data(), figures.size());
        out.write(figures.data(), static_cast<std::streamsize>(figures.size()));
        out.close();
        // One send of each, checked: the plug-in's note reaches the outbox with its page attachment.
        oehost::SetOutbox(platform::U16(outbox.string()));
        Check(PluginSend() && fs::exists(outbox / "1" / "attachments" / "message_qln.html"), "plug-in send");
        oehost::SetOutbox(u"");
        Check(AnchorSend(), "anchor send");
    }

    // A note as the user leaves it before pressing the button.
    HWND NewNote()
    {
        HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Write);
        oehost::SetAccount(note, u"ann@alpha.test (Mail)");
        SetWindowTextW(oehost::FindDescendant(note, RICHEDIT_CLASSW, oehost::kToFieldId), u"Bob <bob@alpha.test>");
        SetWindowTextW(oehost::FindDescendant(note, RICHEDIT_CLASSW, oehost::kSubjectFieldId), u"figures");
        oehost::SetBodyHtml(note, kBody);
        oehost::AddAttachment(note,
                              {u"figures.bin", platform::U16((district.dir / "figures.bin").string()), {}, false});
        return note;
    }

    // Send Secure pressed; true when the host sent the note (it closes it).
    bool PluginSend(benchmark::State* state = nullptr)
    {
        HWND note = NewNote();
        KrGUIHandler* handler = KrHandlerOf(note);
        if (!handler) return false;
        if (state) state->ResumeTiming();
        platform::ui::PressToolbarButton(handler->Toolbar(), kSendSecureCommand);
        if (state) state->PauseTiming();
        Pump();
        const bool sent = !IsWindow(note);
        if (IsWindow(note)) DestroyWindow(note);
        RemoveTempFolders();
        return sent;
    }

    // What a mail host with the message in memory does for a protected send.
    bool AnchorSend(benchmark::State* state = nullptr)
    {
        ComPtr<comcrypt::HostComposedMessage> message;
        comcrypt::HostComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                      reinterpret_cast<void**>(&message));
        message->sender = u"ann@alpha.test";
        message->subject = u"figures";
        message->to = {u"bob@alpha.test"};
        message->format = u"text/html";
        message->originalFormat = u"text/html";
        message->body = kBody;
        message->attachments = {{u"figures.bin", figures}};
        ComPtr<ITemporaryMessage> temporary;
        CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                         reinterpret_cast<void**>(&temporary));
        ComPtr<IMessageEncryptor> encryptor;
        kroe::Utility()->Session()->get_MessageEncryptor(&encryptor);
        if (!temporary || !encryptor) return false;
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        if (state) state->ResumeTiming();
        HRESULT hr = encryptor->get_EncryptionResult(0, static_cast<IComposedMessage*>(message.Get()), temporary.Get(),
                                                     0, &result);
        if (state) state->PauseTiming();
        return hr == S_OK && result == ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND;
    }

    fs::path outbox;
    std::string figures;
};

// Ended when the program ends, the district stopped and its platform root removed.
World& TheWorld()
{
    static World world;
    return world;
}

// Only the send itself is timed: the note's making and closing and the anchor's message are not.
template <bool (World::*Send)(benchmark::State*)>
void Measure(benchmark::State& state)
{
    World& world = TheWorld();
    for (auto _ : state) {
        state.PauseTiming();
        Check((world.*Send)(&state), "send");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMegabytes * krbench::kMB);
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = "/send/" + std::to_string(kMegabytes) + "MB";
    benchmark::RegisterBenchmark(("plugin" + name).c_str(), &Measure<&World::PluginSend>)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("composed" + name).c_str(), &Measure<&World::AnchorSend>)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return krbench::RunAnchored(argc, argv, "plugin", "composed", 5);
}
