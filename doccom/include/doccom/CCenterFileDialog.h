// The save dialog of the document server: the common save-as dialog, modal to its owner. (It
// would centre itself over the owner once shown; nothing is drawn here, so there is nothing to
// centre.)
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/ui.h"
#include "platform/ui_commdlg.h"

class CCenterFileDialog {
public:
    // `folder`, when not empty, is where the dialog starts and where a bare name goes.
    CCenterFileDialog(const std::u16string& fileName, LPCWSTR defaultExtension, LPCWSTR filter, DWORD flags,
                      std::u16string folder = {})
        : file_(4096, u'\0'), folder_(std::move(folder))
    {
        // A longer name is cut: the buffer keeps its terminating zero.
        std::copy_n(fileName.begin(), std::min(fileName.size(), file_.size() - 1), file_.begin());
        ofn_.lStructSize = sizeof ofn_;
        ofn_.lpstrFilter = filter;
        ofn_.nFilterIndex = 1;
        ofn_.lpstrFile = file_.data();
        ofn_.nMaxFile = static_cast<DWORD>(file_.size());
        ofn_.lpstrDefExt = defaultExtension;
        ofn_.Flags = flags;
        if (!folder_.empty()) ofn_.lpstrInitialDir = folder_.c_str();
    }
    // IDOK with the chosen path in Path(), else IDCANCEL.
    INT_PTR DoModal(HWND owner)
    {
        ofn_.hwndOwner = owner;
        const bool chosen = GetSaveFileNameW(&ofn_) != FALSE;
        replaces_ = chosen && platform::ui::SaveDialogReplaces(&replaced_);
        return chosen ? IDOK : IDCANCEL;
    }
    std::u16string Path() const { return std::u16string(file_.data()); }
    // The very file at Path() that the person agreed to replace, as it was when asked; null where
    // nothing was there to ask about. Nothing else is ever replaced on that answer.
    const platform::FileIdentity* Replaces() const { return replaces_ ? &replaced_ : nullptr; }

private:
    std::vector<char16_t> file_;
    std::u16string folder_;
    OPENFILENAMEW ofn_{};
    bool replaces_ = false;
    platform::FileIdentity replaced_{};
};
