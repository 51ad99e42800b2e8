/*
 * Drives the token filter as a browser does: it is created, started with an incoming protocol and
 * a sink, told of data through its own sink interface, and then read for an HTML page. Once the
 * download has ended, the collected token goes to the session if it came from the right address,
 * and the outcome picks the success or the failure page. Some tests replace the session by a
 * recording class steered through the process-wide krbrowser::Script(); the district tests use the
 * session and filter as registered and check what is stored. The registry entries are tested here
 * as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KrTokenHandler/KrTokenHandlerLib.h"
#include "baselib/KrBase.h"
#include "handler_fixture.h"
#include "platform/com.h"
#include "platform/com_testing.h"
#include "platform/registry.h"
#include "protocol_host.h"
#include "recording_plugin.h"
#include "tn/keyacq.h"
#include "tokenhandlers/TokenHandling.h"
#include "web.h"

namespace tokentest {
namespace {

using platform::com::ComPtr;

constexpr char16_t kTokenType[] = u"application/x-kr-authtoken";

// A null name asks for the key's default value. A key that is absent and one that has no such
// value both give the same marker, which is why the registration test also asks KeyExists.
std::string Text(HKEY root, const std::u16string& key, const char16_t* name)
{
    std::u16string value;
    if (!KrBase::ReadRegistryString(value, root, key, name ? name : u"", 1024)) return "(missing)";
    return KrBase::UTF8StringFromW(value);
}

bool KeyExists(const std::u16string& key)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Pieces of `size` bytes cut into parts of `part`.
std::vector<std::string> Pieces(const std::string& token, std::size_t part)
{
    // A part must be above zero, or the loop would not advance. An empty token gives no pieces,
    // and the last piece may be short: 4001 bytes by 1500 give 1500, 1500 and 1001.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < token.size(); at += part) out.push_back(token.substr(at, part));
    return out;
}

std::string TokenOf(std::size_t size)
{
    std::string token;
    // The letters run from A to Z and start again. As 1500 is not a multiple of 26, the second
    // piece of 1500 bytes starts with S and not A, so swapped or lost pieces change the text.
    for (std::size_t i = 0; i < size; ++i) token += static_cast<char>('A' + i % 26);
    return token;
}

class TokenFilterTest : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        krbrowser::Script() = krbrowser::SessionScript();
    }

    static ComPtr<IInternetProtocol> NewFilter()
    {
        ComPtr<IInternetProtocol> filter;
        // Not an ASSERT, which cannot be used in a function that returns a value; on failure the
        // returned pointer is empty.
        EXPECT_EQ(CoCreateInstance(CLSID_TokenFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetProtocol,
                                   reinterpret_cast<void**>(&filter)),
                  S_OK);
        return filter;
    }

    // The filter's own page (the module's resources) of that id.
    static std::string OwnPage(UINT id)
    {
        HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(BesideTests("KrTokenHandler.so").string()).c_str());
        std::string page = krtoken::LoadHtml(module, id).value_or("(missing)");
        FreeLibrary(module);
        return page;
    }
};

TEST_F(TokenFilterTest, RegistrationWritesTheClassAndFilterKeysAndKeepsTheParents)
{
    const std::u16string clsid = u"{1F17617E-C296-4C16-89E3-E22C6C454645}";
    const std::u16string classKey = u"CLSID\\" + clsid;
    const std::string module = BesideTests("KrTokenHandler.so").string();
    // A null name stands for the default value. The Programmable row expects the marker on
    // purpose: that key exists but has no default value.
    const struct {
        std::u16string key;
        const char16_t* name;
        std::string value;
    } written[] = {
        {u"KrTokenHandler.TokenFilter.1", nullptr, "TokenFilter Class"},
        {u"KrTokenHandler.TokenFilter.1\\CLSID", nullptr, "{1F17617E-C296-4C16-89E3-E22C6C454645}"},
        {u"KrTokenHandler.TokenFilter", nullptr, "TokenFilter Class"},
        {u"KrTokenHandler.TokenFilter\\CLSID", nullptr, "{1F17617E-C296-4C16-89E3-E22C6C454645}"},
        {u"KrTokenHandler.TokenFilter\\CurVer", nullptr, "KrTokenHandler.TokenFilter.1"},
        {classKey, nullptr, "TokenFilter Class"},
        {classKey + u"\\ProgID", nullptr, "KrTokenHandler.TokenFilter.1"},
        {classKey + u"\\VersionIndependentProgID", nullptr, "KrTokenHandler.TokenFilter"},
        {classKey + u"\\Programmable", nullptr, "(missing)"},
        {classKey + u"\\InprocServer32", nullptr, module},
        {classKey + u"\\InprocServer32", u"ThreadingModel", "Apartment"},
        {classKey + u"\\TypeLib", nullptr, "{E1F7FE22-7FA7-45C7-BD06-EF146D06E59A}"},
        {u"PROTOCOLS\\Filter\\application/x-kr-authtoken", nullptr, "Orvanta TokenFilter"},
        {u"PROTOCOLS\\Filter\\application/x-kr-authtoken", u"CLSID", "{1F17617E-C296-4C16-89E3-E22C6C454645}"},
        {u"TypeLib\\{E1F7FE22-7FA7-45C7-BD06-EF146D06E59A}\\1.0", nullptr, "KrTokenHandler 1.0 Type Library"},
        {u"Interface\\{AC265F8E-AF32-47AB-84AB-51C53E88B3A2}", nullptr, "ITokenFilter"},
    };
    for (const auto& w : written) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(w.key));
        EXPECT_TRUE(KeyExists(w.key));
        EXPECT_EQ(Text(HKEY_CLASSES_ROOT, w.key, w.name), w.value);
    }
    ASSERT_EQ(CallExport("KrTokenHandler.so", "DllUnregisterServer"), S_OK);
    // Unregistering must take away subkeys as well as the keys above them, but stop at the parents
    // shared with other classes, which are checked next.
    for (const auto& w : written) EXPECT_FALSE(KeyExists(w.key)) << KrBase::UTF8StringFromW(w.key);
    EXPECT_TRUE(KeyExists(u"CLSID"));
    EXPECT_TRUE(KeyExists(u"PROTOCOLS\\Filter"));
    // The mail server's classes under the same parents are untouched.
    EXPECT_TRUE(KeyExists(u"CLSID\\" + platform::GuidToString(CLSID_Plugin)));
}

TEST_F(TokenFilterTest, StartWithoutFilterModeOrIncomingProtocolIsRefused)
{
    ComPtr<IInternetProtocol> filter = NewFilter();
    ComPtr<krbrowser::RecordingSink> sink;
    ASSERT_EQ(
        krbrowser::RecordingSink::CreateInstance(nullptr, IID_IInternetProtocolSink, reinterpret_cast<void**>(&sink)),
        S_OK);
    ComPtr<krbrowser::IncomingProtocol> incoming;
    ASSERT_EQ(krbrowser::IncomingProtocol::CreateInstance(nullptr, IID_IInternetProtocol,
                                                          reinterpret_cast<void**>(&incoming)),
              S_OK);
    // The structure holds plain pointers and counts no reference, so the incoming protocol must
    // stay alive in its ComPtr while the filter may use it.
    PROTOCOLFILTERDATA withProtocol{sizeof(PROTOCOLFILTERDATA), nullptr, incoming.Get(), nullptr, 0};
    PROTOCOLFILTERDATA withoutProtocol{sizeof(PROTOCOLFILTERDATA), nullptr, nullptr, nullptr, 0};
    const struct {
        const char* what;
        DWORD flags;
        PROTOCOLFILTERDATA* data;
    } refused[] = {
        {"no filter mode", PI_FORCE_ASYNC, &withProtocol},
        {"no filter data", PI_FILTER_MODE, nullptr},
        {"no incoming protocol", PI_FILTER_MODE, &withoutProtocol},
    };
    // All three rows use one filter: a refused Start must leave it without partners, which the
    // pass-through checks below rely on.
    for (const auto& r : refused) {
        EXPECT_EQ(filter->Start(u"https://keys.sign.test/v1/auth", sink.Get(), nullptr, r.flags,
                                reinterpret_cast<HANDLE_PTR>(r.data)),
                  E_INVALIDARG)
            << r.what;
    }
    // Without partners every pass-through fails.
    EXPECT_EQ(filter->Continue(nullptr), E_FAIL);
    EXPECT_EQ(filter->Suspend(), E_FAIL);
    EXPECT_EQ(filter->Terminate(0), E_FAIL);
    EXPECT_EQ(filter->Seek({}, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(filter->LockRequest(0), S_OK);
    EXPECT_TRUE(sink->Reports().empty());
}

TEST_F(TokenFilterTest, TokensArrivingInPiecesReachTheSessionWhole)
{
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    // The sizes give 1, 3, 3 and 6 pieces of up to 1500 bytes, so both a token in one report and
    // one spread over several are covered.
    for (std::size_t size : {1u, 4000u, 4001u, 9000u}) {
        SCOPED_TRACE(size);
        krbrowser::Script() = krbrowser::SessionScript();
        const std::string token = TokenOf(size);
        // The filter is a temporary that lives until the whole statement ends, so the pointer from
        // Get stays valid during the run. Each size gets a new filter, as one that has given its
        // page takes no further data.
        krbrowser::FilterRun run =
            krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), Pieces(token, 1500));
        ASSERT_EQ(run.start, S_OK);
        ASSERT_EQ(krbrowser::Script().tokens.size(), 1u);
        EXPECT_EQ(KrBase::UTF8StringFromW(krbrowser::Script().tokens[0]), token);
        EXPECT_EQ(krbrowser::Script().calls,
                  (std::vector<std::string>{"ComponentID KRIET/4.6.3.1", "SetupKrLogging", "BeginSession",
                                            "StoreAuthToken", "EndSession"}));
        // Each data report read what had come and returned at E_PENDING; one read saw the end.
        EXPECT_EQ(std::count(run.protocolReads.begin(), run.protocolReads.end(), "E_PENDING"),
                  static_cast<long>(Pieces(token, 1500).size()));
        // A filter that read again at E_PENDING instead of returning would push the count above
        // the number of pieces; one that read on after the end would record a second S_FALSE.
        EXPECT_EQ(std::count(run.protocolReads.begin(), run.protocolReads.end(), "S_FALSE"), 1);
        EXPECT_EQ(std::count(run.protocolReads.begin(), run.protocolReads.end(), "spinning"), 0);
    }
}

TEST_F(TokenFilterTest, TheSessionIsCalledOnlyOnceTheDownloadHasEnded)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    ComPtr<IInternetProtocol> filter = NewFilter();
    ComPtr<IInternetProtocolSink> filterSink;
    // The same object seen from its other side: the source reports data to this interface, and the
    // browser reads the page from the first one.
    ASSERT_EQ(filter->QueryInterface(IID_IInternetProtocolSink, reinterpret_cast<void**>(&filterSink)), S_OK);
    ComPtr<krbrowser::RecordingSink> sink;
    krbrowser::RecordingSink::CreateInstance(nullptr, IID_IInternetProtocolSink, reinterpret_cast<void**>(&sink));
    ComPtr<krbrowser::IncomingProtocol> incoming;
    krbrowser::IncomingProtocol::CreateInstance(nullptr, IID_IInternetProtocol, reinterpret_cast<void**>(&incoming));
    PROTOCOLFILTERDATA data{sizeof(PROTOCOLFILTERDATA), nullptr, incoming.Get(), nullptr, 0};
    ASSERT_EQ(filter->Start(KrBase::WStringFromUTF8(signIn).c_str(), sink.Get(), nullptr, PI_FILTER_MODE,
                            reinterpret_cast<HANDLE_PTR>(&data)),
              S_OK);
    incoming->Arrive("first half ");
    // The report carries no data, so the bytes must have arrived in the incoming protocol first.
    // The filter reads them now and keeps them, but neither the session nor the browser's sink
    // hears of it.
    EXPECT_EQ(filterSink->ReportData(BSCF_FIRSTDATANOTIFICATION, 11, 0), S_OK);
    EXPECT_TRUE(krbrowser::Script().calls.empty());
    EXPECT_TRUE(sink->Reports().empty());
    char buffer[16];
    // Preset to a value other than 0, so the check below shows that Read wrote it.
    ULONG got = 7;
    EXPECT_EQ(filter->Read(buffer, sizeof buffer, &got), E_PENDING);  // no page yet
    EXPECT_EQ(got, 0u);
    incoming->Arrive("second half");
    incoming->End();
    // The token is 22 bytes, two halves of 11. This report makes the filter read the end and call
    // the session before it returns.
    EXPECT_EQ(filterSink->ReportData(BSCF_LASTDATANOTIFICATION, 22, 22), S_OK);
    ASSERT_EQ(krbrowser::Script().tokens.size(), 1u);
    EXPECT_EQ(krbrowser::Script().tokens[0], u"first half second half");
    // Two reads for each report: the first takes the 11 waiting bytes, the second finds nothing
    // yet or, after End, the end.
    EXPECT_EQ(incoming->Reads(), (std::vector<std::string>{"S_OK 11", "E_PENDING", "S_OK 11", "S_FALSE"}));
}

TEST_F(TokenFilterTest, AStoredKeyGivesTheSuccessPageWithTheAddressAndReadsOutInPieces)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    const std::string own = OwnPage(krtoken::kSuccessPage);
    ASSERT_NE(own.find("%%"), std::string::npos);  // the page holds a literal percent sign
    std::string expected = own;
    // The percent signs are folded before the address is put in. In the other order a doubled sign
    // inside an address would be folded too.
    KrBase::ReplaceAllA(expected, "%%", "%");
    expected.replace(expected.find("%s"), 2, "bob@sign.test");

    // A large buffer: the whole page at once, then nothing.
    krbrowser::FilterRun whole =
        krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"token"}, 65536);
    EXPECT_EQ(whole.page, expected);
    EXPECT_NE(whole.page.find("Your key for bob@sign.test has been stored successfully."), std::string::npos);
    // The length stands twice in the data report, as the progress and as the maximum, since the
    // page is complete when it is announced.
    const std::string length = std::to_string(expected.size());
    EXPECT_EQ(whole.reports,
              (std::vector<std::string>{"data 13 " + length + " " + length, "result 0x0 0", "progress 22 text/html"}));

    // A small buffer: pieces with S_OK, S_FALSE with the last, then S_FALSE with nothing.
    ComPtr<IInternetProtocol> filter = NewFilter();
    ComPtr<krbrowser::IncomingProtocol> incoming;
    krbrowser::IncomingProtocol::CreateInstance(nullptr, IID_IInternetProtocol, reinterpret_cast<void**>(&incoming));
    ComPtr<krbrowser::RecordingSink> sink;
    krbrowser::RecordingSink::CreateInstance(nullptr, IID_IInternetProtocolSink, reinterpret_cast<void**>(&sink));
    PROTOCOLFILTERDATA data{sizeof(PROTOCOLFILTERDATA), nullptr, incoming.Get(), nullptr, 0};
    ASSERT_EQ(filter->Start(KrBase::WStringFromUTF8(signIn).c_str(), sink.Get(), nullptr, PI_FILTER_MODE,
                            reinterpret_cast<HANDLE_PTR>(&data)),
              S_OK);
    ComPtr<IInternetProtocolSink> filterSink;
    filter->QueryInterface(IID_IInternetProtocolSink, reinterpret_cast<void**>(&filterSink));
    incoming->Arrive("token");
    incoming->End();
    ASSERT_EQ(filterSink->ReportData(BSCF_LASTDATANOTIFICATION, 5, 5), S_OK);
    std::string page;
    char buffer[100];
    std::vector<HRESULT> answers;
    // The bytes are appended before the answer is looked at, because S_FALSE may come with the
    // last piece. An answer other than S_OK ends the loop, so a failure ends it too and shows up
    // as the last answer.
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = filter->Read(buffer, sizeof buffer, &got);
        answers.push_back(hr);
        page.append(buffer, got);
        if (hr != S_OK) break;
    }
    EXPECT_EQ(page, expected);
    // A page of 250 bytes takes 3 reads of 100, 100 and 50, the last with S_FALSE. One of 200
    // bytes fills the buffer twice with S_OK and needs a third, empty read to learn of the end:
    // (200 + 99) / 100 + 1 = 3.
    EXPECT_EQ(answers.size(), (expected.size() + 99) / 100 + (expected.size() % 100 == 0 ? 1 : 0));
    EXPECT_EQ(answers.back(), S_FALSE);
    ULONG got = 1;
    EXPECT_EQ(filter->Read(buffer, sizeof buffer, &got), S_FALSE);
    EXPECT_EQ(got, 0u);

    // A data report after the page was read out changes nothing.
    const std::vector<std::string> before = sink->Reports();
    // Kept as a number, since the recording goes on in the same script; the late report must
    // answer S_OK and yet add no call.
    const std::size_t calls = krbrowser::Script().calls.size();
    incoming->Arrive("more");
    EXPECT_EQ(filterSink->ReportData(BSCF_LASTDATANOTIFICATION, 4, 4), S_OK);
    EXPECT_EQ(sink->Reports(), before);
    EXPECT_EQ(krbrowser::Script().calls.size(), calls);
    filter->Terminate(0);
}

TEST_F(TokenFilterTest, TheAddressIsEscapedOnThePage)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    // The address holds a tag and also %s and %%. The tag must come out escaped, while the percent
    // sequences must come out as they are: the address is data for the page's format and is not
    // formatted itself.
    krbrowser::Script().identity = u"<img src=x onerror=alert(1)>%s%%@sign.test";
    krbrowser::FilterRun run = krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"t"});
    EXPECT_EQ(run.page.find("<img"), std::string::npos);
    EXPECT_NE(run.page.find("Your key for &lt;img src=x onerror=alert(1)&gt;%s%%@sign.test has been stored"),
              std::string::npos);
}

TEST_F(TokenFilterTest, ARefusedTokenGivesTheFailurePageUnchanged)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    krbrowser::Script().stores = false;
    krbrowser::FilterRun refused = krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"t"});
    // The whole page is compared with the module's bytes, so nothing is filled in or folded on the
    // failure page.
    EXPECT_EQ(refused.page, OwnPage(krtoken::kFailurePage));
    // EndSession pairs with BeginSession even when the token was refused.
    EXPECT_EQ(krbrowser::Script().calls.back(), "EndSession");

    // A session that does not begin: still ended, nothing stored.
    krbrowser::Script() = krbrowser::SessionScript();
    krbrowser::Script().beginSucceeds = false;
    krbrowser::FilterRun notBegun = krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"t"});
    EXPECT_EQ(notBegun.page, OwnPage(krtoken::kFailurePage));
    EXPECT_EQ(krbrowser::Script().calls,
              (std::vector<std::string>{"ComponentID KRIET/4.6.3.1", "SetupKrLogging", "BeginSession", "EndSession"}));
}

TEST_F(TokenFilterTest, ATokenFromAnyOtherAddressNeverReachesTheSession)
{
    const std::string signIn = EnrolBob();
    // Pins the real server name, so the addresses below are near misses of it.
    ASSERT_EQ(signIn.rfind("https://keys.sign.test/", 0), 0u) << signIn;
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    // The first and third have another host and the second another scheme. In the fourth the real
    // name stands before the @ and is just user information, so the host is evil.test. The last is
    // empty.
    for (const char16_t* url : {u"https://evil.test/v1/auth", u"http://keys.sign.test/v1/auth",
                                u"https://keys.open.test/v1/auth", u"https://keys.sign.test@evil.test/", u""}) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(url));
        krbrowser::Script() = krbrowser::SessionScript();
        krbrowser::FilterRun run = krbrowser::RunFilter(NewFilter().Get(), url, {"token"});
        EXPECT_EQ(run.page, OwnPage(krtoken::kFailurePage));
        // The failure page alone would not tell a refused address from a refusing session; the
        // empty call list does.
        EXPECT_TRUE(krbrowser::Script().calls.empty());
    }
}

TEST_F(TokenFilterTest, PagesComeFromTheResourceLibraryWhenOneIsInstalled)
{
    const std::string signIn = EnrolBob();
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> session(CLSID_Plugin);
    // Installed: its pages stand in front of the module's.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir",
                                     KrBase::WStringFromUTF8(BesideTests("tokenhandlers-test-resources").string()));
    krbrowser::FilterRun installed = krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"t"});
    // The library's page 218 has 100%%, which the filter folds to 100%. The plug-in leaves the
    // same page's sign doubled.
    EXPECT_EQ(installed.page, "<p>stored for bob@sign.test at 100%</p>");
    // The first run's filter variable was a temporary and is gone by now, so COM may unload
    // modules without live objects before the setting changes.
    CoFreeUnusedLibraries();
    // Missing: the module's own pages serve.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"");
    krbrowser::FilterRun own = krbrowser::RunFilter(NewFilter().Get(), KrBase::WStringFromUTF8(signIn), {"t"});
    EXPECT_NE(own.page.find("Your key for bob@sign.test has been stored successfully."), std::string::npos);
    EXPECT_TRUE(driver->Transcript().empty());
}

// End to end: bob signs in on his district's page; the answer goes through the filter registered
// for the token type into his real session.
class TokenFilterDistrictTest : public HandlerTest {
protected:
    // The answer with its token replaced by `token`; empty when it holds none.
    static std::string WithToken(const std::string& answer, const std::string& token)
    {
        const std::string open = "<kr:authToken>", close = "</kr:authToken>";
        const std::size_t from = answer.find(open), to = answer.find(close);
        // A closing tag before the opening one would make the length below wrap round, as the
        // sizes are unsigned.
        if (from == std::string::npos || to == std::string::npos || to < from) return {};
        std::string forged = answer;
        // Replaces what lies between the tags. With the opening tag at 1 and 14 characters long,
        // and the closing one at 17, it is the 2 characters from 15. The token goes in as it is,
        // without XML escaping.
        forged.replace(from + open.size(), to - from - open.size(), token);
        return forged;
    }
};

TEST_F(TokenFilterDistrictTest, BobSignsInAndHisKeyIsStoredThroughTheRegisteredFilter)
{
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    EXPECT_EQ(StoredKeys(), 0u);
    Broadcasts();
    auto page = krbrowser::Fetch(signIn);
    ASSERT_TRUE(page);
    auto form = krbrowser::ReadPostForm(page->body);
    ASSERT_TRUE(form) << page->status << " " << page->contentType << " " << page->body;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const krbrowser::FormField& f : *form) {
        // The hidden fields are sent back as received; the name and password are added for each
        // attempt, the wrong password on a copy so that this list does not carry it into the
        // second attempt.
        if (f.type == "hidden") fields.emplace_back(f.name, f.value);
    }

    // A wrong password: the sign-in page again, nothing to filter.
    auto wrong = fields;
    wrong.emplace_back("user", "bob@sign.test");
    wrong.emplace_back("password", "not-bobs");
    auto again = krbrowser::Fetch(signIn, krbrowser::EncodeForm(wrong));
    ASSERT_TRUE(again);
    // The content type keeps the filter out, as it is registered for the token type, and a form in
    // the body means that the sign-in can be tried again.
    EXPECT_EQ(again->contentType, "text/html");
    EXPECT_TRUE(krbrowser::ReadPostForm(again->body));

    fields.emplace_back("user", "bob@sign.test");
    fields.emplace_back("password", "bob-pass");
    auto answer = krbrowser::Fetch(signIn, krbrowser::EncodeForm(fields));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    ASSERT_EQ(answer->contentType, "application/x-kr-authtoken");

    // The same token from another address stores nothing.
    ComPtr<IInternetProtocol> filter = krbrowser::CreateRegisteredFilter(kTokenType);
    ASSERT_TRUE(filter);
    krbrowser::FilterRun elsewhere =
        krbrowser::RunFilter(filter.Get(), u"https://keys.evil.test/v1/auth", Pieces(answer->body, 700));
    EXPECT_NE(elsewhere.page.find("An error has occurred"), std::string::npos);
    EXPECT_EQ(StoredKeys(), 0u);

    // A new filter, because one that has given its page takes no further data.
    filter = krbrowser::CreateRegisteredFilter(kTokenType);
    krbrowser::FilterRun run =
        krbrowser::RunFilter(filter.Get(), KrBase::WStringFromUTF8(signIn), Pieces(answer->body, 700));
    EXPECT_NE(run.page.find("Your key for bob@sign.test has been stored successfully."), std::string::npos) << run.page;
    EXPECT_GT(StoredKeys(), 0u);
    // One broadcast for the two runs: the refused one announces nothing.
    EXPECT_EQ(Broadcasts(), 1);
}

// A token answer from bob's own key-server address whose token no key request can carry gets the
// failure page and leaves nothing in his store; a token that long already in the store (as an
// earlier build kept it) never goes with a request. Either way his genuine sign-in that follows
// stores his key.
TEST_F(TokenFilterDistrictTest, AnOversizedTokenNeverBlocksTheSignInThatFollows)
{
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    const std::string answer = SignInAnswer(signIn);
    ASSERT_FALSE(answer.empty());
    const std::string oversized = TokenOf(256 * 1024);
    // Everything but the token is from a genuine answer, so a refusal can be put down to the
    // token.
    const std::string forged = WithToken(answer, oversized);
    ASSERT_FALSE(forged.empty()) << answer;

    ASSERT_EQ(StoredTokens(), 0u);
    krbrowser::FilterRun refused = krbrowser::RunFilter(krbrowser::CreateRegisteredFilter(kTokenType).Get(),
                                                        KrBase::WStringFromUTF8(signIn), Pieces(forged, 4096));
    EXPECT_NE(refused.page.find("An error has occurred"), std::string::npos) << refused.page;
    EXPECT_EQ(StoredTokens(), 0u);
    EXPECT_EQ(StoredKeys(), 0u);

    // With a token as argument the call puts it into the store and then counts, going past the
    // filter, which has just refused it.
    EXPECT_EQ(StoredTokens(oversized), 1u);
    krbrowser::FilterRun run = krbrowser::RunFilter(krbrowser::CreateRegisteredFilter(kTokenType).Get(),
                                                    KrBase::WStringFromUTF8(signIn), Pieces(answer, 700));
    EXPECT_NE(run.page.find("Your key for bob@sign.test has been stored successfully."), std::string::npos) << run.page;
    EXPECT_GT(StoredKeys(), 0u);
}

// The longest token a key request can carry is taken from a token answer and kept; one a byte
// longer is refused. Made of the bytes that grow most in a request (each an XML escape), the kept
// token goes with bob's genuine sign-in that follows, whose request still gets through the key
// server's form limit and stores his key.
TEST_F(TokenFilterDistrictTest, TheLongestTokenIsTakenAndCarriedAndOneByteMoreIsRefused)
{
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    const std::string answer = SignInAnswer(signIn);
    ASSERT_FALSE(answer.empty());
    // Parentheses are needed: braces would make a string of two characters from the two values.
    const std::string longest(TN_MAX_AUTH_TOKEN_LENGTH, '"');
    struct Row {
        const char* what;
        std::string token;
        std::size_t stored;
    };
    // The order matters: the refused row expects 0 tokens and can do so only while the store is
    // empty. After the other row the store holds 1.
    const Row rows[] = {
        {"a byte over the bound", longest + '"', 0},
        {"at the bound", longest, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string forged = WithToken(answer, row.token);
        ASSERT_FALSE(forged.empty()) << answer;
        // The returned page is not looked at, because taking a token and storing a key are
        // separate: the token at the bound is kept, yet no key comes of it.
        krbrowser::RunFilter(krbrowser::CreateRegisteredFilter(kTokenType).Get(), KrBase::WStringFromUTF8(signIn),
                             Pieces(forged, 4096));
        EXPECT_EQ(StoredTokens(), row.stored);
        EXPECT_EQ(StoredKeys(), 0u);
    }
    krbrowser::FilterRun run = krbrowser::RunFilter(krbrowser::CreateRegisteredFilter(kTokenType).Get(),
                                                    KrBase::WStringFromUTF8(signIn), Pieces(answer, 700));
    EXPECT_NE(run.page.find("Your key for bob@sign.test has been stored successfully."), std::string::npos) << run.page;
    EXPECT_GT(StoredKeys(), 0u);
    // The kept token and the genuine one: storing the key removes neither.
    EXPECT_EQ(StoredTokens(), 2u);
}

}  // namespace
}  // namespace tokentest
