// Protecting a stream for a list of people, the default identity and the choice of the decrypting
// identity, against the local district, with the dialogs and boxes answered through the scripted
// UI driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/CSelectDecryptorIdentityDialog.h"
#include "doccom/DefaultIdentityController.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/ToskIdentityController.h"
#include "doccom/WebBrowserAuthController.h"
#include "fake_stream.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskReader.h"
#include "silent_server.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using C = ToskIdentityController;

// Byte i is i*31 plus the number of its 256-byte block, cut to 8 bits: byte 0 is 0, byte 1 is 31,
// byte 256 is 1. Neighbouring blocks therefore differ, and a lost, doubled or swapped one shows in
// a comparison. The whole pattern repeats after 65,536 bytes.
std::string Pattern(std::size_t n)
{
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 31 + (i >> 8));
    return b;
}

// What a message box showed.
struct Box {
    std::u16string caption;
    std::u16string text;
    // The window the box belongs to, by which tests tell a box owned by the caller from one owned
    // by a wait dialog.
    HWND owner = nullptr;
};

// Adds to the scripted key server and UI driver a caller's window and a record of the message
// boxes shown. A box is closed by a standing rule, so a test never has to answer one; it clears
// boxes_ before a step and looks at it afterwards.
class ProtectTest : public doccomtest::ScriptedProviderTest {
protected:
    void SetUp() override
    {
        ScriptedProviderTest::SetUp();
        // A failed ASSERT in the base only leaves the base's function. Without this line the
        // set-up would go on with parts that were never made.
        if (HasFatalFailure()) return;
        // Every message box is recorded and closed.
        driver_->Rule(Match::MessageBox(), [this](const WindowView& view) {
            Box box{view.caption, {}, view.owner};
            // Only the text controls count, so button labels do not get into the recorded text.
            for (const auto& c : view.controls)
                if (c.kind == "text") box.text += c.text;
            boxes_.push_back(box);
            // Pressed after the box has been recorded: once it closes, the code under test goes on
            // and the test may look at boxes_.
            platform::ui::PressId(view.hwnd, IDOK);
        });
        // Message numbers are kept by the process across tests while each test's platform root
        // numbers them afresh: registered in one order, the key-store and close-dialogs messages
        // get the same numbers in every test and are never taken for each other.
        RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        RegisterWindowMessageW(u"{E092652C-8C0F-48b3-92EB-799FADD93B18}");
        KrBase::GetCloseDialogsMessage();
        window_ = CreateWindowExW(0, u"STATIC", u"document", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // Reading the request log also empties it. This discards what the set-up caused, so a test
        // sees only its own requests.
        Requests();
    }
    void TearDown() override
    {
        // Null when the set-up stopped early. The window goes before the base class takes down the
        // rest.
        if (window_) DestroyWindow(window_);
        // Environment variables belong to the process, so a test that stopped between setting and
        // clearing this one would leave the next tests offline.
        unsetenv("KR_INET_OFFLINE");
        ScriptedProviderTest::TearDown();
    }

    // Finds the identity to encrypt to for an address. It does not fetch that person's decryption
    // key, which several tests rely on when they want the first key request to fail. The request
    // log is emptied, so the lookup does not count as part of the test.
    std::shared_ptr<ToskIdentity> Person(const char* who)
    {
        std::shared_ptr<ToskIdentity> identity =
            C().GetIdentityForEncryption(window_, lib, store, KrBase::WStringFromUTF8(who));
        Requests();
        return identity;
    }

    // The clear content as `who` reads the protected file back, with the key from the key server.
    std::string ReadBack(const std::string& file, const std::string& who) { return ReadProtectedFile(file, who); }

    // Runs the driver; the target's bytes, or nothing with `cancelled` set when it ended in Cancel.
    std::string Encrypt(const std::shared_ptr<ToskIdentity>& encryptor, const std::list<std::u16string>& to,
                        platform::com::ComPtr<IStream> source, bool* cancelled)
    {
        // A new, empty target each time, so whatever it holds in the end was written by this one
        // call.
        platform::com::ComPtr<IStream> target = doccomtest::NewFakeStream("");
        *cancelled = false;
        try {
            // Success is the return value true, and a failure already told to the user arrives as
            // Cancel. Any other exception passes through this helper and fails the test.
            EXPECT_TRUE(GlobalTools::EncryptIStreamToWPXIStream(window_, lib, store, encryptor, to, u"report.txt",
                                                                source.Get(), target.Get()));
        } catch (const GlobalTools::Cancel&) {
            *cancelled = true;
        }
        // The bytes are returned after a Cancel too, so that a test can check that nothing was
        // written.
        return doccomtest::FakeStreamBytes(target.Get());
    }

    // Stands for the caller's window: it is passed as owner to the calls under test, and the boxes
    // are expected to name it.
    HWND window_ = nullptr;
    // In the order shown. Nothing empties it between the steps of a test except the test itself.
    std::vector<Box> boxes_;
};

// The encryptor is not in the recipient list and must still be able to read the result, so three
// people open each file.
TEST_F(ProtectTest, EveryRecipientOpensTheProtectedStream)
{
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    // An empty stream, a single byte, and 5 MiB (5,242,880 bytes), enough that the content cannot
    // pass in one small block.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size);
        bool cancelled = false;
        const std::string file =
            Encrypt(ann, {u"bob@open.test", u"cid@open.test"}, doccomtest::NewFakeStream(content), &cancelled);
        ASSERT_FALSE(cancelled);
        for (const char* who : {"ann@open.test", "bob@open.test", "cid@open.test"}) {
            SCOPED_TRACE(who);
            EXPECT_EQ(ReadBack(file, who), content);
        }
    }
    EXPECT_TRUE(boxes_.empty());
}

// Without recipients no address has to be looked up, so none of the requests may be a lookup; the
// file still gets the encryptor as its reader.
TEST_F(ProtectTest, AnEmptyRecipientListAsksNoServerForRecipientsAndStillWritesForTheEncryptor)
{
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    // Makes sure the encryptor's key is in the store beforehand, so that the log emptied next
    // holds only what the encryption itself asks for.
    ASSERT_TRUE(store->HaveDecryptionKeyForIdentity(*ann) ||
                C().PrepareIdentityForEncryption(window_, lib, store, ann));
    Requests();
    bool cancelled = false;
    const std::string file = Encrypt(ann, {}, doccomtest::NewFakeStream("alone"), &cancelled);
    ASSERT_FALSE(cancelled);
    for (const std::string& request : Requests()) EXPECT_EQ(request.find("lookup"), std::string::npos) << request;
    EXPECT_EQ(ReadBack(file, "ann@open.test"), "alone");
}

// A failure is told where it happens, in one box owned by the caller's window. The caller then
// receives only Cancel, so it must not show a second message.
TEST_F(ProtectTest, EachFailureIsToldOnceByTheCallersWindowAndEndsInCancel)
{
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    struct Case {
        const char* what;
        std::list<std::u16string> to;
        doccomtest::FakeStreamScript source;
        std::u16string caption;  // empty: no box
        std::u16string inText;
    };
    doccomtest::FakeStreamScript statFails;
    // The content is there and readable; only asking for its size fails.
    statFails.statResult = E_FAIL;
    // The protected file stores the length in 32 bits.
    doccomtest::FakeStreamScript tooLong;
    // 4,294,967,296, one more than the largest length that fits in 32 bits.
    tooLong.statSize = 1ull << 32;
    // Both are refused before a byte is read.
    statFails.onRead = tooLong.onRead = [] { ADD_FAILURE() << "the source was read"; };
    // In the first row the valid recipient comes before the bad one, and the box must name the bad
    // one.
    const Case cases[] = {
        {"an address without a district",
         {u"bob@open.test", u"x@nowhere.invalid"},
         {},
         u"No District for User",
         u"x@nowhere.invalid"},
        {"a source whose Stat fails", {u"bob@open.test"}, statFails, u"Unexpected Error", u""},
        {"a source of 4 GiB", {u"bob@open.test"}, tooLong, u"Unexpected Error", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        platform::com::ComPtr<IStream> source = doccomtest::NewFakeStream("content", c.source);
        bool cancelled = false;
        const std::string written = Encrypt(ann, c.to, source, &cancelled);
        EXPECT_TRUE(cancelled);
        // The target is untouched, so a failure leaves no half-written file behind.
        EXPECT_TRUE(written.empty());
        ASSERT_EQ(boxes_.size(), c.caption.empty() ? 0u : 1u);
        if (!boxes_.empty()) {
            EXPECT_EQ(boxes_[0].caption, c.caption);
            // An empty inText is found at position 0 of whatever text, so those rows check the
            // caption and the owner alone.
            EXPECT_NE(boxes_[0].text.find(c.inText), std::u16string::npos);
            EXPECT_EQ(boxes_[0].owner, window_);
        }
        // The recipients failed first: the encryptor's keys were never fetched.
        if (c.to.size() == 2) {
            // Only the first row has two recipients, and it has to stay first: the later rows have
            // a good recipient list, get past this point and may fetch ann's keys.
            EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*ann));
        }
    }
}

// The encryption runs as the task of a KrWorkerController here, so two windows could own its boxes
// and two places can notice a Cancel.
TEST_F(ProtectTest, BehindTheWaitDialogBoxesAreOwnedByTheCallerAndCancelDuringTheCopyShowsNone)
{
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    using Controller = KrWorkerController<bool, GlobalTools::Cancel>;
    // Reduces the ways a run can end to a word: done, cancel when the task ended in Cancel, user
    // when the wait dialog's own Cancel stopped it.
    auto run = [&](std::list<std::u16string> to, platform::com::ComPtr<IStream> source) {
        platform::com::ComPtr<IStream> target = doccomtest::NewFakeStream("");
        // The recipient list is copied into the task, the rest is captured by reference. The
        // controller, the streams and the task all live inside this one call.
        Controller controller(window_, u"Please wait", u"Encrypting File...", [&, to](HWND) {
            // The caller's window owns what the task shows, as the options dialog hands it over.
            return GlobalTools::EncryptIStreamToWPXIStream(window_, lib, store, ann, to, u"report.txt", source.Get(),
                                                           target.Get());
        });
        try {
            // The exceptions caught below come out of Execute, so a Cancel thrown in the task
            // reaches the code that started it.
            controller.Execute();
            return std::string("done");
        } catch (const GlobalTools::Cancel&) {
            return std::string("cancel");
        } catch (const Controller::UserException&) {
            return std::string("user");
        }
    };
    // The task's own failure, already told in its box, must not be turned into a stop by the user.
    EXPECT_EQ(run({u"x@nowhere.invalid"}, doccomtest::NewFakeStream("content")), "cancel");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"No District for User");
    EXPECT_EQ(boxes_[0].owner, window_);

    // Cancel pressed once the copy has begun: no box, the task ends in Cancel or the dialog's stop.
    boxes_.clear();
    // Atomic because the copying task counts while the driver's rule reads.
    std::atomic<int> reads{0};
    doccomtest::FakeStreamScript slow;
    // Two milliseconds per read stretch the copy, so that Cancel arrives while it is still
    // running.
    slow.onRead = [&reads] {
        ++reads;
        Sleep(2);
    };
    driver_->Rule(Match::Template(IDD_PROGRESS), [&reads](const WindowView& view) {
        // Held back until a read has been counted; pressed earlier, it would stop the task before
        // the copy and test something else.
        if (reads > 0) platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    const std::string outcome = run({u"bob@open.test"}, doccomtest::NewFakeStream(Pattern(3 << 20), slow));
    // Either the task or the dialog may notice the press first, so both endings are right; done is
    // not.
    EXPECT_TRUE(outcome == "user" || outcome == "cancel") << outcome;
    EXPECT_GT(reads.load(), 0);
    // Shows that the copy was cut short: at 2 ms each, 300 reads would be at least 0.6 seconds of
    // copying after the press became possible.
    EXPECT_LT(reads.load(), 300);
    EXPECT_TRUE(boxes_.empty());
}

// Calls ShowWriterFailure directly with ready-made exceptions. Three of the status codes come
// twice, because being offline replaces their own caption with the one that asks for a network.
TEST_F(ProtectTest, WriterFailuresGiveTheirBoxByStatusAndConnection)
{
    const struct {
        const char* what;
        // Made without throwing, in the form the function takes, so one table can hold exceptions
        // of unrelated types.
        std::exception_ptr failure;
        bool offline;
        std::u16string caption;  // empty: no box
    } cases[] = {
        {"the user's cancel", std::make_exception_ptr(KrUserCancelledException()), false, u""},
        {"district unknown online", std::make_exception_ptr(ToskException(TN_ERROR_UNKNOWN_DISTRICT, 0)), false,
         u"Unreachable Server Error"},
        {"district unknown offline", std::make_exception_ptr(ToskException(TN_ERROR_UNKNOWN_DISTRICT, 0)), true,
         u"Network Required to Proceed"},
        {"no connection online", std::make_exception_ptr(ToskException(TN_ERROR_NETWORK_CONNECT, 0)), false,
         u"Cannot Connect to Key Server"},
        {"no connection offline", std::make_exception_ptr(ToskException(TN_ERROR_NETWORK_CONNECT, 0)), true,
         u"Network Required to Proceed"},
        {"a bad address online", std::make_exception_ptr(ToskException(TN_ERROR_URL, 0)), false,
         u"Cannot Connect to Key Server"},
        {"a bad address offline", std::make_exception_ptr(ToskException(TN_ERROR_URL, 0)), true,
         u"Network Required to Proceed"},
        {"another status", std::make_exception_ptr(ToskException(TN_ERROR_GENERAL, 0)), false, u"Unexpected Error"},
        {"a stream failure", std::make_exception_ptr(std::ios_base::failure("bad")), false, u"Unexpected Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        // Set only around the one call, so an offline row cannot change the outcome of the row
        // after it.
        if (c.offline) setenv("KR_INET_OFFLINE", "1", 1);
        GlobalTools::ShowWriterFailure(window_, c.failure);
        unsetenv("KR_INET_OFFLINE");
        // The user's own cancel is the only failure here that shows nothing.
        ASSERT_EQ(boxes_.size(), c.caption.empty() ? 0u : 1u);
        if (!boxes_.empty()) {
            EXPECT_EQ(boxes_[0].caption, c.caption);
            EXPECT_EQ(boxes_[0].owner, window_);
        }
    }
}

// The box depends on the error code and, for ERROR_ACCESS_DENIED, also on the state of the file at
// the path. That is why the same code comes three times, with a read-only, a writable and a
// missing file.
TEST_F(ProtectTest, MoveFileErrorsShowOneBoxByCode)
{
    const std::string folder = root().path().string();
    const std::u16string readOnly = KrBase::WStringFromUTF8(folder + "/ro.pdf");
    const std::u16string writable = KrBase::WStringFromUTF8(folder + "/rw.pdf");
    // Its folder does not exist either, so nothing at this path can be looked up.
    const std::u16string missing = KrBase::WStringFromUTF8(folder + "/none/x.pdf");
    // The files have to be real, since the read-only attribute is read from the file system.
    for (const std::u16string& path : {readOnly, writable}) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    // The two network codes are told apart by a sentence added after the common text.
    // ERROR_ALREADY_EXISTS gives the same caption without one.
    const struct {
        DWORD code;
        std::u16string path;
        std::u16string caption;
        std::u16string inText;
    } cases[] = {
        {ERROR_ACCESS_DENIED, readOnly, u"File Creation Error", u"create the file  '"},
        {ERROR_ACCESS_DENIED, writable, u"File Access Denied", u"modify the file '"},
        {ERROR_ACCESS_DENIED, missing, u"File Access Denied", u"create the file '"},
        {ERROR_BAD_NETPATH, writable, u"File Unwritable Error",
         u"cannot be written.  Make sure you have sufficient "
         u"space on the disk and the file is not in use by "
         u"another application.  The network path was not found."},
        {ERROR_NETWORK_UNREACHABLE, writable, u"File Unwritable Error", u"  The network location cannot be reached."},
        {ERROR_DISK_FULL, writable, u"File Uncreatable Error", u"cannot be created"},
        {ERROR_FILE_SYSTEM_LIMITATION, writable, u"File System Not Supported",
         u"cannot be written in its folder: the file system there cannot keep track of the temporary files"},
        {ERROR_ALREADY_EXISTS, writable, u"File Unwritable Error", u"another application."},
        {ERROR_SHARING_VIOLATION, writable, u"File in Use Error", u"because another application has it open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        boxes_.clear();
        GlobalTools::ShowMoveFileErrors(window_, c.code, c.path);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, c.caption);
        // A part of the text is enough; on failure the whole text that was shown is printed.
        EXPECT_NE(boxes_[0].text.find(c.inText), std::u16string::npos) << platform::U8(boxes_[0].text);
        EXPECT_NE(boxes_[0].text.find(c.path), std::u16string::npos);
    }
    // Windows does not delete a read-only file, so the attribute is taken back before the test's
    // folder is cleared away.
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// One test in many parts, all on the same store and in this order. Each part sets the stored
// default it needs. A queued answer serves one turn of a dialog, so two answers in a row mean that
// the dialog had to come back, and a dialog nobody queued for would be one that should not open.
TEST_F(ProtectTest, DefaultIdentityFromTheStoreOrTheDialog)
{
    // Nothing stored: the dialog opens; an invalid address asks again, then the trimmed address.
    std::u16string retryCaption, retryText;
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"not an address"),
                                          ScriptedDriver::PressButton(IDOK)}));
    // Answers the second turn, after the first text was refused. It reads the changed caption and
    // prompt before typing.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        retryCaption = view.caption;
        if (const auto* prompt = view.Control(IDC_STATIC)) retryText = prompt->text;
        // The refused text appears in the prompt, not in the edit field, which comes back empty.
        EXPECT_EQ(view.Control(IDC_DEFAULT_IDENTITY_EDIT)->text, u"");
        // Blanks in front and a line break behind, as a pasted address may have; only the address
        // itself may be looked up and stored.
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_DEFAULT_IDENTITY_EDIT), u"  ann@open.test\r\n");
        platform::ui::PressId(view.hwnd, IDOK);
    });
    DefaultIdentityController first(window_, lib, store);
    ASSERT_TRUE(first.GetDefaultIdentity());
    ASSERT_NE(first.GetIdentity(), nullptr);
    EXPECT_EQ(first.GetIdentity()->CommonName(), "ann@open.test");
    EXPECT_EQ(retryCaption, u"Re-select Default Email Identity");
    EXPECT_EQ(retryText, u"'not an address' is not a valid email address.  Please try again:");
    const std::u16string district = KrBase::WStringFromA(first.GetIdentity()->DistrictName());
    // The controller writes the answer back as address!district, with the district found by the
    // lookup.
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"ann@open.test!" + district);

    // A stored default is looked up by its address and written again with the district found.
    store->SetDefaultEnrollment(u"ann@open.test", u"stale.district");
    DefaultIdentityController second(window_, lib, store);
    // No dialog answer is queued here: the stored address has to be enough. If it fails, the
    // caption of the first box is printed as a hint.
    ASSERT_TRUE(second.GetDefaultIdentity()) << (boxes_.empty() ? "" : platform::U8(boxes_[0].caption));
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"ann@open.test!" + district);

    // Offline with a stored default whose key must be fetched: the network box, false.
    store->SetDefaultEnrollment(u"bob@open.test", district);
    // Nothing listens on a closed port, so a connection fails at once instead of running into a
    // timeout. The route stays in place for the next two parts, the online one and the one from
    // the dialog.
    RouteKeyServer("open.test", static_cast<uint16_t>(ClosedPort()));
    setenv("KR_INET_OFFLINE", "1", 1);
    boxes_.clear();
    DefaultIdentityController offline(window_, lib, store);
    EXPECT_FALSE(offline.GetDefaultIdentity());
    // Cleared before the next part, which meets the same closed port online and must get the other
    // caption.
    unsetenv("KR_INET_OFFLINE");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Network Required to Proceed");
    // Online with the key server unreachable: the stored default's key server is told as not
    // answering, as the dialog's is below.
    boxes_.clear();
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Cannot Connect to Key Server");
    // From the dialog, the same server gives the box of text 209, and the dialog stays open.
    store->SetDefaultEnrollment(u"", u"");
    boxes_.clear();
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"bob@open.test"),
                                          ScriptedDriver::PressButton(IDOK)}));
    // The second turn of the same dialog: the failed key download left it open, and only this
    // Cancel ends it.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Cannot Connect to Key Server");
    // Port 0 ends the redirection, so the following parts reach the district's own key server
    // again.
    RouteKeyServer("open.test", 0);
    RouteKeyServer("", 0);

    // A refused key for the stored address opens the dialog; Cancel there gives false silently.
    store->SetDefaultEnrollment(u"dan@open.test", district);
    // The key server answers this district with status 401 until the forcing is set back to none.
    // No key was fetched for dan before, so the request has to be made and refused.
    Force("open.test", "http:401");
    boxes_.clear();
    bool asked = false;
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        asked = true;
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    Force("open.test", "none");
    // No box tells of the refusal, so the flag is the only sign that the dialog came up.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(boxes_.empty());

    // Cancel in the wait dialog keeps the dialog open with the typed address selected. The key
    // server holds the download until Cancel is pressed: one that refused at once could end it
    // first, and its failure would be told.
    store->SetDefaultEnrollment(u"", u"");
    // Takes connections and does not answer them, so the wait dialog stays up for as long as the
    // test needs.
    krdistrict::SilentServer silent;
    RouteKeyServer("open.test", silent.port);
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"eve@open.test"),
                                          ScriptedDriver::PressButton(IDOK)}));
    driver_->Queue(Match::Template(IDD_PROGRESS), [&silent](const WindowView& view) {
        // Waits for up to a minute until the download has connected, so that Cancel really meets a
        // running request.
        EXPECT_TRUE(silent.WaitForClient(60000));
        platform::ui::PressId(view.hwnd, IDCANCEL);
        // Ends the held connection after the press, so nothing is left waiting on it.
        silent.Close();
    });
    DWORD selection = 0;
    std::u16string kept;
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        HWND edit = GetDlgItem(view.hwnd, IDC_DEFAULT_IDENTITY_EDIT);
        kept = view.Control(IDC_DEFAULT_IDENTITY_EDIT)->text;
        selection = static_cast<DWORD>(SendMessageW(edit, EM_GETSEL, 0, 0));
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    RouteKeyServer("open.test", 0);
    RouteKeyServer("", 0);
    EXPECT_EQ(kept, u"eve@open.test");
    EXPECT_EQ(LOWORD(selection), 0);
    EXPECT_EQ(HIWORD(selection), kept.size());
    EXPECT_TRUE(boxes_.empty());

    // A stored address without a district is told, and the dialog opens for another address.
    store->SetDefaultEnrollment(u"x@nowhere.invalid", u"old.district");
    boxes_.clear();
    bool opened = false;
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        opened = true;
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    // Both have to happen: the box about the address and the dialog for another one. A refused
    // key, by contrast, opened the dialog without a box.
    EXPECT_TRUE(opened);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"No District for User");
    EXPECT_NE(boxes_[0].text.find(u"'x@nowhere.invalid'"), std::u16string::npos);

    // Nothing stored and the dialog cancelled, or closed by the close-dialogs message: false, silently.
    store->SetDefaultEnrollment(u"", u"");
    boxes_.clear();
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   [](const WindowView& view) { PostMessageW(view.hwnd, KrBase::GetCloseDialogsMessage(), 0, 0); });
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    EXPECT_TRUE(boxes_.empty());
}

// The dialog shows its rows sorted, while ChosenIndex counts in the caller's order. With {zed,
// ann} given, ann is row 0 on screen but index 1 for the caller.
TEST_F(ProtectTest, TheChosenDecryptorKeepsItsPlaceInTheGivenList)
{
    // Given in an order that differs from the sorted one.
    std::shared_ptr<ToskIdentity> zed = Person("zed@open.test");
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    std::vector<std::u16string> rows;
    std::u16string caption;
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& view) {
        caption = view.caption;
        rows = view.Control(IDC_IDENTITY_LIST)->items;
        // Nothing is chosen beforehand, so pressing OK at once is a case of its own.
        EXPECT_TRUE(view.Control(IDC_IDENTITY_LIST)->selected.empty());
        // OK with no row chosen says why nothing happened; then the first row (ann) is used.
        platform::ui::PressId(view.hwnd, IDOK);
        // Reached in the same turn: the message about the missing choice has been closed and the
        // dialog is still there.
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 0);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    CSelectDecryptorIdentityDialog dialog(u"report.pdf", {zed, ann}, lib, store);
    boxes_.clear();
    ASSERT_EQ(dialog.DoModal(window_), IDOK);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"No Identity Chosen");
    EXPECT_EQ(boxes_[0].text,
              u"No identity is chosen.  Choose the identity to decrypt with in the list, then click "
              u"Use Selected Identity.");
    EXPECT_EQ(caption, u"Select Your Identity - report.pdf");
    EXPECT_EQ(rows, (std::vector<std::u16string>{u"ann@open.test", u"zed@open.test"}));
    EXPECT_EQ(dialog.ChosenIdentity(), ann);
    // The place in the list as given, not the row that was picked.
    EXPECT_EQ(dialog.ChosenIndex(), 1);
    // The dialog returns IDOK only after the key is in the store, so a caller can decrypt straight
    // away.
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));

    // Help that cannot be shown (no viewer here) says so in a box over the dialog, which stays.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    boxes_.clear();
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& view) {
        platform::ui::PressId(view.hwnd, IDC_HELP_BUTTON);
        // Still possible after the help message, which shows that the failure did not close the
        // dialog.
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    CSelectDecryptorIdentityDialog helped(u"x", {zed, ann}, lib, store);
    EXPECT_EQ(helped.DoModal(window_), IDCANCEL);
    // The journal mode is a setting of the process, so it goes back before the checks that could
    // end the test.
    platform::ClearLaunchJournalModeSetting();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Help");
    // A search that may start only at position 0 is a test for the beginning of the text; the path
    // that follows differs between runs.
    EXPECT_EQ(boxes_[0].text.rfind(u"Help cannot be shown: the help file '", 0), 0u);

    // A refused key: the unauthorised-identity box, the dialog stays open until cancelled.
    Force("open.test", "http:401");
    boxes_.clear();
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& view) {
        // Row 1 is zed, whose key has not been fetched. ann's is in the store since the first
        // part, so choosing her would not have to ask the server.
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    CSelectDecryptorIdentityDialog refused(u"x", {zed, ann}, lib, store);
    EXPECT_EQ(refused.DoModal(window_), IDCANCEL);
    Force("open.test", "none");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Identity Selection Error");
    EXPECT_NE(boxes_[0].text.find(u"zed@open.test"), std::u16string::npos);
    // The picked row does not count as chosen when its key could not be had.
    EXPECT_EQ(refused.ChosenIdentity(), nullptr);
}

// Each row breaks the way to the key server differently, picks the same person and expects at most
// one box. The dialog then has its second turn, with the rows unchanged, and is cancelled.
TEST_F(ProtectTest, EachKeyFailureOfTheChosenIdentityIsToldOnceAndKeepsTheChoiceOpen)
{
    // The key server is given three seconds before it counts as silent: set before the store first
    // reads it (it keeps what it read), else the silent server is waited for the default ten.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrCOM", u"keyDownloadTransportTimeout", 3);
    std::shared_ptr<ToskIdentity> zed = Person("zed@open.test");
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    // Serves two rows: one lets the download run into the three-second timeout, the other presses
    // Cancel while it waits.
    krdistrict::SilentServer silent;
    const uint16_t closed = static_cast<uint16_t>(ClosedPort());
    struct Case {
        const char* what;
        // set brings the fault about just before the dialog opens, reset takes it back right
        // after. The key-server route is reset in the loop for all rows.
        std::function<void()> set, reset;
        std::u16string box;  // empty: none
    } cases[] = {
        {"offline, the key server unreachable",
         [&] {
             setenv("KR_INET_OFFLINE", "1", 1);
             RouteKeyServer("open.test", closed);
         },
         [] { unsetenv("KR_INET_OFFLINE"); }, u"Network Required to Proceed"},
        {"online, the key server unreachable", [&] { RouteKeyServer("open.test", closed); }, [] {},
         u"Cannot Connect to Key Server"},
        {"the key server never answers", [&] { RouteKeyServer("open.test", silent.port); }, [] {},
         u"Unreachable Server Error"},
        {"the district's authority not trusted", [] { unsetenv("KR_INET_EXTRA_CA"); }, [this] { TrustBoth(); },
         u"Untrusted Key Server"},
        {"the wait cancelled",
         [&] {
             RouteKeyServer("open.test", silent.port);
             // Queued by the row itself, since only this row answers the wait dialog; in the
             // others it has to go away on its own.
             driver_->Queue(Match::Template(IDD_PROGRESS), [&silent](const WindowView& view) {
                 EXPECT_TRUE(silent.WaitForClient(60000));
                 platform::ui::PressId(view.hwnd, IDCANCEL);
             });
         },
         [] {}, u""},
        {"a malformed answer", [] { Force("open.test", "broken:truncated"); }, [] { Force("open.test", "none"); },
         u"Unexpected Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        // Counts the turns of the dialog: one would mean that the failure closed it.
        int shown = 0;
        // zed (row 1) is chosen; the dialog stays open with its list as it was, and is cancelled.
        driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& view) {
            ++shown;
            platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
            platform::ui::PressId(view.hwnd, IDOK);
        });
        std::vector<std::u16string> rows;
        driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& view) {
            ++shown;
            rows = view.Control(IDC_IDENTITY_LIST)->items;
            platform::ui::PressId(view.hwnd, IDCANCEL);
        });
        // Runs after both answers are queued and right before the dialog, so the fault covers
        // nothing but the key download.
        c.set();
        CSelectDecryptorIdentityDialog dialog(u"x.pdf", {zed, ann}, lib, store);
        EXPECT_EQ(dialog.DoModal(window_), IDCANCEL);
        // Undone before the checks: a failed ASSERT leaves the test, and the fault must not stay
        // behind in the environment or the server.
        c.reset();
        RouteKeyServer("", 0);
        EXPECT_EQ(shown, 2);
        EXPECT_EQ(rows, (std::vector<std::u16string>{u"ann@open.test", u"zed@open.test"}));
        ASSERT_EQ(boxes_.size(), c.box.empty() ? 0u : 1u);
        if (!boxes_.empty()) {
            EXPECT_EQ(boxes_[0].caption, c.box);
        }
        EXPECT_EQ(dialog.ChosenIdentity(), nullptr);
        // Also what the next row depends on, since with zed's key stored it would not ask the
        // server at all.
        EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*zed));
    }

    // A locked store asks for the local password first; cancelling that prompt keeps the choice
    // open without a message, and no key is asked for.
    ASSERT_TRUE(store->SetPasshash(u"", u"local"));
    // The store, the library and the shared library are let go in turn. The password just set is
    // still known to them, and only a library made anew opens the store as locked.
    store.reset();
    lib.reset();
    ReleaseSharedToskLib();
    lib = GetSharedToskLib(u"");
    // The new library does not have the fixture's policy, so it gets a minimal one before a store
    // is opened on it.
    lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
    store = NewStore();
    // The state this part needs: a password is set but has not been entered.
    ASSERT_TRUE(store->GetHasPasshash() && !store->GetHasPasskey());
    boxes_.clear();
    Requests();
    bool asked = false;
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [](const WindowView& view) {
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    driver_->Queue(Match::Template(IDD_LOCAL_PASSWORD), [&](const WindowView& view) {
        asked = true;
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    // Cancelling the password prompt goes back to the choice, which needs this answer to end.
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    CSelectDecryptorIdentityDialog locked(u"x.pdf", {zed, ann}, lib, store);
    EXPECT_EQ(locked.DoModal(window_), IDCANCEL);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(boxes_.empty());
    // The password comes before the network: without it no request leaves at all.
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(locked.ChosenIdentity(), nullptr);
}

// Withdraws the trust in the district's authority at three points: encrypting, the stored default,
// and an address typed in the dialog. Each time there is one box, and neither a key nor a changed
// default may be left in the store.
TEST_F(ProtectTest, AnUntrustedKeyServerIsToldOnceWhenProtectingAndForTheDefaultIdentity)
{
    // The district's authority is left out while the encryptor's keys are fetched: protecting a
    // stream tells it once and writes nothing.
    std::shared_ptr<ToskIdentity> ann = Person("ann@open.test");
    // With the key already stored, the encryption would not contact the key server and the missing
    // trust would not show.
    ASSERT_FALSE(store->HaveDecryptionKeyForIdentity(*ann));
    const std::u16string district = KrBase::WStringFromA(ann->DistrictName());
    // Done only after the lookups above, which need the connection to be trusted. TrustBoth puts
    // the setting back before the results are checked.
    unsetenv("KR_INET_EXTRA_CA");
    bool cancelled = false;
    const std::string written = Encrypt(ann, {}, doccomtest::NewFakeStream("content"), &cancelled);
    TrustBoth();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Untrusted Key Server");
    EXPECT_EQ(boxes_[0].owner, window_);

    // The stored default identity: told once, false, and the stored default stays.
    boxes_.clear();
    store->SetDefaultEnrollment(u"ann@open.test", district);
    unsetenv("KR_INET_EXTRA_CA");
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    TrustBoth();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Untrusted Key Server");
    // The failure does not overwrite the stored default, so the next attempt starts from the same
    // address.
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"ann@open.test!" + district);

    // Typed in the dialog: told once, and the dialog stays open with the address selected.
    boxes_.clear();
    store->SetDefaultEnrollment(u"", u"");
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"ann@open.test"),
                                          ScriptedDriver::PressButton(IDOK)}));
    std::u16string kept;
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), [&](const WindowView& view) {
        // Read in the second turn: the typed address is still there and does not have to be typed
        // again.
        kept = view.Control(IDC_DEFAULT_IDENTITY_EDIT)->text;
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    unsetenv("KR_INET_EXTRA_CA");
    EXPECT_FALSE(DefaultIdentityController(window_, lib, store).GetDefaultIdentity());
    TrustBoth();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, u"Untrusted Key Server");
    EXPECT_EQ(kept, u"ann@open.test");
    // The separator alone, with an empty address and an empty district: still nothing stored.
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"!");
    EXPECT_FALSE(store->HaveDecryptionKeyForIdentity(*ann));
}

// Two threads play two parts. This one sits in the modal dialogs of GetDefaultIdentity, while the
// other acts as the browser: it takes the started address from the launch journal, signs in and
// hands the answer to the identity manager.
TEST_F(ProtectTest, ABrowserSignInFromTheDefaultIdentityDialogEndsWithTheKeyStored)
{
    // The default browser for https, started through the launch journal.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
    // The three values by which Windows knows a program for a URL scheme: the class name, the URL
    // Protocol mark and the open command, where %1 stands for the address.
    for (const auto& [key, value, name] :
         {std::tuple<std::u16string, std::u16string, LPCWSTR>{u"https", u"URL:https", nullptr},
          {u"https", u"", u"URL Protocol"},
          {u"https\\shell\\open\\command", u"/opt/browser \"%1\"", nullptr}}) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the closing null: URL:https has 9 characters, so (9 +
        // 1) * 2 = 20.
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(k);
    }
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps({ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, u"sam@sign.test"),
                                          ScriptedDriver::PressButton(IDOK)}));
    driver_->Queue(Match::Template(IDD_WEBAUTH_COMMENCE), ScriptedDriver::PressButton(IDOK));
    const Match finish = Match::Template(IDD_WEBAUTH_FINISH);
    // Announced before the thread starts, so the window cannot come up before somebody is waiting
    // for it.
    driver_->Expect(finish);
    // Has to be a thread of its own, since GetDefaultIdentity does not return until the last
    // dialog is closed.
    std::thread browser([&] {
        auto shown = driver_->WaitForWindow(finish);
        // An ASSERT in this lambda leaves only the lambda, not the test.
        ASSERT_TRUE(shown.has_value());
        std::vector<platform::LaunchRecord> launched;
        // Looks up to 500 times with 10 ms between, about five seconds, because the window can be
        // visible before the launch has been recorded.
        for (int i = 0; i < 500 && launched.empty(); ++i) {
            launched = platform::ReadLaunchJournal();
            if (launched.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(launched.size(), 1u);
        const std::string document = SignIn(KrBase::UTF8StringFromW(launched[0].file), kSignUser, kSignPassword);
        auto manager = std::make_shared<KrIdentityManagerImpl>();
        // The manager works on a store of its own, not on the one the waiting dialog uses. The key
        // therefore has to reach the dialog through what is stored.
        manager->SetStored(NewStore());
        bool success = false;
        std::u16string address;
        manager->ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(document), success, address);
        EXPECT_TRUE(success);
        for (int i = 0; i < 1000; ++i) {
            // Gives false until the press can be made, so this waits for Proceed to become
            // enabled, for about ten seconds.
            if (platform::ui::PressId(shown->hwnd, IDC_WEBAUTH_PROCEED)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "Proceed never became enabled";
        // Without this the modal dialog would stay open, GetDefaultIdentity would not return, and
        // the test would hang instead of failing.
        platform::ui::PressId(shown->hwnd, IDCANCEL);
    });
    DefaultIdentityController controller(window_, lib, store);
    EXPECT_TRUE(controller.GetDefaultIdentity());
    // Comes before the first ASSERT below: leaving the test with the thread still joinable would
    // end the whole process.
    browser.join();
    platform::ClearLaunchJournalModeSetting();
    ASSERT_NE(controller.GetIdentity(), nullptr);
    // Asked of the fixture's store, although the answer was taken in through the other one.
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*controller.GetIdentity()));
    EXPECT_EQ(store->GetDefaultEnrollmentName().rfind(u"sam@sign.test!", 0), 0u);
    EXPECT_TRUE(boxes_.empty());
}

// The file name goes in for the first %s only. A caption without one stays as it is and does not
// get the name added, and a second one is left as text.
TEST(SelectDecryptorCaption, OnlyTheFirstPlaceholderTakesTheFileName)
{
    const struct {
        std::u16string caption;
        std::u16string expected;
    } cases[] = {
        {u"Select Your Identity", u"Select Your Identity"},
        {u"Select Your Identity - %s", u"Select Your Identity - a.pdf"},
        {u"%s and %s", u"a.pdf and %s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSelectDecryptorIdentityDialog::CaptionWithFileName(c.caption, u"a.pdf"), c.expected);
}

}  // namespace
