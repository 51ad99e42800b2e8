// The SafeList page: the safe-recipients switch and the user's safe list, kept by the mail COM
// server's list component; this page shows it, sends additions and removals and reports the
// component's answers.
#include "ManagerWindows.h"
#include "baselib/KrBase.h"
#include "platform/com.h"

namespace krmanager {

namespace {

// Shows a list owned by a COM component and edits it through that component. Refill asks for the
// list as one string, SplitSafeList cuts it into rows, and the add and remove handlers send text
// back and act on the numeric answer, refilling the box when the list may have changed. pending_,
// check_ and label_ mirror the edit box, the switch and the count label, and an edit notification
// rewrites all three from the controls. Code that sets controls must therefore save those fields
// first, as RestoreControls does. The switch itself lives in the user's registry and is written as
// soon as it is clicked.
constexpr char16_t kListName[] = u"SafeList";
constexpr char16_t kPageCaption[] = u"Orvanta Postvane";
constexpr char16_t kIdListKey[] = u"Software\\Orvanta\\IdList";
constexpr char16_t kSwitch[] = u"SAFELIST.Enable";
constexpr char16_t kSeparators[] = u",;\r\n";

constexpr int kSwitchBox = 1056;
constexpr int kInstructions = 1058;
constexpr int kEntryEdit = 1059;
constexpr int kAdd = 1060;
constexpr int kRemoveSelected = 1063;
constexpr int kRemoveAll = 1064;
constexpr int kCountLabel = 1065;
constexpr int kList = 1066;

// Whether a double quote is left open (a quote after a backslash does not close one).
bool QuoteOpen(const std::u16string& text)
{
    // The backslash rule applies only while a quote is open. In "a\"b the first quote opens, the
    // second follows a backslash and closes nothing, so the result is true; one more plain quote
    // at the end would make it false.
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'"') continue;
        if (!open) {
            open = true;
        } else if (i == 0 || text[i - 1] != u'\\') {
            open = false;
        }
    }
    return open;
}

std::u16string Decimal(long value)
{
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

int PageMessage(HWND owner, UINT textId, UINT style)
{
    return MessageBoxW(owner, LoadText(textId).c_str(), kPageCaption, style);
}

// Dialog 188: the entries the list component refused.
class CSafeListErr final : public Dialog {
public:
    // The dialog keeps its own strings because they are not used until WM_INITDIALOG arrives,
    // inside DoModal.
    CSafeListErr(std::u16string header, std::u16string footer, std::u16string entries)
        : header_(std::move(header)), footer_(std::move(footer)), entries_(std::move(entries))
    {
    }

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM) override
    {
        if (message == WM_INITDIALOG) {
            SetWindowTextW(hwnd_, kPageCaption);
            SendDlgItemMessageW(hwnd_, 1070, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)), 0);
            SetDlgItemTextW(hwnd_, 1068, header_.c_str());
            SetDlgItemTextW(hwnd_, 1069, footer_.c_str());
            HWND edit = GetDlgItem(hwnd_, 1067);
            // Placing an empty selection at the end makes EM_REPLACESEL insert after any text the
            // edit already holds instead of replacing it.
            const int end = GetWindowTextLengthW(edit);
            SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(end), end);
            SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(entries_.c_str()));
            return TRUE;
        }
        // IDCANCEL also arrives for Esc and the close box, so both must end the dialog.
        if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(hwnd_, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    }

private:
    std::u16string header_, footer_, entries_;
};

}  // namespace

std::vector<std::u16string> SplitSafeList(const std::u16string& list)
{
    // accumulator holds the entry built so far and piece the text since the last separator. For
    // "A, B" c;;d the comma finds an open quote and is kept, the first semicolon completes "A, B"
    // c, the second is skipped, and d is added after the loop. Spaces are not trimmed, so a, b
    // gives a second row that starts with a space.
    std::vector<std::u16string> lines;
    std::u16string accumulator, piece;
    const std::u16string_view separators(kSeparators);
    for (char16_t c : list) {
        if (separators.find(c) == std::u16string_view::npos) {
            piece += c;
            continue;
        }
        // Runs of separators outside a quoted name give no empty line.
        if (piece.empty() && !QuoteOpen(accumulator)) continue;
        accumulator += piece;
        piece.clear();
        if (QuoteOpen(accumulator)) {
            accumulator += c;  // a separator inside a quoted display name belongs to the entry
        } else {
            if (!accumulator.empty()) lines.push_back(accumulator);
            accumulator.clear();
        }
    }
    // The last entry needs no separator after it. If a quote is never closed, everything from that
    // entry on ends up here as a single row.
    accumulator += piece;
    if (!accumulator.empty()) lines.push_back(accumulator);
    return lines;
}

CSafeListPage::CSafeListPage()
{
    // A failed creation leaves list_ null, and the methods below test it before their first call
    // to the component. COM must already be initialised on this thread.
    if (FAILED(
            CoCreateInstance(CLSID_IDListCom, nullptr, CLSCTX_ALL, IID_IIDListCom, reinterpret_cast<void**>(&list_))))
        list_ = nullptr;
}

namespace {

int ReadSwitch()
{
    // A missing value counts as off, the same as a stored 0.
    return KrBase::HasRegistryDword(HKEY_CURRENT_USER, kIdListKey, kSwitch) &&
                   KrBase::GetUserRegistryDword(kIdListKey, kSwitch, 0) != 0
               ? BST_CHECKED
               : BST_UNCHECKED;
}

}  // namespace

bool CSafeListPage::Refill()
{
    HWND box = GetDlgItem(hwnd_, kList);
    // The box is emptied before the component is asked, so a false return leaves it empty while
    // the label and the buttons keep their earlier state.
    SendMessageW(box, LB_RESETCONTENT, 0, 0);
    platform::com::Bstr name(kListName), text;
    LONG code = 0;
    if (!list_ || FAILED(list_->GetList(name.Get(), &text, &code))) return false;
    if (code == 0) {
        for (const auto& line : SplitSafeList(text.Str()))
            SendMessageW(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    } else if (code != 515) {
        return false;
    }
    LONG count = 0;
    list_->GetCount(name.Get(), &count);
    label_ = LoadText(202) + u" (" + Decimal(count) + u")";
    SetDlgItemTextW(hwnd_, kCountLabel, label_.c_str());
    // Resetting the box drops the selection without sending LBN_SELCHANGE, so the button has to be
    // disabled here.
    EnableWindow(GetDlgItem(hwnd_, kRemoveSelected), FALSE);
    EnableWindow(GetDlgItem(hwnd_, kRemoveAll), count != 0);
    return true;
}

void CSafeListPage::RestoreControls()
{
    // Setting the edit text can send EN_CHANGE straight back into Handle, which overwrites
    // pending_ and check_ from the controls. With check_ at 1 and the box still clear, check_
    // would drop to 0 before the box is set. Hence the local copies, written back at the end.
    const std::u16string pending = pending_;
    const int check = check_;
    SetDlgItemTextW(hwnd_, kEntryEdit, pending.c_str());
    CheckDlgButton(hwnd_, kSwitchBox, check >= 0 && check <= 2 ? static_cast<UINT>(check) : BST_UNCHECKED);
    SetDlgItemTextW(hwnd_, kCountLabel, label_.c_str());
    pending_ = pending;
    check_ = check;
}

void CSafeListPage::UpdateAddButton()
{
    EnableWindow(GetDlgItem(hwnd_, kAdd), !KrBase::TrimString(pending_, u" \t\r\n").empty());
}

void CSafeListPage::ShowRefused(UINT headerId, UINT footerId, const std::u16string& entries)
{
    // The sheet is the owner when this thread has no active window.
    HWND owner = GetActiveWindow();
    CSafeListErr dialog(LoadText(headerId), LoadText(footerId), entries);
    dialog.DoModal(owner ? owner : Sheet(), 188);
}

void CSafeListPage::OnAdd()
{
    platform::com::Bstr name(kListName), entries(pending_), refused;
    // Starting at -1 sends a null component or a failed call to the default branch.
    LONG code = -1;
    if (!list_ || FAILED(list_->Add(name.Get(), entries.Get(), &refused, &code))) code = -1;
    SetFocus(GetDlgItem(hwnd_, kEntryEdit));
    auto clearText = [&] {
        // pending_ is cleared first because RestoreControls writes it back into the edit. The
        // button is updated explicitly, since a multi-line edit sends no EN_CHANGE for text set by
        // the program.
        pending_.clear();
        SetDlgItemTextW(hwnd_, kEntryEdit, u"");
        RestoreControls();
        UpdateAddButton();
    };
    switch (code) {
        case 0:
            // Refill runs before clearText so that RestoreControls writes the new count label.
            Refill();
            clearText();
            PageMessage(hwnd_, 199, MB_ICONINFORMATION);
            break;
        case 516:
            break;
        // The typed text stays in the edit here, so the entries can be corrected and sent again.
        // Code 519 differs: the box is refilled and the text cleared before the refused entries
        // are shown.
        case 517:
            ShowRefused(189, 190, refused.Str());
            break;
        case 518:
            PageMessage(hwnd_, 191, MB_ICONWARNING);
            break;
        case 519:
            Refill();
            clearText();
            ShowRefused(200, 201, refused.Str());
            break;
        case 526: {
            LONG maximum = 0, count = 0;
            list_->GetMaxCount(name.Get(), &maximum);
            list_->GetCount(name.Get(), &count);
            // Tells how many entries still fit: a maximum of 100 with 97 stored gives 3.
            const std::u16string text = LoadText(192) + u" " + Decimal(maximum - count) + u" " + LoadText(193);
            MessageBoxW(hwnd_, text.c_str(), kPageCaption, MB_ICONWARNING);
            break;
        }
        default:
            PageMessage(hwnd_, 198, MB_ICONERROR);
            break;
    }
}

void CSafeListPage::OnRemoveSelected()
{
    HWND box = GetDlgItem(hwnd_, kList);
    SetFocus(box);
    const int selected = static_cast<int>(SendMessageW(box, LB_GETSELCOUNT, 0, 0));
    // Covers both no selection and LB_ERR, which is negative, before the value is used as a vector
    // size.
    if (selected <= 0) return;
    if (PageMessage(hwnd_, 196, MB_ICONQUESTION | MB_YESNO) != IDYES) return;
    std::vector<int> rows(static_cast<std::size_t>(selected));
    SendMessageW(box, LB_GETSELITEMS, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(rows.data()));
    std::u16string joined;
    for (int row : rows) {
        // LB_GETTEXT also writes a terminating null, so the buffer is one longer than the text and
        // is cut back afterwards.
        std::u16string line(static_cast<std::size_t>(SendMessageW(box, LB_GETTEXTLEN, row, 0)) + 1, u'\0');
        SendMessageW(box, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(line.data()));
        line.resize(line.size() - 1);
        // Rows a and b are sent as a,b, with the trailing comma left in place.
        joined += line + u",";
    }
    platform::com::Bstr name(kListName), entries(joined), refused;
    LONG code = -1;
    if (!list_ || FAILED(list_->Remove(name.Get(), entries.Get(), &refused, &code))) code = -1;
    if (code == 0 || code == 520) {
        Refill();
        RestoreControls();
    } else if (code == 517) {
        ShowRefused(189, 190, refused.Str());
    } else {
        PageMessage(hwnd_, 198, MB_ICONWARNING);
    }
}

void CSafeListPage::OnRemoveAll()
{
    if (PageMessage(hwnd_, 197, MB_ICONQUESTION | MB_YESNO) != IDYES) return;
    // Focus leaves the button first, because Refill disables Remove All once the count is 0 and a
    // disabled window takes no keyboard input.
    SetFocus(GetDlgItem(hwnd_, kInstructions));
    platform::com::Bstr name(kListName);
    LONG code = -1;
    if (!list_ || FAILED(list_->Clear(name.Get(), &code))) code = -1;
    if (code != 0) {
        PageMessage(hwnd_, 198, MB_ICONERROR);
        return;
    }
    Refill();
    RestoreControls();
}

INT_PTR CSafeListPage::Handle(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG:
            check_ = ReadSwitch();
            RestoreControls();
            return TRUE;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const WORD code = HIWORD(wParam);
            if (id == kEntryEdit && code == EN_CHANGE) {
                // Takes a snapshot of all three controls, not just the edit, so the fields match
                // what is on screen.
                pending_ = KrBase::TrimString(ItemText(hwnd_, kEntryEdit), u" \t\r\n");
                check_ = static_cast<int>(IsDlgButtonChecked(hwnd_, kSwitchBox));
                label_ = ItemText(hwnd_, kCountLabel);
                UpdateAddButton();
                return TRUE;
            }
            if (id == kSwitchBox && code == BN_CLICKED) {
                const bool on = IsDlgButtonChecked(hwnd_, kSwitchBox) == BST_CHECKED;
                if (!KrBase::SetUserRegistryDword(kIdListKey, kSwitch, on ? 1 : 0)) {
                    TellSettingNotSaved(hwnd_);
                    // The click has already changed the box, so a failed save turns it back.
                    // CheckDlgButton sends no BN_CLICKED, so this does not re-enter the handler.
                    CheckDlgButton(hwnd_, kSwitchBox, on ? BST_UNCHECKED : BST_CHECKED);
                    return TRUE;
                }
                check_ = on ? BST_CHECKED : BST_UNCHECKED;
                return TRUE;
            }
            if (id == kList && code == LBN_SELCHANGE) {
                EnableWindow(GetDlgItem(hwnd_, kRemoveSelected),
                             SendDlgItemMessageW(hwnd_, kList, LB_GETSELCOUNT, 0, 0) > 0);
                return TRUE;
            }
            if (code != BN_CLICKED) return FALSE;
            if (id == kAdd) {
                OnAdd();
            } else if (id == kRemoveSelected) {
                OnRemoveSelected();
            } else if (id == kRemoveAll) {
                OnRemoveAll();
            } else {
                return FALSE;
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

LRESULT CSafeListPage::OnSheetNotify(UINT code)
{
    if (code != PSN_SETACTIVE) return 0;
    // The list is read again on each activation, so changes made elsewhere appear when the user
    // returns to the page.
    Refill();
    RestoreControls();
    check_ = ReadSwitch();
    // Changes on this page take effect at once, which leaves Apply nothing to do.
    EnableWindow(GetDlgItem(Sheet(), ID_APPLY_NOW), FALSE);
    UpdateAddButton();
    return 0;
}

}  // namespace krmanager
