/*
 * Drives the plug-in library through the browser plug-in interface and compares what it paints,
 * what it puts into the page and what it passes to the session. A host loads the library,
 * initializes it, makes an instance, gives it a window and paints, in that order; a token is then
 * streamed in and a further paint shows the outcome. Where a test replaces the session class by a
 * recording one, the answers and the recorded calls and tokens live in the process-wide
 * krbrowser::Script(). The last test uses the session class as registered and checks the stored
 * keys.
 */
#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "handler_fixture.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/com_testing.h"
#include "plugin_host.h"
#include "recording_plugin.h"
#include "tokenhandlers/TokenHandling.h"
#include "web.h"

namespace tokentest {
namespace {

using platform::com::ComPtr;

// The array's size counts the closing null, so PageOf skips sizeof minus 1, the 22 characters of
// the prefix itself.
constexpr char kPrefix[] = "data:text/html;base64,";

std::string Library()
{
    return BesideTests("npkrth.so").string();
}

// The page a frame's data address carries.
std::string PageOf(const std::string& address)
{
    // rfind from position 0 can match only at the start. Another address is returned inside a
    // message, so a failed comparison prints what the frame really held.
    if (address.rfind(kPrefix, 0) != 0) return "(not a data address: " + address + ")";
    return KrBase::Base64Decode(address.substr(sizeof kPrefix - 1));
}

// The plug-in's own page of that id, as its module holds it.
std::string OwnPage(UINT id)
{
    // Loads are counted, so freeing this one does not take the library from a host that still has
    // it loaded. The page is copied into a string before the free, as a module's resource memory
    // goes with it.
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(Library()).c_str());
    std::string page = krtoken::LoadHtml(module, id).value_or("(missing)");
    FreeLibrary(module);
    return page;
}

class PluginTest : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        // The script outlives a test, so calls, tokens or a changed identity left by an earlier
        // one would show up in the next.
        krbrowser::Script() = krbrowser::SessionScript();
    }

    // A started plug-in with one instance in its window, painted once.
    void Start(krbrowser::PluginHost& host)
    {
        // A failed ASSERT leaves this helper but not the test that called it. The later entries
        // need the earlier ones, so the order must stay.
        ASSERT_TRUE(host.Loaded());
        ASSERT_EQ(host.Initialize(), NPERR_NO_ERROR);
        ASSERT_EQ(host.NewInstance(), NPERR_NO_ERROR);
        ASSERT_EQ(host.SetWindow(), NPERR_NO_ERROR);
        host.Paint();
    }
};

TEST_F(PluginTest, EntryPointsAnswerTheirErrorCodes)
{
    krbrowser::PluginHost host(Library());
    ASSERT_TRUE(host.Loaded());
    NPPluginFuncs table{};
    // The caller fills in the size before handing the table over; the plug-in fills in the
    // version, which is checked after the loop.
    table.size = sizeof table;
    const struct {
        const char* what;
        std::function<NPError()> call;
        NPError expected;
    } cases[] = {
        {"no plug-in table", [&] { return host.GetEntryPoints(nullptr); }, NPERR_INVALID_FUNCTABLE_ERROR},
        {"plug-in table", [&] { return host.GetEntryPoints(&table); }, NPERR_NO_ERROR},
        {"no browser table", [&] { return host.Initialize(sizeof(NPNetscapeFuncs), 19, false); },
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"major version 1", [&] { return host.Initialize(sizeof(NPNetscapeFuncs), 0x0100 | 19); },
         NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"163 bytes", [&] { return host.Initialize(163); }, NPERR_INVALID_FUNCTABLE_ERROR},
        {"one function short", [&] { return host.Initialize(sizeof(NPNetscapeFuncs) - sizeof(void*)); },
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"whole table", [&] { return host.Initialize(); }, NPERR_NO_ERROR},
        {"no instance", [&] { return host.NewInstance(false); }, NPERR_INVALID_INSTANCE_ERROR},
        {"window of no instance", [&] { return host.SetWindow(); }, NPERR_GENERIC_ERROR},
        {"instance", [&] { return host.NewInstance(); }, NPERR_NO_ERROR},
        {"no window record", [&] { return host.SetWindow(false); }, NPERR_GENERIC_ERROR},
        {"window", [&] { return host.SetWindow(); }, NPERR_NO_ERROR},
        {"window again", [&] { return host.SetWindow(); }, NPERR_NO_ERROR},
        {"destroy", [&] { return host.DestroyInstance(); }, NPERR_NO_ERROR},
        {"shutdown", [&] { return host.Shutdown(); }, NPERR_NO_ERROR},
    };
    // The calls are run here in row order, and the order is part of the test: a window is refused
    // while there is no instance, then accepted after the row that makes one. The refused
    // Initialize rows must also leave the library fit for the whole table that follows. Moving a
    // row changes the state the following ones meet.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(table.version, 14);
    EXPECT_EQ(host.LeakedReferences(), 0);
}

TEST_F(PluginTest, AStoredTokenShowsTheSuccessPageInTheResultFrame)
{
    const std::string signIn = EnrolBob();
    // Declared before the host, so it is destroyed after it and the recording class stays in place
    // for as long as the host lives.
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    krbrowser::PluginHost host(Library());
    Start(host);
    // The page head the instance made, and its first paint.
    ASSERT_NE(host.Title(), nullptr);
    EXPECT_EQ(host.Title()->text, "Orvanta Encryption");
    ASSERT_NE(host.ById("resultframe"), nullptr);
    // The frame has width 0 until there is a result, then 100%, while the embedded plug-in shrinks
    // to 1 by 1.
    EXPECT_EQ(host.ById("resultframe")->Attribute("width"), "0");
    ASSERT_NE(host.ById("katembed"), nullptr);
    EXPECT_EQ(host.ById("katembed")->tag, "EMBED");
    EXPECT_EQ(host.PaintedText(), "Retrieving your key from the server.....");
    EXPECT_EQ(host.Render().rfind("<HTML><HEAD><TITLE id=\"dyntitle\">[Orvanta Encryption]initial text</TITLE></HEAD>"
                                  "<BODY><IFRAME id=\"resultframe\"",
                                  0),
              0u)
        << host.Render();

    // The token in two writes is one token.
    host.Stream(signIn, {"first part ", "second part"});
    ASSERT_EQ(krbrowser::Script().tokens.size(), 1u);
    EXPECT_EQ(krbrowser::Script().tokens[0], u"first part second part");
    // The whole list is compared, so an added, missing or reordered call fails. EndSession is
    // absent: the plug-in leaves the session begun.
    EXPECT_EQ(krbrowser::Script().calls, (std::vector<std::string>{"ComponentID KRMZT/4.6.3.1", "SetupKrLogging",
                                                                   "BeginSession", "StoreAuthToken"}));
    // A second token before the paint is ignored.
    host.Stream(signIn, {"another"});
    EXPECT_EQ(krbrowser::Script().tokens.size(), 1u);

    host.Paint();
    EXPECT_EQ(host.PaintedText(),
              "Your key for bob@sign.test has been stored successfully.\nYou can now create and view secure messages "
              "and files with that address.\n\n\nYou may close this window.");
    const krbrowser::DomNode* frame = host.ById("resultframe");
    EXPECT_EQ(frame->Attribute("width"), "100%");
    EXPECT_EQ(frame->Attribute("height"), "99%");
    // The expected page is the module's own with the two characters of %s replaced by the address.
    // The doubled percent sign stays doubled here, unlike in the page the token filter gives.
    std::string expected = OwnPage(krtoken::kSuccessPage);
    expected.replace(expected.find("%s"), 2, "bob@sign.test");
    EXPECT_NE(expected.find("%%"), std::string::npos);  // kept as the page has it
    EXPECT_EQ(PageOf(frame->Attribute("src")), expected);
    EXPECT_EQ(host.ById("katembed")->Attribute("width"), "1");
    EXPECT_EQ(host.ById("katembed")->Attribute("height"), "1");
    EXPECT_EQ(host.Title()->text, "Orvanta Encryption");

    // After the paint a new token is handled again.
    host.Stream(signIn, {"third"});
    // The count goes from 1 to 2: the token ignored before the paint was dropped, not queued.
    EXPECT_EQ(krbrowser::Script().tokens.size(), 2u);
    EXPECT_EQ(host.DestroyInstance(), NPERR_NO_ERROR);
    EXPECT_EQ(host.LeakedReferences(), 0);
}

TEST_F(PluginTest, TheAddressIsEscapedInTheResultPage)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    krbrowser::Script().identity = u"<script>alert(1)</script>@sign.test";
    krbrowser::PluginHost host(Library());
    Start(host);
    host.Stream(signIn, {"token"});
    host.Paint();
    const std::string page = PageOf(host.ById("resultframe")->Attribute("src"));
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("Your key for &lt;script&gt;alert(1)&lt;/script&gt;@sign.test has been stored"),
              std::string::npos);
}

TEST_F(PluginTest, RefusedCutAndForeignTokensShowTheFailurePage)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    const struct {
        const char* what;
        std::string url;
        NPReason reason;
        // What the session would answer if asked. It is true in the rows that must fail before the
        // session, so their failure page cannot come from a refusal.
        bool stores;
        bool sessionCalled;
    } cases[] = {
        {"refused by the session", signIn, NPRES_DONE, false, true},
        {"from another site", "https://evil.test/v1/auth", NPRES_DONE, true, false},
        {"over plain http", "http://keys.sign.test/v1/auth", NPRES_DONE, true, false},
        {"cut by the network", signIn, NPRES_NETWORK_ERR, true, false},
        {"stopped by the user", signIn, NPRES_USER_BREAK, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh script and a fresh host for each row, or the calls of the first row, which does
        // reach the session, would count in the later ones.
        krbrowser::Script() = krbrowser::SessionScript();
        krbrowser::Script().stores = c.stores;
        krbrowser::PluginHost host(Library());
        Start(host);
        host.Stream(c.url, {"tok", "en"}, c.reason);
        EXPECT_EQ(!krbrowser::Script().calls.empty(), c.sessionCalled);
        host.Paint();
        EXPECT_EQ(host.PaintedText(),
                  "An error has occurred while trying to retrieve your key.\nPlease try again "
                  "later.\n\n\nYou may close this window.");
        EXPECT_EQ(PageOf(host.ById("resultframe")->Attribute("src")), OwnPage(krtoken::kFailurePage));
        EXPECT_EQ(host.ById("katembed")->Attribute("width"), "1");
    }
}

TEST_F(PluginTest, TextsMissingFromTheResourceLibraryTakeTheirDefaults)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     KrBase::WStringFromUTF8(BesideTests("tokenhandlers-test-resources").string()));
    // Made after the registry value is written, so that the first paint can already take its texts
    // from that directory.
    krbrowser::PluginHost host(Library());
    Start(host);
    // The library has no 117 and 118: their defaults.
    EXPECT_EQ(host.PaintedText(), "Retrieving private key...");
    EXPECT_EQ(host.Title()->text, "Library title");
    host.Stream(signIn, {"token"});
    host.Paint();
    EXPECT_EQ(host.PaintedText(), "Library: stored for bob@sign.test.");
    // Page 218 of that library, with %s filled in and 100%% left as it stands.
    EXPECT_EQ(PageOf(host.ById("resultframe")->Attribute("src")), "<p>stored for bob@sign.test at 100%%</p>");
    // A window that has lost its instance.
    SetWindowLongPtrA(host.Window(), GWLP_USERDATA, 0);
    host.Paint();
    EXPECT_EQ(host.PaintedText(), "Error occurred initializing plugin");
    EXPECT_TRUE(driver->Transcript().empty());
}

// End to end with a fresh store: bob signs in and the answer is streamed to the plug-in.
class PluginDistrictTest : public HandlerTest {};

TEST_F(PluginDistrictTest, BobSignsInAndHisKeyIsStoredThroughThePlugin)
{
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    // The count is dropped here so that the 1 expected at the end stands for the sign-in that
    // follows.
    Broadcasts();
    const std::string answer = SignInAnswer(signIn);
    ASSERT_FALSE(answer.empty());

    krbrowser::PluginHost host(Library());
    ASSERT_EQ(host.Initialize(), NPERR_NO_ERROR);
    ASSERT_EQ(host.NewInstance(), NPERR_NO_ERROR);
    ASSERT_EQ(host.SetWindow(), NPERR_NO_ERROR);
    host.Paint();
    // Streamed in writes of 500 bytes, as a browser may.
    std::vector<std::string> writes;
    // An answer of 1200 bytes goes in as 500, 500 and 200, since substr stops at the end of the
    // string.
    for (std::size_t at = 0; at < answer.size(); at += 500) writes.push_back(answer.substr(at, 500));
    host.Stream(signIn, writes);
    host.Paint();
    EXPECT_NE(host.PaintedText().find("Your key for bob@sign.test has been stored"), std::string::npos)
        << host.PaintedText();
    EXPECT_NE(PageOf(host.ById("resultframe")->Attribute("src")).find("Your key for bob@sign.test has been stored"),
              std::string::npos);
    EXPECT_GT(StoredKeys(), 0u);
    EXPECT_EQ(Broadcasts(), 1);
    EXPECT_EQ(host.DestroyInstance(), NPERR_NO_ERROR);
    EXPECT_EQ(host.LeakedReferences(), 0);

    // The plug-in leaves the process's session begun, as a browser process keeps it for its next
    // instance; this test ends it, so that a later test begins one in its own root.
    ComPtr<IPlugin> plugin;
    // A new object, made after the instance was destroyed, can end the session because the session
    // belongs to the process and not to the object.
    ASSERT_EQ(
        CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    EXPECT_EQ(plugin->EndSession(), S_OK);
}

}  // namespace
}  // namespace tokentest
