// The extension's commands: the product submenu, Send Secure in the compose window's File menu,
// their status texts and what they run.
#include <cstring>

#include "KrExtensionShared.h"
#include "baselib/KrBase.h"
#include "outlook/KrExtension.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMenuHandler.h"
#include "outlook/KrUtils.h"
#include "outlook/SendControl.h"
#include "platform/ui_input.h"
#include "platform/ui_menus.h"

namespace {

using krextension::Log;
using outlook::OlLog;

// Each value is an index into commands_, which holds the menu id handed out at install time;
// DoCommand and QueryHelpText find a command by comparing against that table. The order here is
// not the menu order, which the items table in InstallCommands sets.
enum Command { kManager, kAbout, kHelp, kSendSecure, kSupport };

bool CommandContext(int context)
{
    return context == EECONTEXT_VIEWER || context == EECONTEXT_SENDNOTEMESSAGE || context == EECONTEXT_READNOTEMESSAGE;
}

// Callers answer S_FALSE right after this, so the log line is the only trace of a call that came
// in a foreign context.
void LogOutsideContext(const char* operation)
{
    Log()(OlLog::kInfo, std::string(operation) +
                            ": context is not EECONTEXT_VIEWER, EECONTEXT_SENDNOTEMESSAGE or "
                            "EECONTEXT_READNOTEMESSAGE.");
}

std::u16string MenuText(UINT id)
{
    // The resource text is narrow while the menu calls here are wide. The result is a temporary,
    // so its c_str() may only be used within the calling expression.
    return KrBase::WStringFromA(LoadResourceString(id));
}

// A failing menu call stops the building there; what was added stays.
bool MenuStep(BOOL done, const char* what)
{
    if (!done)
        Log()(OlLog::kError,
              std::string("InstallCommands: ") + what + " failed, error " + std::to_string(GetLastError()));
    return done != FALSE;
}

}  // namespace

// Takes ids upward from *commandId and leaves it at the first one not used, so the host can go on
// from there. Starting at 100, the manager gets 100, about 101, support 102 and help 103; in a
// compose window Send Secure gets 104 and 105 is left.
STDMETHODIMP KrExtension::InstallCommands(IExchExtCallback* callback, HWND window, HMENU menu, UINT* commandId,
                                          LPTBENTRY, UINT, ULONG)
{
    Log()(OlLog::kInfo, "InstallCommands: Entering.");
    try {
        // From level 8 on, which InitGlobalOutlookVersion gives to major version 12, message
        // windows get no menu entries from here; the viewer still gets its submenu.
        if (gGlobals.m_versionLevel >= 8 &&
            (context_ == EECONTEXT_SENDNOTEMESSAGE || context_ == EECONTEXT_READNOTEMESSAGE))
            return S_FALSE;
        if (!CommandContext(context_)) {
            LogOutsideContext("InstallCommands");
            return S_FALSE;
        }
        if (!callback || !window || !menu || !commandId) {
            Log()(OlLog::kError, "InstallCommands: Failed " + std::to_string(static_cast<long>(E_FAIL)) + ".");
            return S_FALSE;
        }
        HMENU host = nullptr;
        ULONG position = 0;
        // Both outputs matter: host is the menu that holds command 160 and position is the place
        // in it where the submenu goes. A success without a menu handle counts as a failure too.
        if (HRESULT hr = callback->GetMenuPos(160, &host, &position, nullptr, 0); FAILED(hr) || !host) {
            char line[96];
            std::snprintf(line, sizeof line, "InstallCommands: IEXchExtCallBack::GetMenuPos Failed. hres = 0x%x.",
                          static_cast<unsigned>(hr));
            Log()(OlLog::kError, line);
            return S_FALSE;
        }
        if (menu_) DestroyMenu(menu_);
        menu_ = CreatePopupMenu();
        if (!MenuStep(menu_ != nullptr, "CreatePopupMenu")) return S_OK;
        // The host's menu owns the popup once it is inserted.
        if (!MenuStep(InsertMenuW(host, position, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(menu_),
                                  MenuText(101).c_str()),
                      "InsertMenu"))
            return S_OK;
        // The order of the rows is the order on screen; the first number is the index into
        // commands_, the second the string resource.
        const struct {
            Command command;
            UINT text;
        } items[] = {{kManager, 103}, {kAbout, 102}, {kSupport, 104}, {kHelp, 110}};
        for (const auto& item : items) {
            // The id is stored before the append, and the increment sits in the call's arguments,
            // so an id is used up even when the append fails.
            commands_[item.command] = *commandId;
            if (!MenuStep(AppendMenuW(menu_, MF_STRING, (*commandId)++, MenuText(item.text).c_str()), "AppendMenu"))
                return S_OK;
            // The separator follows the manager entry and takes no command id, so the ids of the
            // entries stay consecutive.
            if (item.command == kManager && !MenuStep(AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr), "AppendMenu"))
                return S_OK;
        }
        // Only levels below 8 get here with this context, because of the early return above. A
        // failure in this block still ends in S_OK, since the submenu is already in place.
        if (context_ == EECONTEXT_SENDNOTEMESSAGE) {
            HMENU file = nullptr;
            if (SUCCEEDED(callback->GetMenuPos(12, &file, nullptr, nullptr, 0)) && file) {
                commands_[kSendSecure] = *commandId;
                // Positions count from zero, so 2 makes this the third entry of the File menu.
                MenuStep(InsertMenuW(file, 2, MF_BYPOSITION | MF_STRING, (*commandId)++, MenuText(132).c_str()),
                         "InsertMenu");
            }
        }
        return S_OK;
    } catch (...) {
        Log()(OlLog::kError, "InstallCommands: Unknown error.");
        return S_FALSE;
    }
}

// Nothing is adjusted when a menu opens: the entries keep the text and state they got in
// InstallCommands.
STDMETHODIMP_(void) KrExtension::InitMenu(IExchExtCallback*) {}

// Finds the command by the ids InstallCommands stored in this object. An id that matches none
// gives S_FALSE, which leaves the command to the host.
STDMETHODIMP KrExtension::DoCommand(IExchExtCallback* callback, UINT commandId)
{
    Log()(OlLog::kInfo, "DoCommand: Entering.");
    try {
        if (!CommandContext(context_)) {
            LogOutsideContext("DoCommand");
            return S_FALSE;
        }
        if (!callback) {
            Log()(OlLog::kError, "DoCommand: Exiting as IExchExtCallback is null.");
            return S_FALSE;
        }
        HWND window = nullptr;
        callback->GetWindow(&window);
        KrMenuHandler handler(Log());
        if (commandId == commands_[kAbout]) return handler.InvokeKrManager("about");
        if (commandId == commands_[kSupport]) return handler.InvokeKrManager("support");
        if (commandId == commands_[kManager]) {
            Log()(OlLog::kInfo, "DoCommand: Showing key manager dialog.");
            return handler.InvokeKrManager("enrollments");
        }
        if (commandId == commands_[kHelp]) return handler.ShowHelp(window);
        // Send Secure gets an id only in a compose window, so the context is tested along with the
        // id before any key is sent.
        if (commandId == commands_[kSendSecure] && context_ == EECONTEXT_SENDNOTEMESSAGE) {
            // The keys go to the foreground window: only this compose window may take them.
            if (!BringToFrontForSend(window)) {
                // The flag is global. Clearing it keeps a secure send that did not happen from
                // marking a later ordinary one.
                gGlobals.bDoEncrypt = false;
                Log()(OlLog::kError, "DoCommand: the compose window could not be brought to the front; not sent.");
                return S_FALSE;
            }
            // Set before the keys go out: they are only queued here, and the send they start runs
            // after this method has returned.
            gGlobals.bDoEncrypt = true;
            // Ctrl+Enter as four events. Ctrl goes down first and up last, so that Enter is
            // pressed and released while it is held; in another order the window could receive a
            // plain Enter.
            keybd_event(VK_CONTROL, 0, 0, 0);
            keybd_event(VK_RETURN, 0, 0, 0);
            keybd_event(VK_RETURN, 0, KEYEVENTF_KEYUP, 0);
            keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
            return S_FALSE;
        }
        return S_FALSE;
    } catch (...) {
        Log()(OlLog::kError, "DoCommand: Unknown error.");
        return S_FALSE;
    }
}

STDMETHODIMP KrExtension::Help(IExchExtCallback*, UINT)
{
    Log()(OlLog::kInfo, "Help: Entering.");
    if (!CommandContext(context_)) {
        LogOutsideContext("Help");
        return S_FALSE;
    }
    return S_OK;
}

STDMETHODIMP KrExtension::QueryHelpText(UINT commandId, ULONG, LPSTR text, UINT size)
{
    Log()(OlLog::kInfo, "QueryHelpText: Entering.");
    try {
        if (!CommandContext(context_)) {
            LogOutsideContext("QueryHelpText");
            return S_FALSE;
        }
        // Stays 0 for an id without a status text. Send Secure is not in the chain, so it ends in
        // S_FALSE like an unknown id.
        UINT id = 0;
        if (commandId == commands_[kAbout])
            id = 105;
        else if (commandId == commands_[kSupport])
            id = 106;
        else if (commandId == commands_[kHelp])
            id = 111;
        else if (commandId == commands_[kManager])
            id = 107;
        // A null or zero-sized buffer is turned away before GetString writes into it.
        if (!id || !text || size == 0) return S_FALSE;
        GetString(text, size, id);
        return S_OK;
    } catch (...) {
        Log()(OlLog::kError, "QueryHelpText: Unknown error.");
        return S_FALSE;
    }
}

STDMETHODIMP KrExtension::QueryButtonInfo(ULONG, UINT, void*, UINT, ULONG)
{
    Log()(OlLog::kInfo, "QueryButtonInfo: Entering.");
    if (!CommandContext(context_)) {
        LogOutsideContext("QueryButtonInfo");
        return S_FALSE;
    }
    return S_OK;
}

STDMETHODIMP KrExtension::ResetToolbar(ULONG, ULONG)
{
    Log()(OlLog::kInfo, "ResetToolbar: Entering.");
    if (!CommandContext(context_)) {
        LogOutsideContext("ResetToolbar");
        return S_FALSE;
    }
    return S_OK;
}
