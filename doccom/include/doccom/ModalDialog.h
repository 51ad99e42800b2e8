// What the edit-user and user-list dialogs share: a modal run on a template of the server's
// resources whose messages go to one object, the "*" that marks a changed field's label, and the
// comparison that decides whether an address field changed.
#pragma once

#include <string>

#include "baselib/KrBase.h"
#include "doccom/DialogSupport.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/ui.h"

class CModalDialog {
public:
    CModalDialog() = default;
    virtual ~CModalDialog() = default;
    CModalDialog(const CModalDialog&) = delete;
    CModalDialog& operator=(const CModalDialog&) = delete;

protected:
    // The dialog's end code; -1 when the template is missing or the owner is no window.
    INT_PTR RunModal(HWND owner, UINT templateId)
    {
        return RunServerDialog(templateId, owner, &CModalDialog::DialogProc, this);
    }
    // TRUE when the message was handled (WM_INITDIALOG: whether the dialog manager sets the focus).
    virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    std::u16string ItemText(int id) const
    {
        HWND item = GetDlgItem(m_hWnd, id);
        std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, u'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
        return text;
    }
    void EnableItem(int id, bool enable) const { EnableWindow(GetDlgItem(m_hWnd, id), enable ? TRUE : FALSE); }

    HWND m_hWnd = nullptr;

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
    {
        CModalDialog* self = DialogObject<CModalDialog>(dialog, message, lParam, &CModalDialog::m_hWnd);
        return self ? self->OnMessage(message, wParam, lParam) : FALSE;
    }
};

// Puts "*" in front of the label's text, or takes every "*" off both ends of it.
inline void SetChangeMark(HWND label, bool changed)
{
    std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(label)) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(label, text.data(), static_cast<int>(text.size()))));
    text = changed ? u"*" + text : KrBase::TrimString(text, u"*");
    SetWindowTextW(label, text.c_str());
}

// An address as the edit-user dialogs compare it: trimmed of list separators and blanks, then
// lower-cased. Both sides of a comparison go through it, so that a given address with capitals
// reads as unchanged until the user changes it.
inline std::u16string ComparableAddress(const std::u16string& text)
{
    return KrBase::LoweredString(KrBase::TrimString(text, u", \t\n\r"));
}
