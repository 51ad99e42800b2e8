// The manager's windows: the hidden main window, the enrolment wizard, the main sheet and its
// pages, and the password and safe-list dialogs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WindowBase.h"
#include "doccom/KrAnimatedPicture.h"
#include "platform/com_bstr.h"

namespace krmanager {

// Menu commands of the tray menu.
inline constexpr UINT kTrayAbout = 32773;
inline constexpr UINT kTraySupport = 32774;
inline constexpr UINT kTrayHelp = 32775;
inline constexpr UINT kTrayManager = 32776;
inline constexpr UINT kTrayQuit = 32777;

// ---------------------------------------------------------------------------------------------
// Enrolment wizard
// ---------------------------------------------------------------------------------------------
struct EnrollRequest;
struct EnrollThread;

// Before the program ends: the enrolments whose wizard closed while they ran (they go on in the
// background while the program lives) have their transfers cancelled and are waited for, `serve`
// handling this thread's messages meanwhile; no worker outlives the program's clean-up.
void StopLeftEnrolments(const std::function<void()>& serve);

// How an enrolment that the person started ended.
enum class EnrolmentEnd { kAdded, kCancelled, kNotAdded, kQuit };
// Runs the enrolment wizard over `owner` (in its first-setup form or not). Where the person signs
// in on this terminal (`awaitSignIn`), the browser the wizard started is waited for, `serve`
// handling messages meanwhile (false: the program is quitting); a sign-in that added no identity
// is told over `owner`, with Retry running the wizard again. kAdded when the store holds one more
// identity than before.
EnrolmentEnd RunEnrolment(HWND owner, bool firstSetup, bool awaitSignIn, const std::function<bool(HANDLE)>& serve);
// Waits for `process`, handling this thread's messages (the dialog keys of the window `dialog`
// names when the message comes, first); false when a quit message came first (posted again).
bool WaitServing(HANDLE process, const std::function<HWND()>& dialog);

class CEnrollSheet;

class CIntroPage final : public Page {
public:
    explicit CIntroPage(CEnrollSheet& sheet) : sheet_(sheet) {}

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    CEnrollSheet& sheet_;
};

class CEmailPage final : public Page {
protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;
};

class CStatusPage final : public Page {
public:
    void SetStatus(UINT stringId);
    std::u16string Status() const { return status_; }

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    std::u16string status_;
    KrAnimatedPicture picture_;
};

class CFinishedPage final : public Page {
public:
    explicit CFinishedPage(CEnrollSheet& sheet) : sheet_(sheet) {}
    ~CFinishedPage() override;
    CFinishedPage(const CFinishedPage&) = delete;
    CFinishedPage& operator=(const CFinishedPage&) = delete;
    // The browser Launch started, for the caller to wait on and close (null when none was).
    HANDLE TakeBrowser();
    enum Outcome { kSuccess = 0, kForm = 1, kError = 2 };
    Outcome outcome = kError;
    std::u16string url;
    std::u16string errorText;  // shared with the sheet: results 4 and 6 put theirs

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    CEnrollSheet& sheet_;
    std::u16string title_, success_, form_, finishText_;
    HANDLE browser_ = nullptr;
};

class CEnrollSheet {
public:
    explicit CEnrollSheet(bool firstSetup);
    ~CEnrollSheet();
    CEnrollSheet(const CEnrollSheet&) = delete;
    CEnrollSheet& operator=(const CEnrollSheet&) = delete;

    INT_PTR DoModal(HWND parent);
    bool FirstSetup() const { return firstSetup_; }
    HWND hwnd() const { return hwnd_; }
    int CurrentIndex() const;
    void Select(int index);

    static constexpr UINT kStart = WM_APP;
    static constexpr UINT kDistrict = WM_APP + 1;
    static constexpr UINT kKeys = WM_APP + 2;
    static constexpr UINT kDone = WM_APP + 3;

    CIntroPage intro;
    CEmailPage email;
    CStatusPage status;
    CFinishedPage finished;

private:
    friend class SheetHook;
    static int CALLBACK SheetCallback(HWND hwnd, UINT message, LPARAM);
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void StartEnrollment();
    void OnDistrictNotice();
    void OnKeysNotice();
    void OnEnrollmentDone();
    void ShowBusyCursor();
    void RestoreCursor();

    bool firstSetup_;
    HWND hwnd_ = nullptr;
    WNDPROC previous_ = nullptr;
    HBITMAP watermark_ = nullptr;
    HBITMAP header_ = nullptr;
    std::shared_ptr<EnrollThread> worker_;
    EnrollRequest* request_ = nullptr;
    HCURSOR savedCursor_ = nullptr;
    bool cursorSaved_ = false;
};

// ---------------------------------------------------------------------------------------------
// Main sheet
// ---------------------------------------------------------------------------------------------
class CKeysPage final : public Page {
public:
    void Refill();
    void UpdateButtons();

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    int SelectedEnrollment() const;  // k of the selected row, -1 when none
    void OnAdd();
    void OnDelete();
    void OnMakeDefault();
    void OnDownload();

    std::map<int, std::u16string> names_;
    std::map<int, std::u16string> districts_;
    std::map<int, bool> canDownload_;
    std::map<int, bool> isDefault_;
    std::map<int, int> rowToEnrollment_;
};

class CBrandsPage final : public Page {
public:
    static bool HasBrands();

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    void InitSelection();
    void ChooseBrand();
    void UseAdministratorBrand();
    // Downloads and applies the policy; on failure puts `previousUrl` back and reports.
    bool ApplyPolicy(const std::u16string& previousUrl);
};

class CPasswordPage final : public Page {
public:
    void UpdatePasswordButtons();

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    void OnSetOrChange();
    void OnRemove();
    bool passwordSet_ = false;
};

class CSafeListPage final : public Page {
public:
    CSafeListPage();
    bool Available() const { return static_cast<bool>(list_); }

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    bool Refill();
    void RestoreControls();
    void UpdateAddButton();
    void OnAdd();
    void OnRemoveSelected();
    void OnRemoveAll();
    void ShowRefused(UINT headerId, UINT footerId, const std::u16string& entries);

    platform::com::ComPtr<IIDListCom> list_;
    std::u16string pending_;
    int check_ = BST_UNCHECKED;
    std::u16string label_;
};

class CSupportPage final : public Page {
protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnSheetNotify(UINT code) override;

private:
    void Fill();
    void OnGenerate();
    void OnLevelChanged();
    void OnPdfSwitch();
    void OnReset();
};

class CAboutDlg final : public Page {
protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;
};

class CMainSheet {
public:
    explicit CMainSheet(HWND owner);
    ~CMainSheet();
    CMainSheet(const CMainSheet&) = delete;
    CMainSheet& operator=(const CMainSheet&) = delete;

    HWND hwnd() const { return hwnd_; }
    void SetOwner(HWND owner) { owner_ = owner; }
    // Shows the sheet on the page; creates the window on the first call.
    void ShowPage(int index, bool raise);
    void RefillIdentities();

    int identities = 0;
    int brands = -1;
    int safeList = -1;
    int options = -1;
    int support = -1;
    int about = -1;

    CKeysPage keys;
    CBrandsPage brandsPage;
    CSafeListPage safeListPage;
    CPasswordPage optionsPage;
    CSupportPage supportPage;
    CAboutDlg aboutPage;

private:
    static int CALLBACK SheetCallback(HWND hwnd, UINT message, LPARAM);
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND owner_;
    HWND hwnd_ = nullptr;
    WNDPROC previous_ = nullptr;
    std::vector<PROPSHEETPAGEW> pages_;
};

class CMainDlg final : public Dialog {
public:
    CMainDlg();
    CMainSheet& sheet() { return sheet_; }
    // Posted (wParam: the exit code) when a window the person was shown is closed: where the
    // person has no notification area to call the manager back from, it ends once nothing of it
    // is shown.
    static constexpr UINT kWindowClosed = WM_APP + 5;

protected:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void AddTrayIcon();
    void RemoveTrayIcon();
    void CloseAndQuit(int code);
    void ShowSheetPage(int index);
    void RunWizard(bool firstSetup);
    void TrayMenu();
    bool SheetShown() const;
    // Serves the thread's messages until `process` ends; false when the loop was told to quit.
    bool WaitServing(HANDLE process);

    CMainSheet sheet_;
    bool trayReached_ = true;
};

// ---------------------------------------------------------------------------------------------
// Password dialogs
// ---------------------------------------------------------------------------------------------
// Set (no password yet) or change, then the message by outcome; refreshes `page` on success.
void RunSetPassword(HWND owner, CPasswordPage& page);
void RunChangePassword(HWND owner, CPasswordPage& page);
void RunRemovePassword(HWND owner, CPasswordPage& page);

}  // namespace krmanager
