// The handler's part in the dialogs the plug-in provokes: Outlook Express's own Save Attachments
// and Insert Attachment dialogs, filled in and confirmed unseen, and the spelling dialog and the
// two warnings its simulated Send raises again, answered for the user. The attach code asks only
// while the plug-in's flags say the dialog is its own, so the user's dialogs stay the user's.
#include "KrAttachmentHandler.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/ui_controls.h"

namespace {

std::u16string TextOf(HWND window)
{
    char16_t buffer[1024];
    int n = GetWindowTextW(window, buffer, 1024);
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Whether the dialog has a "Static" child showing exactly `text`.
bool HasStaticText(HWND dialog, const std::u16string& text)
{
    if (text.empty()) return false;
    std::vector<HWND> statics = KrGetAllChildrenWnds(dialog, u"Static", true);
    for (HWND s : statics)
        if (TextOf(s) == text) return true;
    return false;
}

}  // namespace

bool KrGUIHandler::IsSaveAttachmentsWindow(HWND dialog)
{
    if (KrFindChildWindow(dialog, u"SysListView32", 0)) return true;
    Log(4, "KrGUIHandler::IsSaveAttachmentsWindow",
        FormatString("IsSaveAttachmentsWindow: no attachment list: %lu", static_cast<unsigned long>(GetLastError())));
    return false;
}

bool KrGUIHandler::HandleSaveAttachmentsWindow(HWND dialog)
{
    std::u16string folder;
    bool usable = KrAttachmentHandler::GetAttachmentSavePath(folder);
    if (usable) {
        // Only the folder this process made and holds is emptied and used: anything else of that
        // name (what a user keeps in a temporary folder of their own) is left as it is.
        if (KrOEUtility::DoesDirExist(folder) && platform::IsHeldTemporaryFolder(folder.c_str())) {
            if (!DeleteTempFolder(folder) || !RemoveDirectoryW(folder.c_str()))
                Log(2, "KrGUIHandler::HandleSaveAttachmentsWindow",
                    "HandleSaveAttachmentsWindow: the save folder could not be emptied");
        }
        if (!KrOEUtility::DoesDirExist(folder)) {
            // Held like the plug-in's other folders, under this name and the one it is renamed to.
            if (platform::CreateHeldTemporaryFolder(folder.c_str())) {
                RememberSaveFolder();
            } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                Log(1, "KrGUIHandler::HandleSaveAttachmentsWindow",
                    FormatString("HandleSaveAttachmentsWindow: CreateDirectoryW failed: %lu",
                                 static_cast<unsigned long>(GetLastError())));
                usable = false;
            }
        }
        if (usable && !platform::IsHeldTemporaryFolder(folder.c_str())) {
            Log(1, "KrGUIHandler::HandleSaveAttachmentsWindow",
                "HandleSaveAttachmentsWindow: the save folder is not the plug-in's, left as it is");
            usable = false;
        }
    }
    HWND field = KrFindChildWindow(dialog, u"Edit", 0);
    if (usable && field) SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()));
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(field));
    return true;
}

bool KrGUIHandler::HandleInsertAttachmentWindow(HWND dialog)
{
    // The dialog belongs to the note that owns it: only that note's insertion fills it, whatever
    // other notes insert on their threads meanwhile.
    HWND note = GetParent(dialog);
    if (!utility_ || !utility_->IsInsertPending(note)) return false;
    ShowWindow(dialog, SW_HIDE);
    HWND field = KrFindChildWindow(dialog, u"Edit", 0);
    if (!field) {
        Log(1, "KrGUIHandler::HandleInsertAttachmentWindow", "HandleInsertAttachmentWindow: no file name field");
        return false;
    }
    std::u16string files;
    if (!utility_->TakePendingAttachments(note, files)) return false;
    struct Guard {
        KrOEUtility& utility;
        HWND note;
        ~Guard() { utility.ReleaseInsertGuard(note); }
    } guard{*utility_, note};
    std::vector<HWND> buttons = KrGetAllChildrenWnds(dialog, u"Button", true);
    if (buttons.size() < 2) return false;
    if (!SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(files.c_str()))) {
        Log(1, "KrGUIHandler::HandleInsertAttachmentWindow", "HandleInsertAttachmentWindow: WM_SETTEXT failed");
        return false;
    }
    SetFocus(field);
    PostMessageW(field, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(field, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001u));
    return true;
}

bool KrGUIHandler::IsSpellChkWndAfterEncryption(HWND dialog)
{
    char caption[100] = {};
    GetWindowTextA(dialog, caption, 100);
    std::u16string expected = kroe::LoadText(kroe::IDS_SPELLING_CAPTION);
    return utility_ && utility_->spellChecked == 1 && !expected.empty() &&
           KrBase::LoweredString(KrBase::WStringFromA(caption)) == KrBase::LoweredString(expected);
}

bool KrGUIHandler::IsSpellHaltWarningAfterEncryption(HWND dialog)
{
    return utility_ && utility_->spellChecked == 1 && HasStaticText(dialog, kroe::LoadText(kroe::IDS_SPELL_HALT));
}

bool KrGUIHandler::IsSendPicWarningAfterEncryption(HWND dialog)
{
    return missingPicturesArmed_ && HasStaticText(dialog, kroe::LoadText(kroe::IDS_MISSING_PICTURES));
}

void KrGUIHandler::SuppressOEWarning(HWND dialog)
{
    std::u16string yes = kroe::LoadText(kroe::IDS_YES_BUTTON);
    std::vector<HWND> buttons = KrGetAllChildrenWnds(dialog, u"Button", true);
    for (HWND button : buttons) {
        if (TextOf(button) != yes) continue;
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return;
    }
}
