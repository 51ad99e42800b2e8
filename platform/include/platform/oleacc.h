// Active Accessibility, for the subset the suite calls: an object's parent, children, role, name
// and window, over the window table.
//
// Every window has an accessible object (AccessibleObjectFromWindow): its parent is the parent
// window's object (none for a top-level window), its children are its child windows' objects in
// window order, its role ROLE_SYSTEM_WINDOW and its name the window text. Host objects that are
// not windows (command bars, their controls) implement IAccessible themselves and reach a window
// through a parent that answers IOleWindow.
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"
#include "platform/ui.h"

struct IOleWindow : IUnknown {
    STDMETHOD(GetWindow)(HWND* window) PURE;
    STDMETHOD(ContextSensitiveHelp)(BOOL enterMode) PURE;

protected:
    ~IOleWindow() = default;
};
PLATFORM_DEFINE_IID(IOleWindow, IUnknown, "{00000114-0000-0000-C000-000000000046}");

#define CHILDID_SELF 0
#define OBJID_WINDOW 0x00000000L
#define OBJID_CLIENT static_cast<LONG>(0xFFFFFFFC)
#define ROLE_SYSTEM_WINDOW 0x9
#define ROLE_SYSTEM_CLIENT 0xA
#define ROLE_SYSTEM_TOOLBAR 0x16
#define ROLE_SYSTEM_PUSHBUTTON 0x2B

// The members of an accessible object; `child` is VT_I4 CHILDID_SELF for the object itself or
// the number (from 1) of a simple child element.
struct IAccessible : IDispatch {
    // S_FALSE with null when the object has no parent.
    STDMETHOD(get_accParent)(IDispatch** parent) PURE;
    STDMETHOD(get_accChildCount)(LONG* count) PURE;
    // The child numbered `child` (from 1) as an object, or S_FALSE with null for a simple element
    // that has no object of its own; E_INVALIDARG for a number out of range.
    STDMETHOD(get_accChild)(VARIANT child, IDispatch** object) PURE;
    STDMETHOD(get_accName)(VARIANT child, BSTR* name) PURE;
    STDMETHOD(get_accRole)(VARIANT child, VARIANT* role) PURE;

protected:
    ~IAccessible() = default;
};
PLATFORM_DEFINE_IID(IAccessible, IDispatch, "{618736E0-3C3D-11CF-810C-00AA00389B71}");

// The accessible object of a window (OBJID_WINDOW or OBJID_CLIENT), asked for `iid`.
// E_INVALIDARG for a window that does not exist or another object id.
HRESULT AccessibleObjectFromWindow(HWND window, DWORD objectId, REFIID iid, void** object);
// The window of the object or of its nearest ancestor that answers IOleWindow; E_FAIL when none
// has one, E_INVALIDARG for null arguments.
HRESULT WindowFromAccessibleObject(IAccessible* object, HWND* window);
// Children `start` (from 0) onward, at most `count`: VT_DISPATCH for a child object, VT_I4 with
// its number for a simple element. `obtained` receives the number filled; S_FALSE when fewer than
// `count` were.
HRESULT AccessibleChildren(IAccessible* container, LONG start, LONG count, VARIANT* children, LONG* obtained);

// A window hands an object to a caller in its message result: LresultFromObject keeps a reference
// and gives a number (positive) to return, or a failure HRESULT; ObjectFromLresult (the caller's
// side, in the same process) takes the object out for `iid`, once. "oleacc.dll" exports both.
LRESULT LresultFromObject(REFIID iid, WPARAM wParam, IUnknown* object);
HRESULT ObjectFromLresult(LRESULT result, REFIID iid, WPARAM wParam, void** object);
using LPFNOBJECTFROMLRESULT = HRESULT (*)(LRESULT, REFIID, WPARAM, void**);
