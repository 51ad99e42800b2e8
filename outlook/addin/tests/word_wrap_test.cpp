// The add-in inside the test word processor: its bar and menu by document, leftovers of an earlier
// run, placement, the Send Secure accelerator, and the connection's failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "baselib/KrBase.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/WordWrap.h"
#include "platform/com_errorinfo.h"
#include "platform/core_library.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/office_testing.h"
#include "platform/registry.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_driver.h"
#include "platform/ui_input.h"
#include "wordhost.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::VariantI4;
using platform::com::VariantMissing;
using wordhost::DocumentSetup;
using wordhost::WordHost;

// Runs the add-in in a simulated word processor and checks what a user would see and what the host
// receives. The fixture connects one add-in to one host; a test opens a document, activates it,
// and then looks up bars by name and controls by tag. A click on Send Secure leads to injected
// keys, which reach the host's send action only when they are pumped. The add-in's process state,
// the injected keys and the flags shared with the mail client outlast a single add-in, so they are
// reset around each test and, where needed, between the rounds of a loop.
std::filesystem::path BesideTests(const char* name)
{
    // Starts from the running program's own path, so the library is found whatever the working
    // directory is.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// The result of the lookup is not checked: callers test the returned pointer, which is null if no
// bar was handed out.
ComPtr<CommandBar> Bar(_CommandBars* bars, const char16_t* name)
{
    VARIANT key;
    VariantInit(&key);
    key.vt = VT_BSTR;
    key.bstrVal = SysAllocString(name);
    ComPtr<CommandBar> bar;
    bars->get_Item(key, &bar);
    VariantClear(&key);
    return bar;
}

// Returns visible and enabled, in this order. The object is tried as a bar first and then as a
// control; one that is neither gives false for both.
std::pair<bool, bool> Shown(IDispatch* object)
{
    VARIANT_BOOL visible = VARIANT_FALSE, enabled = VARIANT_FALSE;
    if (ComPtr<CommandBar> bar; SUCCEEDED(object->QueryInterface(IID_CommandBar, reinterpret_cast<void**>(&bar)))) {
        bar->get_Visible(&visible);
        bar->get_Enabled(&enabled);
    } else if (ComPtr<CommandBarControl> control;
               SUCCEEDED(object->QueryInterface(IID_CommandBarControl, reinterpret_cast<void**>(&control)))) {
        control->get_Visible(&visible);
        control->get_Enabled(&enabled);
    }
    // VARIANT_TRUE is -1 and not 1, hence the explicit comparison.
    return {visible == VARIANT_TRUE, enabled == VARIANT_TRUE};
}

// Searches by tag alone; type, id and visibility are passed as missing so that they do not narrow
// the search. Tags, unlike captions, do not depend on the displayed text.
ComPtr<CommandBarControl> Tagged(_CommandBars* bars, const char16_t* tag)
{
    VARIANT wanted;
    VariantInit(&wanted);
    wanted.vt = VT_BSTR;
    wanted.bstrVal = SysAllocString(tag);
    ComPtr<CommandBarControl> control;
    bars->FindControl(VariantMissing(), VariantMissing(), wanted, VariantMissing(), &control);
    VariantClear(&wanted);
    return control;
}

LONG Count(_CommandBars* bars)
{
    LONG count = 0;
    bars->get_Count(&count);
    return count;
}

class WordWrapTest : public platform::testing::PlatformRootTest {
protected:
    // Shared state is cleaned before the add-in is created and connected, so that nothing left by
    // an earlier test can influence the connection.
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        WordWrap::ResetProcessState();
        platform::ui::ClearInjectedKeys();
        ResetSendSecureFromWordFlag();
        // Makes the mail client appear to be running. Without this flag the add-in hides its bar,
        // and most tests here would find nothing to click.
        SetSendSecureEnabledFlag();
        ::unsetenv("KR_SYSTEM_LANGUAGE");
        host_ = std::make_unique<WordHost>();
        ASSERT_EQ(WordWrap::CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void**>(&addIn_)), S_OK);
        ASSERT_EQ(host_->Connect(addIn_.Get()), S_OK);
    }
    void TearDown() override
    {
        // The host goes first and then the add-in, both while COM is still initialized.
        host_.reset();
        addIn_ = nullptr;
        ResetSendSecureEnabledFlag();
        ResetSendSecureFromWordFlag();
        ::unsetenv("KR_SYSTEM_LANGUAGE");
        MSG pending;
        // Empties this thread's message queue, so that messages posted by one test are not
        // delivered in the next.
        while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) {}
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    // Writes one of the add-in's settings under the current user's key, creating the key if
    // needed. The value stays until something removes it, which matters to tests that loop over
    // settings.
    static void SetDword(const char16_t* name, DWORD value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrOutlook", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    // Valid because `addIn_` was created as a WordWrap; it gives access to methods that the
    // extensibility interface does not offer.
    WordWrap* Wrap() const { return static_cast<WordWrap*>(addIn_.Get()); }
    // Reduces the injected keys to pairs of key and "is released", in the order of injection. The
    // target window is left out and has to be checked separately.
    std::vector<std::pair<WORD, bool>> Keys() const
    {
        std::vector<std::pair<WORD, bool>> keys;
        for (const auto& key : platform::ui::InjectedKeys()) keys.emplace_back(key.virtualKey, key.up);
        return keys;
    }

    std::unique_ptr<WordHost> host_;
    ComPtr<_IDTExtensibility2> addIn_;
};

TEST_F(WordWrapTest, AnEmailGetsItsBarAboveTheEnvelopeAndTheMenuBeforeTheLastMenu)
{
    // The bar takes the row above the envelope but never one below 1: an envelope in row 3 gives
    // 2, one in row 2 gives 1, and one in row 1 gives 1 again.
    const struct {
        LONG envelopeRow;
        LONG barRow;
    } rows[] = {{3, 2}, {1, 1}, {2, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.envelopeRow);
        // Each round has to act like the first e-mail of a new process, or state kept from the
        // round before would influence it.
        WordWrap::ResetProcessState();
        DocumentSetup setup;
        setup.envelopeRow = r.envelopeRow;
        ComPtr<OfficeDocument> mail = host_->Open(setup);
        host_->Activate(mail.Get());
        ComPtr<_CommandBars> bars = host_->BarsOf(mail.Get());
        ComPtr<CommandBar> bar = Bar(bars.Get(), u"Orvanta Postvane");
        ASSERT_TRUE(bar);
        EXPECT_EQ(Shown(bar.Get()), std::make_pair(true, true));
        LONG row = 0, protection = 0;
        bar->get_RowIndex(&row);
        bar->get_Protection(&protection);
        EXPECT_EQ(row, r.barRow);
        EXPECT_EQ(protection, 11);
        ComPtr<CommandBarControl> send = Tagged(bars.Get(), u"OrvantaSendButton");
        ASSERT_TRUE(send);
        Bstr caption;
        send->get_Caption(&caption);
        EXPECT_EQ(caption.Str(), u"Send Sec&ure");
        // Activating the document has also published its window for the mail client's process.
        EXPECT_EQ(ActiveWordWindow(true), host_->WindowOf(mail.Get()));

        // Five menus: the product's goes before the fifth, with its four items.
        ComPtr<CommandBarControl> popup = Tagged(bars.Get(), u"KrWOrvanta");
        ASSERT_TRUE(popup);
        LONG index = 0;
        popup->get_Index(&index);
        // Going in before the fifth menu gives the product's menu index 5 and moves the former
        // last one to 6.
        EXPECT_EQ(index, 5);
        EXPECT_EQ(Shown(popup.Get()), std::make_pair(true, true));
        ComPtr<CommandBarPopup> menu;
        ASSERT_EQ(popup.As(&menu), S_OK);
        ComPtr<CommandBarControls> items;
        menu->get_Controls(&items);
        std::vector<std::u16string> captions;
        LONG count = 0;
        items->get_Count(&count);
        // Office collections count from 1, so the last item is at `count` itself.
        for (LONG i = 1; i <= count; ++i) {
            ComPtr<CommandBarControl> item;
            items->get_Item(VariantI4(i), &item);
            Bstr text;
            item->get_Caption(&text);
            captions.push_back(text.Str());
        }
        EXPECT_EQ(captions, (std::vector<std::u16string>{u"Orvanta &Encryption Manager...", u"&About...",
                                                         u"&Support...", u"&Help..."}));
    }
}

TEST_F(WordWrapTest, NoEmailNoMailClientOrNoVisibleEnvelopeHidesTheBar)
{
    // Each case takes away one condition for showing the bar. `menuHidden` also selects the cases
    // in which the shared window value is checked.
    const struct {
        const char* name;
        DocumentSetup setup;
        bool mailClient;
        bool menuHidden;
    } cases[] = {
        {"a plain document", {false}, true, true},
        {"the mail client not running", {}, false, true},
        {"the envelope closed", {true, 5, true, false}, true, false},
        {"no envelope", {true, 5, false}, true, false},
    };
    for (const auto& c : cases) {
        // An earlier case may have cleared the flag, so each round starts with the mail client
        // running.
        SCOPED_TRACE(c.name);
        // The bar and the menu are there from an e-mail shown before.
        SetSendSecureEnabledFlag();
        ComPtr<OfficeDocument> document = host_->Open(c.setup);
        ComPtr<_CommandBars> bars = host_->BarsOf(document.Get());
        // Built by hand with the product's bar name and button tag, because these are what the
        // add-in's own bar and button carry. The bar must already exist at activation, or there
        // would be nothing to hide.
        ComPtr<CommandBar> bar = platform::office::AddHostBar(bars.Get(), u"Orvanta Postvane");
        ComPtr<CommandBarControl> button =
            platform::office::AddHostControl(bar.Get(), msoControlButton, 1, u"Send Sec&ure");
        button->put_Tag(Bstr(u"OrvantaSendButton").Get());
        WordWrap::ResetProcessState();
        if (!c.mailClient) ResetSendSecureEnabledFlag();
        // A marker that is no real window. If activation did not write the value, the check below
        // would still find 0x1234.
        SetActiveWordWindow(reinterpret_cast<HWND>(0x1234));
        host_->Activate(document.Get());
        ComPtr<CommandBar> shown = Bar(bars.Get(), u"Orvanta Postvane");
        ASSERT_TRUE(shown);
        // Hiding alone is not enough; the bar must be disabled as well.
        EXPECT_EQ(Shown(shown.Get()), std::make_pair(false, false));
        if (c.menuHidden) {
            // The shared window value comes from the menu bar's window.
            EXPECT_EQ(ActiveWordWindow(true), host_->WindowOf(document.Get()));
        }
        // A click on a button still showing does nothing without the mail client.
        if (!c.mailClient) {
            // Calls the handler directly, because the bar is hidden and disabled by now. The
            // handler must look at the flag itself, as the mail client can end while the button is
            // still on the screen.
            Wrap()->OnClickSendSecureButton();
            EXPECT_TRUE(Keys().empty());
            EXPECT_FALSE(SendSecureFromWordFlag());
        }
    }
}

TEST_F(WordWrapTest, LeftoverBarsAreRemovedOnceAndNoMoreThanAHundred)
{
    // 3 leftovers are all deleted, and the one new bar remains. Of 101 only 100 are deleted, so
    // one leftover and the new bar make 2.
    const struct {
        int leftovers;
        int deleted;
        int barsAfter;  // of the product's name
    } cases[] = {{3, 3, 1}, {101, 100, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leftovers);
        WordWrap::ResetProcessState();
        ComPtr<OfficeDocument> mail = host_->Open();
        ComPtr<_CommandBars> bars = host_->BarsOf(mail.Get());
        for (int i = 0; i < c.leftovers; ++i) platform::office::AddHostBar(bars.Get(), u"Orvanta Postvane", false);
        host_->Activate(mail.Get());
        EXPECT_EQ(platform::office::DeletedBars(bars.Get()), c.deleted);
        int named = 0;
        for (LONG i = 1, n = Count(bars.Get()); i <= n; ++i) {
            ComPtr<CommandBar> bar;
            bars->get_Item(VariantI4(i), &bar);
            Bstr name;
            bar->get_Name(&name);
            if (name.View() == u"Orvanta Postvane") ++named;
        }
        EXPECT_EQ(named, c.barsAfter);
        // The first bar of the name is the one shown.
        EXPECT_EQ(Shown(Bar(bars.Get(), u"Orvanta Postvane").Get()), std::make_pair(true, true));
        // A second activation deletes nothing more, even in the round where one leftover is still
        // there: the cleaning runs once per process state.
        host_->Activate(mail.Get());
        EXPECT_EQ(platform::office::DeletedBars(bars.Get()), c.deleted);
    }
}

TEST_F(WordWrapTest, SendSecurePressesTheWordProcessorsSendByItsAccelerator)
{
    // The modifier goes down first and up last, so that Tab is pressed and released while Shift is
    // held.
    const std::vector<std::pair<WORD, bool>> shiftTab = {
        {VK_SHIFT, false}, {VK_TAB, false}, {VK_TAB, true}, {VK_SHIFT, true}};
    // The same nesting for Alt and the accelerator letter.
    auto altWith = [](WORD key) {
        return std::vector<std::pair<WORD, bool>>{{VK_MENU, false}, {key, false}, {key, true}, {VK_MENU, true}};
    };
    // The system language selects the name of a setting: 0x040C is 1036 and leads to
    // AccelCheck_1036, 0x0409 is 1033 and leads to AccelCheck_1033. The language's value wins over
    // the plain AccelCheck, and only its low byte counts: 0x153 gives 0x53, which is 'S', although
    // the general value says 0x41, 'A'.
    const struct {
        const char* name;
        const char* language;
        std::vector<std::pair<const char16_t*, DWORD>> values;
        // Without a setting, Shift+Tab is sent on the French system and not on the English one.
        // ShiftTabCheck overrides this in both directions: 1 turns it on and 2 turns it off.
        bool withShiftTab;
        WORD key;  // 0: nothing is sent
    } cases[] = {
        {"French system", "0x040C", {{u"AccelCheck_1036", 0x53}}, true, 'S'},
        {"French system, Shift+Tab off", "0x040C", {{u"AccelCheck_1036", 0x53}, {u"ShiftTabCheck", 2}}, false, 'S'},
        {"Shift+Tab asked for", "0x0409", {{u"AccelCheck", 0x45}, {u"ShiftTabCheck", 1}}, true, 'E'},
        {"the language's value alone, its low byte",
         "0x0409",
         {{u"AccelCheck_1033", 0x153}, {u"AccelCheck", 0x41}},
         false,
         'S'},
        {"the general value", "0x0409", {{u"AccelCheck", 0x41}}, false, 'A'},
        {"neither value and no envelope", "0x0409", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("KR_SYSTEM_LANGUAGE", c.language, 1);
        HKEY root = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta", 0, nullptr, 0, KEY_WRITE, nullptr, &root, nullptr);
        // Removes the settings of the case before. A value left over, such as ShiftTabCheck, would
        // change the keys expected here.
        RegDeleteTreeW(root, u"KrOutlook");
        RegCloseKey(root);
        for (const auto& [name, value] : c.values) SetDword(name, value);
        // A connection of its own: the accelerator and the Shift+Tab mode are kept per add-in.
        ComPtr<_IDTExtensibility2> addIn;
        ASSERT_EQ(WordWrap::CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void**>(&addIn)), S_OK);
        WordHost host;
        ASSERT_EQ(host.Connect(addIn.Get()), S_OK);
        ComPtr<OfficeDocument> mail = host.Open();
        int sent = 0;
        host.sent = [&](OfficeDocument* document) { sent += document == mail.Get(); };
        // The host sends only on this letter, so the count below proves that the right key
        // arrived. In the case without a key it listens for 'S', so a key sent by mistake could
        // still be noticed.
        host.accelerator = static_cast<char>(c.key ? c.key : 'S');
        host.Activate(mail.Get());
        // Drops what activation may have injected; only the click is to be measured.
        platform::ui::ClearInjectedKeys();
        ASSERT_TRUE(platform::office::Click(Tagged(host.BarsOf(mail.Get()).Get(), u"OrvantaSendButton").Get()));
        std::vector<std::pair<WORD, bool>> expected;
        if (c.key) {
            // Shift+Tab comes before the Alt combination, and the comparison below is strict about
            // the order.
            if (c.withShiftTab) expected = shiftTab;
            for (const auto& k : altWith(c.key)) expected.push_back(k);
        }
        EXPECT_EQ(Keys(), expected);
        for (const auto& key : platform::ui::InjectedKeys()) EXPECT_EQ(key.target, host.WindowOf(mail.Get()));
        // The flag tells the mail client that a secure send is on its way, so it must stay clear
        // when no key was sent. The window is published in either case.
        EXPECT_EQ(SendSecureFromWordFlag(), c.key != 0);
        EXPECT_EQ(ActiveWordWindow(false), host.WindowOf(mail.Get()));
        // Until now the keys were only recorded; this delivers them to the host, which then
        // performs its send.
        host.PumpKeys();
        EXPECT_EQ(sent, c.key ? 1 : 0);
        // The flag is shared beyond this add-in and would make the check of the next case
        // meaningless.
        ResetSendSecureFromWordFlag();
        host.DisconnectAll();
    }
}

TEST_F(WordWrapTest, TheEnvelopesCaptionGivesTheAcceleratorUntilTheSettingsDo)
{
    ComPtr<OfficeDocument> mail = host_->Open();
    host_->Activate(mail.Get());
    // No accelerator is set and the envelope's library is not loaded, so nothing can supply the
    // letter.
    EXPECT_EQ(Wrap()->SendSecureAcceleratorKey(), 0);  // not cached: asked again below
    // Loading the library into this process is enough for the add-in to find the caption in it.
    HMODULE envelope = LoadLibraryW(platform::U16(BesideTests("envelopr.dll").string()).c_str());
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(Wrap()->SendSecureAcceleratorKey(), 'S');
    FreeLibrary(envelope);
    // The library has been released, so the letter can only come from what the add-in remembered.
    EXPECT_EQ(Wrap()->SendSecureAcceleratorKey(), 'S');  // kept once known
}

TEST_F(WordWrapTest, AClickWhoseWindowCannotComeToTheFrontLeavesNoFlag)
{
    // With the accelerator known, the missing window is the only reason left for the click to send
    // nothing.
    SetDword(u"AccelCheck", 'S');
    ComPtr<OfficeDocument> mail = host_->Open();
    host_->Activate(mail.Get());
    platform::ui::ClearInjectedKeys();
    // Fetched before the window is destroyed, so that there is still a button to click.
    ComPtr<CommandBarControl> button = Tagged(host_->BarsOf(mail.Get()).Get(), u"OrvantaSendButton");
    DestroyWindow(host_->WindowOf(mail.Get()));
    ASSERT_TRUE(platform::office::Click(button.Get()));
    EXPECT_TRUE(Keys().empty());
    // A flag left behind would make the mail client treat a later, ordinary send as a secure one.
    EXPECT_FALSE(SendSecureFromWordFlag());
}

// Help from the product's menu in an e-mail, where the help viewer does not start: the person is
// told over the e-mail's window that the help is not installed.
TEST_F(WordWrapTest, HelpThatCannotBeShownIsToldOverTheEmailsWindow)
{
    // The text and the owner window of each message box, in the order shown.
    std::vector<std::pair<std::u16string, HWND>> boxes;
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    // Answers every message box with OK, because a modal box would otherwise wait for a person.
    // The rule keeps a reference to `boxes`, so the driver must be reset before this test returns.
    driver->Rule(platform::ui::Match::MessageBox(), [&boxes](const platform::ui::WindowView& v) {
        const auto* text = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID));
        boxes.emplace_back(text ? text->text : u"", v.owner);
        platform::ui::PressId(v.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    // The folder does not exist, so the help file cannot be found; its name shows up again in the
    // expected text, space included.
    KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"/nowhere/kr help");
    ComPtr<OfficeDocument> mail = host_->Open();
    host_->Activate(mail.Get());
    // The result is kept and checked only after the launch mode and the driver are restored. An
    // ASSERT at this point would return early and leave both set for the tests that follow.
    const bool clicked = platform::office::Click(Tagged(host_->BarsOf(mail.Get()).Get(), u"KrWHelp").Get());
    platform::ClearLaunchJournalModeSetting();
    platform::ui::ResetDriver();
    ASSERT_TRUE(clicked);
    // Exactly one box: the failure is told once, and the elements read below exist.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first,
              u"Help cannot be shown: the help file '/nowhere/kr help/Orvanta_Postvane_Help.chm' is not installed "
              u"on this computer.  Ask your administrator for the help of Orvanta Postvane.");
    // The owner must be the e-mail's window, so that the box appears over it and not behind it.
    EXPECT_EQ(boxes[0].second, host_->WindowOf(mail.Get()));
}

TEST_F(WordWrapTest, AFailedConnectionSetsTheErrorInformation)
{
    // An object that is no word processor; and one whose answer is success without an object.
    class NotWord final : public platform::com::Object<NotWord, IDispatch> {
    public:
        explicit NotWord(bool empty) : empty_(empty) {}
        PLATFORM_DISPATCH_NONE
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override
        {
            // Claims success but hands out no object. A caller that checks only the result would
            // go on to use a null pointer.
            if (empty_ && iid == IID_WordApplication) {
                *out = nullptr;
                return S_OK;
            }
            return Object::QueryInterface(iid, out);
        }

    private:
        bool empty_;
    };
    // The plain object fails with QueryInterface's own E_NOINTERFACE, which is passed on. The
    // empty answer carries no error code to pass on, so the add-in reports DISP_E_EXCEPTION.
    for (const auto& [empty, expected] : {std::pair{false, E_NOINTERFACE}, std::pair{true, DISP_E_EXCEPTION}}) {
        ComPtr<IDispatch> application;
        ASSERT_EQ(NotWord::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&application), empty), S_OK);
        ComPtr<_IDTExtensibility2> addIn;
        ASSERT_EQ(WordWrap::CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void**>(&addIn)), S_OK);
        EXPECT_EQ(addIn->OnConnection(application.Get(), ext_cm_Startup, nullptr, nullptr), expected);
        ComPtr<IErrorInfo> info;
        // GetErrorInfo also clears the thread's error object, so the second round cannot pass on
        // what the first one left; without any error object it would return S_FALSE.
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        Bstr description, source;
        info->GetDescription(&description);
        info->GetSource(&source);
        // The description is the same fixed text for both failures; only the returned code tells
        // them apart.
        EXPECT_EQ(description.Str(), u"Orvanta Error");
        GUID guid{};
        info->GetGUID(&guid);
        EXPECT_EQ(guid, platform::MakeGuid("{40E12DD6-2189-4E42-90A6-398E6ECD8963}"));
    }
}

}  // namespace
