#include "outlook/KrMenuHandler.h"

#include "KrOutlookResources.h"
#include "baselib/KrBase.h"
#include "outlook/KrUtils.h"
#include "platform/core_library.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_dialogs.h"

namespace {

// Where the manager program is when the installation names none: beside the add-in.
std::u16string DefaultManagerPath()
{
    char16_t path[1024] = {};
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&DefaultManagerPath), &self);
    std::u16string module = GetModuleFileNameW(self, path, 1024) ? std::u16string(path) : std::u16string();
    const auto slash = module.rfind(u'/');
    return (slash == std::u16string::npos ? std::u16string() : module.substr(0, slash + 1)) + u"KrManager2.exe";
}

}  // namespace

bool StartProgram(const std::u16string& program, const std::u16string& argument, const std::u16string& folder)
{
    std::u16string commandLine = platform::JoinCommandLine({program, argument});
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), nullptr, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

HRESULT KrMenuHandler::InvokeKrManager(const char* mode)
{
    log_(KrClassLog::kInfo, "InvokeKrManager: Entering.");
    std::u16string program = KrBase::GetMachineRegistryString(u"Software\\Orvanta\\", u"manager2Path", 261);
    if (program.empty()) program = DefaultManagerPath();
    // The program itself with its page as one argument: the registry's path is never read as a
    // command line.
    if (!StartProgram(program, KrBase::WStringFromA(mode ? mode : ""), u"")) {
        log_(KrClassLog::kError,
             "InvokeKrManager: starting the manager failed with error code " + std::to_string(GetLastError()));
        return E_FAIL;
    }
    log_(KrClassLog::kInfo, "InvokeKrManager: the manager was started.");
    return S_OK;
}

std::u16string KrMenuHandler::HelpPath(std::u16string* folder)
{
    std::u16string resources =
        KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", 1024);
    if (!resources.empty()) {
        if (folder) *folder = resources;
        return resources + u"/Orvanta_Postvane_Help.chm::/Welcome.htm";
    }
    std::u16string base =
        KrBase::GetMachineRegistryString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm", 512);
    if (base.empty()) base = KrBase::GetMachineRegistryString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", 512);
    if (folder) *folder = base;
    // The folder value ends with its separator, as the installation writes it.
    return base + u"Orvanta_Encryption_Help.chm::/Orvanta_Postvane_Help.chm::/Welcome.htm";
}

HRESULT KrMenuHandler::ShowHelp(HWND owner)
{
    log_(KrClassLog::kInfo, "ShowHelp: Entering.");
    std::u16string folder;
    const std::u16string help = HelpPath(&folder);
    // The viewer of the system folder by its full path, never one found by a search.
    char16_t system[1024] = {};
    const UINT length = GetSystemDirectoryW(system, 1024);
    const std::u16string viewer = std::u16string(system, length) + u"/hh.exe";
    if (!StartProgram(viewer, help, folder)) {
        log_(KrClassLog::kError,
             "ShowHelp: the help viewer could not be started, error " + std::to_string(GetLastError()));
        // The person is told where the help is, the file being the text up to its first topic
        // ("::/"), or that it is not on this computer.
        const std::u16string file = help.substr(0, help.find(u"::"));
        const DWORD attributes = GetFileAttributesW(file.c_str());
        const bool there = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        std::u16string text = KrBase::WStringFromA(
            LoadResourceString(there ? krol::IDS_HELP_VIEWER_MISSING : krol::IDS_HELP_FILE_MISSING));
        KrBase::ReplaceAll(text, u"%s", file);
        const std::u16string caption = KrBase::WStringFromA(LoadResourceString(krol::IDS_HELP_NOT_SHOWN_TITLE));
        MessageBoxW(owner && IsWindow(owner) ? owner : nullptr, text.c_str(), caption.c_str(),
                    MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
        log_(KrClassLog::kInfo, "ShowHelp: Exiting, no help shown.");
        return E_FAIL;
    }
    log_(KrClassLog::kInfo, "ShowHelp: Exiting.");
    return S_OK;
}
