// The notification area: icons kept in a table below the platform root, so that every process of
// the session (and a test) sees the same tray, with the clicks and the taskbar's restart a person
// or Explorer would cause.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "kernel/internal.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace platform {
namespace {

std::filesystem::path TablePath()
{
    std::filesystem::path state, dir;
    if (GetPlatformFolder(PlatformArea::State, &state) != ERROR_SUCCESS) return {};
    if (JoinUnderRoot(state, std::string_view("shell"), &dir) != ERROR_SUCCESS) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {};
    ::chmod(dir.c_str(), 0700);
    return dir / "notifyicons.tsv";
}

// Holds the table's lock for its life: an exclusive lock on a file beside it that stays, never on
// the table itself, which each write replaces whole (a lock on the file replaced would guard
// nothing from a process that opens the new one).
class TableLock {
public:
    TableLock() : path_(TablePath())
    {
        if (!path_.empty()) file_.emplace(path_.string() + ".lock");
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool ok() const { return file_ && file_->fd() >= 0; }

    std::vector<NotifyIconView> Read() const
    {
        std::vector<NotifyIconView> icons;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string hwnd, id, callback, pid, tip, icon;
            if (!std::getline(fields, hwnd, '\t') || !std::getline(fields, id, '\t') ||
                !std::getline(fields, callback, '\t') || !std::getline(fields, pid, '\t'))
                continue;
            std::getline(fields, icon, '\t');
            std::getline(fields, tip);
            NotifyIconView v;
            v.hwnd = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::strtoul(hwnd.c_str(), nullptr, 10)));
            v.id = static_cast<UINT>(std::strtoul(id.c_str(), nullptr, 10));
            v.callbackMessage = static_cast<UINT>(std::strtoul(callback.c_str(), nullptr, 10));
            v.processId = static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10));
            v.icon = U16(icon);
            v.tip = U16(tip);
            icons.push_back(std::move(v));
        }
        return icons;
    }

    bool Write(const std::vector<NotifyIconView>& icons) const
    {
        const std::filesystem::path temp = path_.string() + ".new";
        {
            std::ofstream out(temp, std::ios::trunc);
            for (const auto& v : icons) {
                out << static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(v.hwnd)) << '\t' << v.id << '\t'
                    << v.callbackMessage << '\t' << v.processId << '\t' << Clean(v.icon) << '\t' << Clean(v.tip)
                    << '\n';
            }
            if (!out) return false;
        }
        std::error_code ec;
        std::filesystem::rename(temp, path_, ec);
        return !ec;
    }

private:
    // Tabs and line breaks would split the record; the tray shows a tip on one line anyway.
    static std::string Clean(const std::u16string& text)
    {
        std::string s = U8(text);
        for (char& c : s)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return s;
    }

    std::filesystem::path path_;
    std::optional<kernel::LockedTableFile> file_;
};

}  // namespace

std::vector<NotifyIconView> NotifyIcons()
{
    TableLock lock;
    if (!lock.ok()) return {};
    std::vector<NotifyIconView> icons;
    for (auto& v : lock.Read())
        if (IsWindow(v.hwnd)) icons.push_back(std::move(v));  // the icons of ended processes are gone
    return icons;
}

bool ClickNotifyIcon(HWND hwnd, UINT id, UINT mouseMessage)
{
    for (const auto& v : NotifyIcons()) {
        if (v.hwnd == hwnd && v.id == id && v.callbackMessage)
            return PostMessageW(hwnd, v.callbackMessage, id, static_cast<LPARAM>(mouseMessage)) != FALSE;
    }
    return false;
}

void RestartTaskbar()
{
    {
        TableLock lock;
        if (lock.ok()) lock.Write({});
    }
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(u"TaskbarCreated"), 0, 0);
}

}  // namespace platform

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data)
{
    if (!data || !data->hWnd || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::TableLock lock;
    if (!lock.ok()) return FALSE;
    auto icons = lock.Read();
    auto it = std::find_if(icons.begin(), icons.end(), [&](const platform::NotifyIconView& v) {
        return v.hwnd == data->hWnd && v.id == data->uID;
    });
    switch (message) {
        case NIM_ADD:
        case NIM_MODIFY: {
            if ((message == NIM_ADD) != (it == icons.end())) return FALSE;
            if (it == icons.end()) {
                platform::NotifyIconView v;
                v.hwnd = data->hWnd;
                v.id = data->uID;
                GetWindowThreadProcessId(data->hWnd, &v.processId);
                icons.push_back(std::move(v));
                it = icons.end() - 1;
            }
            if (data->uFlags & NIF_MESSAGE) it->callbackMessage = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON) it->icon = platform::ui::IconName(data->hIcon);
            if (data->uFlags & NIF_TIP) {
                const char16_t* end = std::find(data->szTip, data->szTip + 128, u'\0');
                it->tip.assign(static_cast<const char16_t*>(data->szTip), end);
            }
            return lock.Write(icons) ? TRUE : FALSE;
        }
        case NIM_DELETE:
            if (it == icons.end()) return FALSE;
            icons.erase(it);
            return lock.Write(icons) ? TRUE : FALSE;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}
