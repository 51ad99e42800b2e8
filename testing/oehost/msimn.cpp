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
//   quit                        closes everything and ends the program (exit code 0)
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oehost.h"
#include "platform/core_string.h"
#include "platform/kernel.h"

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
std::vector<std::unique_ptr<Note>> g_notes;
std::vector<HWND> g_dialogs;
int g_done = 0;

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
    out << "done " << g_done << "\n";
    fs::path tmp = g_folder / "report.tmp";
    std::ofstream(tmp) << out.str();
    fs::rename(tmp, g_folder / "report");
}

void OpenNote(oehost::NoteKind kind)
{
    auto note = std::make_unique<Note>();
    Note* n = note.get();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    note->runner = std::thread([n, kind, ready] {
        n->thread = GetCurrentThreadId();
        n->window = oehost::CreateNoteWindow(kind);
        SetEvent(ready);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    g_notes.push_back(std::move(note));
}

void CloseNotes()
{
    for (auto& n : g_notes) {
        if (IsWindow(n->window)) PostMessageW(n->window, WM_CLOSE, 0, 0);
        if (n->runner.joinable()) n->runner.join();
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
    } else if (command == "close-notes") {
        CloseNotes();
    } else if (command == "quit") {
        CloseNotes();
        DestroyWindow(g_main);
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
