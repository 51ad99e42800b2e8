// The add-in's shared helpers, and the hand-over flags between the mail client's and the word
// processor's processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/mapi_testing.h"
#include "platform/oleacc.h"

namespace {

using platform::com::ComPtr;
namespace mail = platform::mail;

// Calls the shared helper functions directly and compares their answers with literal values. A
// second fixture creates a mailbox and logs on to it, so that the message helpers work on a
// message opened from a store. The hand-over tests fork a process that plays one of the two
// programs and reports one byte back through a pipe, while the test's own process or another fork
// plays the reader. The on-read switch and the two Send Secure flags outlive the call that sets
// them, so their tests first check that they are clear and leave them clear.
class KrUtilsTest : public platform::testing::PlatformRootTest {};

TEST_F(KrUtilsTest, ValidEmail)
{
    // The table pins the rule down: exactly one '@', no space, and a '.' somewhere after the '@'.
    // Text around these marks is not required, so "@." passes, while ".@" fails because its dot
    // comes too early.
    const struct {
        const char* address;
        bool valid;
    } cases[] = {
        {"alice@example.test", true},
        {"first.last@example", false},
        {"a@b@example.test", false},
        {"alice @example.test", false},
        {"alice.example.test", false},
        {"@.", true},
        {"alice@.", true},
        {"", false},
        {".@", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.address), c.valid) << c.address;
}

TEST_F(KrUtilsTest, GetStringCutsTerminatesAndReportsIt)
{
    // Room for 15 characters and the terminator: "Authenticated b" is the first 15 of the 40.
    char buffer[16];
    // "Authenticated by %s" with a 23-character name: 40 characters.
    EXPECT_EQ(GetString(buffer, sizeof buffer, 169, "district.example.test12"), HRESULT_FROM_WIN32(122));
    EXPECT_EQ(std::string(buffer), "Authenticated b");
    // With size 0 there is no room even for a terminator, so this is an argument error and not a
    // cut text.
    EXPECT_EQ(GetString(buffer, 0, 169, "x"), E_INVALIDARG);
    // 13 characters and the terminator need 14 of the 16 bytes, so nothing is cut.
    EXPECT_EQ(GetString(buffer, sizeof buffer, 170, "bob"), S_OK);
    EXPECT_EQ(std::string(buffer), "Signed by bob");
    // A text holding '%' is an argument and comes out as it is.
    char wide[64];
    EXPECT_EQ(GetString(wide, sizeof wide, 170, "%s%n%d"), S_OK);
    EXPECT_EQ(std::string(wide), "Signed by %s%n%d");
    // An id without a text is not reported as an error: the result is S_OK and the buffer holds an
    // empty string, so a caller can tell only by looking at the text.
    EXPECT_EQ(GetString(buffer, sizeof buffer, 9999), S_OK);
    EXPECT_EQ(std::string(buffer), "");
}

TEST_F(KrUtilsTest, StartupFailureTexts)
{
    // The index is the failure code. The null entry at 3 marks a code whose text is checked only
    // by its common beginning.
    const char* const expected[] = {
        "Orvanta Postvane cannot be started.  Unable to download client policy. Please check your network "
        "connection and try again",
        "Orvanta Postvane cannot be started.  Unable to load client policy.",
        "Orvanta Postvane cannot be started.  Unable to load KrCOM.dll.",
        nullptr,
        "Orvanta Postvane cannot be started.  Unable to connect to Outlook.",
        "Orvanta Postvane cannot be started.  Unsupported Outlook version.",
        "Orvanta Postvane could not be loaded.",
        "Orvanta Postvane cannot be started.  Unable to connect to mail system.",
    };
    for (int code = 0; code < 8; ++code) {
        std::string text = StartupFailureText(code);
        if (expected[code]) {
            EXPECT_EQ(text, expected[code]) << code;
        } else {
            // rfind with position 0 can match only at the start of the text. The prefix is 37
            // characters long with its two trailing spaces, so a longer text proves that a reason
            // follows it.
            EXPECT_EQ(text.rfind("Orvanta Postvane cannot be started.  ", 0), 0u) << text;
            EXPECT_GT(text.size(), 37u);
        }
    }
    // 8 and -1 lie just outside the range 0 to 7 and give an empty text.
    EXPECT_EQ(StartupFailureText(8), "");
    EXPECT_EQ(StartupFailureText(-1), "");
}

TEST_F(KrUtilsTest, FindsChildWindowsByClassPrefixAndId)
{
    // The tree is parent > other (id 7) and parent > box > body (id 0x1006). The wanted window is
    // a grandchild, so a search of direct children alone would miss it.
    HWND parent =
        CreateWindowExW(0, u"STATIC", u"frame", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    HWND other = CreateWindowExW(0, u"RichEdit20A", u"", WS_CHILD, 0, 0, 1, 1, parent, reinterpret_cast<HMENU>(7),
                                 nullptr, nullptr);
    HWND box = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 0, 0, 1, 1, parent, nullptr, nullptr, nullptr);
    HWND body = CreateWindowExW(0, u"RichEdit20A", u"", WS_CHILD, 0, 0, 1, 1, box, reinterpret_cast<HMENU>(0x1006),
                                nullptr, nullptr);
    ASSERT_TRUE(other && box && body);
    EXPECT_EQ(KrFindChildWnd("RichEdit20", parent, 0x1006), body);
    // Id 0 accepts any control id, so the first window of the class is returned, here the one with
    // id 7.
    EXPECT_EQ(KrFindChildWnd("RichEdit20", parent, 0), other);
    // The class prefix is compared with regard to case.
    EXPECT_EQ(KrFindChildWnd("richedit20", parent, 0), nullptr);
    // An empty prefix would fit every class name; it has to find nothing instead, even with an id
    // that exists.
    EXPECT_EQ(KrFindChildWnd("", parent, 0x1006), nullptr);
    EXPECT_EQ(KrFindChildWnd("RichEdit20", parent, 0x1007), nullptr);

    EXPECT_EQ(KrGetClassName(body), "RichEdit20A");
    // Destroying the parent destroys its descendants too, so `body` is a stale handle in the next
    // check and must give an empty name.
    DestroyWindow(parent);
    EXPECT_EQ(KrGetClassName(body), "");
    EXPECT_EQ(KrGetClassName(nullptr), "");
}

// An Office object (a command bar control) that is accessible and reaches a window through its
// parent, or one without any window.
class FakeControl : public platform::com::Object<FakeControl, IAccessible> {
public:
    explicit FakeControl(IDispatch* parent) : parent_(parent) {}
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_accParent(IDispatch** parent) override
    {
        // S_FALSE with a null pointer is a successful call that has no parent to give, so a caller
        // that tests only for failure would go on with null.
        if (!parent_) {
            *parent = nullptr;
            return S_FALSE;
        }
        return parent_.CopyTo(parent);
    }
    STDMETHODIMP get_accChildCount(LONG* count) override
    {
        *count = 0;
        return S_OK;
    }
    // The child count is 0, so no child id can be valid here.
    STDMETHODIMP get_accChild(VARIANT, IDispatch**) override { return E_INVALIDARG; }
    STDMETHODIMP get_accName(VARIANT, BSTR* name) override
    {
        *name = SysAllocString(u"Send Secure");
        return S_OK;
    }
    STDMETHODIMP get_accRole(VARIANT, VARIANT* role) override
    {
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_PUSHBUTTON;
        return S_OK;
    }

private:
    ComPtr<IDispatch> parent_;
};

TEST_F(KrUtilsTest, RootWindowFromAnAccessibleOfficeObject)
{
    HWND top = CreateWindowExW(0, u"STATIC", u"mail", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HWND bar = CreateWindowExW(0, u"STATIC", u"bar", WS_CHILD, 0, 0, 1, 1, top, nullptr, nullptr, nullptr);
    ASSERT_TRUE(top && bar);
    ComPtr<IDispatch> barObject;
    // This is the accessible object of the bar's own window; the control gets it as its parent.
    ASSERT_EQ(AccessibleObjectFromWindow(bar, OBJID_WINDOW, IID_PPV_ARGS(&barObject)), S_OK);
    ComPtr<IUnknown> control;
    ASSERT_EQ(FakeControl::CreateInstance(nullptr, IID_PPV_ARGS(&control), barObject.Get()), S_OK);
    // The control has no window of its own. The way leads from it to its parent, from there to the
    // window `bar`, and on to that window's root, so the answer is `top` and not `bar`.
    EXPECT_EQ(RootWindowFromMsoObject(control.Get()), top);

    ComPtr<IUnknown> loose;
    ASSERT_EQ(FakeControl::CreateInstance(nullptr, IID_PPV_ARGS(&loose), nullptr), S_OK);
    // Each way of having no window ends in null: no parent, no object at all, and below an object
    // (a stream) that does not offer IAccessible.
    EXPECT_EQ(RootWindowFromMsoObject(loose.Get()), nullptr);
    EXPECT_EQ(RootWindowFromMsoObject(nullptr), nullptr);
    ComPtr<IUnknown> notAccessible;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, reinterpret_cast<IStream**>(&notAccessible)), S_OK);
    EXPECT_EQ(RootWindowFromMsoObject(notAccessible.Get()), nullptr);

    // The window's own accessible object: its children and its name.
    ComPtr<IAccessible> topObject;
    ASSERT_EQ(AccessibleObjectFromWindow(top, OBJID_WINDOW, IID_PPV_ARGS(&topObject)), S_OK);
    VARIANT children[2];
    LONG obtained = 0;
    // Two children are asked for and only one exists, which AccessibleChildren reports as S_FALSE
    // with the true number in `obtained`.
    EXPECT_EQ(AccessibleChildren(topObject.Get(), 0, 2, children, &obtained), S_FALSE);
    ASSERT_EQ(obtained, 1);
    ASSERT_EQ(children[0].vt, VT_DISPATCH);
    ComPtr<IAccessible> child;
    ASSERT_EQ(children[0].pdispVal->QueryInterface(IID_PPV_ARGS(&child)), S_OK);
    // Releases the reference held by the variant; `child` holds its own from QueryInterface.
    VariantClear(&children[0]);
    HWND found = nullptr;
    EXPECT_EQ(WindowFromAccessibleObject(child.Get(), &found), S_OK);
    EXPECT_EQ(found, bar);
    VARIANT self;
    VariantInit(&self);
    // CHILDID_SELF asks for the name of the object itself and not of one of its children.
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    ASSERT_EQ(child->get_accName(self, &name), S_OK);
    EXPECT_EQ(std::u16string(name), u"bar");
    SysFreeString(name);
    DestroyWindow(top);
}

TEST_F(KrUtilsTest, TemporaryFolderThatDoesNotFitFails)
{
    // Two names of 145 characters and a separator make 291, more than the 260 bytes of the buffer
    // below even without the root. One single name of that length would exceed the usual file name
    // limit of 255.
    std::filesystem::path folder = root().path() / std::string(145, 't') / std::string(145, 'u');
    std::filesystem::create_directories(folder);
    const char* old = std::getenv("TMP");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("TMP", folder.c_str(), 1);
    char buffer[260];
    EXPECT_EQ(SetTempPath(buffer), E_FAIL);
    ::setenv("TMP", root().path().c_str(), 1);
    EXPECT_EQ(SetTempPath(buffer), S_OK);
    // The folder comes back with a closing slash that TMP did not have, so a file name can be
    // appended directly.
    EXPECT_EQ(std::string(buffer), root().path().string() + "/");
    if (old) {
        ::setenv("TMP", saved.c_str(), 1);
    } else {
        ::unsetenv("TMP");
    }

    // The name is joined to the folder as it stands, so the folder must already end in a slash.
    // The result belongs to the caller, who releases it with free.
    char* dump = AppendDump("/state/");
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump), "/state/qxdebug.txt");
    std::free(dump);
}

TEST_F(KrUtilsTest, ReadPathSwitch)
{
    EXPECT_FALSE(OnReadDisabled());
    SetOnReadDisabled();
    EXPECT_TRUE(OnReadDisabled());
    ClearOnReadDisabled();
    EXPECT_FALSE(OnReadDisabled());
}

// ---------------------------------------------------------------------------------------------
// Single message properties

class MessagePropertyTest : public platform::testing::PlatformRootTest {
protected:
    // The order matters: the test root comes first, MAPI must be initialized before it is used,
    // and the logon names no profile, so one has to exist by then.
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup mailbox;
        mailbox.displayName = u"Mailbox";
        mailbox.provider = mail::kPrivateMailboxProvider;
        mailbox.isDefault = true;
        ASSERT_EQ(mail::CreateProfile("Outlook", {mailbox}, true), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session_), S_OK);
    }
    void TearDown() override
    {
        // The session must be released while MAPI is still initialized; after MAPIUninitialize the
        // release would reach into a subsystem that is gone.
        session_ = nullptr;
        MAPIUninitialize();
        PlatformRootTest::TearDown();
    }
    // Puts a message with the given properties into the Inbox and opens it again by its entry id,
    // so the helpers get a message from the store. It uses EXPECT because gtest's ASSERT macros
    // need a function returning void; after a failure the returned pointer may be null.
    ComPtr<IMessage> Message(const mail::PropertyRow& row)
    {
        std::string entryId;
        EXPECT_EQ(mail::AddMessage("Outlook", mail::FolderEntryId("Outlook", 0, u"Inbox"), {row, {}, {}}, &entryId),
                  S_OK);
        ComPtr<IMessage> message;
        ULONG type = 0;
        // Best access asks for a writable message where that is possible, which the encrypted mark
        // needs.
        EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(entryId.size()), reinterpret_cast<LPENTRYID>(entryId.data()),
                                      &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        return message;
    }
    ComPtr<IMAPISession> session_;
};

TEST_F(MessagePropertyTest, SubjectAndEncryptedMark)
{
    ComPtr<IMessage> plain = Message({mail::Property::String8(0x0037, "Budget")});
    std::string text = "before";
    EXPECT_TRUE(KrGetSubjectTextFromOutlookMsg(plain.Get(), text));
    EXPECT_EQ(text, "Budget");

    // This message has a property but no subject. The helper must return false and leave the
    // caller's text as it was, not empty it.
    ComPtr<IMessage> none = Message({mail::Property::Long(0x6600, 1)});
    text = "before";
    EXPECT_FALSE(KrGetSubjectTextFromOutlookMsg(none.Get(), text));
    EXPECT_EQ(text, "before");
    EXPECT_FALSE(KrGetSubjectTextFromOutlookMsg(nullptr, text));

    KrSetCustomOrvantaEncryptedProperty(none.Get());
    LPSPropValue mark = nullptr;
    // The property did not exist on this message before. The call adds it with the value 0, so
    // what changes is its presence.
    ASSERT_EQ(HrGetOneProp(none.Get(), PR_ORVANTAENCRYPTED, &mark), S_OK);
    EXPECT_EQ(mark->ulPropTag, PR_ORVANTAENCRYPTED);
    EXPECT_EQ(mark->Value.b, 0);
    // HrGetOneProp allocates the value, and the caller has to free it.
    MAPIFreeBuffer(mark);
    KrSetCustomOrvantaEncryptedProperty(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Hand-over flags, with the word processor's copy in a second process

// A forked process that runs `body` and reports its result; it stays (holding what it made)
// until killed when `stay` is set.
class OtherProcess {
public:
    // Returns only after the child has run `body`, because the read below waits for its byte.
    // Whatever the child set is therefore in place when the next line of the test runs.
    OtherProcess(std::function<int()> body, bool stay)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // The result travels as one char, so `body` should return small numbers only.
            char rc = static_cast<char>(body());
            (void)!::write(fds[1], &rc, 1);
            // A staying child keeps its handles open until it is killed. The other kind leaves
            // through _exit, which skips the test program's exit handlers and destructors in the
            // copy.
            if (stay) {
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        char rc = -1;
        // The parent has closed its writing end, so a child that dies before writing gives end of
        // file, and the result is -1 instead of a wait without end.
        if (::read(fds[0], &rc, 1) != 1) rc = -1;
        ::close(fds[0]);
        result_ = rc;
        if (!stay) Reap();
    }
    ~OtherProcess() { Kill(); }
    int result() const { return result_; }
    void Kill()
    {
        // The check is vital: after Reap the id is -1, and kill with -1 would signal every process
        // the user may signal. It also makes a second Kill harmless.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }

private:
    void Reap()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int result_ = -1;
};

TEST_F(KrUtilsTest, SendSecureFromWordIsOneAtomWithEveryPressCounted)
{
    EXPECT_FALSE(SendSecureFromWordFlag());
    // The process presses twice and has ended before the flag is read, so the flag must outlive
    // its maker.
    OtherProcess word([] { return SetSendSecureFromWordFlag() != 0 && SetSendSecureFromWordFlag() != 0 ? 0 : 1; },
                      false);
    ASSERT_EQ(word.result(), 0);
    EXPECT_TRUE(SendSecureFromWordFlag());
    // One reset has to undo both presses; taking off a single count would leave the flag set.
    ResetSendSecureFromWordFlag();
    EXPECT_FALSE(SendSecureFromWordFlag());
    ResetSendSecureFromWordFlag();  // nothing left: returns at once
}

TEST_F(KrUtilsTest, ActiveWordWindowIsSharedAndNotZeroedByTheReader)
{
    // The word processor's side stores a window and stays; the mail client's side (a process of
    // its own, whose first call makes its view) reads it without zeroing it.
    OtherProcess word(
        [] {
            // 0x1234 is only a recognizable value; no such window is needed, since the handle is
            // just stored and compared.
            SetActiveWordWindow(reinterpret_cast<HWND>(0x1234));
            return ActiveWordWindow(true) == reinterpret_cast<HWND>(0x1234) ? 0 : 1;
        },
        true);
    ASSERT_EQ(word.result(), 0);
    // The first process is still alive here and keeps the shared value in existence.
    OtherProcess outlook([] { return ActiveWordWindow(false) == reinterpret_cast<HWND>(0x1234) ? 0 : 1; }, false);
    EXPECT_EQ(outlook.result(), 0);
    // A process whose first call zeroes a new mapping still keeps an existing value.
    OtherProcess second([] { return ActiveWordWindow(true) == reinterpret_cast<HWND>(0x1234) ? 0 : 1; }, false);
    EXPECT_EQ(second.result(), 0);
}

TEST_F(KrUtilsTest, SendSecureEnabledLivesWithTheMailClientsProcess)
{
    EXPECT_FALSE(SendSecureEnabledFlag());
    OtherProcess outlook(
        [] {
            SetSendSecureEnabledFlag();
            return SendSecureEnabledFlag() ? 0 : 1;
        },
        true);
    ASSERT_EQ(outlook.result(), 0);
    EXPECT_TRUE(SendSecureEnabledFlag());
    // No reset runs in the killed process, yet the flag must vanish with it; a mail client that
    // crashed would otherwise still count as running.
    outlook.Kill();
    EXPECT_FALSE(SendSecureEnabledFlag());

    SetSendSecureEnabledFlag();
    EXPECT_TRUE(SendSecureEnabledFlag());
    ResetSendSecureEnabledFlag();
    EXPECT_FALSE(SendSecureEnabledFlag());
}

}  // namespace
