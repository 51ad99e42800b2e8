// Property sheets and wizards, the notification area and the 8-bit save dialog, operated through
// the UI driver as a person would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_testroot_gtest.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::ScriptedDriver;
using Match = platform::ui::Match;
using platform::ui::WindowView;

// Each page records the notifications it gets as "<page>:<code>" and answers from a script.
struct PageLog {
    // In order of arrival across all pages, so a test can compare the whole sequence.
    std::vector<std::string> events;
    // A key with no entry is answered with 0. Tests change the map while a sheet is running to
    // alter the next answer.
    std::map<std::string, LONG_PTR> answers;  // "<page>:<code>" -> result
};

std::string CodeName(UINT code)
{
    switch (code) {
        case PSN_SETACTIVE:
            return "setactive";
        case PSN_KILLACTIVE:
            return "killactive";
        case PSN_APPLY:
            return "apply";
        case PSN_RESET:
            return "reset";
        case PSN_WIZBACK:
            return "back";
        case PSN_WIZNEXT:
            return "next";
        case PSN_WIZFINISH:
            return "finish";
        case PSN_QUERYCANCEL:
            return "querycancel";
        // An unlisted code is still recorded, so an unexpected notification breaks the exact
        // comparisons instead of vanishing.
        default:
            return "other";
    }
}

// PageProc is a plain callback without access to the fixture, so it finds the current test's log
// here. Set in SetUp and cleared in TearDown; no page may get a message outside that span.
PageLog* g_log = nullptr;

// Serves every page of every sheet here. It learns its page number at creation, then logs
// notifications and button clicks under that number and answers from the script.
INT_PTR CALLBACK PageProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lp);
        // Later messages carry no page number, so it is kept in the window; without it all keys
        // would begin with the same number.
        SetWindowLongPtrW(hwnd, DWLP_USER, psp->lParam);
        g_log->events.push_back(std::to_string(psp->lParam) + ":init");
        return TRUE;
    }
    if (m == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(lp);
        // For example, PSN_WIZNEXT on the page with lParam 1 gives "1:next".
        const std::string key = std::to_string(GetWindowLongPtrW(hwnd, DWLP_USER)) + ":" + CodeName(nm->code);
        g_log->events.push_back(key);
        auto it = g_log->answers.find(key);
        // A dialog procedure's answer to a notification goes through DWLP_MSGRESULT, while the
        // TRUE returned only says it was handled. Writing 0 when there is no entry also wipes an
        // earlier answer such as -1.
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, it == g_log->answers.end() ? 0 : it->second);
        // Each page chooses its own wizard buttons as it becomes active: the middle one Back and
        // Next, the last one Back and Finish. The message is posted, so it is handled after this
        // notification returns.
        if (nm->code == PSN_SETACTIVE && key == "1:setactive")
            PostMessageW(GetParent(hwnd), PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        if (nm->code == PSN_SETACTIVE && key == "2:setactive")
            PostMessageW(GetParent(hwnd), PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
        return TRUE;
    }
    if (m == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
        g_log->events.push_back(std::to_string(GetWindowLongPtrW(hwnd, DWLP_USER)) + ":click " +
                                std::to_string(LOWORD(wp)));
        return TRUE;
    }
    return FALSE;
}

// The program's resource table belongs to another test file, so the pages come from templates
// in memory.
const std::vector<platform::DialogTemplate>& Templates()
{
    // Static because the pages keep raw pointers to these elements; the vector is filled once and
    // not changed afterwards.
    static const std::vector<platform::DialogTemplate> templates = [] {
        std::vector<platform::DialogTemplate> all;
        for (int id : {901, 902, 903}) {
            platform::DialogTemplate d;
            d.style = WS_POPUP | WS_CAPTION;
            // 901 gives the digit '1', hence "Page 1". The captions also become the tab labels.
            d.caption = u"Page " + std::u16string(1, static_cast<char16_t>(u'0' + id - 900));
            // The edit's id is 1901, 1902 or 1903, which lets a test tell from the controls which
            // page is shown.
            d.items = {{u"EDIT", u"", 1000 + id, WS_TABSTOP | WS_BORDER, 0, 7, 7, 100, 12}};
            all.push_back(d);
        }
        return all;
    }();
    return templates;
}

// Runs each test with a scripted driver in place of a person. Modal calls such as PropertySheetW
// block, so the tests queue handlers beforehand, and each handler inspects the window and presses
// something to move it on. Modeless sheets are driven directly from the test body. What the pages
// were told ends up in log.
class PropSheetTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver = std::make_shared<ScriptedDriver>();
        // A window for which no handler is queued fails the test with its description.
        driver->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver);
        g_log = &log;
    }
    void TearDown() override
    {
        platform::ui::ResetDriver();
        g_log = nullptr;
        PlatformRootTest::TearDown();
    }

    // Builds three fresh page descriptions. The header structure points into the returned vector,
    // so the caller must keep it alive while the sheet is being made.
    std::vector<PROPSHEETPAGEW> Pages()
    {
        std::vector<PROPSHEETPAGEW> pages;
        for (int i = 0; i < 3; ++i) {
            PROPSHEETPAGEW p{};
            p.dwSize = sizeof(p);
            // With this flag pResource is read as a template in memory, not as a resource name.
            p.dwFlags = PSP_DLGINDIRECT;
            p.pResource = &Templates()[static_cast<std::size_t>(i)];
            p.pfnDlgProc = &PageProc;
            // Numbers start at 0 while captions start at 1, so the log's "1:next" concerns "Page
            // 2".
            p.lParam = i;
            pages.push_back(p);
        }
        // Makes the first page an exterior one without header; the second gets a title and a
        // subtitle.
        pages[0].dwFlags |= PSP_HIDEHEADER;
        pages[1].dwFlags |= PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
        pages[1].pszHeaderTitle = u"Header of 2";
        pages[1].pszHeaderSubTitle = u"Sub of 2";
        return pages;
    }

    std::shared_ptr<ScriptedDriver> driver;
    PageLog log;
};

TEST_F(PropSheetTest, WizardMovesByTheButtonsCreatesPagesWhenFirstShownAndEndsOnFinish)
{
    auto pages = Pages();
    log.answers["1:next"] = -1;  // the first Next on page 1 is refused
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_WIZARD97 | PSH_WATERMARK | PSH_USEHBMWATERMARK | PSH_HEADER | PSH_USEHBMHEADER;
    h.pszCaption = u"Wizard";
    h.nPages = 3;
    h.ppsp = pages.data();
    // Made-up handle values: the test only checks that they are carried through to the sheet's
    // info.
    h.hbmWatermark = reinterpret_cast<HBITMAP>(static_cast<ULONG_PTR>(0x66));
    h.hbmHeader = reinterpret_cast<HBITMAP>(static_cast<ULONG_PTR>(0x77));
    std::vector<std::string> seen;
    // The handlers run one at a time in the order queued, one for each time the wizard waits for
    // input. This one sees the first page and presses Next.
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        platform::ui::SheetInfo info;
        ASSERT_TRUE(platform::ui::GetSheetInfo(v.hwnd, &info));
        EXPECT_TRUE(info.wizard97);
        EXPECT_NE(info.watermark, nullptr);
        EXPECT_EQ(info.header, reinterpret_cast<HBITMAP>(static_cast<ULONG_PTR>(0x77)));
        EXPECT_EQ(info.created[1], nullptr);                  // not shown yet
        EXPECT_FALSE(v.Control(ID_WIZHEADERTITLE)->visible);  // exterior page
        EXPECT_NE(v.Control(1901), nullptr);
        EXPECT_EQ(v.Control(1902), nullptr);  // only the page shown counts
        EXPECT_TRUE(platform::ui::PressId(v.hwnd, ID_WIZNEXT));
    });
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        EXPECT_EQ(v.Control(ID_WIZHEADERTITLE)->text, u"Header of 2");
        EXPECT_EQ(v.Control(ID_WIZHEADERSUBTITLE)->text, u"Sub of 2");
        EXPECT_NE(v.Control(1902), nullptr);
        EXPECT_TRUE(platform::ui::PressId(v.hwnd, ID_WIZNEXT));  // refused: stays
    });
    // The refused Next left the wizard on the same page. Erasing the answer makes the following
    // press succeed.
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        EXPECT_NE(v.Control(1902), nullptr);
        log.answers.erase("1:next");
        EXPECT_TRUE(platform::ui::PressId(v.hwnd, ID_WIZNEXT));
    });
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        // The last page asked for Back and Finish when it became active, so Next is hidden.
        EXPECT_FALSE(v.Control(ID_WIZNEXT)->visible);
        EXPECT_TRUE(v.Control(ID_WIZFINISH)->visible && v.Control(ID_WIZFINISH)->enabled);
        EXPECT_TRUE(platform::ui::PressId(v.hwnd, ID_WIZBACK));
    });
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        // Jumps by index without pressing a button, so the log shows the pages changing but no
        // "1:next".
        SendMessageW(v.hwnd, PSM_SETCURSEL, 2, 0);
        SendMessageW(v.hwnd, PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(u"Launch"));
    });
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        EXPECT_EQ(v.Control(ID_WIZFINISH)->text, u"Launch");
        EXPECT_TRUE(platform::ui::PressId(v.hwnd, ID_WIZFINISH));
    });
    // Finish ends the modal call with 1; cancelling gives 0 in the next test.
    EXPECT_EQ(PropertySheetW(&h), 1);
    // Each page has one init, at its first showing, though pages 1 and 2 are activated twice.
    // "1:next" stands twice because the first was refused, and only the accepted one is followed
    // by a killactive.
    const std::vector<std::string> expected = {
        "0:init",       "0:setactive", "0:next",       "0:killactive", "1:init",      "1:setactive",
        "1:next",       "1:next",      "1:killactive", "2:init",       "2:setactive", "2:back",
        "2:killactive", "1:setactive", "1:killactive", "2:setactive",  "2:finish"};
    EXPECT_EQ(log.events, expected);
}

TEST_F(PropSheetTest, WizardCancelAsksTheCurrentPageThenResetsEveryCreatedPage)
{
    auto pages = Pages();
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_WIZARD;
    h.pszCaption = u"Wizard";
    h.nPages = 3;
    h.ppsp = pages.data();
    // Starting on the middle page means pages 0 and 2 are never created.
    h.nStartPage = 1;
    // TRUE refuses the cancel, so the wizard stays open and the second handler gets its turn.
    log.answers["1:querycancel"] = TRUE;
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) { platform::ui::PressId(v.hwnd, IDCANCEL); });
    driver->Queue(Match::Caption(u"Wizard"), [&](const WindowView& v) {
        log.answers.clear();
        platform::ui::PressId(v.hwnd, IDCANCEL);
    });
    EXPECT_EQ(PropertySheetW(&h), 0);
    // Two questions for two presses, then one reset: pages that were never created hear nothing.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"1:init", "1:setactive", "1:querycancel", "1:querycancel", "1:reset"}));
}

TEST_F(PropSheetTest, ModelessTabbedSheetSelectsTabsAppliesOnOkAndThenHasNoCurrentPage)
{
    auto pages = Pages();
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_NOAPPLYNOW;
    h.pszCaption = u"Sheet";
    h.nPages = 3;
    h.ppsp = pages.data();
    h.nStartPage = 2;
    // A modeless sheet returns its window at once, so no handler is queued and the test looks at
    // it through snapshots.
    HWND sheet = reinterpret_cast<HWND>(PropertySheetW(&h));
    ASSERT_TRUE(IsWindow(sheet));
    WindowView v = platform::ui::Snapshot(sheet);
    // PSH_NOAPPLYNOW leaves the Apply button out altogether.
    EXPECT_EQ(v.Control(ID_APPLY_NOW), nullptr);
    ASSERT_NE(v.Control(ID_TABCONTROL), nullptr);
    EXPECT_EQ(v.Control(ID_TABCONTROL)->kind, "tabs");
    EXPECT_EQ(v.Control(ID_TABCONTROL)->items, (std::vector<std::u16string>{u"Page 1", u"Page 2", u"Page 3"}));
    EXPECT_EQ(v.Control(ID_TABCONTROL)->selected, std::vector<int>{2});
    EXPECT_NE(v.Control(1903), nullptr);

    log.answers["2:killactive"] = TRUE;  // the page keeps the person on it
    // The pick itself succeeds even when the page refuses to go; only the selection tells that it
    // stayed on tab 2.
    EXPECT_TRUE(platform::ui::PickItem(GetDlgItem(sheet, ID_TABCONTROL), 0));
    EXPECT_EQ(platform::ui::Snapshot(sheet).Control(ID_TABCONTROL)->selected, std::vector<int>{2});
    log.answers.clear();
    EXPECT_TRUE(platform::ui::PickItem(GetDlgItem(sheet, ID_TABCONTROL), 0));
    v = platform::ui::Snapshot(sheet);
    EXPECT_NE(v.Control(1901), nullptr);
    EXPECT_EQ(v.Control(1903), nullptr);
    EXPECT_EQ(SendMessageW(sheet, PSM_SETCURSEL, 1, 0), TRUE);
    // Finding the page by index and asking for the current one must lead to the same window.
    EXPECT_EQ(SendMessageW(sheet, PSM_INDEXTOHWND, 1, 0), SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));

    // What the console prints: the tabs and the page shown.
    const std::string printed = platform::ui::Render(platform::ui::Snapshot(sheet));
    EXPECT_NE(printed.find("Page 2"), std::string::npos);
    // "Page 3" is printed for its tab, although the page shown is "Page 2".
    EXPECT_NE(printed.find("Page 3"), std::string::npos);
    EXPECT_NE(printed.find("OK"), std::string::npos);
    const auto controls = platform::ui::Snapshot(sheet).controls;
    // All three pages exist by now and each has an edit, yet only the visible page's edit is
    // counted.
    EXPECT_EQ(std::count_if(controls.begin(), controls.end(), [](const auto& c) { return c.kind == "edit"; }), 1);

    log.events.clear();
    EXPECT_TRUE(platform::ui::PressId(sheet, IDOK));
    // Only the current page is asked whether it may be left; then every page gets its apply, in
    // page order.
    EXPECT_EQ(log.events, (std::vector<std::string>{"1:killactive", "0:apply", "1:apply", "2:apply"}));
    // A null current page is how a modeless sheet tells its owner that it is finished. It does not
    // destroy itself, so the owner has to do that next.
    EXPECT_EQ(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0), 0);
    DestroyWindow(sheet);
    platform::ui::SheetInfo info;
    EXPECT_FALSE(platform::ui::GetSheetInfo(sheet, &info));
}

// The dialog manager of a sheet looks into the page shown, never a hidden one: a hotkey presses the
// page's button that marks it (each page has one marked alike), and Tab goes through its controls.
TEST_F(PropSheetTest, HotkeysAndTabReachTheControlsOfThePageShown)
{
    // Must outlive the sheet's creation, since the pages point at its elements. Both buttons are
    // marked with P on purpose, so a search through hidden pages would find the wrong one.
    std::vector<platform::DialogTemplate> templates(2);
    for (int i = 0; i < 2; ++i) {
        templates[static_cast<std::size_t>(i)].style = WS_POPUP | WS_CAPTION;
        templates[static_cast<std::size_t>(i)].caption = i == 0 ? u"One" : u"Two";
        templates[static_cast<std::size_t>(i)].items = {
            {u"EDIT", u"", 1000 + i, WS_TABSTOP | WS_BORDER, 0, 7, 7, 100, 12},
            {u"BUTTON", u"&Press", 2000 + i, BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 24, 50, 14}};
    }
    std::vector<PROPSHEETPAGEW> pages(2);
    for (int i = 0; i < 2; ++i) {
        PROPSHEETPAGEW& p = pages[static_cast<std::size_t>(i)];
        p.dwSize = sizeof(p);
        p.dwFlags = PSP_DLGINDIRECT;
        p.pResource = &templates[static_cast<std::size_t>(i)];
        p.pfnDlgProc = &PageProc;
        p.lParam = i;
    }
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof(h);
    h.dwFlags = PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_NOAPPLYNOW;
    h.pszCaption = u"Sheet";
    h.nPages = 2;
    h.ppsp = pages.data();
    h.nStartPage = 0;
    HWND sheet = reinterpret_cast<HWND>(PropertySheetW(&h));
    ASSERT_TRUE(IsWindow(sheet));
    // Both pages made, the second one shown.
    ASSERT_EQ(SendMessageW(sheet, PSM_SETCURSEL, 1, 0), TRUE);
    // Going to the second page, back and forth again leaves both pages created and the first
    // hidden, with a real change of page in between.
    ASSERT_EQ(SendMessageW(sheet, PSM_SETCURSEL, 0, 0), TRUE);
    ASSERT_EQ(SendMessageW(sheet, PSM_SETCURSEL, 1, 0), TRUE);
    HWND shown = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    HWND hidden = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_INDEXTOHWND, 0, 0));
    ASSERT_TRUE(shown && hidden && shown != hidden);

    log.events.clear();
    MSG key{};
    key.hwnd = sheet;
    // What Alt+P yields as a character; the lower-case 'p' has to match the marked capital in
    // "&Press".
    key.message = WM_SYSCHAR;
    key.wParam = 'p';
    EXPECT_TRUE(IsDialogMessageW(sheet, &key));
    // 2001 is the shown page's button; a hit on the hidden page would have read "0:click 2000".
    EXPECT_EQ(log.events, std::vector<std::string>{"1:click 2001"});

    // Tab from the sheet's last button enters the page shown; from its edit it goes to its button.
    HWND cancel = GetDlgItem(sheet, IDCANCEL);
    // FALSE asks for the next control and TRUE, two lines down, for the previous one, so both
    // directions cross the border between sheet and page.
    EXPECT_EQ(GetNextDlgTabItem(sheet, cancel, FALSE), GetDlgItem(shown, 1001));
    EXPECT_EQ(GetNextDlgTabItem(sheet, GetDlgItem(shown, 1001), FALSE), GetDlgItem(shown, 2001));
    EXPECT_EQ(GetNextDlgTabItem(sheet, GetDlgItem(shown, 1001), TRUE), cancel);
    DestroyWindow(sheet);
}

// Writes down the icon's callback message and the taskbar's restart announcement in a vector whose
// address the test stores in the window. Only these two messages touch that pointer, so the ones
// sent during creation do no harm.
LRESULT CALLBACK TrayProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_USER + 7 || m == RegisterWindowMessageW(u"TaskbarCreated")) {
        auto* got = reinterpret_cast<std::vector<std::string>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // A double click on icon 3 is noted as "3/515": the icon's id, then the mouse message.
        got->push_back(m == WM_USER + 7 ? std::to_string(wp) + "/" + std::to_string(lp) : "taskbar");
        return 0;
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

TEST_F(PropSheetTest, NotifyIconsAreKeptPerRootClickedAndClearedByATaskbarRestart)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TrayProc;
    wc.lpszClassName = u"TrayTest";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, u"TrayTest", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> got;
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&got));

    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = w;
    nid.uID = 3;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER + 7;
    nid.hIcon = LoadIconW(nullptr, IDI_WARNING);
    std::u16string tip = u"Tip\twith tab";
    // The zeroed structure supplies the terminator after the copied text.
    std::copy(tip.begin(), tip.end(), nid.szTip);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    // The same window and id a second time is refused, leaving a single entry.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid));
    auto icons = platform::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    // The tab in the tip is stored as a space.
    EXPECT_EQ(icons[0].tip, u"Tip with tab");
    EXPECT_EQ(icons[0].icon, u"warning");
    EXPECT_EQ(icons[0].processId, GetCurrentProcessId());

    EXPECT_TRUE(platform::ClickNotifyIcon(w, 3, WM_LBUTTONDBLCLK));
    // No icon has id 4, so there is nothing to click and nothing reaches the window.
    EXPECT_FALSE(platform::ClickNotifyIcon(w, 4, WM_LBUTTONDBLCLK));
    platform::RestartTaskbar();
    EXPECT_TRUE(platform::NotifyIcons().empty());
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    // The queue had to be emptied first, as posted messages reach TrayProc only when dispatched.
    // The refused click left no trace.
    EXPECT_EQ(got, (std::vector<std::string>{std::to_string(3) + "/" + std::to_string(WM_LBUTTONDBLCLK), "taskbar"}));

    // The restart already dropped the icon, so deleting it fails while adding it again works, as a
    // program does on "TaskbarCreated".
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &nid));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    EXPECT_TRUE(platform::NotifyIcons().empty());
    DestroyWindow(w);
}

// Every change to the tray reads the table and writes it anew under its lock: changes made at
// once (here from threads, each with its own hold of the lock, as processes have) lose none.
TEST_F(PropSheetTest, NotifyIconsAddedAtOnceAreAllKept)
{
    HWND w = CreateWindowExW(0, u"STATIC", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    constexpr UINT kThreads = 4, kEach = 25;
    std::vector<std::thread> adders;
    for (UINT t = 0; t < kThreads; ++t) {
        adders.emplace_back([w, t] {
            for (UINT i = 0; i < kEach; ++i) {
                NOTIFYICONDATAW nid{};
                nid.cbSize = sizeof(nid);
                nid.hWnd = w;
                // Gives each thread its own range: thread 2 at step 3 uses 2 * 25 + 3 = 53. No two
                // adds collide, so each must succeed.
                nid.uID = t * kEach + i;
                EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid)) << nid.uID;
            }
        });
    }
    // Reading the table before all threads are done could miss icons still being added.
    for (auto& a : adders) a.join();
    std::set<UINT> ids;
    for (const auto& v : platform::NotifyIcons()) ids.insert(v.id);
    // A lost update would leave fewer than 100 distinct ids.
    EXPECT_EQ(ids.size(), kThreads * kEach);
    // Clears the hundred icons in one step before their window goes.
    platform::RestartTaskbar();
    DestroyWindow(w);
}

TEST_F(PropSheetTest, EightBitSaveDialogTakesAndGivesAnsiTexts)
{
    platform::ui::ClearFileDialogRecords();
    const std::string folder = root().path().string();
    // Both input and output: the proposed name goes in, the full chosen path comes back.
    char file[64] = "Logs.zip";
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof(ofn);
    // Pairs of label and pattern, closed by an empty string; the literal's own terminator supplies
    // the last zero.
    ofn.lpstrFilter = "Zip Files (*.zip)\0*.zip\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof(file);
    ofn.lpstrInitialDir = folder.c_str();
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_SHOWHELP;
    driver->Queue(Match::Caption(u"Save As"), [](const WindowView& v) {
        EXPECT_EQ(v.Control(edt1)->text, u"Logs.zip");
        EXPECT_EQ(v.Control(cmb1)->items, std::vector<std::u16string>{u"Zip Files (*.zip)"});
        platform::ui::SetText(GetDlgItem(v.hwnd, edt1), u"caf\u00e9.zip");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    ASSERT_TRUE(GetSaveFileNameA(&ofn));
    const std::string expected = folder + "/caf\xe9.zip";  // code page 1252
    EXPECT_EQ(std::string(file), expected);
    // Offset of the file name, just past the folder and its slash.
    EXPECT_EQ(ofn.nFileOffset, folder.size() + 1);
    // Offset of "zip", the last three characters, after the dot.
    EXPECT_EQ(ofn.nFileExtension, expected.size() - 3);

    // A path beyond the caller's buffer, and one the code page cannot hold, are refused.
    char small[8] = "x";
    ofn.lpstrFile = small;
    ofn.nMaxFile = sizeof(small);
    driver->Queue(Match::Caption(u"Save As"), [](const WindowView& v) {
        platform::ui::SetText(GetDlgItem(v.hwnd, edt1), u"long-name.zip");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
    // Back to the 64-byte buffer, so that the character remains as the reason for the next
    // refusal.
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof(file);
    driver->Queue(Match::Caption(u"Save As"), [](const WindowView& v) {
        platform::ui::SetText(GetDlgItem(v.hwnd, edt1), u"\u4e2d.zip");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    // U+4E2D has no place in code page 1252; the call fails and does not put a substitute
    // character in the name.
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_INVALIDFILENAME));
}

TEST_F(PropSheetTest, TheBusyCursorIsStateOfTheProcess)
{
    // SetCursor returns the cursor it replaces, which is put back below so that later tests start
    // from the same state.
    HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
    EXPECT_EQ(platform::ui::IconName(GetCursor()), u"app starting");
    SetCursor(before);
    EXPECT_EQ(GetCursor(), before);
}

}  // namespace
