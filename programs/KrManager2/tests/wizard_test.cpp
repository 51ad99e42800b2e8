// The enrolment wizard with a recording session: the result of the session's enrolment decides
// the page, the outcome and its text; the worker and the wizard part cleanly.
#include <gtest/gtest.h>

#include <thread>

#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "manager_fixture.h"
#include "platform/kernel.h"

namespace {

using mgrtest::TheScript;
using platform::ui::Match;
using platform::ui::WindowView;

// Other is what PageOf gives when none of the four marker controls is visible, so it also serves
// as "no page seen yet".
enum class Shown { Intro, Email, Status, Finished, Other };

// Each page is told by one control that is visible on it. The checks run in this order and the
// first hit wins; a control that is missing from the snapshot counts as not visible.
Shown PageOf(const WindowView& v)
{
    auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
    if (visible(1037)) return Shown::Intro;
    if (visible(1030)) return Shown::Email;
    if (visible(1005)) return Shown::Status;
    if (visible(1042)) return Shown::Finished;
    return Shown::Other;
}

// True only for a control that exists, is visible and is enabled. A false result therefore does
// not tell a greyed button from one that is hidden or absent.
bool Enabled(const WindowView& v, int id)
{
    return v.Control(id) && v.Control(id)->visible && v.Control(id)->enabled;
}

// Gives every test a recording plugin as the session. A test sets the wanted result in
// TheScript(), drives the wizard with Run or Enrol, and then compares what the script and the
// snapshots recorded.
class WizardTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        platform::com::ComPtr<IPlugin> plugin;
        // A fatal failure here leaves SetUp before the session is set, and gtest then skips the
        // test body.
        ASSERT_TRUE(SUCCEEDED(
            mgrtest::RecordingPlugin::CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin))));
        krmanager::SetSession(plugin);
    }

    // Runs the wizard; `step` is called whenever it waits for the person.
    void Run(bool firstSetup, const std::function<void(const WindowView&)>& step)
    {
        // The rule has to be in place before DoModal, which returns only when the wizard has
        // closed; until then the steps are the only test code that acts on it. Message boxes with
        // the same caption are kept from the step.
        driver->Rule(Match::Caption(u"Orvanta Encryption Manager"), [&](const WindowView& v) {
            if (!v.messageBox) step(v);
        });
        krmanager::CEnrollSheet wizard(firstSetup);
        wizard.DoModal(nullptr);
    }

    // Types the address on the e-mail page and presses Next once; after the enrolment ended,
    // calls `done` with the window once the wizard waits again.
    void Enrol(const std::u16string& address, const std::function<void(const WindowView&)>& done,
               bool firstSetup = false)
    {
        // Without this flag a return to the e-mail page would type and press Next again, and
        // `done` would never see that page.
        bool typed = false;
        Run(firstSetup, [&](const WindowView& v) {
            const Shown page = PageOf(v);
            if (page == Shown::Intro) {
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if (page == Shown::Email && !typed) {
                typed = true;
                platform::ui::SetText(GetDlgItem(GetSheetPage(v.hwnd), 1030), address);
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if ((page == Shown::Email && Enabled(v, ID_WIZNEXT)) || page == Shown::Finished) {
                // Reached on the finished page, or on the e-mail page once Next is enabled again.
                // An e-mail page whose Next is still disabled is passed over, since the enrolment
                // has not ended.
                done(v);
            }
        });
    }

    // The page is a child dialog of the sheet, and GetDlgItem searches direct children only, so
    // the controls of a page must be looked up from the page's own window.
    static HWND GetSheetPage(HWND sheet)
    {
        return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    }
};

// Runs one whole wizard per row. Results 1 and 2 lead back to the e-mail page, the others to the
// finished page; 0, 3 and 9 share the general error text.
TEST_F(WizardTest, TheEnrolmentResultChoosesPageOutcomeAndText)
{
    const std::u16string network =
        u"The Orvanta Postvane Server you are trying to connect to is not responding.  Please check your network "
        u"connection and try again.";
    const std::u16string addError = u"Your identity could not be added because of an error.\r\nPlease try again later.";
    struct Row {
        int result;
        // Typed as it stands. For result 6 it comes back inside the text, where an empty address
        // is replaced by "Your email".
        std::u16string address;
        Shown page;
        std::u16string text;  // the finished page's text, for a finished page
        // The label of the finish button: "Launch" for result 5, which leads to an online form,
        // and "Finish" for the other finished pages.
        std::u16string finish;
    };
    const Row rows[] = {
        {0, u"a@x.test", Shown::Finished, addError, u"Finish"},
        {1, u"", Shown::Email, u"", u""},
        {2, u"a@x.test", Shown::Email, u"", u""},
        {3, u"a@x.test", Shown::Finished, addError, u"Finish"},
        {4, u"a@x.test", Shown::Finished, network, u"Finish"},
        {5, u"a@x.test", Shown::Finished,
         u"The server requires that you complete an online form to finish your enrollment.\r\n\r\nWhen you click on "
         u"the Launch button, you will be sent to the form at: \r\n\r\nhttps://sign.test/form?id=1\r\n\r\nIf you do "
         u"not wish to continue, please click the Cancel button.",
         u"Launch"},
        {6, u"a@x.test", Shown::Finished,
         u"<a@x.test> could not be added because you are not authorized to enroll this identity. Please try a "
         u"different identity.",
         u"Finish"},
        {6, u"", Shown::Finished,
         u"<Your email> could not be added because you are not authorized to enroll this identity. Please try a "
         u"different identity.",
         u"Finish"},
        {7, u"a@x.test", Shown::Finished,
         u"Your identity has been successfully added. You can now create and view secure messages and files with "
         u"that address.",
         u"Finish"},
        {9, u"a@x.test", Shown::Finished, addError, u"Finish"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        TheScript().enrollResult = static_cast<tagEnrollmentResult>(row.result);
        // Set for every row, although only the text for result 5 may show it; the exact comparison
        // below would catch it in another text.
        TheScript().enrollUrl = u"https://sign.test/form?id=1";
        TheScript().enrollmentsEnded = 0;
        // The script outlives a row, and the calls are compared as a whole list, so entries left
        // from the row before would fail this one.
        TheScript().calls.clear();
        // No row expects Other, so a row whose callback never runs fails on the page comparison.
        Shown page = Shown::Other;
        std::u16string text, finish;
        Enrol(row.address, [&](const WindowView& v) {
            page = PageOf(v);
            if (page == Shown::Finished) {
                text = v.Control(1042)->text;
                finish = v.Control(ID_WIZFINISH)->text;
                EXPECT_TRUE(Enabled(v, ID_WIZBACK));
                EXPECT_TRUE(Enabled(v, ID_WIZFINISH));
            }
            // Cancel ends a row from either page, and for result 5 it closes the wizard without
            // pressing Launch.
            platform::ui::PressId(v.hwnd, IDCANCEL);
        });
        // Exactly one enrolment per row. An empty address is still passed to the session, which
        // records it as "Enroll " with nothing after the blank.
        EXPECT_EQ(TheScript().calls, std::vector<std::string>{"Enroll " + mgrtest::U8(row.address)});
        EXPECT_EQ(page, row.page);
        EXPECT_EQ(text, row.text);
        if (row.page == Shown::Finished) {
            EXPECT_EQ(finish, row.finish);
        }
    }
}

// The callback runs three times: on the finished page it presses Back, on the e-mail page it
// changes the result and presses Next, and on the second finished page it cancels. The first setup
// flag selects the longer wording that says the product is installed.
TEST_F(WizardTest, AnErrorAfterANetworkErrorShowsTheDefaultText)
{
    // Reverting the mend shows the network text for the second failure.
    TheScript().enrollResult = ENROLL_RESULT_STOPPED_NETWORK_ERROR;
    int attempts = 0;
    std::vector<std::u16string> texts;
    Enrol(
        u"a@x.test",
        [&](const WindowView& v) {
            if (PageOf(v) == Shown::Finished) {
                texts.push_back(v.Control(1042)->text);
                if (++attempts == 1) {
                    platform::ui::PressId(v.hwnd, ID_WIZBACK);
                } else {
                    platform::ui::PressId(v.hwnd, IDCANCEL);
                }
            } else if (PageOf(v) == Shown::Email) {
                // The new result must be set before Next starts the second enrolment. The address
                // is not typed again, because Enrol does that only once.
                TheScript().enrollResult = ENROLL_RESULT_STOPPED_ERROR;
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            }
        },
        true);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find(u"not responding"), std::u16string::npos);
    EXPECT_EQ(texts[1],
              u"Orvanta Encryption has been fully installed, but your identity could not be added because of an "
              u"error.  You will be asked to add an identity at a later point.");
}

// The held enrolment keeps the worker inside the session's call until Release, so the cancel is
// certain to come while it runs. The three flags make each action happen once and in order: type,
// start again, cancel.
TEST_F(WizardTest, CancelWhileTheWorkerRunsClosesTheWizardAndTheLateResultIsDropped)
{
    TheScript().holdEnrollment = true;
    bool typed = false, restarted = false, cancelled = false;
    Run(false, [&](const WindowView& v) {
        const Shown page = PageOf(v);
        if (page == Shown::Intro) {
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (!typed) {
            typed = true;
            platform::ui::SetText(GetDlgItem(GetSheetPage(v.hwnd), 1030), u"a@x.test");
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (!restarted && TheScript().enrollmentsRunning == 1) {
            // A second start, as a fast second press would make, is refused while one runs.
            restarted = true;
            // Posted rather than sent, so the wizard's own message loop handles it after this step
            // has returned. The count of "Enroll" calls at the end shows that it started nothing.
            PostMessageW(v.hwnd, krmanager::CEnrollSheet::kStart, 0, 0);
        } else if (restarted && !cancelled) {
            // Cancel is left to a later step than the second start, so the two are not mixed in
            // one turn.
            cancelled = true;
            platform::ui::PressId(v.hwnd, IDCANCEL);
        }
    });
    EXPECT_TRUE(cancelled);
    MSG msg;
    // Only now, with DoModal already returned, may the call finish; its result then arrives for a
    // window that is gone.
    TheScript().Release();
    ASSERT_TRUE(TheScript().WaitFor([] { return TheScript().enrollmentsEnded == 1; }));
    Sleep(50);  // the worker frees the record after the call returns
    // With a null window the peek covers all windows of this thread and messages posted to the
    // thread itself; the equal bounds limit it to kDone. A late result still in the queue would be
    // found here.
    EXPECT_FALSE(
        PeekMessageW(&msg, nullptr, krmanager::CEnrollSheet::kDone, krmanager::CEnrollSheet::kDone, PM_REMOVE));
    int enrolments = 0;
    // rfind with position 0 can match only at the start, so this counts the calls that begin with
    // "Enroll".
    for (const auto& c : TheScript().calls) enrolments += c.rfind("Enroll", 0) == 0;
    EXPECT_EQ(enrolments, 1);
}

// The scripted session posts both notices while its enrolment is held, which keeps the wizard on
// the status page long enough to look at its text, cursor, picture and buttons.
TEST_F(WizardTest, DistrictAndKeysNoticesMoveToTheStatusPageOnlyFromTheEmailPage)
{
    TheScript().holdEnrollment = true;
    TheScript().postDistrict = true;
    TheScript().postKeys = true;
    std::vector<std::u16string> statuses;
    std::u16string cursorWhileRunning;
    bool checkedIntro = false, playing = false;
    Run(false, [&](const WindowView& v) {
        const Shown page = PageOf(v);
        if (page == Shown::Intro && !checkedIntro) {
            checkedIntro = true;
            // A district notice that arrives elsewhere changes nothing.
            SendMessageW(v.hwnd, krmanager::CEnrollSheet::kDistrict, 0, 0);
            // A fresh snapshot is needed, as `v` was taken before the message; SendMessageW
            // returns only after the wizard has handled it.
            EXPECT_EQ(PageOf(platform::ui::Snapshot(v.hwnd)), Shown::Intro);
            EXPECT_EQ(GetCursor(), nullptr);
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (page == Shown::Email) {
            platform::ui::SetText(GetDlgItem(GetSheetPage(v.hwnd), 1030), u"a@x.test");
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (page == Shown::Status) {
            // The page may be seen first with the district text and then with the keys text, so
            // every text is kept and only the last one is checked.
            statuses.push_back(v.Control(1005)->text);
            cursorWhileRunning = platform::ui::IconName(GetCursor());
            // STM_GETIMAGE returns the bitmap the control holds now, so a value other than 0 means
            // that a picture is being shown.
            playing = SendMessageW(GetDlgItem(GetSheetPage(v.hwnd), 1007), STM_GETIMAGE, IMAGE_BITMAP, 0) != 0;
            EXPECT_FALSE(Enabled(v, ID_WIZNEXT));
            EXPECT_FALSE(Enabled(v, ID_WIZFINISH));
            EXPECT_TRUE(Enabled(v, IDCANCEL));
            // Released only from the status page, so the enrolment cannot end before that page has
            // been recorded.
            TheScript().Release();
        } else if (page == Shown::Finished) {
            platform::ui::PressId(v.hwnd, IDCANCEL);
        }
    });
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), u"Retrieving keys...");
    EXPECT_EQ(cursorWhileRunning, u"app starting");
    EXPECT_TRUE(playing);
    // The busy cursor must be gone once the wizard has closed.
    EXPECT_EQ(GetCursor(), nullptr);
}

// In each row the session reports a pending form and the finish button is pressed. Only the https
// address may reach the browser; the http and file addresses end with the general error text and
// start no program.
TEST_F(WizardTest, LaunchOpensAnHttpsFormInTheBrowserAndNothingElse)
{
    struct Row {
        std::u16string url;
        bool launched;
    };
    const Row rows[] = {
        {u"https://sign.test/form?id=7", true}, {u"http://sign.test/form", false}, {u"file:///etc/passwd", false}};
    // A browser for the https address.
    KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"TestBrowser.Page");
    // The .htm entry names a class, and this key holds that class's open command, in which %1
    // marks the place of the address.
    KrBase::SetUserRegistryString(u"Software\\Classes\\TestBrowser.Page\\shell\\open\\command", u"",
                                  u"/usr/bin/test-browser %1");
    for (const Row& row : rows) {
        SCOPED_TRACE(mgrtest::U8(row.url));
        // Emptied for each row, so that the sizes checked below count this row's launches only.
        platform::ClearLaunchJournal();
        TheScript().enrollResult = ENROLL_RESULT_PENDING_AUTH;
        TheScript().enrollUrl = row.url;
        TheScript().enrollmentsEnded = 0;
        std::u16string text;
        Enrol(u"bob@sign.test", [&](const WindowView& v) {
            // Read before the press, since the finish button closes the wizard and its controls
            // with it.
            text = v.Control(1042)->text;
            platform::ui::PressId(v.hwnd, ID_WIZFINISH);
        });
        const auto launches = platform::ReadLaunchJournal();
        if (row.launched) {
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_EQ(launches[0].source, u"OpenUrlInBrowser");
            EXPECT_EQ(launches[0].file, row.url);
        } else {
            EXPECT_TRUE(launches.empty());
            EXPECT_EQ(text, u"Your identity could not be added because of an error.\r\nPlease try again later.");
        }
    }
}

}  // namespace
