// The application sink against the scriptable mail client: companions for explorers and for
// inspectors on mail items, and what happens when a companion cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "outlook/ApplicationWrap.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/outlook_testing.h"

namespace {

using platform::com::ComPtr;
using platform::outlook::ScriptedOutlook;

// What the recording companions were started with.
struct Started {
    // The explorer or inspector the companion was started for. Holding a reference keeps the
    // address from being used again, so comparing pointers later is meaningful.
    ComPtr<IDispatch> window;
    // The mail item shown in an inspector; null for explorers, which have none.
    ComPtr<IDispatch> item;
    ULONG number;
    ComPtr<IDispatch> wrap;  // to end it with its clean-up
};
// The sink makes companions by class id and hands none of them to the test, so the recording
// classes leave their traces in these two lists.
std::vector<Started> gInspectorWraps;
std::vector<Started> gExplorerWraps;

// Stands in for the real inspector companion through ScopedClassOverride. It only records how it
// was started, and answers S_OK so that the sink goes on as usual.
class RecordingInspectorWrap : public platform::com::Object<RecordingInspectorWrap, IInspectorWrap> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP StartUp(IDispatch* inspector, IDispatch* mailItem, ULONG number) override
    {
        gInspectorWraps.push_back(
            {ComPtr<IDispatch>(inspector), ComPtr<IDispatch>(mailItem), number, ComPtr<IDispatch>(this)});
        return S_OK;
    }
    // Lets go of the reference its creator left it.
    STDMETHODIMP CleanUp() override
    {
        // The list entry still holds the object through wrap, so it stays alive until the list is
        // cleared.
        Release();
        return S_OK;
    }
};

class RecordingExplorerWrap : public platform::com::Object<RecordingExplorerWrap, IExplorerWrap> {
public:
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP StartUp(IDispatch* explorer, ULONG number) override
    {
        gExplorerWraps.push_back({ComPtr<IDispatch>(explorer), nullptr, number, ComPtr<IDispatch>(this)});
        return S_OK;
    }
    STDMETHODIMP CleanUp() override
    {
        Release();
        return S_OK;
    }
};

// Gives each test a fresh sink in an initialised COM apartment and empty recording lists.
// Everything that holds COM objects is let go before CoUninitialize.
class ApplicationWrapTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        gInspectorWraps.clear();
        gExplorerWraps.clear();
        // The explorer count belongs to the process and goes on across tests, so expected numbers
        // are given relative to this starting value.
        firstExplorer_ = ExplorerWrapCount();
        ASSERT_EQ(ApplicationWrap::CreateInstance(nullptr, IID_PPV_ARGS(&sink_)), S_OK);
    }
    void TearDown() override
    {
        // Some tests have already called CleanUp themselves, so the sink must bear a second call.
        // It runs first so that no new companion can be made while the others are ended.
        if (sink_) sink_->CleanUp();
        sink_ = nullptr;
        // The companions end on their own clean-up.
        for (auto& w : gInspectorWraps) static_cast<IInspectorWrap*>(w.wrap.Get())->CleanUp();
        // The downcast holds because each entry in this list was recorded by RecordingExplorerWrap
        // from its own this pointer.
        for (auto& w : gExplorerWraps) static_cast<IExplorerWrap*>(w.wrap.Get())->CleanUp();
        gInspectorWraps.clear();
        gExplorerWraps.clear();
        // A test that stops at a failed assertion may leave the error file open; it has to be
        // closed before the test root goes away.
        gGlobals.CloseErrorFile();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    ComPtr<IApplicationWrap> sink_;
    ULONG firstExplorer_ = 0;
};

// Two explorers are open before StartUp and a third opens afterwards. With a starting count of 0
// they get the numbers 0, 1 and 2, and the count ends at 3.
TEST_F(ApplicationWrapTest, ExplorersOpenAtStartAndLaterAreNumberedWithoutGaps)
{
    platform::com::testing::ScopedClassOverride<RecordingExplorerWrap> explorers(CLSID_ExplorerWrap);
    ScriptedOutlook outlook;
    auto first = outlook.OpenExplorer(u"Inbox");
    auto second = outlook.OpenExplorer(u"Calendar");
    ASSERT_EQ(sink_->StartUp(outlook.Application().Get()), S_OK);
    ASSERT_EQ(gExplorerWraps.size(), 2u);
    EXPECT_EQ(gExplorerWraps[0].number, firstExplorer_);
    EXPECT_EQ(gExplorerWraps[1].number, firstExplorer_ + 1);
    EXPECT_EQ(gExplorerWraps[0].window.Get(), static_cast<IDispatch*>(first.Get()));
    EXPECT_EQ(gExplorerWraps[1].window.Get(), static_cast<IDispatch*>(second.Get()));
    // No call to the sink is made here: the companion must come from the explorer event the sink
    // was advised for.
    auto third = outlook.OpenExplorer(u"Contacts");
    ASSERT_EQ(gExplorerWraps.size(), 3u);
    EXPECT_EQ(gExplorerWraps[2].number, firstExplorer_ + 2);
    EXPECT_EQ(ExplorerWrapCount(), firstExplorer_ + 3);

    // After the clean-up no companion is made and no sink is left.
    EXPECT_EQ(sink_->CleanUp(), S_OK);
    EXPECT_EQ(outlook.ExplorerSinks(), 0u);
    EXPECT_EQ(outlook.InspectorSinks(), 0u);
    outlook.OpenExplorer(u"Tasks");
    EXPECT_EQ(gExplorerWraps.size(), 3u);
}

// Refused windows must not use up a number either: one inspector is open before the start and four
// without a mail item follow, yet the first companion still gets number 0.
TEST_F(ApplicationWrapTest, OnlyInspectorsOnMailItemsGetACompanion)
{
    platform::com::testing::ScopedClassOverride<RecordingInspectorWrap> inspectors(CLSID_InspectorWrap);
    platform::com::testing::ScopedClassOverride<RecordingExplorerWrap> explorers(CLSID_ExplorerWrap);
    ScriptedOutlook outlook;
    auto before = outlook.OpenInspector(ScriptedOutlook::MailItem().Get());  // open at start: none
    ASSERT_EQ(sink_->StartUp(outlook.Application().Get()), S_OK);
    outlook.OpenInspector(ScriptedOutlook::Item(olContact).Get());
    outlook.OpenInspector(ScriptedOutlook::Item(olAppointment).Get());
    // A report that resembles a mail item gets no companion either, so resemblance alone is not
    // enough.
    outlook.OpenInspector(ScriptedOutlook::MailLikeItem(olReport).Get());
    outlook.OpenInspector(nullptr);
    EXPECT_TRUE(gInspectorWraps.empty());
    auto item = ScriptedOutlook::MailItem();
    auto mail = outlook.OpenInspector(item.Get());
    auto another = outlook.OpenInspector(ScriptedOutlook::MailItem().Get(), true);
    ASSERT_EQ(gInspectorWraps.size(), 2u);
    EXPECT_EQ(gInspectorWraps[0].number, 0u);
    EXPECT_EQ(gInspectorWraps[1].number, 1u);
    EXPECT_EQ(gInspectorWraps[0].window.Get(), static_cast<IDispatch*>(mail.Get()));
    ComPtr<IDispatch> asDispatch;
    ASSERT_EQ(item->QueryInterface(IID_PPV_ARGS(&asDispatch)), S_OK);
    ComPtr<_MailItem> asMail;
    // The companion must be given the item's _MailItem interface, so the pointer from this query
    // is the one to compare with.
    ASSERT_EQ(item->QueryInterface(IID_PPV_ARGS(&asMail)), S_OK);
    EXPECT_EQ(gInspectorWraps[0].item.Get(), static_cast<IDispatch*>(asMail.Get()));
}

// StartUp takes the inspectors first and the explorers second, and does not undo the first step
// when the second fails. After a failed StartUp the caller therefore still has to call CleanUp.
TEST_F(ApplicationWrapTest, WithoutExplorersStartUpFailsAfterTheInspectorSinkIsAdvised)
{
    ScriptedOutlook outlook;
    outlook.SetExplorersAvailable(false);
    EXPECT_EQ(sink_->StartUp(outlook.Application().Get()), E_FAIL);
    EXPECT_EQ(outlook.InspectorSinks(), 1u);
    EXPECT_EQ(sink_->CleanUp(), S_OK);
    EXPECT_EQ(outlook.InspectorSinks(), 0u);

    ScriptedOutlook noInspectors;
    noInspectors.SetInspectorsAvailable(false);
    EXPECT_EQ(sink_->StartUp(noInspectors.Application().Get()), E_FAIL);
    // With no inspectors StartUp stops before it reaches the explorers, so no explorer sink may be
    // advised.
    EXPECT_EQ(noInspectors.ExplorerSinks(), 0u);
    EXPECT_EQ(sink_->StartUp(nullptr), E_POINTER);
}

// Companions fail to be created inside event handlers, where there is no caller to return an error
// to; the error file is the only place where this test can see it.
TEST_F(ApplicationWrapTest, ACompanionThatCannotBeMadeIsReportedInTheErrorFile)
{
    // No class serves InspectorWrap here.
    std::filesystem::path file = root().path() / "qxdebug.txt";
    ASSERT_TRUE(gGlobals.OpenErrorFile(file.string()));
    ScriptedOutlook outlook;
    // No explorer is open yet, so StartUp makes no companion and succeeds. The failures come from
    // the two windows opened next.
    ASSERT_EQ(sink_->StartUp(outlook.Application().Get()), S_OK);
    outlook.OpenInspector(ScriptedOutlook::MailItem().Get());
    outlook.OpenExplorer();
    gGlobals.CloseErrorFile();
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string written = text.str();
    EXPECT_NE(written.find("----- Error Begin: OnNewInspector -----"), std::string::npos) << written;
    EXPECT_NE(written.find("----- Error Begin: OnNewExplorer -----"), std::string::npos) << written;
    char code[32];
    // Builds the head of the message as the sink formats it: REGDB_E_CLASSNOTREG gives
    // "0x80040154: (".
    std::snprintf(code, sizeof code, "0x%x: (", static_cast<unsigned>(REGDB_E_CLASSNOTREG));
    EXPECT_NE(written.find(code), std::string::npos) << written;
    EXPECT_TRUE(gInspectorWraps.empty());
}

}  // namespace
