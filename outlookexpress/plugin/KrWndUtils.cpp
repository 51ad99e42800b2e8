#include "KrWndUtils.h"

#include <cstring>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/ui_controls.h"

namespace {

constexpr char kChannel[] = "KROE.WndUtils";
constexpr int kSignerRoom = 44;

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

struct Search {
    std::u16string lowered;
    bool exact;
    std::vector<HWND>* found;
    int count;
};

char16_t AsciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// Read into a buffer on the stack and compared in place: the walk visits every descendant, and
// most are not of the class sought.
bool Matches(HWND window, const Search& search)
{
    if (search.lowered.empty()) return true;
    char16_t buffer[257];
    int n = GetClassNameW(window, buffer, 257);
    if (n <= 0) return false;
    std::u16string_view name(buffer, static_cast<std::size_t>(n));
    const std::u16string& wanted = search.lowered;
    if (name.size() < wanted.size() || (search.exact && name.size() != wanted.size())) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (name[i] >= 0x80) {  // beyond ASCII: the base library's lowering decides
            std::u16string lowered = KrBase::LoweredString(std::u16string(name));
            return search.exact ? lowered == wanted : lowered.compare(0, wanted.size(), wanted) == 0;
        }
        if (AsciiLower(name[i]) != wanted[i]) return false;
    }
    return true;
}

BOOL CALLBACK Visit(HWND window, LPARAM lp)
{
    auto& search = *reinterpret_cast<Search*>(lp);
    if (Matches(window, search)) {
        if (search.found) search.found->push_back(window);
        ++search.count;
    }
    return TRUE;
}

// Note windows run on threads of their own, so each thread gets its own result.
thread_local std::vector<HWND> tChildren;

DWORD CALLBACK CollectChunk(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    if (bytes > 0)
        reinterpret_cast<std::string*>(cookie)->append(reinterpret_cast<const char*>(buffer),
                                                       static_cast<std::size_t>(bytes));
    if (done) *done = bytes;
    return 0;
}

}  // namespace

std::vector<HWND>& KrGetAllChildrenWnds(HWND parent, const std::u16string& className, bool exactMatch)
{
    tChildren.clear();
    if (parent) {
        Search search{KrBase::LoweredString(className), exactMatch, &tChildren, 0};
        EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&search));
    }
    return tChildren;
}

int KrGetNumChildrenWnds(HWND parent, const std::u16string& className, bool exactMatch)
{
    Search search{KrBase::LoweredString(className), exactMatch, nullptr, 0};
    if (parent) EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&search));
    Log(5, "KrGetNumChildrenWnds", FormatString("Number of children: %d", search.count));
    return search.count;
}

HWND KrGetTopParentWnd(HWND window)
{
    HWND parent = window ? GetParent(window) : nullptr;
    if (!parent) {
        Log(3, "KrGetTopParentWnd", "KrGetTopParentWnd: Given window has no parent windows");
        return nullptr;
    }
    while (HWND next = GetParent(parent)) parent = next;
    return parent;
}

std::u16string KrGetClassName(HWND window)
{
    if (!window) {
        Log(2, "KrGetClassName", "KrGetClassName: hWnd = NULL");
        return {};
    }
    if (!IsWindow(window)) {
        Log(2, "KrGetClassName", "KrGetClassName: Specified window handle doesn't identify existing window");
        return {};
    }
    char16_t buffer[1024] = {};
    int n = GetClassNameW(window, buffer, 1024);
    if (n <= 0) {
        Log(2, "KrGetClassName", FormatString("GetClassName failed: %lu", static_cast<unsigned long>(GetLastError())));
        return {};
    }
    return std::u16string(buffer, static_cast<std::size_t>(n));
}

HWND KrFindChildWindow(HWND parent, const std::u16string& className, int controlId)
{
    if (!parent) {
        Log(2, "KrFindChildWindow", "KrFindChildWindow: Parent window handle: NULL");
        return nullptr;
    }
    if (className.empty()) {
        Log(2, "KrFindChildWindow", "KrFindChildWindow: Child window classname NULL");
        return nullptr;
    }
    HWND answer = nullptr;
    std::vector<HWND>& children = KrGetAllChildrenWnds(parent, className, true);
    for (HWND child : children) {
        if (!child) continue;
        if (controlId == 0 || GetDlgCtrlID(child) == controlId) {
            answer = child;
            break;
        }
    }
    children.clear();
    return answer;
}

bool KrStreamOutText(HWND richEdit, std::string& text)
{
    text.clear();
    if (!richEdit) {
        Log(2, "KrStreamOutText", "KrStreamOutText: window handle is NULL");
        return false;
    }
    if (!IsWindow(richEdit)) {
        Log(2, "KrStreamOutText", "KrStreamOutText: cannot attach to the control");
        return false;
    }
    std::string content;
    EDITSTREAM stream{};
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(&content);
    stream.pfnCallback = CollectChunk;
    SendMessageW(richEdit, EM_STREAMOUT, SF_TEXTIZED, reinterpret_cast<LPARAM>(&stream));
    // Only ASCII blanks are trimmed: no byte of a multibyte character in UTF-8 or the
    // single-byte code pages is one of them, so a character is never cut in half.
    text = KrBase::TrimStringA(content, " \t\r\n\v\f");
    if (text.empty()) {
        Log(4, "KrStreamOutText", "KrStreamOutText: No text to stream out");
        return false;
    }
    return true;
}

int KrStreamOutText(HWND richEdit, std::u16string& text)
{
    std::string narrow;
    KrStreamOutText(richEdit, narrow);
    text = KrBase::WStringFromCP(narrow, CP_THREAD_ACP);
    return 1;
}

std::u16string GetListCtrlItemStringW(HWND listView, int item)
{
    if (!listView) return {};
    char16_t buffer[1024] = {};
    LVITEMW lvItem{};
    lvItem.iSubItem = 0;
    lvItem.pszText = buffer;
    lvItem.cchTextMax = 1024;
    SendMessageW(listView, LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&lvItem));
    return std::u16string(buffer);
}

std::u16string GetListCtrlItemDataAsStringW(HWND listView, int item)
{
    if (!listView) return {};
    LVITEMW lvItem{};
    lvItem.mask = LVIF_PARAM;
    lvItem.iItem = item;
    if (!SendMessageW(listView, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&lvItem)) || lvItem.lParam == 0) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(lvItem.lParam));
}

void GetAllListCtrlItemStringW(HWND listView, std::list<std::u16string>& texts)
{
    texts.clear();
    if (!listView) return;
    int count = static_cast<int>(SendMessageW(listView, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) texts.push_back(GetListCtrlItemStringW(listView, i));
}

void ResizeOEEnvChildWndsForSignerUI(HWND parent, const std::u16string& className)
{
    // Copied: the search below reuses this thread's array.
    std::vector<HWND> windows = KrGetAllChildrenWnds(parent, className, true);
    for (HWND window : windows) {
        if (!IsWindowVisible(window) || KrGetClassName(window) != className) continue;
        HWND owner = GetParent(window);
        if (!owner || !FindWindowExW(owner, nullptr, u"ToolbarWindow32", nullptr)) continue;
        RECT bounds{}, room{};
        GetWindowRect(window, &bounds);
        MapWindowPoints(nullptr, owner, reinterpret_cast<LPPOINT>(&bounds), 2);
        GetClientRect(owner, &room);
        if (bounds.right < room.right - kSignerRoom) continue;
        SetWindowPos(window, nullptr, bounds.left, bounds.top, bounds.right - bounds.left - kSignerRoom,
                     bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
        InvalidateRect(window, nullptr, TRUE);
    }
}
