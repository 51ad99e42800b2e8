// The main sheet with its Identities, Brands, Options and About pages.
#include "ManagerWindows.h"
#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/kernel_holders.h"
#include "platform/registry_holders.h"
#include "platform/ui_driver.h"

namespace krmanager {

namespace {

// PropertySheetW gives its callback no pointer of the caller's, so ShowPage leaves the sheet under
// construction here for SheetCallback. It is set only around that one call, and being per thread
// it can't be overwritten by a sheet created on another thread.
thread_local CMainSheet* t_creatingSheet = nullptr;

std::u16string Number(long long value)
{
    std::string digits = std::to_string(value);
    // The digits and the minus sign are plain ASCII, so widening each char gives the right UTF-16
    // text.
    return std::u16string(digits.begin(), digits.end());
}

// Fills "%s" and then each "%d" of a string-table text in order.
std::u16string Fill(std::u16string text, const std::u16string& s, std::initializer_list<long long> numbers = {})
{
    auto at = text.find(u"%s");
    if (at != std::u16string::npos) text.replace(at, 2, s);
    std::size_t from = 0;
    for (long long n : numbers) {
        at = text.find(u"%d", from);
        if (at == std::u16string::npos) break;
        const std::u16string digits = Number(n);
        text.replace(at, 2, digits);
        // Searching on from behind the inserted digits keeps the numbers in order: "%d.%d" with
        // {4, 6} becomes "4.%d" with from = 1, then "4.6". Surplus numbers are dropped by the
        // break above, and placeholders without a number stay in the text.
        from = at + digits.size();
    }
    return text;
}

constexpr UINT kListIdentities = 1019;
constexpr UINT kAddIdentity = 1004;
constexpr UINT kMakeDefault = 1048;
constexpr UINT kDownloadKeys = 1049;
constexpr UINT kDeleteIdentity = 1006;

void SetItemText(HWND list, int row, int column, const std::u16string& text)
{
    LVITEMW item{};
    item.iSubItem = column;
    // The structure wants a writable pointer, but setting an item's text only reads it, so the
    // const_cast changes nothing of the caller's.
    item.pszText = const_cast<LPWSTR>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void AddColumn(HWND list, int index, const std::u16string& text, int width)
{
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = 2;  // centred
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(text.c_str());
    column.iSubItem = index;
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

}  // namespace

// Returns the tail of a sentence, starting in lower case or with program names, to be appended
// after a colon. The stopped writers are looked up at the moment of the call, so call it right
// after the write that failed.
std::u16string SettingsHolderAdvice()
{
    const std::string stopped = platform::ProcessLabels(platform::registry::StoppedUserHiveWriters());
    if (stopped.empty()) return u"another program kept the settings in use. Please try again.";
    return KrBase::WStringFromUTF8(stopped) +
           u", which is stopped (as Ctrl-Z stops it), holds the settings. Bring that program back with 'fg' in "
           u"the terminal it was started from and let it finish, or end it, then try again.";
}

void TellSettingNotSaved(HWND owner)
{
    MessageWithCaption(owner, u"The setting could not be saved: " + SettingsHolderAdvice(), MB_ICONERROR);
}

// The tests depend on their order: a negative value means that no time could be read and must be
// caught before the "under 300" test. Whole days are cut, not rounded: 299 gives text 158, 300 to
// 86399 text 155, 86400 to 172799 text 156, and 200000 gives text 157 with the number 2.
std::u16string OfflineStatusText(std::int64_t seconds)
{
    if (seconds < 0) return LoadText(154);
    if (seconds < 300) return LoadText(158);
    const std::int64_t days = seconds / 86400;
    if (days == 0) return LoadText(155);
    if (days == 1) return LoadText(156);
    return Fill(LoadText(157), u"", {days});
}

// ---------------------------------------------------------------------------------------------
// Sheet
// ---------------------------------------------------------------------------------------------
CMainSheet::CMainSheet(HWND owner) : owner_(owner)
{
    // Each index must equal the page's position in pages_, because ShowPage hands it to the
    // property sheet as a page number. So every push_back is paired with one n++. With neither
    // brands nor safe list but with options, the result is identities 0, options 1, support 2,
    // about 3.
    int n = 0;
    pages_.push_back(keys.Describe(15016));
    identities = n++;
    if (CBrandsPage::HasBrands()) {
        pages_.push_back(brandsPage.Describe(15019));
        brands = n++;
    }
    if (safeListPage.Available()) {
        pages_.push_back(safeListPage.Describe(187));
        safeList = n++;
    }
    // The page appears only for the exact value 1; a missing value reads as 0 and hides it.
    if (KrBase::GetMachineRegistryDword(kMachineKey, u"EnableOptionsTab", 0) == 1) {
        pages_.push_back(optionsPage.Describe(176));
        options = n++;
    }
    pages_.push_back(supportPage.Describe(15018));
    support = n++;
    pages_.push_back(aboutPage.Describe(15014));
    about = n++;
}

CMainSheet::~CMainSheet()
{
    // Destroying the window sends WM_NCDESTROY through SubclassProc, which still uses this object
    // to detach itself. It therefore has to happen here, while the members are alive.
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

// Runs inside PropertySheetW, before that call returns to ShowPage. It ties the new window to its
// CMainSheet and puts SubclassProc in front of the sheet's own window procedure. Other callback
// messages are ignored, among them the one sent before the window exists.
int CALLBACK CMainSheet::SheetCallback(HWND hwnd, UINT message, LPARAM)
{
    CMainSheet* self = t_creatingSheet;
    if (message != PSCB_INITIALIZED || !self) return 0;
    self->hwnd_ = hwnd;
    // The property must be in place before the window procedure is swapped, since SubclassProc
    // finds its object through it and would otherwise hand messages to DefWindowProcW.
    SetPropW(hwnd, u"KrManager2.MainSheet", reinterpret_cast<HANDLE>(self));
    self->previous_ =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    HICON icon = LoadIconW(ResourceInstance(), MAKEINTRESOURCEW(128));
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // The sheet has an owner, and owned windows get no taskbar button unless this style asks for
    // one.
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    return 0;
}

LRESULT CALLBACK CMainSheet::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CMainSheet*>(GetPropW(hwnd, u"KrManager2.MainSheet"));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    // OK, Cancel and the close box only hide the sheet: its pages keep their state.
    if ((message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
         (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) ||
        (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)) {
        // The system uses the low four bits of a WM_SYSCOMMAND code itself, hence the mask above:
        // 0xF063 still counts as SC_CLOSE, 0xF060. Returning 0 without calling the previous
        // procedure keeps the property sheet from acting on the button. The owner is told by a
        // posted message, so it handles it after this one is finished.
        ShowWindow(hwnd, SW_HIDE);
        if (self->owner_) PostMessageW(self->owner_, CMainDlg::kWindowClosed, 0, 0);
        return 0;
    }
    WNDPROC previous = self->previous_;
    // This is the last message a window receives. Clearing hwnd_ makes the next ShowPage build a
    // new sheet instead of using a dead handle; the message itself still goes on to the previous
    // procedure below.
    if (message == WM_NCDESTROY) {
        RemovePropW(hwnd, u"KrManager2.MainSheet");
        self->hwnd_ = nullptr;
    }
    return CallWindowProcW(previous, hwnd, message, wParam, lParam);
}

// Shows the page with the given index, one of those assigned in the constructor. A sheet that was
// only hidden is reused and switched to the page; otherwise a modeless one is created that starts
// on it. Both ways then go through the same activation steps.
void CMainSheet::ShowPage(int index, bool raise)
{
    if (hwnd_ && IsWindow(hwnd_)) {
        SendMessageW(hwnd_, PSM_SETCURSEL, static_cast<WPARAM>(index), 0);
        ShowWindow(hwnd_, SW_SHOWNORMAL);
    } else {
        PROPSHEETHEADERW h{};
        h.dwSize = sizeof(h);
        h.dwFlags = PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP | PSH_USECALLBACK;
        h.hwndParent = owner_;
        h.hInstance = ResourceInstance();
        h.pszCaption = MAKEINTRESOURCEW(kCaptionId);
        h.nPages = static_cast<UINT>(pages_.size());
        h.nStartPage = static_cast<UINT>(index);
        h.ppsp = pages_.data();
        h.pfnCallback = &SheetCallback;
        t_creatingSheet = this;
        INT_PTR created = PropertySheetW(&h);
        t_creatingSheet = nullptr;
        // PropertySheetW reports failure as -1. hwnd_ is filled by SheetCallback, not from the
        // return value, so it is tested as well before the activation steps use it.
        if (created == -1 || !hwnd_) return;
    }
    // The owner is brought up first and the sheet last, so that both come forward and the sheet
    // ends in front with the focus.
    SetForegroundWindow(owner_);
    BringWindowToTop(owner_);
    SetActiveWindow(hwnd_);
    SetFocus(hwnd_);
    SetForegroundWindow(hwnd_);
    BringWindowToTop(hwnd_);
    // Going topmost and straight back lifts the sheet above the other ordinary windows without
    // leaving it pinned there. Position and size are kept by the two flags.
    if (raise) {
        SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetWindowPos(hwnd_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
}

void CMainSheet::RefillIdentities()
{
    // The property sheet creates a page's dialog only when the page is first shown, so there may
    // be no list yet. Nothing is lost by skipping it, as PSN_SETACTIVE fills the list when the
    // page opens.
    if (keys.hwnd() && IsWindow(keys.hwnd())) {
        keys.Refill();
        keys.UpdateButtons();
    }
}

// ---------------------------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------------------------
void CKeysPage::Refill()
{
    HWND list = GetDlgItem(hwnd_, kListIdentities);
    // List and lookup tables are emptied together and before the plug-in is asked. If there is no
    // session or the count fails, the page then shows nothing, rather than rows whose k no longer
    // means anything.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    names_.clear();
    districts_.clear();
    canDownload_.clear();
    isDefault_.clear();
    rowToEnrollment_.clear();
    auto plugin = Session();
    if (!plugin) return;
    LONG count = 0;
    if (FAILED(plugin->get_UserIdentityCount(&count))) return;
    // k numbers the enrolments listed, not the identities, and is the key shared by names_,
    // districts_, isDefault_ and canDownload_. An identity with two enrolments followed by one
    // with a single enrolment gives k = 0, 1 and 2. An item that can't be read is skipped and uses
    // up no number.
    int k = 0;
    for (LONG i = 0; i < count; ++i) {
        platform::com::ComPtr<IUserIdentity> identity;
        if (FAILED(plugin->get_UserIdentityItem(i, &identity)) || !identity) continue;
        platform::com::Bstr name;
        if (FAILED(identity->get_Name(&name)) || name.Length() == 0) continue;
        LONG enrollments = 0;
        if (FAILED(identity->get_UserEnrollmentCount(&enrollments))) continue;
        for (LONG j = 0; j < enrollments; ++j) {
            platform::com::ComPtr<IUserEnrollment> enrollment;
            if (FAILED(identity->get_UserEnrollmentItem(j, &enrollment)) || !enrollment) continue;
            platform::com::Bstr district, display;
            enrollment->get_DistrictName(&district);
            enrollment->get_DistrictDisplayName(&display);
            LONG isDefault = 0, canExtend = 0;
            LONGLONG seconds = -1;
            enrollment->get_IsDefault(&isDefault);
            // A clock that can't be read is set back to -1, which OfflineStatusText turns into
            // text 154, so the enrolment is still listed.
            if (FAILED(enrollment->get_TimeOnSendClock(&seconds))) seconds = -1;
            enrollment->get_CanExtendSendClock(&canExtend);
            names_[k] = name.Str();
            districts_[k] = district.Str();
            isDefault_[k] = isDefault != 0;
            canDownload_[k] = canExtend != 0;
            // The display name is only for the eye, with the district name standing in when it is
            // empty. districts_ keeps the plain district name, because that is what the later
            // plug-in calls are given.
            const std::u16string shown = display.Length() ? display.Str() : district.Str();
            const std::u16string label = name.Str() + u" | " + shown;
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            // The current item count as index appends the row at the end.
            item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            item.pszText = const_cast<LPWSTR>(label.c_str());
            const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
            // A failed insert leaves k as it is, so the next enrolment overwrites the entries just
            // stored. The row used from here on is the one the list reports back, not the one
            // asked for.
            if (row < 0) continue;
            SetItemText(list, row, 1, isDefault ? LoadText(152) : std::u16string());
            SetItemText(list, row, 2, OfflineStatusText(seconds));
            rowToEnrollment_[row] = k++;
        }
    }
}

// Returns the k of the selected row, or -1 if there is none. The search starts from -1, meaning
// before the first row, and itself gives -1 when nothing is selected; no such row is ever stored,
// so the lookup fails as well. Callers must test for a negative result before using it as a key.
int CKeysPage::SelectedEnrollment() const
{
    HWND list = GetDlgItem(hwnd_, kListIdentities);
    const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    auto it = rowToEnrollment_.find(row);
    return it == rowToEnrollment_.end() ? -1 : it->second;
}

// Has to follow every Refill, since emptying the list also drops the selection. The k >= 0 test
// stands first in each condition so that the tables are not consulted with -1.
void CKeysPage::UpdateButtons()
{
    const int k = SelectedEnrollment();
    EnableWindow(GetDlgItem(hwnd_, kDeleteIdentity), k >= 0);
    EnableWindow(GetDlgItem(hwnd_, kMakeDefault), k >= 0 && !isDefault_[k]);
    EnableWindow(GetDlgItem(hwnd_, kDownloadKeys), k >= 0 && canDownload_[k]);
}

void CKeysPage::OnAdd()
{
    // On a terminal the sign-in is waited for, and one that added nothing is told here.
    const bool awaitSignIn = !platform::ui::PersonReachesNotificationArea();
    // The handle is copied into a local so that the callbacks capture the window itself and not
    // this page.
    const HWND sheet = Sheet();
    RunEnrolment(sheet, false, awaitSignIn,
                 [sheet](HANDLE browser) { return WaitServing(browser, [sheet] { return sheet; }); });
    Refill();
    UpdateButtons();
}

void CKeysPage::OnDelete()
{
    const int k = SelectedEnrollment();
    if (k < 0) {
        MessageText(hwnd_, 136, MB_ICONERROR);
    } else if (!names_[k].empty() && MessageText(hwnd_, 124, MB_ICONWARNING | MB_YESNO) == IDYES) {
        if (auto plugin = Session()) {
            platform::com::Bstr name(names_[k]), district(districts_[k]), caption(LoadText(kCaptionId));
            plugin->DeleteUserIdentity(name.Get(), district.Get(), HandleArg(hwnd_), caption.Get());
        }
        // The list is read afresh after the attempt, so it shows what the plug-in now reports and
        // not what was asked for. This also renews every k, so the old one must not be used
        // afterwards.
        Refill();
    }
    UpdateButtons();
}

void CKeysPage::OnMakeDefault()
{
    const int k = SelectedEnrollment();
    // The plug-in is told the default by name and district together, so an enrolment without a
    // district name is answered like a missing selection.
    if (k < 0 || districts_[k].empty()) {
        MessageText(hwnd_, 136, MB_ICONERROR);
    } else {
        if (auto plugin = Session()) {
            platform::com::Bstr name(names_[k]), district(districts_[k]);
            // A default that could not be written is said, and the list shows the one stored.
            if (FAILED(plugin->SelectDefaultUserIdentity(name.Get(), district.Get())))
                MessageWithCaption(hwnd_,
                                   u"The default identity could not be changed, and the one marked as default "
                                   u"still is: " +
                                       SettingsHolderAdvice(),
                                   MB_ICONERROR);
        }
        Refill();
    }
    UpdateButtons();
}

void CKeysPage::OnDownload()
{
    const int k = SelectedEnrollment();
    if (k < 0) {
        MessageText(hwnd_, 136, MB_ICONERROR);
        UpdateButtons();
        return;
    }
    if (auto plugin = Session()) {
        platform::com::Bstr name(names_[k]), district(districts_[k]), caption(LoadText(kCaptionId)), error;
        if (FAILED(
                plugin->DownloadKeysForEnrollment(HandleArg(hwnd_), caption.Get(), name.Get(), district.Get(), &error)))
            MessageText(hwnd_, 127, MB_ICONERROR);
    }
    Refill();
    UpdateButtons();
}

INT_PTR CKeysPage::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG: {
            HWND list = GetDlgItem(hwnd_, kListIdentities);
            // With a mask of 0 in wParam, the list takes the whole set of extended styles from
            // lParam and not just selected bits.
            SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | 0x2u /* sub-item images */);
            AddColumn(list, 0, LoadText(150), 250);
            const std::u16string isDefault = LoadText(148);
            // The column width follows the length of its translated heading: a heading of 10
            // characters gives 10 * 6 + 25 = 85.
            AddColumn(list, 1, isDefault, static_cast<int>(isDefault.size()) * 6 + 25);
            AddColumn(list, 2, LoadText(149), 200);
            // No rows are loaded here. They come with the PSN_SETACTIVE notification, and until
            // then this call leaves the three selection buttons disabled.
            UpdateButtons();
            return TRUE;
        }
        case WM_NOTIFY: {
            auto* nm = reinterpret_cast<NMHDR*>(lParam);
            // The notification also arrives for rows that Refill is still inserting. Such a row is
            // not in rowToEnrollment_ yet, so SelectedEnrollment would answer -1 for it, and the
            // UpdateButtons call after Refill settles the final state.
            if (nm && nm->idFrom == kListIdentities && nm->code == LVN_ITEMCHANGED) UpdateButtons();
            return FALSE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kAddIdentity:
                    OnAdd();
                    return TRUE;
                case kDeleteIdentity:
                    OnDelete();
                    return TRUE;
                case kMakeDefault:
                    OnMakeDefault();
                    return TRUE;
                case kDownloadKeys:
                    OnDownload();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

LRESULT CKeysPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) {
        Refill();
        UpdateButtons();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Brands
// ---------------------------------------------------------------------------------------------
bool CBrandsPage::HasBrands()
{
    // Brands are registry values under one machine key, with the brand as value name and its
    // address as data. A name at index 0 is therefore enough to know that there is at least one.
    return !KrBase::GetMachineRegistryValueName(0, kBrandsKey, 512).empty();
}

// Brings the controls in line with the registry. "Brand" and "url" count as the user's choice only
// as a pair; one without the other is deleted and the administrator's setting is shown. With both
// present, 1052 is checked and the combo box enabled; in all other cases 1051 is checked and the
// box disabled.
void CBrandsPage::InitSelection()
{
    HWND combo = GetDlgItem(hwnd_, 1043);
    const std::u16string brand = KrBase::GetUserRegistryString(kClientPolicyKey, u"Brand", 512);
    const std::u16string url = KrBase::GetUserRegistryString(kClientPolicyKey, u"url", 512);
    bool userChosen = false;
    if (brand.empty()) {
        if (!url.empty()) KrBase::DeleteUserRegistryValue(kClientPolicyKey, u"url");
        // An entry is selected even though the box will be disabled, so that ChooseBrand finds a
        // selection as soon as the user clicks 1052.
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
    } else if (!url.empty()) {
        userChosen = true;
        const LRESULT at =
            SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(brand.c_str()));
        // The exact search ignores case; the brand must equal the entry.
        if (at != CB_ERR) {
            // CB_GETLBTEXTLEN leaves out the terminating null that CB_GETLBTEXT writes. The buffer
            // gets one more character for it, and the resize afterwards removes it so that the
            // comparison sees the name alone.
            std::u16string entry(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, at, 0)) + 1, u'\0');
            SendMessageW(combo, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(entry.data()));
            entry.resize(entry.size() - 1);
            if (entry == brand) SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
        }
    } else {
        KrBase::DeleteUserRegistryValue(kClientPolicyKey, u"Brand");
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
    }
    CheckRadioButton(hwnd_, 1051, 1052, userChosen ? 1052 : 1051);
    EnableWindow(combo, userChosen);
}

// Called after "url" has been changed, with the address that stood there before. If downloading or
// updating the policy fails, the old address is put back, the user is told, and false tells the
// caller to leave "Brand" alone.
bool CBrandsPage::ApplyPolicy(const std::u16string& previousUrl)
{
    auto restore = [&] {
        // An empty previous address means there was no setting, so the value is deleted and not
        // stored as an empty string.
        const bool restored = previousUrl.empty()
                                  ? KrBase::DeleteUserRegistryValue(kClientPolicyKey, u"url")
                                  : KrBase::SetUserRegistryString(kClientPolicyKey, u"url", previousUrl);
        if (!restored) TellSettingNotSaved(hwnd_);
    };
    auto plugin = Session();
    if (!plugin || FAILED(plugin->DownloadPolicy())) {
        restore();
        MessageText(hwnd_, 169, MB_ICONERROR);
        // This must come after restore(), because InitSelection reads the registry and would
        // otherwise show the choice that failed.
        InitSelection();
        return false;
    }
    if (FAILED(plugin->UpdatePolicy())) {
        restore();
        MessageText(hwnd_, 172, MB_ICONINFORMATION);
        InitSelection();
        return false;
    }
    return true;
}

// Runs both when 1052 is clicked and when another brand is picked. The address is written first,
// then the policy is fetched, and "Brand" is stored only once that worked; a failed policy thus
// leaves the earlier brand beside its restored address.
void CBrandsPage::ChooseBrand()
{
    HWND combo = GetDlgItem(hwnd_, 1043);
    EnableWindow(combo, TRUE);
    const LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return;
    std::u16string name(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, selected, 0)) + 1, u'\0');
    SendMessageW(combo, CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(name.data()));
    name.resize(name.size() - 1);
    const std::u16string url = KrBase::GetMachineRegistryString(kBrandsKey, name, 512);
    const std::u16string previous = KrBase::GetUserRegistryString(kClientPolicyKey, u"url", 512);
    if (!KrBase::SetUserRegistryString(kClientPolicyKey, u"url", url)) {
        TellSettingNotSaved(hwnd_);
        InitSelection();
        return;
    }
    if (ApplyPolicy(previous) && !KrBase::SetUserRegistryString(kClientPolicyKey, u"Brand", name)) {
        // Without its brand the address would be taken as left over and dropped at the next start.
        TellSettingNotSaved(hwnd_);
        InitSelection();
    }
}

// The reverse of ChooseBrand in the same order: the address goes first and the brand last, so that
// a failed policy can return to the complete earlier pair.
void CBrandsPage::UseAdministratorBrand()
{
    EnableWindow(GetDlgItem(hwnd_, 1043), FALSE);
    const std::u16string previous = KrBase::GetUserRegistryString(kClientPolicyKey, u"url", 512);
    if (!KrBase::DeleteUserRegistryValue(kClientPolicyKey, u"url")) {
        TellSettingNotSaved(hwnd_);
        InitSelection();
        return;
    }
    if (ApplyPolicy(previous) && !KrBase::DeleteUserRegistryValue(kClientPolicyKey, u"Brand")) {
        TellSettingNotSaved(hwnd_);
        InitSelection();
    }
}

INT_PTR CBrandsPage::Handle(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG: {
            HWND combo = GetDlgItem(hwnd_, 1043);
            for (DWORD i = 0;; ++i) {
                const std::u16string name = KrBase::GetMachineRegistryValueName(i, kBrandsKey, 512);
                // An empty name marks the end of the values, so the number of brands need not be
                // known beforehand.
                if (name.empty()) break;
                SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
            }
            if (SendMessageW(combo, CB_GETCOUNT, 0, 0) > 0) InitSelection();
            return TRUE;
        }
        case WM_COMMAND: {
            const WORD code = HIWORD(wParam);
            // A radio button counts as clicked for the codes 0 and 241.
            if (LOWORD(wParam) == 1052 && (code == 0 || code == 241)) {
                ChooseBrand();
            } else if (LOWORD(wParam) == 1043 && code == CBN_SELCHANGE) {
                ChooseBrand();
            } else if (LOWORD(wParam) == 1051 && (code == 0 || code == 241)) {
                UseAdministratorBrand();
            } else {
                return FALSE;
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

LRESULT CBrandsPage::OnSheetNotify(UINT code)
{
    // The registry is read again each time the page comes up, so a change made elsewhere meanwhile
    // is shown. With an empty list there is nothing to select and the controls stay untouched.
    if (code == PSN_SETACTIVE && SendDlgItemMessageW(hwnd_, 1043, CB_GETCOUNT, 0, 0) > 0) InitSelection();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------
void CPasswordPage::UpdatePasswordButtons()
{
    auto plugin = Session();
    LONG set = 0;
    // If the state can't be read, the flag and the buttons keep what they last had instead of
    // claiming that no password is set.
    if (!plugin || FAILED(plugin->get_PasswordIsSet(&set))) return;
    passwordSet_ = set != 0;
    SetDlgItemTextW(hwnd_, 1009, LoadText(passwordSet_ ? 147 : 146).c_str());
    EnableWindow(GetDlgItem(hwnd_, 1010), passwordSet_);
    EnableWindow(GetDlgItem(hwnd_, 1071), passwordSet_);
}

INT_PTR CPasswordPage::Handle(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG: {
            UpdatePasswordButtons();
            HWND combo = GetDlgItem(hwnd_, 1074);
            // The order of these two texts matters: the stored MessageStorageMode is the list
            // position plus 1.
            for (UINT id : {111u, 114u}) {
                const std::u16string text = LoadText(id);
                SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
            }
            CheckDlgButton(hwnd_, 1071,
                           KrBase::GetUserRegistryDword(kUserKey, u"PasswordCache", 0) ? BST_CHECKED : BST_UNCHECKED);
            const DWORD mode = KrBase::GetUserRegistryDword(kUserKey, u"MessageStorageMode", 1);
            // Mode 1 selects entry 0 and mode 2 entry 1. A stored 0 becomes -1, which clears the
            // selection. A missing value reads as 1, the first entry.
            SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(static_cast<int>(mode) - 1), 0);
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case 1009:
                    OnSetOrChange();
                    return TRUE;
                case 1010:
                    OnRemove();
                    return TRUE;
                case 1071:
                    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
                    if (!KrBase::SetUserRegistryDword(kUserKey, u"PasswordCache",
                                                      IsDlgButtonChecked(hwnd_, 1071) == BST_CHECKED ? 1 : 0)) {
                        TellSettingNotSaved(hwnd_);
                        // The box has already toggled itself by now, so it is set back to the
                        // value still stored. Setting it from code sends no click and doesn't lead
                        // back here.
                        CheckDlgButton(
                            hwnd_, 1071,
                            KrBase::GetUserRegistryDword(kUserKey, u"PasswordCache", 0) ? BST_CHECKED : BST_UNCHECKED);
                    }
                    return TRUE;
                case 1074: {
                    if (HIWORD(wParam) != CBN_SELCHANGE) return FALSE;
                    const LRESULT index = SendDlgItemMessageW(hwnd_, 1074, CB_GETCURSEL, 0, 0);
                    if (index != CB_ERR &&
                        !KrBase::SetUserRegistryDword(kUserKey, u"MessageStorageMode", static_cast<DWORD>(index + 1))) {
                        TellSettingNotSaved(hwnd_);
                        const DWORD mode = KrBase::GetUserRegistryDword(kUserKey, u"MessageStorageMode", 1);
                        // The list returns to the stored mode in the same way; CB_SETCURSEL raises
                        // no CBN_SELCHANGE, so this handler isn't entered again.
                        SendDlgItemMessageW(hwnd_, 1074, CB_SETCURSEL, static_cast<WPARAM>(static_cast<int>(mode) - 1),
                                            0);
                    }
                    return TRUE;
                }
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

LRESULT CPasswordPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) UpdatePasswordButtons();
    return 0;
}

void CPasswordPage::OnSetOrChange()
{
    // Uses the state last read by UpdatePasswordButtons, the same one that chose the label of
    // button 1009, so the dialog that opens matches what the button says.
    if (passwordSet_) {
        RunChangePassword(hwnd_, *this);
    } else {
        RunSetPassword(hwnd_, *this);
    }
}

void CPasswordPage::OnRemove()
{
    RunRemovePassword(hwnd_, *this);
}

// ---------------------------------------------------------------------------------------------
// About
// ---------------------------------------------------------------------------------------------
INT_PTR CAboutDlg::Handle(UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG) return FALSE;
    // "v4.6.3" goes into the text's "%s", and 4, 6, 3 and 1 into its "%d" places from left to
    // right. The version is written here twice, so both forms have to be changed together.
    SetDlgItemTextW(hwnd_, 16006, Fill(LoadText(161), u"v4.6.3", {4, 6, 3, 1}).c_str());
    // A feature counts as installed only if its value is exactly 1; a missing value reads as 0.
    auto feature = [](const char16_t* name) { return KrBase::GetMachineRegistryDword(kInstalledKey, name, 0) == 1; };
    // Text 103 replaces the one from the dialog template only when the reader feature is there
    // without the full one. With both or neither, the template's text stays.
    if (!feature(u"LeafvaneFeature") && feature(u"LeafvaneReaderFeature"))
        SetDlgItemTextW(hwnd_, 1055, LoadText(103).c_str());
    if (!feature(u"PostvaneOLFeature") && !feature(u"PostvaneOEFeature")) SetDlgItemTextW(hwnd_, 1054, u"");
    return TRUE;
}

}  // namespace krmanager
