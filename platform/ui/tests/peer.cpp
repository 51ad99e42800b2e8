// A second process of the session for the cross-process tests: it opens a top-level window and
// some of the system's controls, says where they are in a file, and writes down what reaches
// them.
//   platform_ui_peer <ready file> <result file> <registered message name>
// The ready file holds: window, registered message id, rich edit, list view, tool bar, tool tip.
// The result file holds three lines: what the registered message brought, the pointer-carrying
// control messages that reached a control ("controls:" and their ids), and the messages from
// WM_USER up that reached the application's window ("app:" and id=lParam pairs).
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "platform/core_string.h"
#include "platform/ui.h"

namespace {

UINT g_message = 0;
std::string g_got;
std::string g_controls = "controls:";
std::string g_app = "app:";
bool g_broadcastCopy = false;
bool g_watching = false;  // set once the peer has filled its controls itself
std::map<HWND, WNDPROC> g_original;

// Stands in front of each control: a control message that carries a pointer and still got here
// is written down and swallowed, so the peer lives to tell.
LRESULT CALLBACK Spy(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (!g_watching) return CallWindowProcW(g_original[hwnd], hwnd, m, wp, lp);
    switch (m) {
        case EM_STREAMIN:
        case EM_STREAMOUT:
        case LVM_INSERTITEMW:
        case LVM_SETITEMTEXTW:
        case TB_ADDBUTTONSW:
        case TTM_ADDTOOLW:
            g_controls += " " + std::to_string(m);
            return 0;
        default:
            return CallWindowProcW(g_original[hwnd], hwnd, m, wp, lp);
    }
}

HWND SpiedControl(const char16_t* cls, DWORD style, HWND parent)
{
    HWND h = CreateWindowExW(0, cls, u"", style, 0, 0, 100, 100, parent, nullptr, nullptr, nullptr);
    if (h)
        g_original[h] = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Spy)));
    return h;
}

LRESULT CALLBACK PeerProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == g_message && g_message != 0) {
        g_got = "got " + std::to_string(wp) + " " + std::to_string(lp) + (g_broadcastCopy ? " copy" : "");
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
    if (m == WM_USER + 2) {  // a slow answer: wParam milliseconds
        Sleep(static_cast<DWORD>(wp));
        return 5;
    }
    if (m == WM_TIMER) PostQuitMessage(1);  // nobody came: do not linger
    if (m >= WM_USER && m < WM_APP) {
        g_app += " " + std::to_string(m) + "=" + std::to_string(lp);
        return lp + 1;
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    g_message = RegisterWindowMessageW(platform::U16(argv[3]).c_str());
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PeerProc;
    wc.lpszClassName = u"Peer";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"Peer", u"peer", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) return 3;
    // The rich edit and the tool tip are top-level, so broadcasts reach them too.
    HWND rich = SpiedControl(RICHEDIT_CLASSW, WS_OVERLAPPED, nullptr);
    HWND list = SpiedControl(WC_LISTVIEWW, WS_CHILD | LVS_REPORT, hwnd);
    HWND toolbar = SpiedControl(TOOLBARCLASSNAMEW, WS_CHILD, hwnd);
    HWND tooltip = SpiedControl(TOOLTIPS_CLASSW, WS_POPUP, hwnd);
    if (!rich || !list || !toolbar || !tooltip) return 4;
    // One of everything, added here where the pointers are ours.
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.pszText = const_cast<LPWSTR>(u"item");
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    TBBUTTON button{};
    button.idCommand = 7;
    button.fsState = TBSTATE_ENABLED;
    SendMessageW(toolbar, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&button));
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = hwnd;
    tool.lpszText = const_cast<LPWSTR>(u"tip");
    SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    g_watching = true;

    SetTimer(hwnd, 1, 20000, nullptr);
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << reinterpret_cast<ULONG_PTR>(hwnd) << " " << g_message << " "
                       << reinterpret_cast<ULONG_PTR>(rich) << " " << reinterpret_cast<ULONG_PTR>(list) << " "
                       << reinterpret_cast<ULONG_PTR>(toolbar) << " " << reinterpret_cast<ULONG_PTR>(tooltip) << "\n";
    std::rename(tmp.c_str(), argv[1]);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::ofstream(argv[2]) << g_got << "\n" << g_controls << "\n" << g_app << "\n";
    return static_cast<int>(msg.wParam);
}
