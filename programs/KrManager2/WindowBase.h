// The small window layer of the manager: dialogs and property-sheet pages as objects whose
// procedure is a member, and the helpers every window of the program uses.
#pragma once

#include <string>

#include "krmanager2/KrManager2.h"
#include "platform/ui.h"

namespace krmanager {

// The caption of every box and sheet (string 130).
inline constexpr UINT kCaptionId = 130;
// Temporaries are refused by the platform ("%s" is its reason): the manager does not start.
inline constexpr UINT kTemporariesRefusedId = 203;
// A folder of the platform's cannot be had ("%s" is the platform's reason): the manager does not
// start.
inline constexpr UINT kFoldersMissingId = 204;
// The lock that keeps the manager to one instance cannot be made ("%s" is the error number).
inline constexpr UINT kNoInstanceLockId = 205;
// The mail session cannot be had ("%s" says which step failed): the manager does not start.
inline constexpr UINT kNoSessionId = 206;
// Told in a line: the request was handed to the manager that already runs.
inline constexpr UINT kHandedOverId = 207;
// Told in a line: the start's wizard is not shown, as the user has an identity.
inline constexpr UINT kIdentityExistsId = 208;
// A sign-in at the key server that added no identity: told with Retry and Cancel.
inline constexpr UINT kSignInNotAddedId = 400;
// Help that cannot be shown: the viewer did not start and the help file ("%s") is there, or is not.
inline constexpr UINT kHelpViewerMissingId = 401;
inline constexpr UINT kHelpFileMissingId = 402;

// A window handle as the session takes it: 64 bits, sign-extended from the low 32.
LONGLONG HandleArg(HWND hwnd);

// A message box with a text from the string table and the program's caption.
int MessageText(HWND owner, UINT textId, UINT style);
int MessageWithCaption(HWND owner, const std::u16string& text, UINT style);
// Tells the person that a setting they changed was not saved (the settings were held by another
// program past the wait); the page then shows the setting as it is stored.
void TellSettingNotSaved(HWND owner);
// Why the settings could not be written and how to go on: the stopped programs that hold them,
// named, where a write gave up on them.
std::u16string SettingsHolderAdvice();

std::u16string ItemText(HWND dialog, int id);

class Dialog {
public:
    virtual ~Dialog() = default;
    HWND hwnd() const { return hwnd_; }
    INT_PTR DoModal(HWND owner, UINT templateId);
    HWND Create(HWND owner, UINT templateId);

protected:
    // Returns TRUE when the message was handled (with DWLP_MSGRESULT set as needed).
    virtual INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    HWND hwnd_ = nullptr;

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class Page {
public:
    virtual ~Page() = default;
    HWND hwnd() const { return hwnd_; }
    HWND Sheet() const { return hwnd_ ? GetParent(hwnd_) : nullptr; }
    // The description a sheet is made from.
    PROPSHEETPAGEW Describe(UINT templateId, DWORD flags = 0);

protected:
    virtual INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A PSN_* notification from the sheet; the result goes to DWLP_MSGRESULT.
    virtual LRESULT OnSheetNotify(UINT) { return 0; }
    HWND hwnd_ = nullptr;

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace krmanager
