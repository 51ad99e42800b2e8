// The test host's program: plays Outlook Express for the tests, in a folder named
// "Outlook Express" as the launcher expects it.
//
// It opens its main window and then takes commands through an exchange folder: the folder named by
// KR_OEHOST_EXCHANGE, in which each host makes a folder of its own named after its process id.
// The test writes "command-<n>" files there (n from 1, one command each); the host carries them
// out in order on its main thread and rewrites "report" after each one:
//   arg <text>                  one line per argument it was started with (in order)
//   main <window>               its main window
//   note <window> <thread>      each note window it opened, with its thread
//   dialog <window>             each dialog it opened
//   done <n>                    the last command carried out
// Commands:
//   activate                    the main window is activated again (the user clicks into it)
//   note read|write|news        opens a note window of that kind on a thread of its own
//   save-attachments            opens the "Save Attachments" dialog of the main window
//   note-dialog <title>         opens a dialog owned by the last note, on the note's thread
//   close-notes                 closes every note window and ends their threads
//   note-set to|cc|bcc|subject|account <text>   a field of the last note (account: its account)
//   note-html <html>            the HTML the last note's body shows
//   note-attach <path>          attaches that file to the last note
//   note-press <command>        the user presses that button of the last note's toolbar (the
//                               command runs on the note's thread after the report is written)
//   sync                        nothing: the report is written again
// Notes sent go to the outbox "<host folder>/outbox" (see oehost.h); the report then also lists
//   dialog-result <caption> <result>   each dialog and box the notes ran, oldest first
//   unanswered <description>    each prompt nobody answered
// Standing answers: each line "<caption>=<button id>" of the file "rules" in the exchange folder
// answers every window of that caption in the host with that button, as the user would.
//   quit                        closes everything and ends the program (exit code 0)
// Commands that play what the hook library does with the plug-in library, for its tests:
//   session ok|fail             the mail session's class is a recording stand-in whose start
//                               succeeds or fails; its calls are reported as "session <call>"
//   plugin <path>               loads the plug-in library ("result plugin 1", or 0 and the error);
//                               notes opened from then on are attached as they are created and
//                               detached as they close ("result attach-note <n>")
//   second-main                 opens a second main window, attached as it is created, before its
//                               children exist ("result attach-main <n>")
//   attach main|null|dialog     AttachOEWindow with that window, on its thread ("result attach <n>")
//   detach main|dialog          DetachOEWindow with that window
//   unload                      frees the plug-in library
//   register|unregister         DllRegisterServer or DllUnregisterServer ("result register <hr>")
//   inspect                     one line per main and note window: "window main|note proc=host|
//                               plugin oldproc=0|1 gui=0|1 menubar=<buttons> toolbar=<buttons>"
// Commands that play bob reading protected mail (the message store, the preview, read and
// answering notes; see oehost.h):
//   install <server library> <prompt resources> <policy address>
//                               the machine as its installer leaves it: the mail server registered,
//                               its prompt texts, the client policy, a web browser, Outlook
//                               Express 6 ("result install 1", or 0)
//   store <folder>              a message of the store from a note as the outbox holds it
//                               ("headers", "body", "attachments/"); "result stored <index>"
//   select <index>              the user clicks the message in the message list (the preview)
//   open <index> | forward <index>   a read note showing it, or a note forwarding it, each on a
//                               thread of its own
//   note-paint                  the last note is painted
//   note-command <id>           WM_COMMAND <id> from a menu to the last note, on its thread
//   answer-press <template> <button>               the next dialog of that template: that button
//   answer-pick <template> <list> <text> <button>  ... the list's item containing <text>, then it
//   answer-fill <template> <edit> <button> <text>  ... <text> typed into the edit, then it
//                               each answered dialog is reported as "result asked <template>
//                               <caption>: <texts of its controls, joined by " | ">"
//   paper-clip                  a click on the preview's paper clip; the menu it opens is left
//                               without a choice and reported as "result clip-item <drawn text>"
//                               per item and "result clip-command <id>" per command
//   signer main|note            a click on the signer button of the preview or the last note
//   token <file>                bob's session stores the token document in <file> ("result token
//                               <hr> <stored>"), as the browser's token handler does
//   journal                     "result launched <last argument>" per shell launch
//   show main|note              what the preview or the last note shows: "result shown-body <the
//                               body's HTML, line breaks as blanks>", "result record <decrypted>
//                               <files>" (the plug-in's decryption record on the body window,
//                               "none" without one), "result list <item>" per item of the note's
//                               attachment list, "result attachment <name> <path>" per attachment
//                               of the note, "result signer-button 0|1"
// Message boxes are answered with OK and reported as "box <caption>: <text>".
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mutex>

#include "KrGUIHandler.h"
#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "oehost.h"
#include "oehost_exchange.h"
#include "platform/com_testing.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"
#include "platform/ui_menus.h"
#include "platform/ui_paint.h"
#include "recording_plugin.h"

namespace {

namespace fs = std::filesystem;

struct Note {
    HWND window = nullptr;
    DWORD thread = 0;
    std::thread runner;
};

fs::path g_folder;
std::vector<std::string> g_args;
HWND g_main = nullptr;
HWND g_secondMain = nullptr;
HHOOK g_mainHook = nullptr;
std::vector<std::unique_ptr<Note>> g_notes;
std::vector<HWND> g_dialogs;
int g_done = 0;

// The plug-in library and what the reports say of it; results come from note threads too.
using AttachFn = int (*)(HWND, HWND);
using DetachFn = void (*)(HWND);
HMODULE g_plugin = nullptr;
std::atomic<AttachFn> g_attach{nullptr};
std::atomic<DetachFn> g_detach{nullptr};
std::mutex g_resultsMutex;
std::vector<std::string> g_results;
std::vector<std::string> g_boxes;
std::unique_ptr<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>> g_session;
std::shared_ptr<platform::ui::ScriptedDriver> g_driver;

void Result(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_resultsMutex);
    g_results.push_back(line);
}

std::u16string ClassOf(HWND hwnd)
{
    char16_t buffer[256];
    int n = GetClassNameW(hwnd, buffer, 256);
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// As the hook library: a main or note window is attached before it is created and detached
// before it goes.
LRESULT CALLBACK WindowHook(int code, WPARAM wp, LPARAM lp)
{
    auto hwnd = reinterpret_cast<HWND>(wp);
    const std::u16string cls = ClassOf(hwnd);
    const bool note = cls == u"ATH_Note";
    const bool main = cls == u"Outlook Express Browser Class";
    if (code == HCBT_CREATEWND && (note || main)) {
        if (AttachFn attach = g_attach.load())
            Result((note ? "attach-note " : "attach-main ") + std::to_string(attach(hwnd, nullptr)));
    } else if (code == HCBT_DESTROYWND && (note || main)) {
        if (DetachFn detach = g_detach.load()) detach(hwnd);
    } else if (code == HCBT_ACTIVATE && cls == u"#32770" && GetParent(hwnd) &&
               ClassOf(GetParent(hwnd)) == u"ATH_Note") {
        // A note's dialog reaches the plug-in as the hook library hands it over when it shows.
        if (AttachFn attach = g_attach.load()) attach(hwnd, nullptr);
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

std::string Number(HWND hwnd)
{
    return std::to_string(reinterpret_cast<ULONG_PTR>(hwnd));
}

void WriteReport()
{
    std::ostringstream out;
    for (const auto& a : g_args) out << "arg " << a << "\n";
    out << "main " << Number(g_main) << "\n";
    for (const auto& n : g_notes) out << "note " << Number(n->window) << " " << n->thread << "\n";
    for (HWND d : g_dialogs) out << "dialog " << Number(d) << "\n";
    {
        std::lock_guard<std::mutex> lock(g_resultsMutex);
        for (const auto& r : g_results) out << "result " << r << "\n";
    }
    for (const auto& call : krbrowser::Script().calls) out << "session " << call << "\n";
    for (const auto& box : g_boxes) out << "box " << box << "\n";
    for (const auto& result : oehost::DialogResults()) out << "dialog-result " << result << "\n";
    if (g_driver)
        for (const auto& prompt : g_driver->Unanswered()) out << "unanswered " << prompt << "\n";
    out << "done " << g_done << "\n";
    fs::path tmp = g_folder / "report.tmp";
    std::ofstream(tmp) << out.str();
    fs::rename(tmp, g_folder / "report");
}

// A note made by `create` on a thread of its own, which runs until the note goes.
void OpenNote(std::function<HWND()> create)
{
    auto note = std::make_unique<Note>();
    Note* n = note.get();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    note->runner = std::thread([n, create, ready] {
        n->thread = GetCurrentThreadId();
        // Every thread of Outlook Express is a single-threaded apartment.
        CoInitialize(nullptr);
        HHOOK hook = SetWindowsHookExW(WH_CBT, &WindowHook, nullptr, n->thread);
        n->window = create();
        SetEvent(ready);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (hook) UnhookWindowsHookEx(hook);
        CoUninitialize();
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    g_notes.push_back(std::move(note));
}

void OpenNote(oehost::NoteKind kind)
{
    OpenNote([kind] { return oehost::CreateNoteWindow(kind); });
}

void CloseNotes()
{
    for (auto& n : g_notes) {
        if (IsWindow(n->window)) PostMessageW(n->window, WM_CLOSE, 0, 0);
        if (n->runner.joinable()) n->runner.join();
    }
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp);

// The window a command names, with the thread it belongs to.
HWND Named(const std::string& name, DWORD* thread)
{
    *thread = GetCurrentThreadId();
    if (name == "main") return g_main;
    if (name == "dialog") return g_dialogs.empty() ? nullptr : g_dialogs.back();
    if (name == "note" && !g_notes.empty()) {
        *thread = g_notes.back()->thread;
        return g_notes.back()->window;
    }
    return nullptr;
}

std::string Inspect(const char* name, HWND window, WNDPROC)
{
    // The host's own procedure is its window class's.
    char16_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    GetClassInfoExW(nullptr, cls, &wc);
    WNDPROC own = wc.lpfnWndProc;
    HWND rebar = oehost::FindDescendant(window, u"ReBarWindow32");
    HWND toolbar = rebar ? GetWindow(rebar, GW_CHILD) : nullptr;
    HWND menuBar = toolbar ? GetWindow(toolbar, GW_HWNDNEXT) : nullptr;
    auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    return std::string("window ") + name + " proc=" + (proc == own ? "host" : "plugin") +
           " oldproc=" + (GetPropW(window, u"oldproc") ? "1" : "0") +
           " gui=" + (GetPropW(window, u"AttachedGUI") ? "1" : "0") +
           " menubar=" + std::to_string(SendMessageW(menuBar, TB_BUTTONCOUNT, 0, 0)) +
           " toolbar=" + std::to_string(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0));
}

void RunPluginCommand(const std::string& command, std::istringstream& in)
{
    if (command == "session") {
        std::string outcome;
        in >> outcome;
        krbrowser::Script().beginSucceeds = outcome == "ok";
        if (!g_session)
            g_session =
                std::make_unique<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>>(CLSID_Plugin);
    } else if (command == "plugin") {
        std::string path;
        std::getline(in >> std::ws, path);
        g_plugin = LoadLibraryW(platform::U16(path).c_str());
        if (!g_plugin) {
            Result("plugin 0 " + std::to_string(GetLastError()));
            return;
        }
        g_attach = reinterpret_cast<AttachFn>(GetProcAddress(g_plugin, "AttachOEWindow"));
        g_detach = reinterpret_cast<DetachFn>(GetProcAddress(g_plugin, "DetachOEWindow"));
        g_mainHook = SetWindowsHookExW(WH_CBT, &WindowHook, nullptr, GetCurrentThreadId());
        Result("plugin 1");
    } else if (command == "attach" || command == "detach") {
        std::string name;
        in >> name;
        DWORD thread = 0;
        HWND window = Named(name, &thread);
        if (command == "attach") {
            int result = -1;
            platform::ui::RunOnThread(thread,
                                      [&] { result = g_attach.load() ? g_attach.load()(window, nullptr) : -1; });
            Result("attach " + std::to_string(result));
        } else if (DetachFn detach = g_detach.load()) {
            platform::ui::RunOnThread(thread, [&] { detach(window); });
        }
    } else if (command == "second-main") {
        g_secondMain = oehost::CreateMainWindow();
    } else if (command == "unload") {
        g_attach = nullptr;
        g_detach = nullptr;
        if (g_plugin) FreeLibrary(g_plugin);
        g_plugin = nullptr;
    } else if (command == "register" || command == "unregister") {
        auto run = g_plugin ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(
                                  g_plugin, command == "register" ? "DllRegisterServer" : "DllUnregisterServer"))
                            : nullptr;
        Result(command + " " + std::to_string(run ? run() : E_FAIL));
    } else if (command == "inspect") {
        Result(Inspect("main", g_main, &MainProc));
        if (g_secondMain) Result(Inspect("main2", g_secondMain, &MainProc));
        for (const auto& n : g_notes) {
            if (!IsWindow(n->window)) continue;
            std::string line;
            platform::ui::RunOnThread(n->thread, [&] {
                WNDCLASSEXW note{};
                note.cbSize = sizeof note;
                GetClassInfoExW(nullptr, u"ATH_Note", &note);
                line = Inspect("note", n->window, note.lpfnWndProc);
            });
            Result(line);
        }
    }
}

// The last note's fields, body, attachments and buttons, as the user fills and presses them.
void RunNoteCommand(const std::string& command, std::istringstream& in)
{
    HWND note = g_notes.back()->window;
    DWORD thread = g_notes.back()->thread;
    std::string what, text;
    if (command == "note-set") in >> what;
    std::getline(in >> std::ws, text);
    const std::u16string wide = platform::U16(text);
    if (command == "note-press") {
        // Posted, so that the command runs in the note's own loop as a click does.
        HWND rebar = oehost::FindDescendant(note, u"ReBarWindow32");
        HWND toolbar = rebar ? GetWindow(rebar, GW_CHILD) : nullptr;
        PostMessageW(rebar, WM_COMMAND, static_cast<WPARAM>(std::stoi(text)), reinterpret_cast<LPARAM>(toolbar));
        return;
    }
    platform::ui::RunOnThread(thread, [&] {
        if (command == "note-html") {
            oehost::SetBodyHtml(note, wide);
        } else if (command == "note-attach") {
            oehost::AddAttachment(note, {platform::U16(fs::path(text).filename().string()), wide, {}, false});
        } else if (command == "note-set" && what == "account") {
            oehost::SetAccount(note, wide);
        } else if (command == "note-set") {
            const int id = what == "to"    ? oehost::kToFieldId
                           : what == "cc"  ? oehost::kCcFieldId
                           : what == "bcc" ? oehost::kBccFieldId
                                           : oehost::kSubjectFieldId;
            SetWindowTextW(oehost::FindDescendant(note, RICHEDIT_CLASSW, id), wide.c_str());
        }
    });
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The page a mail reader shows for a note's body as the outbox keeps it (the body element): what
// belongs in a page's head (its character set, its title) stands in the head, as Outlook Express
// sends a note as a whole page, not as its body alone.
std::u16string AsPage(std::string body)
{
    std::string head;
    for (const char* open : {"<meta", "<title"}) {
        const std::string close = std::string(open) == "<title" ? "</title>" : ">";
        for (std::size_t at = body.find(open); at != std::string::npos && at < body.find("<!--");
             at = body.find(open)) {
            const std::size_t end = body.find(close, at);
            if (end == std::string::npos || end > body.find("<!--")) break;
            head += body.substr(at, end + close.size() - at);
            body.erase(at, end + close.size() - at);
        }
    }
    return platform::U16("<html><head>" + head + "</head>" + body + "</html>");
}

// A message of the store from a note as the outbox keeps it.
oehost::StoredMessage StoredFrom(const fs::path& folder)
{
    oehost::StoredMessage message;
    std::istringstream headers(ReadBytes(folder / "headers"));
    for (std::string line; std::getline(headers, line);) {
        if (line.rfind("From: ", 0) == 0) message.from = platform::U16(line.substr(6));
        if (line.rfind("Subject: ", 0) == 0) message.subject = platform::U16(line.substr(9));
    }
    message.html = AsPage(ReadBytes(folder / "body"));
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder / "attachments", ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        message.attachments.push_back({platform::U16(file.filename().string()), {}, ReadBytes(file), false});
    return message;
}

// The texts a person reads in a dialog, and the dialog answered as a command said.
std::string DialogTexts(const platform::ui::WindowView& view)
{
    std::string out = platform::U8(view.caption) + ":";
    for (const auto& c : view.controls) {
        if (!c.text.empty()) out += " " + platform::U8(c.text) + " |";
        for (const auto& item : c.items) out += " " + platform::U8(item) + " |";
    }
    return OneLine(out);
}

void QueueAnswer(const std::string& command, std::istringstream& in)
{
    int templateId = 0, control = 0, button = 0;
    std::string text;
    in >> templateId;
    if (command == "answer-pick") {
        in >> control >> text >> button;
    } else if (command == "answer-fill") {
        in >> control >> button;
        std::getline(in >> std::ws, text);
    } else {
        in >> button;
    }
    g_driver->Queue(platform::ui::Match::Template(templateId), [=](const platform::ui::WindowView& view) {
        Result("asked " + std::to_string(templateId) + " " + DialogTexts(view));
        if (command == "answer-pick") {
            const auto* list = view.Control(control);
            const std::u16string wanted = platform::U16(text);
            for (std::size_t i = 0; list && i < list->items.size(); ++i)
                if (list->items[i].find(wanted) != std::u16string::npos)
                    platform::ui::ScriptedDriver::Pick(control, static_cast<int>(i))(view);
        } else if (command == "answer-fill") {
            platform::ui::SetText(GetDlgItem(view.hwnd, control), platform::U16(text));
        }
        platform::ui::PressId(view.hwnd, button);
    });
}

// The texts of a list view's items.
std::vector<std::u16string> ListItems(HWND list)
{
    std::vector<std::u16string> items;
    const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        char16_t text[520] = {};
        LVITEMW item{};
        item.pszText = text;
        item.cchTextMax = 520;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        items.emplace_back(text);
    }
    return items;
}

// What a window shows of the message in it (on the window's thread).
void Show(HWND window, bool note)
{
    std::string body;
    if (auto document = oehost::BodyDocument(window)) {
        platform::com::ComPtr<IHTMLElement> element;
        document->get_body(&element);
        BSTR html = nullptr;
        if (element && SUCCEEDED(element->get_innerHTML(&html)) && html)
            body = platform::U8(std::u16string(html, SysStringLen(html)));
        SysFreeString(html);
    }
    Result("shown-body " + OneLine(body));
    HWND server = oehost::FindDescendant(window, u"Internet Explorer_Server");
    const auto* record =
        server ? static_cast<const DecryptStatus*>(GetPropW(server, kDecryptionInfoProperty)) : nullptr;
    Result(record ? "record " + std::to_string(record->decrypted) + " " + std::to_string(record->attachmentPaths.size())
                  : std::string("record none"));
    if (note) {
        HWND envelope = oehost::FindDescendant(window, u"OE_Envelope");
        if (HWND list = envelope ? oehost::FindDescendant(envelope, WC_LISTVIEWW) : nullptr)
            for (const auto& item : ListItems(list)) Result("list " + platform::U8(item));
        for (const auto& a : oehost::Attachments(window))
            Result("attachment " + platform::U8(a.name) + " " + platform::U8(a.path));
    }
    HWND signer = oehost::FindDescendant(window, TOOLBARCLASSNAMEW, 9001);
    Result(std::string("signer-button ") + (signer && IsWindowVisible(signer) ? "1" : "0"));
}

// The plug-in's installation as bob's machine has it.
bool Install(const std::string& server, const std::string& resources, const std::string& policy)
{
    HMODULE module = LoadLibraryW(platform::U16(server).c_str());
    auto registerServer =
        module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    const bool registered = registerServer && registerServer() == S_OK;
    if (module) FreeLibrary(module);
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", platform::U16(policy));
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrPluginResourcesDllPath", platform::U16(resources));
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrAgentExePath", u"/bin/true");
    KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"KrBrowserHTML");
    KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowserHTML\\shell\\open\\command", u"",
                                  u"/opt/browser/bin \"%1\"");
    oehost::SetVersion(u"6.00.2900.5512");
    return registered;
}

bool RunReadCommand(const std::string& command, std::istringstream& in)
{
    if (command == "install") {
        std::string server, resources, policy;
        in >> server >> resources >> policy;
        Result(std::string("install ") + (Install(server, resources, policy) ? "1" : "0"));
    } else if (command == "store") {
        std::string folder;
        std::getline(in >> std::ws, folder);
        Result("stored " + std::to_string(oehost::AddMessage(g_main, StoredFrom(folder))));
    } else if (command == "select") {
        int index = 0;
        in >> index;
        oehost::SelectMessage(g_main, index);
    } else if (command == "open" || command == "forward") {
        int index = 0;
        in >> index;
        const bool forward = command == "forward";
        OpenNote([index, forward] {
            return forward ? oehost::AnswerMessage(g_main, index, true) : oehost::OpenMessage(g_main, index);
        });
    } else if (command.rfind("answer-", 0) == 0) {
        QueueAnswer(command, in);
    } else if (command == "paper-clip") {
        HWND server = oehost::FindDescendant(g_main, u"##MimeEdit_Server");
        HWND clip = server ? oehost::FindDescendant(server, TOOLBARCLASSNAMEW, 0) : nullptr;
        std::vector<platform::ui::MenuItemView> offered;
        g_driver->QueueMenu([&offered](const std::vector<platform::ui::MenuItemView>& items) {
            offered = items;
            return 0u;
        });
        platform::ui::ClearDrawn(clip);
        SendMessageW(clip, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        for (const auto& op : platform::ui::Drawn(clip))
            if (op.kind == platform::ui::PaintOperation::Kind::Text) Result("clip-item " + op.text);
        for (const auto& item : offered)
            if (!item.separator) Result("clip-command " + std::to_string(item.id));
    } else if (command == "token") {
        std::string file;
        std::getline(in >> std::ws, file);
        platform::com::ComPtr<IPlugin> plugin;
        HRESULT hr = CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                      reinterpret_cast<void**>(&plugin));
        LONG stored = 0;
        if (SUCCEEDED(hr)) {
            platform::com::Bstr document(platform::U16(ReadBytes(file)));
            BSTR identity = nullptr;
            hr = plugin->StoreAuthToken(document.Get(), &identity, &stored);
            SysFreeString(identity);
        }
        Result("token " + std::to_string(hr) + " " + std::to_string(stored));
    } else if (command == "journal") {
        for (const auto& record : platform::ReadLaunchJournal())
            if (!record.argv.empty()) Result("launched " + platform::U8(record.argv.back()));
    } else if (command == "show" || command == "signer") {
        std::string which;
        in >> which;
        DWORD thread = 0;
        HWND window = Named(which, &thread);
        if (!window) return true;
        platform::ui::RunOnThread(thread, [&] {
            if (command == "show") {
                Show(window, which == "note");
            } else if (HWND signer = oehost::FindDescendant(window, TOOLBARCLASSNAMEW, 9001)) {
                platform::ui::PressToolbarButton(signer, 9001);
            }
        });
    } else if ((command == "note-paint" || command == "note-command") && !g_notes.empty()) {
        int id = 0;
        in >> id;
        HWND note = g_notes.back()->window;
        platform::ui::RunOnThread(g_notes.back()->thread, [&] {
            if (command == "note-paint") {
                SendMessageW(note, WM_PAINT, 0, 0);
            } else {
                SendMessageW(note, WM_COMMAND, static_cast<WPARAM>(id), 0);
            }
        });
    } else {
        return false;
    }
    return true;
}

// The test's standing answers: "<caption>=<button id>" per line of the exchange folder's "rules".
void AddStandingRules(platform::ui::ScriptedDriver& driver, const fs::path& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.rfind('=');
        if (equals == std::string::npos || equals == 0) continue;
        const int button = std::atoi(line.c_str() + equals + 1);
        driver.Rule(platform::ui::Match::Caption(platform::U16(line.substr(0, equals))),
                    [button](const platform::ui::WindowView& view) { platform::ui::PressId(view.hwnd, button); });
    }
}

void Run(const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "activate") {
        SetActiveWindow(nullptr);
        SetActiveWindow(g_main);
    } else if (command == "note") {
        std::string kind;
        in >> kind;
        OpenNote(kind == "write"  ? oehost::NoteKind::Write
                 : kind == "news" ? oehost::NoteKind::News
                                  : oehost::NoteKind::Read);
    } else if (command == "save-attachments") {
        g_dialogs.push_back(oehost::CreateDialogWindow(g_main, u"Save Attachments"));
    } else if (command == "note-dialog" && !g_notes.empty()) {
        std::string title;
        std::getline(in >> std::ws, title);
        HWND owner = g_notes.back()->window;
        HWND dialog = nullptr;
        platform::ui::RunOnThread(g_notes.back()->thread,
                                  [&] { dialog = oehost::CreateDialogWindow(owner, platform::U16(title)); });
        g_dialogs.push_back(dialog);
    } else if (RunReadCommand(command, in)) {
    } else if (command.rfind("note-", 0) == 0 && !g_notes.empty()) {
        RunNoteCommand(command, in);
    } else if (command == "close-notes") {
        CloseNotes();
    } else if (command == "quit") {
        CloseNotes();
        if (g_secondMain) DestroyWindow(g_secondMain);
        DestroyWindow(g_main);
    } else {
        RunPluginCommand(command, in);
    }
}

void CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD)
{
    for (;;) {
        fs::path next = g_folder / ("command-" + std::to_string(g_done + 1));
        std::ifstream in(next);
        if (!in) return;
        std::string line;
        std::getline(in, line);
        ++g_done;
        Run(line);
        WriteReport();
    }
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, m, wp, lp);
}

LRESULT CALLBACK NoteProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_DESTROY) PostQuitMessage(0);  // the note's thread ends with its window
    return DefWindowProcW(hwnd, m, wp, lp);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* exchange = std::getenv("KR_OEHOST_EXCHANGE");
    if (!exchange) return 2;
    g_folder = fs::path(exchange) / std::to_string(GetCurrentProcessId());
    std::error_code ec;
    fs::create_directories(g_folder, ec);
    for (int i = 1; i < argc; ++i) g_args.push_back(argv[i]);
    g_driver = oehost::MessageBoxRecorder(&g_boxes);
    AddStandingRules(*g_driver, fs::path(exchange) / "rules");
    platform::ui::SetDriver(g_driver);
    oehost::SetOutbox(platform::U16((g_folder / "outbox").string()));
    oehost::SetClassProcedures(&MainProc, &NoteProc);
    g_main = oehost::CreateMainWindow();
    if (!g_main) return 3;
    WriteReport();
    SetTimer(nullptr, 0, 10, &Poll);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
