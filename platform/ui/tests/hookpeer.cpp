// The other process of the cross-process hook tests.
//   platform_ui_hookpeer host <ready file>
//     opens a window, writes its handle to the ready file and serves it: a sent WM_USER makes and
//     destroys a window on this thread, WM_USER + 1 does so on a new thread, WM_USER + 2 ends
//     the program normally (exit code 0).
//   platform_ui_hookpeer install <library> <thread>
//     sets the library's hook on the thread and ends at once, leaving the hook without installer.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core_string.h"
#include "platform/ui.h"

namespace {

void MakeAndDestroy()
{
    HWND w = CreateWindowExW(0, u"Peer", u"temporary", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
    DestroyWindow(w);
}

LRESULT CALLBACK PeerProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
        case WM_USER:
            MakeAndDestroy();
            return 1;
        case WM_USER + 1:
            std::thread(MakeAndDestroy).join();
            return 1;
        case WM_USER + 2:
            PostQuitMessage(0);
            return 1;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "install") {
        HMODULE library = LoadLibraryW(platform::U16(argv[2]).c_str());
        auto proc = reinterpret_cast<HOOKPROC>(GetProcAddress(library, "HookLibCbt"));
        return proc && SetWindowsHookExW(WH_CBT, proc, library, static_cast<DWORD>(std::stoul(argv[3]))) ? 0 : 1;
    }
    if (argc != 3 || std::string(argv[1]) != "host") return 2;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PeerProc;
    wc.lpszClassName = u"Peer";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"Peer", u"peer", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) return 3;
    std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream(tmp) << reinterpret_cast<ULONG_PTR>(hwnd) << "\n";
    std::rename(tmp.c_str(), argv[2]);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return static_cast<int>(msg.wParam);
}
