// Synthesised keyboard input, the clipboard and the system language.
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/ui_input.h"
#include "ui/internal.h"

using namespace platform::ui::detail;

namespace {

// Turns synthetic key presses into posted window messages and keeps an in-process clipboard, each
// with a log that can be read back and cleared. Key events from either entry point go through
// Inject, which logs the key and then posts it to the window KeyTarget picks. Clipboard calls
// share one Clipboard object under its own mutex: a thread must open the board before it can
// empty, set or get data, while the availability check and format registration need no open. The
// language calls stand apart and read an environment variable.
std::mutex g_inputMutex;
std::vector<platform::ui::InjectedKey> g_injected;
// Carries Alt from one Inject call to the next, so that a key sent between Alt's press and release
// becomes a system key.
bool g_altDown = false;

// Where a person's key would go now: the foreground window's focus when it lies inside it.
HWND KeyTarget()
{
    HWND foreground = GetForegroundWindow();
    if (!foreground) return nullptr;
    DWORD thread = GetWindowThreadProcessId(foreground, nullptr);
    if (auto queue = QueueOf(thread)) {
        HWND focus = queue->focus;
        if (focus && IsWindow(focus) && IsChild(foreground, focus)) return focus;
    }
    return foreground;
}

// A key with no target window is still logged and still updates the Alt state; only the post is
// left out.
void Inject(WORD virtualKey, bool up)
{
    HWND target = KeyTarget();
    bool alt = false;
    {
        std::lock_guard<std::mutex> lock(g_inputMutex);
        if (virtualKey == VK_MENU) g_altDown = !up;
        // The second test covers Alt's own release, where g_altDown has just turned false but the
        // message must still be WM_SYSKEYUP.
        alt = g_altDown || virtualKey == VK_MENU;
        g_injected.push_back({virtualKey, up, target});
    }
    if (!target) return;
    // Bit 31 marks a release, bit 30 a key that was down before, bit 29 Alt held.
    LPARAM lParam = 1 | (up ? (3L << 30) : 0) | (alt ? (1L << 29) : 0);
    // With Alt held, releasing a key gives WM_SYSKEYUP and low lParam bits 1 | 0xC0000000 |
    // 0x20000000 = 0xE0000001.
    UINT message = alt ? (up ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (up ? WM_KEYUP : WM_KEYDOWN);
    PostMessageW(target, message, virtualKey, lParam);
}

struct Clipboard {
    std::mutex mutex;
    bool open = false;
    // Meaningful only while open is true; closing leaves the old value behind.
    DWORD openThread = 0;
    // The board owns these handles from SetClipboardData until they are replaced or emptied.
    std::map<UINT, HANDLE> data;
    std::map<std::string, UINT> registered;  // lower-case name -> format
    std::map<UINT, std::string> names;
    UINT next = 0xC000;
    std::vector<platform::ui::ClipboardEntry> record;
};

// Allocated once and not deleted, so the board stays usable while other static objects are torn
// down at exit.
Clipboard& Board()
{
    static Clipboard* board = new Clipboard;
    return *board;
}

std::string StandardName(UINT format)
{
    switch (format) {
        case CF_TEXT:
            return "CF_TEXT";
        case CF_BITMAP:
            return "CF_BITMAP";
        case CF_DIB:
            return "CF_DIB";
        case CF_UNICODETEXT:
            return "CF_UNICODETEXT";
        default:
            return "#" + std::to_string(format);
    }
}

// The caller holds board.mutex, since open and openThread must be read together.
bool HeldByThisThread(Clipboard& board)
{
    return board.open && board.openThread == GetCurrentThreadId();
}

void FreeAll(Clipboard& board)
{
    for (auto& [format, handle] : board.data) GlobalFree(handle);
    board.data.clear();
}

LANGID LanguageSetting()
{
    const char* value = std::getenv("KR_SYSTEM_LANGUAGE");
    if (!value || !*value) return 0x0409;
    char* end = nullptr;
    unsigned long number = std::strtoul(value, &end, 0);
    // Base 0 accepts decimal, 0x and octal forms, so 0x0407 and 1031 mean the same. Trailing
    // characters, as in 1031x, or a value above 0xFFFF give the default 0x0409.
    return (end && *end == '\0' && number <= 0xFFFF) ? static_cast<LANGID>(number) : 0x0409;
}

}  // namespace

void keybd_event(BYTE virtualKey, BYTE, DWORD flags, ULONG_PTR)
{
    Inject(virtualKey, (flags & KEYEVENTF_KEYUP) != 0);
}

UINT SendInput(UINT count, LPINPUT inputs, int size)
{
    // A null array is accepted only with a count of zero.
    if (size != static_cast<int>(sizeof(INPUT)) || (!inputs && count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (UINT i = 0; i < count; ++i)
        if (inputs[i].type == INPUT_KEYBOARD) Inject(inputs[i].ki.wVk, (inputs[i].ki.dwFlags & KEYEVENTF_KEYUP) != 0);
    return count;
}

BOOL OpenClipboard(HWND)
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    // The owning thread may open again, but opens are not counted: one close releases the board.
    if (board.open && board.openThread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    board.open = true;
    board.openThread = GetCurrentThreadId();
    return TRUE;
}

BOOL CloseClipboard()
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!HeldByThisThread(board)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    board.open = false;
    return TRUE;
}

BOOL EmptyClipboard()
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!HeldByThisThread(board)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    FreeAll(board);
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!HeldByThisThread(board)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    // A size of zero skips the lock, so an empty block and a bad handle both end in
    // ERROR_INVALID_HANDLE.
    const SIZE_T size = GlobalSize(data);
    const void* bytes = size ? GlobalLock(data) : nullptr;
    if (!bytes) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto name = board.names.find(format);
    // The log copies the whole block, so it outlives the handle and keeps any bytes after a text's
    // terminator.
    board.record.push_back({format, name != board.names.end() ? name->second : StandardName(format),
                            std::string(static_cast<const char*>(bytes), size)});
    GlobalUnlock(data);
    // Setting the same handle again must not free it, or the map would go on holding a dead
    // handle.
    if (auto old = board.data.find(format); old != board.data.end() && old->second != data) GlobalFree(old->second);
    board.data[format] = data;
    return data;
}

// The handle stays the board's, so the caller must not free it. A missing format gives null
// without setting an error.
HANDLE GetClipboardData(UINT format)
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!HeldByThisThread(board)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    auto found = board.data.find(format);
    return found == board.data.end() ? nullptr : found->second;
}

BOOL IsClipboardFormatAvailable(UINT format)
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.data.count(format) ? TRUE : FALSE;
}

UINT RegisterClipboardFormatA(LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string key(name);
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    // emplace leaves an existing entry alone, so names differing only in case share a number: the
    // first name gets 0xC000, the next new one 0xC001. The number advances only when an entry was
    // added.
    auto [it, added] = board.registered.emplace(key, board.next);
    if (added) {
        board.names[board.next] = name;
        ++board.next;
    }
    return it->second;
}

UINT RegisterClipboardFormatW(LPCWSTR name)
{
    if (!name) return RegisterClipboardFormatA(nullptr);
    std::string narrow;
    if (!platform::Utf16ToUtf8(name, narrow)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClipboardFormatA(narrow.c_str());
}

LANGID GetSystemDefaultLangID()
{
    return LanguageSetting();
}

LANGID GetUserDefaultLangID()
{
    return LanguageSetting();
}

namespace platform::ui {

std::vector<InjectedKey> InjectedKeys()
{
    std::lock_guard<std::mutex> lock(g_inputMutex);
    return g_injected;
}

// Also forgets a held Alt, so the next sequence starts with plain keys.
void ClearInjectedKeys()
{
    std::lock_guard<std::mutex> lock(g_inputMutex);
    g_injected.clear();
    g_altDown = false;
}

std::vector<ClipboardEntry> ClipboardRecord()
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.record;
}

void ClearClipboardRecord()
{
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    board.record.clear();
}

}  // namespace platform::ui
