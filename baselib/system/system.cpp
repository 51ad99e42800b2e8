// System services: the reported version, error texts, bringing a window to the front, the
// close-dialogs message and loading libraries.

#include "baselib/KrBase.h"
#include "platform/ui.h"

namespace {

constexpr char16_t kCloseDialogsMessageName[] = u"{E092652C-8C0F-48b3-92EB-799FADD93B18}";
constexpr UINT kCloseDialogsTimeoutMs = 5000;
constexpr DWORD kForegroundSettleMs = 125;

}  // namespace

bool KrBase::IsWindowsMajorVersion6()
{
    return GetWindowsMajorVersion() == 6;
}

std::u16string KrBase::SystemErrorMessage(DWORD code)
{
    LPWSTR text = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string message;
    if (length != 0 && text) message.assign(text, length);
    if (text) LocalFree(text);
    return message;
}

bool KrBase::ForceForegroundWindow(HWND window)
{
    HWND foreground = GetForegroundWindow();
    if (foreground == window) return true;
    DWORD foregroundThread = GetWindowThreadProcessId(foreground, nullptr);
    DWORD windowThread = GetWindowThreadProcessId(window, nullptr);
    bool attach = foregroundThread != windowThread;
    if (attach) AttachThreadInput(foregroundThread, windowThread, TRUE);
    BOOL result = SetForegroundWindow(window);
    Sleep(kForegroundSettleMs);
    if (attach) AttachThreadInput(foregroundThread, windowThread, FALSE);
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    return result != FALSE;
}

UINT KrBase::GetCloseDialogsMessage()
{
    // Not kept here: the system keeps the identifier, and a kept one would outlive a change of
    // the platform root, whose table may give that number to another message.
    return RegisterWindowMessageW(kCloseDialogsMessageName);
}

LRESULT KrBase::BroadcastCloseDialogsMessage()
{
    UINT message = GetCloseDialogsMessage();
    if (message == 0) return 0;
    return SendMessageTimeoutW(HWND_BROADCAST, message, 0, 0, SMTO_ABORTIFHUNG, kCloseDialogsTimeoutMs, nullptr);
}

// A library that belongs to an installation folder is loaded from there by its full path only:
// trying the bare name first would let a same-named library found earlier on the search path
// take its place.
HMODULE KrBase::LoadLibraryFromFolder(const std::u16string& name, const std::u16string& folder)
{
    if (folder.empty()) return LoadLibraryW(name.c_str());
    return LoadLibraryW((folder + u"/" + name).c_str());
}

HMODULE KrBase::LoadLibraryFromFolderA(const std::string& name, const std::string& folder)
{
    if (folder.empty()) return LoadLibraryA(name.c_str());
    return LoadLibraryA((folder + "/" + name).c_str());
}

HMODULE KrBase::LoadLibraryByName(const std::u16string& name)
{
    return name.empty() ? nullptr : LoadLibraryW(name.c_str());
}

HMODULE KrBase::LoadLibraryByName(const std::string& name)
{
    return name.empty() ? nullptr : LoadLibraryA(name.c_str());
}
