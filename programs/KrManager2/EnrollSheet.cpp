// The enrolment wizard: the session enrols the address on a worker thread while the wizard shows
// its progress, and the last page reports the outcome.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "ManagerWindows.h"
#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/shell.h"

namespace krmanager {

// Shared by the wizard and its worker; whoever drops the last reference frees it.
struct EnrollRequest {
    // Guarded by g_requestMutex. It stands at 2 while an enrolment runs, one for the wizard's
    // request_ and one for the worker, and whichever side brings it to 0 deletes the record.
    int references = 0;
    std::u16string email;
    std::u16string caption;
    // Only a handle value, so it may outlive the window. The worker relies on the count, not on
    // this handle, to learn whether the wizard still wants the result.
    HWND sheet = nullptr;
    tagEnrollmentResult result = ENROLL_RESULT_INVALID;
    std::u16string url;
};

// A worker's thread as the program's end needs it: its number, for cancelling its transfers, and
// an event set as it ends, so the end can serve messages while it waits.
struct EnrollThread {
    // Guards id and cancelled, which the worker and StopLeftEnrolments set from different threads.
    std::mutex mutex;
    DWORD id = 0;            // set by the worker as it starts
    bool cancelled = false;  // the program ends: the worker's transfers are cancelled
    HANDLE ended = nullptr;
    // Must be joined before this record is destroyed, since destroying a joinable std::thread ends
    // the process. The paths that drop a started worker join it first or move it to LeftWorkers().
    std::thread thread;
    ~EnrollThread()
    {
        if (ended) CloseHandle(ended);
    }
};

namespace {

// One lock for all requests: it covers the reference count and the handover of result and url from
// worker to wizard.
std::mutex g_requestMutex;
// Carries the wizard from DoModal into SheetCallback, which gets no user pointer. Being per
// thread, it keeps wizards on different threads apart.
thread_local CEnrollSheet* t_creatingWizard = nullptr;

// Workers whose wizard closed before their enrolment returned: they go on (the result dropped)
// while the program lives, and are stopped before it ends.
std::mutex g_leftMutex;
std::vector<std::shared_ptr<EnrollThread>>& LeftWorkers()
{
    // Never deleted on purpose: a static vector destroyed at exit could run the destructor of a
    // thread still joinable, which would terminate the process.
    static auto* left = new std::vector<std::shared_ptr<EnrollThread>>();  // lives as long as the process
    return *left;
}

// Drops one reference; frees the record with the last.
void Release(EnrollRequest* request)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g_requestMutex);
        // The decrement and the test for zero share one lock, so just one holder sees 0. The
        // delete can then happen outside it, because nobody else has the pointer any more.
        last = --request->references == 0;
    }
    if (last) delete request;
}

// Runs on the worker thread and owns one reference to the request. It copies its input, makes the
// blocking call, then either hands the result over and posts kDone or frees the record. The self
// pointer keeps the event and mutex alive until the thread ends.
void EnrollWorker(EnrollRequest* request, std::shared_ptr<EnrollThread> self)
{
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->id = GetCurrentThreadId();
        // Pairs with StopLeftEnrolments under the same mutex. If the stop came first, it found id
        // 0 and could only set the flag, so the worker cancels itself here; if the worker came
        // first, the stop finds the id and cancels it.
        if (self->cancelled) platform::CancelThreadTransfers(self->id);
    }
    std::u16string email, caption;
    HWND sheet = nullptr;
    {
        // Local copies let the long call below run without the lock, so the wizard can still close
        // and drop its reference meanwhile.
        std::lock_guard<std::mutex> lock(g_requestMutex);
        email = request->email;
        caption = request->caption;
        sheet = request->sheet;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    DefWindowProcW(nullptr, 0, 0, 0);
    InitCommonControls();
    // Stays in place when there is no session or the call fails, and then takes the default branch
    // in OnEnrollmentDone.
    tagEnrollmentResult result = ENROLL_RESULT_INVALID;
    platform::com::Bstr url(u"");
    if (auto plugin = Session()) {
        platform::com::Bstr address(email), title(caption);
        // The sheet's handle goes along with two message numbers, kDistrict and kKeys, which
        // OnMessage turns into progress on the status page.
        if (FAILED(plugin->EnrollUserIdentity(address.Get(), HandleArg(sheet), title.Get(), CEnrollSheet::kDistrict,
                                              CEnrollSheet::kKeys, &url, &result)))
            result = ENROLL_RESULT_INVALID;
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(g_requestMutex);
        // Dropping the reference and storing the result must be one locked step. Going from 2 to 1
        // means the wizard still holds the record and will read it; from 1 to 0 means WM_DESTROY
        // has already released it.
        if (--request->references > 0) {
            request->result = result;
            request->url = url.Str();
            post = true;
        }
    }
    if (post) {
        // Once the lock is released the wizard may free the record at any moment, so this branch
        // uses the local sheet and no longer touches request.
        PostMessageW(sheet, CEnrollSheet::kDone, 0, 0);
    } else {
        delete request;  // the wizard is gone: the result is dropped
    }
    CoUninitialize();
    // Comes last, so that whoever sees the event has only the thread's own exit left to wait for
    // in join.
    SetEvent(self->ended);
}

bool IsHttps(const std::u16string& url)
{
    return KrBase::LoweredString(url.substr(0, 8)) == u"https://";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------------------------
INT_PTR CIntroPage::Handle(UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG) return FALSE;
    SetDlgItemTextW(hwnd_, 1037, LoadText(sheet_.FirstSetup() ? 112 : 116).c_str());
    SetDlgItemTextW(hwnd_, 1046, LoadText(sheet_.FirstSetup() ? 115 : 117).c_str());
    return TRUE;
}

LRESULT CIntroPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) SendMessageW(Sheet(), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
    return 0;
}

INT_PTR CEmailPage::Handle(UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

LRESULT CEmailPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) SendMessageW(Sheet(), PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
    if (code == PSN_WIZNEXT) {
        // The wizard starts the enrolment; the page stays until the session reports.
        PostMessageW(Sheet(), CEnrollSheet::kStart, 0, 0);
        // For PSN_WIZNEXT, -1 keeps the wizard on this page. The page changes later, through
        // Select in the notice handlers or OnEnrollmentDone.
        return -1;
    }
    return 0;
}

void CStatusPage::SetStatus(UINT stringId)
{
    // The text is kept because the property sheet creates a page's dialog only when first shown. A
    // status set before that, as OnDistrictNotice does ahead of Select(2), is written by
    // WM_INITDIALOG.
    status_ = LoadText(stringId);
    if (hwnd_) SetDlgItemTextW(hwnd_, 1005, status_.c_str());
}

INT_PTR CStatusPage::Handle(UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG) return FALSE;
    SetDlgItemTextW(hwnd_, 1005, status_.c_str());
    picture_.Attach(GetDlgItem(hwnd_, 1007));
    return TRUE;
}

LRESULT CStatusPage::OnSheetNotify(UINT code)
{
    if (code == PSN_SETACTIVE) {
        // Only a greyed Finish remains while the session works; Cancel stays usable.
        SendMessageW(Sheet(), PSM_SETWIZBUTTONS, 0, PSWIZB_DISABLEDFINISH);
        if (picture_.Load(ResourceInstance(), MAKEINTRESOURCEW(183), u"GIF")) picture_.Draw();
    } else if (code == PSN_KILLACTIVE) {
        // Load and Draw run again at each activation, so the animation runs only while the page is
        // showing.
        picture_.Stop();
    }
    return 0;
}

INT_PTR CFinishedPage::Handle(UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG) return FALSE;
    const bool first = sheet_.FirstSetup();
    title_ = LoadText(first ? 120 : 121);
    success_ = LoadText(first ? 118 : 119);
    form_ = LoadText(125);
    // OnEnrollmentDone may have set a specific text before this dialog exists, and that must
    // survive. The default covers the case where StartEnrollment failed and set only the outcome.
    if (errorText.empty()) errorText = LoadText(first ? 122 : 123);
    finishText_ = LoadText(126);
    SetDlgItemTextW(hwnd_, 1044, title_.c_str());
    return TRUE;
}

LRESULT CFinishedPage::OnSheetNotify(UINT code)
{
    switch (code) {
        case PSN_SETACTIVE: {
            // Chosen at each activation rather than once, since the user can go back and reach
            // this page again with another outcome.
            std::u16string text;
            if (outcome == kSuccess) {
                text = success_;
            } else if (outcome == kForm) {
                text = form_;
                auto at = text.find(u"%s");
                // Replaces just the two characters of the first placeholder. The address is
                // inserted as plain text, not run through a formatter, so percent signs in it stay
                // as they are.
                if (at != std::u16string::npos) text.replace(at, 2, url);
                SendMessageW(Sheet(), PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(finishText_.c_str()));
            } else {
                text = errorText;
            }
            SetDlgItemTextW(hwnd_, 1042, text.c_str());
            // Equal start and end put the caret behind the text with nothing selected: a text of
            // 40 characters gives 40 and 40.
            SendDlgItemMessageW(hwnd_, 1042, EM_SETSEL, text.size(), static_cast<LPARAM>(text.size()));
            SendMessageW(Sheet(), PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
            return 0;
        }
        case PSN_WIZBACK:
            // Goes to the e-mail page, index 1, instead of the status page at index 2 that
            // precedes this one. The -1 stops the wizard's own step back.
            sheet_.Select(1);
            return -1;
        case PSN_WIZFINISH:
            // Only an https address reaches the browser (the session refused others already).
            if (outcome == kForm && !url.empty() && IsHttps(url)) {
                if (browser_) CloseHandle(browser_);
                // Cleared before the call, so that a failed launch cannot leave a closed handle
                // for TakeBrowser or the destructor.
                browser_ = nullptr;
                platform::OpenUrlInBrowser(url, &browser_);
            }
            return 0;
        default:
            return 0;
    }
}

CFinishedPage::~CFinishedPage()
{
    if (browser_) CloseHandle(browser_);
}

HANDLE CFinishedPage::TakeBrowser()
{
    // Ownership passes to the caller, who must close the handle; the destructor then finds null.
    // It has to be called while the wizard still exists.
    HANDLE browser = browser_;
    browser_ = nullptr;
    return browser;
}

// ---------------------------------------------------------------------------------------------
// Sheet
// ---------------------------------------------------------------------------------------------
CEnrollSheet::CEnrollSheet(bool firstSetup) : intro(*this), finished(*this), firstSetup_(firstSetup)
{
    // Loaded without sharing, so this object owns both bitmaps and deletes them in its destructor.
    // Either may be null, in which case DoModal leaves out the matching flags.
    watermark_ = static_cast<HBITMAP>(LoadImageW(ResourceInstance(), MAKEINTRESOURCEW(139), IMAGE_BITMAP, 0, 0, 0));
    header_ = static_cast<HBITMAP>(LoadImageW(ResourceInstance(), MAKEINTRESOURCEW(138), IMAGE_BITMAP, 0, 0, 0));
}

CEnrollSheet::~CEnrollSheet()
{
    // A worker still enrolling frees the record and posts nothing; the program's end stops it.
    if (worker_) {
        std::lock_guard<std::mutex> lock(g_leftMutex);
        auto& left = LeftWorkers();
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const std::shared_ptr<EnrollThread>& w) {
                                      // A zero timeout only polls. Workers that have finished are
                                      // joined and removed here, which keeps the list from growing
                                      // with each abandoned wizard; the others stay.
                                      if (WaitForSingleObject(w->ended, 0) != WAIT_OBJECT_0) return false;
                                      w->thread.join();
                                      return true;
                                  }),
                   left.end());
        left.push_back(std::move(worker_));
    }
    if (watermark_) DeleteObject(watermark_);
    if (header_) DeleteObject(header_);
}

int CEnrollSheet::CurrentIndex() const
{
    // Without a window the answer is -1, which matches no page, so the notice handlers then do
    // nothing.
    if (!hwnd_) return -1;
    const LRESULT page = SendMessageW(hwnd_, PSM_GETCURRENTPAGEHWND, 0, 0);
    return static_cast<int>(SendMessageW(hwnd_, PSM_HWNDTOINDEX, static_cast<WPARAM>(page), 0));
}

void CEnrollSheet::Select(int index)
{
    if (hwnd_) SendMessageW(hwnd_, PSM_SETCURSEL, static_cast<WPARAM>(index), 0);
}

INT_PTR CEnrollSheet::DoModal(HWND parent)
{
    // The order here fixes the indexes used with Select and CurrentIndex: 0 intro, 1 e-mail, 2
    // status, 3 finished. Moving a page means changing those numbers too.
    PROPSHEETPAGEW pages[4] = {
        intro.Describe(102, PSP_USETITLE | PSP_HIDEHEADER),
        email.Describe(104, PSP_USETITLE | PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE),
        status.Describe(132, PSP_USETITLE | PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE),
        finished.Describe(107, PSP_USETITLE | PSP_HIDEHEADER),
    };
    for (auto& p : pages) p.pszTitle = MAKEINTRESOURCEW(kCaptionId);
    pages[1].pszHeaderTitle = MAKEINTRESOURCEW(100);
    pages[1].pszHeaderSubTitle = MAKEINTRESOURCEW(101);
    pages[2].pszHeaderTitle = MAKEINTRESOURCEW(106);
    pages[2].pszHeaderSubTitle = MAKEINTRESOURCEW(133);
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_WIZARD | PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP | PSH_USECALLBACK;
    if (watermark_) h.dwFlags |= PSH_WIZARD97 | PSH_WATERMARK | PSH_USEHBMWATERMARK;
    if (header_) h.dwFlags |= PSH_WIZARD97 | PSH_HEADER | PSH_USEHBMHEADER;
    h.hbmWatermark = watermark_;
    h.hbmHeader = header_;
    h.hwndParent = parent;
    h.hInstance = ResourceInstance();
    h.pszCaption = MAKEINTRESOURCEW(kCaptionId);
    h.nPages = 4;
    h.ppsp = pages;
    h.pfnCallback = &SheetCallback;
    // Must be set before PropertySheetW, which calls SheetCallback on this same thread while it
    // creates the window.
    t_creatingWizard = this;
    const INT_PTR result = PropertySheetW(&h);
    t_creatingWizard = nullptr;
    return result;
}

int CALLBACK CEnrollSheet::SheetCallback(HWND hwnd, UINT message, LPARAM)
{
    CEnrollSheet* self = t_creatingWizard;
    if (message != PSCB_INITIALIZED || !self) return 0;
    self->hwnd_ = hwnd;
    // The property goes on before the window procedure is swapped, because SubclassProc finds its
    // object through it and would otherwise send early messages to DefWindowProcW.
    SetPropW(hwnd, u"KrManager2.EnrollSheet", reinterpret_cast<HANDLE>(self));
    self->previous_ =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    HICON icon = LoadIconW(ResourceInstance(), MAKEINTRESOURCEW(128));
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // In front of other windows.
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | SWP_FRAMECHANGED);
    // Taking the topmost state away again leaves the window at the front of the ordinary ones,
    // without keeping it above everything for good.
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | SWP_FRAMECHANGED);
    return 0;
}

LRESULT CALLBACK CEnrollSheet::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CEnrollSheet*>(GetPropW(hwnd, u"KrManager2.EnrollSheet"));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
}

LRESULT CEnrollSheet::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case kStart:
            StartEnrollment();
            return 0;
        case kDistrict:
            OnDistrictNotice();
            return 0;
        case kKeys:
            OnKeysNotice();
            return 0;
        case kDone:
            OnEnrollmentDone();
            return 0;
        case WM_DESTROY:
            RestoreCursor();
            if (request_) {
                // After this the worker's own decrement reaches 0. If it had already stored its
                // result, this call frees the record instead.
                Release(request_);  // a running worker finishes, frees the record and posts nothing
                request_ = nullptr;
            }
            break;
        case WM_NCDESTROY: {
            // The last message a window receives: the property and hwnd_ are cleared first, so
            // Select and CurrentIndex become no-ops, while local copies still let the original
            // procedure finish its cleanup.
            WNDPROC previous = previous_;
            RemovePropW(hwnd_, u"KrManager2.EnrollSheet");
            HWND hwnd = hwnd_;
            hwnd_ = nullptr;
            return CallWindowProcW(previous, hwnd, message, wParam, lParam);
        }
        default:
            break;
    }
    return CallWindowProcW(previous_, hwnd_, message, wParam, lParam);
}

void CEnrollSheet::StartEnrollment()
{
    SendMessageW(hwnd_, PSM_SETWIZBUTTONS, 0, 0);
    // worker_ stays set until OnEnrollmentDone, so a second kStart from a quick double press of
    // Next ends here.
    if (worker_) return;  // one enrolment at a time
    auto* request = new (std::nothrow) EnrollRequest();
    if (!request) {
        finished.outcome = CFinishedPage::kError;
        Select(3);
        return;
    }
    try {
        request->references = 1;
        request->result = ENROLL_RESULT_INVALID;
        request->sheet = hwnd_;
        request->email = email.hwnd() ? ItemText(email.hwnd(), 1030) : std::u16string();
        request->caption = LoadText(kCaptionId);
        {
            std::lock_guard<std::mutex> lock(g_requestMutex);
            // Both references are counted before the thread exists. With only 1, the worker's
            // decrement would reach 0 and drop the result of a wizard that is still open.
            request->references = 2;
        }
        auto worker = std::make_shared<EnrollThread>();
        // Manual reset, so once signalled it stays so for each later wait, whether the
        // destructor's poll or StopLeftEnrolments.
        worker->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!worker->ended) throw std::runtime_error("no event for the worker's end");
        request_ = request;
        worker->thread = std::thread(&EnrollWorker, request, worker);
        // Early enough even if the worker finishes at once: its kDone waits in this thread's queue
        // until this method has returned.
        worker_ = std::move(worker);
    } catch (...) {
        worker_.reset();
        request_ = nullptr;
        // Reached only when no thread was started, so the record has no other user. Release would
        // merely lower a count of 2 to 1 and leak it.
        delete request;
        finished.outcome = CFinishedPage::kError;
        Select(3);
    }
}

void CEnrollSheet::ShowBusyCursor()
{
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
    // Only the first call saves the cursor. A repeated call would get the busy cursor back as the
    // previous one and later restore that.
    if (!cursorSaved_) {
        savedCursor_ = previous;
        cursorSaved_ = true;
    }
}

void CEnrollSheet::RestoreCursor()
{
    if (!cursorSaved_) return;
    SetCursor(savedCursor_);
    cursorSaved_ = false;
}

void CEnrollSheet::OnDistrictNotice()
{
    if (CurrentIndex() != 1) return;  // the user has left the e-mail page
    ShowBusyCursor();
    status.SetStatus(134);
    Select(2);
}

void CEnrollSheet::OnKeysNotice()
{
    const int current = CurrentIndex();
    // Works whether or not the district notice came first: from the e-mail page it moves on to the
    // status page, and on the status page it changes only the text.
    if (current == 1) {
        ShowBusyCursor();
        status.SetStatus(137);
        Select(2);
    } else if (current == 2) {
        status.SetStatus(137);
    }
}

void CEnrollSheet::OnEnrollmentDone()
{
    if (!worker_) return;
    RestoreCursor();
    status.SetStatus(134);
    // The join has to precede the reset, and clearing worker_ is what lets StartEnrollment run
    // again.
    worker_->thread.join();  // it has posted its last message
    worker_.reset();
    tagEnrollmentResult result = ENROLL_RESULT_INVALID;
    std::u16string url, address;
    if (request_) {
        {
            std::lock_guard<std::mutex> lock(g_requestMutex);
            result = request_->result;
            url = request_->url;
            address = request_->email;
        }
        // The worker gave up its reference before posting, so this drops the last one and frees
        // the record; the values were copied out above for that reason.
        Release(request_);
        request_ = nullptr;
    }
    const std::u16string defaultError = LoadText(firstSetup_ ? 122 : 123);
    switch (result) {
        case ENROLL_RESULT_STOPPED_INVALID_EMAIL:
        case ENROLL_RESULT_STOPPED_EXISTING_EMAIL:
            // The user goes back to the address field to correct it; the finished page and its
            // outcome are left untouched.
            Select(1);
            return;
        case ENROLL_RESULT_STOPPED_NETWORK_ERROR:
            finished.errorText = LoadText(168);
            finished.outcome = CFinishedPage::kError;
            break;
        case ENROLL_RESULT_PENDING_AUTH:
            if (IsHttps(url)) {
                finished.url = url;
                finished.outcome = CFinishedPage::kForm;
            } else {
                // Only an https form is opened; anything else ends on the error outcome.
                finished.errorText = defaultError;
                finished.outcome = CFinishedPage::kError;
            }
            break;
        case ENROLL_RESULT_AUTH_DENIED: {
            std::u16string text = LoadText(167);
            auto at = text.find(u"%s");
            if (at != std::u16string::npos) text.replace(at, 2, address.empty() ? u"Your email" : address);
            finished.errorText = text;
            finished.outcome = CFinishedPage::kError;
            break;
        }
        case ENROLL_RESULT_FINISHED:
            finished.outcome = CFinishedPage::kSuccess;
            break;
        default:
            // A text left by an earlier network or authorisation failure would misreport this one.
            finished.errorText = defaultError;
            finished.outcome = CFinishedPage::kError;
            break;
    }
    // Last, because the finished page reads outcome, errorText and url as it becomes active.
    Select(3);
}

void StopLeftEnrolments(const std::function<void()>& serve)
{
    std::vector<std::shared_ptr<EnrollThread>> left;
    {
        std::lock_guard<std::mutex> lock(g_leftMutex);
        // Takes the whole list and leaves an empty one, so the lock is not held during the waits
        // below, where serve() may run code that needs it.
        left.swap(LeftWorkers());
    }
    for (const auto& worker : left) {
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->cancelled = true;
            if (worker->id) platform::CancelThreadTransfers(worker->id);
        }
        // Its exchanges now fail at once; what is left of its call (a prompt of the session's the
        // person answers, the store written) is waited for, serving this thread's windows.
        while (MsgWaitForMultipleObjects(1, &worker->ended, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) serve();
        worker->thread.join();
        // Only after the join, when the thread can start no more transfers. Windows may give the
        // same number to a new thread, which must not inherit the cancellation.
        platform::AllowThreadTransfers(worker->id);
    }
}

// Returns true only when the handle is signalled; a quit message or a failed wait gives false. The
// dialog callback names the window whose keyboard handling applies, or null.
bool WaitServing(HANDLE process, const std::function<HWND()>& dialog)
{
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        // The queue is emptied completely, since MsgWaitForMultipleObjects wakes only for input
        // that is new since the queue was last checked.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // Posted again, because removing WM_QUIT here would hide it from the message loops
                // further out.
                PostQuitMessage(static_cast<int>(msg.wParam));
                return false;
            }
            // Asked for each message, as handling the previous one may have closed or changed the
            // dialog.
            const HWND keys = dialog();
            if (keys && IsWindow(keys) && IsDialogMessageW(keys, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

EnrolmentEnd RunEnrolment(HWND owner, bool firstSetup, bool awaitSignIn, const std::function<bool(HANDLE)>& serve)
{
    // Refreshes the storage before counting, so identities added outside this call show up.
    // Without a session, or on failure, the count is 0.
    auto identities = [] {
        LONG count = 0;
        if (auto plugin = Session()) {
            plugin->RefreshStorage();
            if (FAILED(plugin->get_UserIdentityCount(&count))) count = 0;
        }
        return count;
    };
    for (;;) {
        // Taken anew on each pass; success is judged by growth, not by the button pressed. With 2
        // before and 3 after, the result is kAdded.
        const LONG before = identities();
        INT_PTR finished = 0;
        HANDLE browser = nullptr;
        {
            CEnrollSheet wizard(firstSetup);
            finished = wizard.DoModal(owner);
            // Has to happen inside this scope, as the wizard's destructor would close the handle.
            // Without awaitSignIn it does just that, and the count is compared straight away.
            if (awaitSignIn) browser = wizard.finished.TakeBrowser();
        }
        if (!browser) {
            if (identities() > before) return EnrolmentEnd::kAdded;
            // PropertySheetW returns 0 when the user cancels; any other value without a new
            // identity counts as kNotAdded.
            return finished == 0 ? EnrolmentEnd::kCancelled : EnrolmentEnd::kNotAdded;
        }
        // The browser signs the person in on this terminal: its end is waited for, never gone
        // under, and what it brought is looked at once it is over.
        const bool ended = serve(browser);
        CloseHandle(browser);
        // The handle is closed on both paths before this test. False from serve means the wait was
        // broken off, so the identities are not looked at.
        if (!ended) return EnrolmentEnd::kQuit;
        if (identities() > before) return EnrolmentEnd::kAdded;
        // The browser said why on the terminal; here the person learns that nothing was added and
        // may go through the steps again in this window.
        if (MessageText(owner, kSignInNotAddedId, MB_RETRYCANCEL | MB_ICONWARNING) != IDRETRY)
            return EnrolmentEnd::kNotAdded;
    }
}

}  // namespace krmanager
