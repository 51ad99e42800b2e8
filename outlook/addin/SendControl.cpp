/*
 * Finds the Send command of an Outlook compose window and works on it: as a command bar control,
 * as an accessible button, or through simulated keys. TargetSendControl heads the command bar
 * search, going from the mail item to its inspector's bars and on each bar trying known control
 * IDs before captions; InsertSendSecureButton takes such a control and puts a second button after
 * it. FindSendButton2007 goes another way, climbing the accessibility tree from a bar to the main
 * window and then descending a fixed path. Controls are passed back as owned COM references, and
 * nothing but the logger is kept between calls.
 */
#include "outlook/SendControl.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/InspectorWrap.h"
#include "outlook/KrUtils.h"
#include "platform/ui_input.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::VariantBool;
using platform::com::VariantI4;
using platform::com::VariantMissing;

// Built on the first call, so logging does not depend on the order in which statics of different
// files are initialised.
const OlLog& Log()
{
    static const OlLog log("KROL.InspectorWrap");
    return log;
}

// Texts compare as the system compares them in the user's locale without flags: letter case
// counts.
bool SameText(BSTR text, const char16_t* expected)
{
    // A null BSTR is a legal empty string, so it is answered as no match before the compare sees
    // it.
    return text && lstrcmpW(text, expected) == 0;
}

ComPtr<CommandBar> BarAt(_CommandBars* bars, LONG index)
{
    ComPtr<CommandBar> bar;
    if (FAILED(bars->get_Item(VariantI4(index), &bar))) return nullptr;
    return bar;
}

// A failed count reads as 0, so the loops over the bars, which run from 1 to the count, simply do
// not start.
LONG CountOf(_CommandBars* bars)
{
    LONG count = 0;
    return SUCCEEDED(bars->get_Count(&count)) ? count : 0;
}

}  // namespace

// Null comes back when there is no mail, no inspector or no bars; the callers turn that into
// E_FAIL.
ComPtr<_CommandBars> CommandBarsFromMail(_MailItem* mail)
{
    if (!mail) return nullptr;
    ComPtr<_Inspector> inspector;
    if (FAILED(mail->GetInspector(&inspector)) || !inspector) return nullptr;
    ComPtr<_CommandBars> bars;
    if (FAILED(inspector->get_CommandBars(&bars))) return nullptr;
    return bars;
}

// All three tests must pass: a button or popup, one of the two captions, and visible. The
// ampersand marks the access key and is part of the caption text, so a plain "Send" is no match.
bool IsSendControl(CommandBarControl* control)
{
    if (!control) return false;
    LONG type = 0;
    if (FAILED(control->get_Type(&type)) || (type != msoControlButton && type != msoControlPopup)) return false;
    Bstr caption;
    if (FAILED(control->get_Caption(&caption))) return false;
    if (!SameText(caption.Get(), u"S&end") && !SameText(caption.Get(), u"&Send")) return false;
    VARIANT_BOOL visible = VARIANT_FALSE;
    return SUCCEEDED(control->get_Visible(&visible)) && visible == VARIANT_TRUE;
}

// Tries the IDs in array order and takes the first hit. The last two flags of FindControl ask for
// visible controls and no search inside submenus. A search that succeeds with a null control means
// "not on this bar" and moves on to the next ID. The OlComError thrown below is not caught in the
// callers up to TargetSendControl, so it reaches whoever called that.
HRESULT LocateSendControlByID(CommandBar* bar, CommandBarControl** control)
{
    *control = nullptr;
    static const LONG kIds[] = {2617, 5469, 3037, 1986, 1983, 2568, 2507, 2008, 9559};
    for (LONG id : kIds) {
        // A failing search is the host's error: it ends the whole search.
        if (HRESULT hr = bar->FindControl(VariantMissing(), VariantI4(id), VariantMissing(), VariantBool(true),
                                          VariantBool(false), control);
            FAILED(hr))
            throw OlComError(hr);
        if (*control) return S_OK;
    }
    return E_FAIL;
}

HRESULT LocateSendOnCommandBarByName(CommandBar* bar, CommandBarControl** control)
{
    *control = nullptr;
    ComPtr<CommandBarControls> controls;
    LONG count = 0;
    if (FAILED(bar->get_Controls(&controls)) || !controls || FAILED(controls->get_Count(&count))) return E_FAIL;
    // Office collections count from 1, so the last valid index is the count itself.
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<CommandBarControl> candidate;
        if (FAILED(controls->get_Item(VariantI4(i), &candidate)) || !candidate) {
            char line[96];
            std::snprintf(line, sizeof line,
                          "LocateSendOnCommandBarByName: CommandBarControls::get_Item Failed for index = %d",
                          static_cast<int>(i));
            Log()(OlLog::kError, line);
            // One unreadable control is logged and passed over, so that it does not hide a Send
            // control further along.
            continue;
        }
        // Detach gives the reference to the caller, who must release it; without it the wrapper
        // would release the control on leaving the loop body.
        if (IsSendControl(candidate.Get())) {
            *control = candidate.Detach();
            return S_OK;
        }
    }
    return E_FAIL;
}

// The flag visibleOnly is about the bar, not the control: even when it is false, both searches
// below still accept visible controls only.
HRESULT LocateSendOnCommandBar(CommandBar* bar, bool visibleOnly, CommandBarControl** control)
{
    *control = nullptr;
    if (visibleOnly) {
        VARIANT_BOOL visible = VARIANT_FALSE;
        if (FAILED(bar->get_Visible(&visible)) || visible != VARIANT_TRUE) return E_FAIL;
    }
    if (SUCCEEDED(LocateSendControlByID(bar, control)) && *control) return S_OK;
    return LocateSendOnCommandBarByName(bar, control);
}

HRESULT LocateSendOnStdBar(InspectorWrap* wrap, bool visibleOnly, CommandBarControl** control)
{
    *control = nullptr;
    ComPtr<_CommandBars> bars = CommandBarsFromMail(wrap->MailItem());
    if (!bars) return E_FAIL;
    for (LONG i = 1, count = CountOf(bars.Get()); i <= count; ++i) {
        ComPtr<CommandBar> bar = BarAt(bars.Get(), i);
        Bstr name;
        if (!bar || FAILED(bar->get_Name(&name)) || !SameText(name.Get(), u"Standard")) continue;
        // The first bar of that name settles the search, found or not; LocateSendOnAny covers the
        // other bars.
        return LocateSendOnCommandBar(bar.Get(), visibleOnly, control);
    }
    return E_FAIL;
}

HRESULT LocateSendOnAny(InspectorWrap* wrap, bool visibleOnly, CommandBarControl** control)
{
    *control = nullptr;
    ComPtr<_CommandBars> bars = CommandBarsFromMail(wrap->MailItem());
    if (!bars) return E_FAIL;
    for (LONG i = 1, count = CountOf(bars.Get()); i <= count; ++i) {
        ComPtr<CommandBar> bar = BarAt(bars.Get(), i);
        // Unlike the search of the Standard bar, a bar without Send does not end this loop.
        if (bar && SUCCEEDED(LocateSendOnCommandBar(bar.Get(), visibleOnly, control)) && *control) return S_OK;
    }
    return E_FAIL;
}

// The order of the table is the preference: the Standard bar, then any bar, both only if visible;
// then the same pair with hidden bars allowed. A Send on some visible bar therefore wins over one
// on a hidden Standard bar.
ComPtr<CommandBarControl> TargetSendControl(InspectorWrap* wrap)
{
    using Locate = HRESULT (*)(InspectorWrap*, bool, CommandBarControl**);
    const struct {
        Locate locate;
        bool visibleOnly;
    } tries[] = {
        {LocateSendOnStdBar, true}, {LocateSendOnAny, true}, {LocateSendOnStdBar, false}, {LocateSendOnAny, false}};
    for (const auto& attempt : tries) {
        CommandBarControl* found = nullptr;
        if (SUCCEEDED(attempt.locate(wrap, attempt.visibleOnly, &found)) && found) {
            // The locators hand over a reference already counted for us, so Attach takes it
            // without adding another.
            ComPtr<CommandBarControl> control;
            control.Attach(found);
            return control;
        }
    }
    return nullptr;
}

// The face number is the same as the first ID that LocateSendControlByID tries.
HRESULT SetSendFace(_CommandBarButton* button)
{
    return button ? button->put_FaceId(2617) : E_POINTER;
}

// Fails in two ways: null with a log line as long as no button exists, and an OlComError once it
// has been added and a property is refused. The tag is "krm" and the address of wrap in decimal,
// so a wrap at 0x1000 gives "krm4096".
ComPtr<_CommandBarButton> InsertSendSecureButton(InspectorWrap* wrap, CommandBarControl* send)
{
    ComPtr<CommandBar> bar;
    if (!send || FAILED(send->get_Parent(&bar)) || !bar) {
        Log()(OlLog::kError, "InsertSendSecureButton: Didnt get commandBar");
        return nullptr;
    }
    ComPtr<CommandBarControls> controls;
    if (FAILED(bar->get_Controls(&controls)) || !controls) {
        Log()(OlLog::kError, "InsertSendSecureButton: Failed to get controls of commandBar");
        return nullptr;
    }
    // Add places the new button before the given position, hence index + 1: with Send at 3 the
    // button goes before 4, directly after Send. If the index cannot be read it stays 0 and the
    // button goes before 1, the front of the bar. The last argument makes it temporary, so the
    // host does not keep it beyond its own run.
    LONG index = 0;
    send->get_Index(&index);
    VARIANT empty;
    VariantInit(&empty);
    ComPtr<CommandBarControl> added;
    ComPtr<_CommandBarButton> button;
    if (FAILED(controls->Add(VariantI4(msoControlButton), VariantI4(1), empty, VariantI4(index + 1), VariantBool(true),
                             &added)) ||
        !added || FAILED(added.As(&button)) || !button) {
        Log()(OlLog::kError, "InsertSendSecureButton: Failed to create the secure button");
        return nullptr;
    }
    // Failures from here on are the host's errors for the caller.
    auto Check = [](HRESULT hr) {
        if (FAILED(hr)) throw OlComError(hr);
    };
    Check(button->put_Enabled(VARIANT_TRUE));
    Check(button->put_Visible(VARIANT_TRUE));
    Check(button->put_Caption(Bstr(KrBase::WStringFromA(LoadResourceString(132))).Get()));
    // One tag per window: the host raises a click in every button of the tag.
    Check(button->put_Tag(Bstr(u"krm" + platform::U16(std::to_string(reinterpret_cast<std::uintptr_t>(wrap)))).Get()));
    Check(button->put_Style(msoButtonIconAndCaption));
    Check(SetSendFace(button.Get()));
    return button;
}

void SimulateSendAccelerator()
{
    // Keys still queued for the window would arrive between ours.
    MSG pending;
    HWND foreground = GetForegroundWindow();
    while (foreground && PeekMessageW(&pending, foreground, WM_KEYFIRST, WM_UNICHAR, PM_REMOVE)) {}
    INPUT keys[4] = {};
    // Ctrl down, Enter down, Enter up, Ctrl up: the entries from index 2 on are the releases, in
    // reverse order of the presses, so Ctrl is held for the whole of Enter.
    const WORD order[4] = {VK_CONTROL, VK_RETURN, VK_RETURN, VK_CONTROL};
    for (int i = 0; i < 4; ++i) {
        keys[i].type = INPUT_KEYBOARD;
        keys[i].ki.wVk = order[i];
        keys[i].ki.dwFlags = i >= 2 ? KEYEVENTF_KEYUP : 0;
    }
    // One call for all four keys keeps them together in the input stream; separate calls would let
    // the user's own typing fall in between. They go to whatever window has the focus.
    SendInput(4, keys, sizeof(INPUT));
}

namespace {

// Strips the marker from a window's text; nothing when it carries none.
void CleanWindowText(HWND window)
{
    if (!window || !IsWindow(window)) return;
    const int length = GetWindowTextLengthW(window);
    // Room for four bytes per UTF-16 unit and the terminator, so a 10-unit title gets 41 bytes.
    // The string is then cut to the length really copied.
    std::string text(static_cast<std::size_t>(length) * 4 + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    std::string cleaned;
    // The text is set only when a marker was removed, so an unmarked window gets no needless
    // change of text.
    if (EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(cleaned, text))
        SetWindowTextA(window, cleaned.c_str());
}

}  // namespace

// The marker can stand in both the subject field and the window title. CleanWindowText ignores a
// null window, so the title is cleaned even when there is no subject field.
void CleanupSubjectMarker(HWND window, int subjectId)
{
    if (!window) return;
    CleanWindowText(KrFindChildWnd("RichEdit20", window, subjectId));
    CleanWindowText(window);
}

bool BringToFrontForSend(HWND window)
{
    HWND root = window ? GetAncestor(window, GA_ROOT) : nullptr;
    if (!root) return false;
    // Windows may refuse the change of foreground window, so the answer comes from asking which
    // window is in front now. It matters for simulated keys, which go to the focus.
    SetForegroundWindow(root);
    return GetForegroundWindow() == root;
}

namespace {

ComPtr<IAccessible> AccessibleOf(IUnknown* object)
{
    ComPtr<IAccessible> accessible;
    if (!object || FAILED(object->QueryInterface(IID_IAccessible, reinterpret_cast<void**>(&accessible))))
        return nullptr;
    return accessible;
}

std::string WindowClassOf(IAccessible* object)
{
    HWND window = nullptr;
    if (FAILED(WindowFromAccessibleObject(object, &window)) || !window) return {};
    // Holds 50 characters and the terminator; a longer class name is cut.
    char name[51] = {};
    return GetClassNameA(window, name, sizeof name) > 0 ? std::string(name) : std::string();
}

// A role may also be given as text; here only a number counts, and -1 equals none of the roles
// looked for.
LONG RoleOf(IAccessible* object)
{
    VARIANT self = VariantI4(CHILDID_SELF);
    VARIANT role;
    VariantInit(&role);
    if (FAILED(object->get_accRole(self, &role)) || role.vt != VT_I4) return -1;
    return role.lVal;
}

std::u16string NameOf(IAccessible* object)
{
    Bstr name;
    if (FAILED(object->get_accName(VariantI4(CHILDID_SELF), &name)) || !name.Get()) return {};
    return std::u16string(platform::com::BstrView(name.Get()));
}

// The first child that `match` accepts.
ComPtr<IAccessible> FirstChild(IAccessible* parent, const std::function<bool(IAccessible*)>& match)
{
    LONG count = 0;
    if (FAILED(parent->get_accChildCount(&count)) || count <= 0) return nullptr;
    std::vector<VARIANT> children(static_cast<std::size_t>(count));
    LONG obtained = 0;
    if (FAILED(AccessibleChildren(parent, 0, count, children.data(), &obtained))) return nullptr;
    ComPtr<IAccessible> found;
    // The loop goes on after a match because each VARIANT obtained must still be cleared. Children
    // given as plain IDs, not objects, are passed over. The match holds its own reference from
    // QueryInterface, so clearing its VARIANT does not free it.
    for (LONG i = 0; i < obtained; ++i) {
        if (!found && children[static_cast<std::size_t>(i)].vt == VT_DISPATCH) {
            ComPtr<IAccessible> child = AccessibleOf(children[static_cast<std::size_t>(i)].pdispVal);
            if (child && match(child.Get())) found = child;
        }
        VariantClear(&children[static_cast<std::size_t>(i)]);
    }
    return found;
}

}  // namespace

// Works in three phases: find a bar that has a window, climb its parents to the "rctrl_renwnd32"
// window, then go down the steps to the button. Null when any phase fails.
ComPtr<IAccessible> FindSendButton2007(_Inspector* inspector)
{
    if (!inspector) return nullptr;
    ComPtr<_CommandBars> bars;
    if (FAILED(inspector->get_CommandBars(&bars)) || !bars) return nullptr;
    ComPtr<IAccessible> current;
    for (LONG i = 1, count = CountOf(bars.Get()); i <= count && !current; ++i) {
        ComPtr<CommandBar> bar = BarAt(bars.Get(), i);
        ComPtr<IAccessible> accessible = AccessibleOf(bar.Get());
        HWND window = nullptr;
        if (accessible && SUCCEEDED(WindowFromAccessibleObject(accessible.Get(), &window)) && window)
            current = accessible;
    }
    while (current) {
        const std::string name = WindowClassOf(current.Get());
        if (name.empty()) return nullptr;
        if (name == "rctrl_renwnd32") break;
        ComPtr<IDispatch> parent;
        // Compared with S_OK and not SUCCEEDED, because S_FALSE is the success code for an object
        // that has no parent.
        if (current->get_accParent(&parent) != S_OK || !parent) return nullptr;
        current = AccessibleOf(parent.Get());
    }
    if (!current) return nullptr;
    // One test per level of the tree, from the main window down to the button. The repeated "Form
    // Regions" step is meant: two nested objects carry that name, and dropping one would shift the
    // later tests by a level.
    const std::function<bool(IAccessible*)> steps[] = {
        [](IAccessible* a) { return RoleOf(a) == ROLE_SYSTEM_WINDOW && WindowClassOf(a) == "AfxWndW"; },
        [](IAccessible* a) { return RoleOf(a) == ROLE_SYSTEM_CLIENT; },
        [](IAccessible* a) { return NameOf(a) == u"Form Regions"; },
        [](IAccessible* a) { return NameOf(a) == u"Form Regions"; },
        [](IAccessible* a) { return RoleOf(a) == 18; },
        [](IAccessible* a) { return NameOf(a) == u"Send"; },
        [](IAccessible* a) { return RoleOf(a) == ROLE_SYSTEM_PUSHBUTTON; },
    };
    // Takes the first match on each level and does not come back to try a sibling if a deeper
    // level fails.
    for (const auto& step : steps) {
        current = FirstChild(current.Get(), step);
        if (!current) return nullptr;
    }
    return current;
}
