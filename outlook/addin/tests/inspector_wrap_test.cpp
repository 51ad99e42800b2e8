// The compose window's companion over the scriptable client and its command bars: where the Send
// control is found and the button goes, what a click sends, and how the companion ends.
#include <gtest/gtest.h>

#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/InspectorWrap.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/SendControl.h"
#include "platform/com_object.h"
#include "platform/core_testroot_gtest.h"
#include "platform/office_testing.h"
#include "platform/outlook_testing.h"
#include "platform/registry.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_input.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::outlook::ScriptedOutlook;

// Lays out scripted command bars and checks how the compose window's companion reacts to them. A
// case fills a Compose with Control rows, calls Start, and then raises item, inspector or button
// events; the results are read from the bars, the injected keys and the shared state in gGlobals
// and InspectorWrap. The bars must be complete before Start, because the search for Send belongs
// to the opening of the item. A case must also end its companion, by CleanUp or by a close event,
// since Compose destroys only the window. The last case replaces the bars' accessible parent with
// a tree of Element objects.
struct Control {
    const char16_t* bar;
    bool barVisible;
    LONG id;
    const char16_t* caption;
};

// The getter is passed as a member pointer, so one helper serves the caption and the tag.
std::u16string Text(CommandBarControl* control, HRESULT (CommandBarControl::*get)(BSTR*))
{
    Bstr text;
    (control->*get)(&text);
    return text.Str();
}

// One compose window: its frame, the item, the inspector with the bars a case lays out, and the
// companion (holding the reference of its creation, as the application sink leaves it).
class Compose {
public:
    // Needs nothing but the scripted client; the companion is not made until Start, which leaves
    // room to add bars and controls first.
    explicit Compose(ScriptedOutlook& outlook, bool wordMail = false)
    {
        window =
            CreateWindowExW(0, u"STATIC", u"Untitled - Message", 0, 0, 0, 600, 400, nullptr, nullptr, nullptr, nullptr);
        item = ScriptedOutlook::MailItem();
        inspector = outlook.OpenInspector(item.Get(), wordMail, window);
        inspector->get_CommandBars(&bars);
    }
    ~Compose()
    {
        // A case may have destroyed the window itself and set the handle to null.
        if (window) DestroyWindow(window);
    }
    // Returns the bar of that name if there is one. The visible flag matters only when the bar is
    // created, so for several controls on one bar the first row decides.
    ComPtr<CommandBar> Bar(const char16_t* name, bool visible)
    {
        VARIANT key;
        VariantInit(&key);
        key.vt = VT_BSTR;
        key.bstrVal = SysAllocString(name);
        ComPtr<CommandBar> bar;
        bars->get_Item(key, &bar);
        // Clearing the variant also frees the string allocated for the key.
        VariantClear(&key);
        return bar ? bar : platform::office::AddHostBar(bars.Get(), name, visible);
    }
    ComPtr<CommandBarControl> Add(const Control& c)
    {
        return platform::office::AddHostControl(Bar(c.bar, c.barVisible).Get(), msoControlButton, c.id, c.caption);
    }
    // Makes the companion and opens the item.
    void Start()
    {
        ASSERT_EQ(InspectorWrap::CreateInstance(nullptr, IID_IInspectorWrap, reinterpret_cast<void**>(&wrap)), S_OK);
        // StartUp comes before the open event, so that the companion is attached to the item when
        // the event fires.
        wrap->StartUp(inspector.Get(), item.Get(), 0);
        ScriptedOutlook::FireItemEvent(item.Get(), DISPID_ITEM_OPEN);
    }
    // Looks through the bars by index and compares captions, without FindControl, so it does not
    // depend on the search under test. Returns null when no bar carries the button.
    ComPtr<CommandBarControl> SecureButton()
    {
        ComPtr<CommandBarControl> found;
        // Command bar collections count from 1. The walk stops after the first bar that holds the
        // button.
        for (LONG i = 1, n = Count(); i <= n && !found; ++i) {
            ComPtr<CommandBar> bar = At(i);
            ComPtr<CommandBarControls> controls;
            bar->get_Controls(&controls);
            LONG count = 0;
            controls->get_Count(&count);
            for (LONG j = 1; j <= count; ++j) {
                ComPtr<CommandBarControl> control;
                controls->get_Item(platform::com::VariantI4(j), &control);
                if (Text(control.Get(), &CommandBarControl::get_Caption) == u"Send Sec&ure") found = control;
            }
        }
        return found;
    }
    LONG Count()
    {
        LONG n = 0;
        bars->get_Count(&n);
        return n;
    }
    ComPtr<CommandBar> At(LONG i)
    {
        ComPtr<CommandBar> bar;
        bars->get_Item(platform::com::VariantI4(i), &bar);
        return bar;
    }

    HWND window = nullptr;
    ComPtr<IDispatch> item;
    ComPtr<_Inspector> inspector;
    ComPtr<_CommandBars> bars;
    InspectorWrap* wrap = nullptr;  // not held: it lives until its own clean-up
};

class InspectorWrapTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        // At level 7 a compose window with a Send control gets the button; cases about other
        // levels set their own value.
        gGlobals.m_versionLevel = 7;
        gGlobals.bDoEncrypt = false;
        gGlobals.bSentFlag = nullptr;
        // These statics and the globals above outlive a case, so a send recorded by one would
        // otherwise be seen by the next.
        InspectorWrap::m_bSending = false;
        InspectorWrap::m_hSendWnd = nullptr;
        platform::ui::ClearInjectedKeys();
        // The module counts objects for the whole process; the baseline lets Live report only what
        // this case added.
        live_ = KrOutlookModule::Instance().Objects().Count();
    }
    void TearDown() override
    {
        // The keys a case injected are not left for the next one's windows.
        MSG pending;
        while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) {}
        gGlobals.m_versionLevel = 9;
        EncryptedMessageIndicator::ResetForTesting();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    // Companions alive now beyond those before the case.
    long Live() const { return KrOutlookModule::Instance().Objects().Count() - live_; }

    // Declared in the fixture, so it outlives the Compose objects that the cases create on it.
    ScriptedOutlook outlook_;
    long live_ = 0;
};

TEST_F(InspectorWrapTest, SendIsFoundAndTheButtonGoesRightAfterIt)
{
    // The button is expected one place after Send: in the first row Send is the second control of
    // its bar, so the index is 3. The rows also fix the order of the tries. A visible bar with a
    // known id wins over the hidden Standard bar, and captions match only in the exact forms
    // "&Send" and "S&end".
    const struct {
        const char* name;
        std::vector<Control> controls;
        const char16_t* buttonBar;  // null: the window reads and gets no button
        LONG buttonIndex;
    } cases[] = {
        {"by id on the visible Standard bar",
         {{u"Standard", true, 3, u"&New"}, {u"Standard", true, 2617, u"&Send"}, {u"Standard", true, 4, u"Print"}},
         u"Standard",
         3},
        {"a later id of the list", {{u"Standard", true, 2008, u"Send it"}}, u"Standard", 2},
        {"visible bars are searched before the hidden Standard bar",
         {{u"Standard", false, 2617, u"&Send"}, {u"Other", true, 5469, u"x"}},
         u"Other",
         2},
        {"hidden Standard bar in the third try", {{u"Standard", false, 2617, u"&Send"}}, u"Standard", 2},
        {"hidden bars by caption in the fourth try",
         {{u"Standard", false, 5, u"Print"}, {u"Other", false, 7, u"Copy"}, {u"Other", false, 8, u"S&end"}},
         u"Other",
         3},
        {"caption &Send", {{u"Standard", true, 9, u"&Send"}}, u"Standard", 2},
        {"caption S&end", {{u"Standard", true, 9, u"S&end"}}, u"Standard", 2},
        {"other letter case is not Send", {{u"Standard", true, 9, u"&send"}}, nullptr, 0},
        {"no ampersand is not Send", {{u"Standard", true, 9, u"Send"}}, nullptr, 0},
        {"no Send at all", {{u"Standard", true, 9, u"Print"}}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Compose compose(outlook_);
        for (const Control& control : c.controls) compose.Add(control);
        compose.Start();
        // The same search decides both results: a window without a Send control is treated as one
        // for reading.
        EXPECT_EQ(compose.wrap->IsReadInspector(), c.buttonBar == nullptr);
        ComPtr<CommandBarControl> button = compose.SecureButton();
        // Stops the case if a button is missing or unexpected, so the block below runs only where
        // one is wanted.
        ASSERT_EQ(button != nullptr, c.buttonBar != nullptr);
        if (button) {
            ComPtr<CommandBar> parent;
            button->get_Parent(&parent);
            Bstr name;
            parent->get_Name(&name);
            EXPECT_EQ(name.Str(), c.buttonBar);
            LONG index = 0;
            button->get_Index(&index);
            EXPECT_EQ(index, c.buttonIndex);
            ComPtr<_CommandBarButton> face;
            ASSERT_EQ(button.As(&face), S_OK);
            LONG style = 0, faceId = 0;
            face->get_Style(&style);
            face->get_FaceId(&faceId);
            EXPECT_EQ(style, msoButtonIconAndCaption);
            // The button shows the icon whose number equals the id of the Send control in most
            // rows.
            EXPECT_EQ(faceId, 2617);
        }
        // Ends this row's companion while its window and bars still exist, before the next row
        // builds its own.
        compose.wrap->CleanUp();
    }
}

TEST_F(InspectorWrapTest, AFailingSearchLeavesTheWindowReadingWithoutAButton)
{
    Compose compose(outlook_);
    compose.Add({u"Standard", true, 2617, u"&Send"});
    // The failure is set before Start, so the companion's first search already meets it, although
    // a matching Send control is on the bar.
    platform::office::FailFindControl(compose.bars.Get(), E_ACCESSDENIED);
    compose.Start();
    EXPECT_TRUE(compose.wrap->IsReadInspector());
    // The search works again from here on, yet the window has no button: the failed search is not
    // made good afterwards.
    platform::office::FailFindControl(compose.bars.Get(), S_OK);
    EXPECT_EQ(compose.SecureButton(), nullptr);
    compose.wrap->CleanUp();
}

TEST_F(InspectorWrapTest, ClickSendsOnlyItsOwnWindowByTheShortcut)
{
    // Two compose windows are open at once, each with its own companion, to show that a click
    // reaches just one of them.
    Compose first(outlook_), second(outlook_);
    for (Compose* c : {&first, &second}) {
        c->Add({u"Standard", true, 2617, u"&Send"});
        c->Start();
    }
    ComPtr<CommandBarControl> firstButton = first.SecureButton(), secondButton = second.SecureButton();
    ASSERT_TRUE(firstButton && secondButton);
    // Office raises a button's click for every control that shares its id and tag, so equal tags
    // would make both companions send.
    EXPECT_NE(Text(firstButton.Get(), &CommandBarControl::get_Tag),
              Text(secondButton.Get(), &CommandBarControl::get_Tag));

    // The other window is in front at first, so the keys can reach the first one only if the click
    // brings it forward.
    SetForegroundWindow(second.window);
    ASSERT_TRUE(platform::office::Click(firstButton.Get()));
    EXPECT_TRUE(gGlobals.bDoEncrypt);
    // Alt released, then Ctrl+Enter, all to the first window, which was brought to the front.
    const std::vector<std::pair<WORD, bool>> expected = {
        {VK_MENU, true}, {VK_CONTROL, false}, {VK_RETURN, false}, {VK_RETURN, true}, {VK_CONTROL, true}};
    std::vector<std::pair<WORD, bool>> keys;
    // The target is compared here, key by key; the list then holds just the key and its direction
    // for the comparison of the order.
    for (const auto& key : platform::ui::InjectedKeys()) {
        keys.emplace_back(key.virtualKey, key.up);
        EXPECT_EQ(key.target, first.window);
    }
    EXPECT_EQ(keys, expected);

    // The send records its window; Send clicked afterwards takes the encryption back.
    ScriptedOutlook::FireItemEvent(first.item.Get(), DISPID_ITEM_SEND);
    EXPECT_EQ(gGlobals.bSentFlag, first.wrap);
    EXPECT_TRUE(InspectorWrap::m_bSending);
    EXPECT_EQ(InspectorWrap::m_hSendWnd, first.window);
    // The bar exists already, so this finds it and adds nothing.
    ComPtr<CommandBar> standard = first.Bar(u"Standard", true);
    ComPtr<CommandBarControl> send;
    const VARIANT none = platform::com::VariantMissing();
    // Only the id is given; the missing arguments leave the other criteria open.
    standard->FindControl(none, platform::com::VariantI4(2617), none, none, none, &send);
    ASSERT_TRUE(platform::office::Click(send.Get()));
    EXPECT_FALSE(gGlobals.bDoEncrypt);
    for (Compose* c : {&first, &second}) c->wrap->CleanUp();
}

TEST_F(InspectorWrapTest, AClickWhoseWindowCannotComeToTheFrontSendsNothing)
{
    Compose compose(outlook_);
    compose.Add({u"Standard", true, 2617, u"&Send"});
    compose.Start();
    ComPtr<CommandBarControl> button = compose.SecureButton();
    ASSERT_TRUE(button);
    gGlobals.bDoEncrypt = true;  // left over from an earlier click
    // The exchange leaves null in the member, so the destructor does not destroy the window a
    // second time.
    DestroyWindow(std::exchange(compose.window, nullptr));
    ASSERT_TRUE(platform::office::Click(button.Get()));
    // The flag was set to true above, so false shows that the failed click clears it; otherwise
    // the next ordinary send would be encrypted.
    EXPECT_FALSE(gGlobals.bDoEncrypt);
    EXPECT_TRUE(platform::ui::InjectedKeys().empty());
    compose.wrap->CleanUp();
}

TEST_F(InspectorWrapTest, TheButtonFollowsSendOnEveryUpdate)
{
    Compose compose(outlook_);
    ComPtr<CommandBarControl> send = compose.Add({u"Standard", true, 2617, u"&Send"});
    compose.Start();
    ComPtr<CommandBarControl> button = compose.SecureButton();
    VARIANT_BOOL enabled = VARIANT_TRUE;
    // Changing Send does not touch the button by itself; the companion copies the state when the
    // bars report an update.
    send->put_Enabled(VARIANT_FALSE);
    button->get_Enabled(&enabled);
    EXPECT_EQ(enabled, VARIANT_TRUE);  // not before the update
    platform::office::FireUpdate(compose.bars.Get());
    button->get_Enabled(&enabled);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    send->put_Enabled(VARIANT_TRUE);
    platform::office::FireUpdate(compose.bars.Get());
    button->get_Enabled(&enabled);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    compose.wrap->CleanUp();
}

TEST_F(InspectorWrapTest, WordMailAndTheLaterClientKeepOnlyTheSendBookkeeping)
{
    // Word mail runs first, while m_bSending still has the false from SetUp; the second round is
    // expected to set it.
    for (const auto& [wordMail, level] : {std::pair{true, 7}, std::pair{false, 8}}) {
        SCOPED_TRACE(level);
        gGlobals.m_versionLevel = level;
        Compose compose(outlook_, wordMail);
        compose.Add({u"Standard", true, 2617, u"&Send"});
        compose.Start();
        EXPECT_EQ(compose.SecureButton(), nullptr);
        // A dummy value that is neither null nor a real window, so that a send that writes null
        // can be told from one that writes nothing.
        InspectorWrap::m_hSendWnd = reinterpret_cast<HWND>(1);
        ScriptedOutlook::FireItemEvent(compose.item.Get(), DISPID_ITEM_SEND);
        EXPECT_EQ(gGlobals.bSentFlag, compose.wrap);
        EXPECT_EQ(InspectorWrap::m_bSending, !wordMail);
        // Later clients: the window of the first bar that has one; Word mail: none.
        EXPECT_EQ(InspectorWrap::m_hSendWnd, level >= 8 ? compose.window : nullptr);
        // After a send, closing the item ends the companion. There is no CleanUp call here because
        // wrap no longer points to a live object, and bSentFlag has to be cleared for the same
        // reason.
        ScriptedOutlook::FireItemEvent(compose.item.Get(), DISPID_ITEM_CLOSE);
        EXPECT_EQ(Live(), 0);
        EXPECT_EQ(gGlobals.bSentFlag, nullptr);
    }
}

TEST_F(InspectorWrapTest, CloseWithoutSendEndsTheCompanionByVersionLevel)
{
    // Both levels go through the same events and differ only in the last one: at level 6 the
    // inspector's close ends the companion, at level 7 it does not.
    const struct {
        int level;
        bool endsOnInspectorClose;  // while the inspector still has its item
    } cases[] = {{6, true}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        gGlobals.m_versionLevel = c.level;
        Compose compose(outlook_);
        compose.Add({u"Standard", true, 2617, u"&Send"});
        compose.Start();
        ASSERT_EQ(Live(), 1);
        // The item closes unsent first: the companion stays for the window.
        ScriptedOutlook::FireItemEvent(compose.item.Get(), DISPID_ITEM_CLOSE);
        EXPECT_EQ(Live(), 1);
        // Puts the item back into the inspector, so the close event below finds a current item.
        ScriptedOutlook::SetCurrentItem(compose.inspector.Get(), compose.item.Get());
        ScriptedOutlook::ActivateInspector(compose.inspector.Get());
        // The inspector's close event while it still shows the item.
        ScriptedOutlook::CloseInspector(compose.inspector.Get());
        EXPECT_EQ(Live(), c.endsOnInspectorClose ? 0 : 1);
        // At level 6 the companion is already gone and wrap must not be used; at level 7 it has to
        // be ended by hand.
        if (Live()) compose.wrap->CleanUp();
    }
}

TEST_F(InspectorWrapTest, ActivationStripsTheMarkerFromSubjectAndTitle)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // The indicator's state is static, so the second round would otherwise start with what the
        // first one left.
        EncryptedMessageIndicator::ResetForTesting();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrOutlook", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        DWORD value = on ? 1 : 0;
        RegSetValueExW(key, u"MessageIndicator", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        // Runs after the value is written, because the switch is taken up here.
        EncryptedMessageIndicator::Initialize();

        Compose compose(outlook_);
        compose.Add({u"Standard", true, 2617, u"&Send"});
        compose.Start();
        // For a child window the menu argument carries the control id, here 0x1005.
        HWND subject = CreateWindowExW(0, u"RichEdit20A", u"[Secure Message] Report", WS_CHILD, 0, 0, 10, 10,
                                       compose.window, reinterpret_cast<HMENU>(0x1005), nullptr, nullptr);
        ASSERT_NE(subject, nullptr);
        // The title starts with the marker as well, so one activation has two texts to change; the
        // " - Message" at its end has to survive.
        SetWindowTextW(compose.window, u"[Secure Message] Report - Message");
        SetActiveWindow(compose.window);
        ScriptedOutlook::ActivateInspector(compose.inspector.Get());
        char16_t text[64] = {};
        GetWindowTextW(subject, text, 64);
        EXPECT_EQ(std::u16string(text), on ? u"Report" : u"[Secure Message] Report");
        GetWindowTextW(compose.window, text, 64);
        EXPECT_EQ(std::u16string(text), on ? u"Report - Message" : u"[Secure Message] Report - Message");
        compose.wrap->CleanUp();
    }
}

}  // namespace

namespace {

// An accessible element of the later client's compose window: role, name, its window when it has
// one of its own, and its children.
class Element final : public platform::com::Object<Element, IAccessible, IOleWindow> {
public:
    // A null window means the element has none of its own; it then fails GetWindow and does not
    // offer IOleWindow.
    Element(LONG role, std::u16string name, HWND window) : role_(role), name_(std::move(name)), window_(window) {}
    PLATFORM_DISPATCH_NONE
    ComPtr<Element> Add(LONG role, std::u16string name = u"", HWND window = nullptr)
    {
        ComPtr<Element> child;
        Element::CreateInstance(nullptr, IID_IAccessible, reinterpret_cast<void**>(&child), role, std::move(name),
                                window);
        // The link upward is a plain pointer while the parent holds its children, which avoids a
        // reference cycle. The root must therefore stay referenced as long as the tree is in use.
        child->parent_ = this;
        children_.push_back(child);
        // Returning the child lets calls be chained, each Add going one level deeper.
        return child;
    }
    STDMETHODIMP get_accParent(IDispatch** parent) override
    {
        *parent = parent_ ? static_cast<IAccessible*>(parent_) : nullptr;
        // The caller receives a reference of its own, as COM requires for returned interfaces. The
        // root has no parent and answers S_FALSE with null.
        if (*parent) (*parent)->AddRef();
        return *parent ? S_OK : S_FALSE;
    }
    STDMETHODIMP get_accChildCount(LONG* count) override
    {
        *count = static_cast<LONG>(children_.size());
        return S_OK;
    }
    STDMETHODIMP get_accChild(VARIANT child, IDispatch** object) override
    {
        *object = nullptr;
        // Child numbers start at 1, so 0, which means the element itself, is refused here. Testing
        // for less than 1 first keeps a negative number out of the unsigned comparison.
        if (child.vt != VT_I4 || child.lVal < 1 || static_cast<std::size_t>(child.lVal) > children_.size())
            return E_INVALIDARG;
        *object = static_cast<IAccessible*>(children_[static_cast<std::size_t>(child.lVal - 1)].Get());
        (*object)->AddRef();
        return S_OK;
    }
    // The child argument is ignored here and in get_accRole: both answer for the element itself.
    STDMETHODIMP get_accName(VARIANT, BSTR* name) override
    {
        *name = SysAllocString(name_.c_str());
        return S_OK;
    }
    STDMETHODIMP get_accRole(VARIANT, VARIANT* role) override
    {
        role->vt = VT_I4;
        role->lVal = role_;
        return S_OK;
    }
    STDMETHODIMP GetWindow(HWND* window) override
    {
        *window = window_;
        // Fails without a window, so a caller cannot take the null handle for a real one.
        return window_ ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

protected:
    IUnknown* FindInterface(REFIID iid) override
    {
        // Only elements with a window of their own answer for one.
        return iid == IID_IOleWindow && !window_ ? nullptr : Object::FindInterface(iid);
    }

private:
    LONG role_;
    std::u16string name_;
    HWND window_;
    Element* parent_ = nullptr;  // holds this
    std::vector<ComPtr<Element>> children_;
};

// Makes a window of a given class name, for code that recognizes windows by their class. With a
// parent it becomes a child window, without one a top-level window.
HWND WindowOfClass(const char16_t* name, HWND parent)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);  // once per process; a second registration fails harmlessly
    return CreateWindowExW(0, name, u"", parent ? WS_CHILD : 0, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

TEST_F(InspectorWrapTest, TheLaterClientTellsComposeFromReadingByTheAccessibleSendButton)
{
    gGlobals.m_versionLevel = 8;
    for (bool formRegions : {true, false}) {
        SCOPED_TRACE(formRegions);
        Compose compose(outlook_);
        compose.Add({u"Standard", true, 2617, u"&Send"});
        // The frame and the editor child give the accessible tree real window handles; they are
        // separate from the window Compose made.
        HWND frame = WindowOfClass(u"rctrl_renwnd32", nullptr);
        HWND editor = WindowOfClass(u"AfxWndW", frame);
        ComPtr<Element> root;
        ASSERT_EQ(Element::CreateInstance(nullptr, IID_IAccessible, reinterpret_cast<void**>(&root), ROLE_SYSTEM_WINDOW,
                                          u"", frame),
                  S_OK);
        // From here level is the innermost element so far, and the optional layers and the Send
        // button are hung below it.
        ComPtr<Element> level = root->Add(ROLE_SYSTEM_WINDOW, u"", editor)->Add(ROLE_SYSTEM_CLIENT);
        if (formRegions)
            level = level->Add(ROLE_SYSTEM_CLIENT, u"Form Regions")->Add(ROLE_SYSTEM_CLIENT, u"Form Regions");
        // Both rounds have a push button named "Send"; without the two "Form Regions" layers it
        // sits two levels higher. Only the deeper layout is expected to count as composing, so its
        // place in the tree matters and not just its presence.
        level->Add(18)->Add(ROLE_SYSTEM_PUSHBUTTON, u"Send")->Add(ROLE_SYSTEM_PUSHBUTTON);
        // Attached before Start, because the companion reaches the tree through the parent of the
        // command bars.
        platform::office::SetAccessibleParent(compose.bars.Get(), static_cast<IAccessible*>(root.Get()));
        compose.Start();
        // The bar holds a "&Send" control in both rounds, which would be enough at level 7. At
        // level 8 the result follows the accessible tree.
        EXPECT_EQ(compose.wrap->IsReadInspector(), !formRegions);
        EXPECT_EQ(compose.SecureButton(), nullptr);
        compose.wrap->CleanUp();
        // Detaches the tree from the bars before its windows are destroyed and root goes out of
        // scope.
        platform::office::SetAccessibleParent(compose.bars.Get(), nullptr);
        // Destroying the frame destroys the editor child with it.
        DestroyWindow(frame);
    }
}

}  // namespace
