// A second process of the session for the cross-process tests: it opens a top-level window,
// says where it is in a file, and writes down what reaches it.
//   platform_ui_peer <ready file> <result file> <registered message name>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/core_string.h"
#include "platform/ui.h"

namespace {

UINT g_message = 0;
std::string g_result;
bool g_broadcastCopy = false;

LRESULT CALLBACK PeerProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == g_message && g_message != 0) {
        std::ofstream(g_result) << "got " << wp << " " << lp << (g_broadcastCopy ? " copy" : "") << "\n";
        PostQuitMessage(0);
        return 0;
    }
    if (m == WM_COPYDATA) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
        std::string data(static_cast<const char*>(cds->lpData), cds->cbData);
        if (data == "to everyone") g_broadcastCopy = true;
        return data == "hello" && cds->dwData == 9 ? 77 : 1;
    }
    if (m == WM_USER + 1) return static_cast<LRESULT>(wp) * 3;
    if (m == WM_TIMER) PostQuitMessage(1);  // nobody came: do not linger
    return DefWindowProcW(hwnd, m, wp, lp);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    g_result = argv[2];
    g_message = RegisterWindowMessageW(platform::U16(argv[3]).c_str());
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PeerProc;
    wc.lpszClassName = u"Peer";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"Peer", u"peer", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) return 3;
    SetTimer(hwnd, 1, 20000, nullptr);
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << reinterpret_cast<ULONG_PTR>(hwnd) << " " << g_message << "\n";
    std::rename(tmp.c_str(), argv[1]);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return static_cast<int>(msg.wParam);
}
