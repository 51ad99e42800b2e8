// The modal dialogs of the default prompt object: the prompt dialogs (narrow and wide), the
// password and identity dialogs and the safe-list dialog with its id list and link windows. Each
// lives on the stack of one prompt: set up, run modally, read, destroyed.
//
// The details dialog (a hosted browser showing an HTML text behind "More") is not built: no prompt
// sets a details text, so "More" always stays hidden.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"

namespace krcom2 {

// The text of the server's string table (its resource library first); empty when missing.
std::u16string ServerText(unsigned id);

// Prompt dialogs 112 and 228. DoModal returns the id that ended the dialog: IDOK, IDCANCEL, the
// first action (203) or the second (211); 0 or -1 when it could not run.
class CDefaultPluginUserDlg {
public:
    enum Icon { kNoIcon, kWarning, kError, kInformation };
    explicit CDefaultPluginUserDlg(int templateId) : template_(templateId) {}

    void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
    void SetSummary(std::u16string summary) { summary_ = std::move(summary); }
    void SetFirstAction(std::u16string text) { first_ = std::move(text); }
    void SetSecondAction(std::u16string text) { second_ = std::move(text); }
    void SetDefaultButton(int which) { defaultButton_ = which; }  // 1 first, 2 second, else Cancel
    void SetIcon(Icon icon) { icon_ = icon; }
    void ShowDontAsk(bool show) { showDontAsk_ = show; }
    void SetCancelLabel(std::u16string label) { cancelLabel_ = std::move(label); }  // template 112 only

    INT_PTR DoModal(HWND owner);
    bool DontAsk() const { return dontAsk_; }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void SetUpDefaultButton();

    int template_;
    HWND window_ = nullptr;
    std::u16string caption_, summary_, first_, second_, cancelLabel_;
    int defaultButton_ = 0;
    Icon icon_ = kNoIcon;
    bool showDontAsk_ = false;
    bool dontAsk_ = false;
    bool positioned_ = false;
};

// Password dialog 149. The typed text is kept only until it is taken, and wiped when the dialog
// goes.
class CEnterPasswordDlg {
public:
    ~CEnterPasswordDlg();
    void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
    void ShowInvalid(bool show) { showInvalid_ = show; }
    INT_PTR DoModal(HWND owner);
    // The password after OK (empty otherwise); the dialog's copy is wiped.
    std::u16string TakePassword();

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void UpdateOk();
    void Wipe();

    HWND window_ = nullptr;
    std::u16string caption_;
    bool showInvalid_ = false;
    std::u16string password_;
};

// Identity dialog 148: the result is the chosen index after OK, else -1.
class CSelectIdentityDlg {
public:
    void SetCaption(std::u16string caption) { caption_ = std::move(caption); }
    void SetLabel(std::u16string label) { label_ = std::move(label); }
    void SetChoices(std::vector<std::u16string> choices) { choices_ = std::move(choices); }
    INT_PTR DoModal(HWND owner);
    long Result() const { return result_; }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnOk();

    HWND window_ = nullptr;
    std::u16string caption_, label_;
    std::vector<std::u16string> choices_;
    long result_ = -1;
};

// The list of ids with an add and a remove link per row, in place of the dialog's placeholder.
class CCustomIdListStatic {
public:
    struct Entry {
        std::u16string id;
        HWND text = nullptr, add = nullptr, remove = nullptr;
    };
    // Splits the ids text at CR LF (a trailing piece without CR LF is dropped).
    void SetIds(const std::u16string& ids, std::u16string componentId);
    HWND Create(HWND parent, const RECT& rect, int id);
    std::vector<Entry>& Entries() { return entries_; }
    // Scroll positions in rows and in average character widths.
    int VerticalPosition() const { return vertical_.position; }
    int HorizontalPosition() const { return horizontal_.position; }

private:
    // One scroll direction, kept here: the rows are child windows moved by the change.
    struct Scroll {
        int position = 0, maximum = 0, page = 0;
    };
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnCreate();
    void OnSize(int width, int height);
    void OnScroll(Scroll& scroll, int code, int thumb, bool vertical);

    HWND window_ = nullptr;
    std::u16string componentId_;
    std::vector<Entry> entries_;
    int contentWidth_ = 0;
    int rowHeight_ = 13, charWidth_ = 6;
    Scroll vertical_, horizontal_;
};

// Safe-list dialog 224. Result: 1 send securely, 2 the manager's safe list was opened, 3 cancel,
// 0 ended otherwise.
class CSafeListErrDlg {
public:
    void SetIds(std::u16string ids) { ids_ = std::move(ids); }
    void SetComponentId(std::u16string id) { componentId_ = std::move(id); }
    void SetRecipientTotal(long total) { total_ = total; }
    INT_PTR DoModal(HWND owner);
    int Result() const { return result_; }
    const std::u16string& RemovedIds() const { return removed_; }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnLinkClick(WPARAM id, LPARAM action);
    void AddToSafeList(std::size_t row);
    void RemoveFromMessage(std::size_t row);
    void ShowSafeList();

    HWND window_ = nullptr;
    std::u16string ids_, componentId_, removed_;
    long total_ = 0;
    long removedCount_ = 0;
    int result_ = 0;
    CCustomIdListStatic list_;
};

// Link and status text windows: read-only "EDIT" windows whose click on one of the three link
// texts sends kLinkClickMessage to the parent.
HWND CreateHyperlinkText(HWND parent, int id, const std::u16string& text, int x, int y, bool link);
// New text: the window takes the text's extent (its position kept) and the link flag.
void SetHyperlinkText(HWND window, const std::u16string& text, bool link);
bool IsHyperlinkActive(HWND window);
// The width the layout gives a text (average character width per character).
int TextWidth(const std::u16string& text);

}  // namespace krcom2
