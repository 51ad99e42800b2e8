// The mail client's object model, for what the add-in calls of it: the application with its
// inspector and explorer collections and their new-window events, inspectors, explorers and the
// items they show. Dual interfaces; the events are dispinterfaces fired through connection points
// with one IDispatch argument.
//
// A scriptable implementation that a test or the test mail client drives is in
// platform/outlook_testing.h.
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"
#include "platform/com_connection.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"
#include "platform/office.h"

// Item classes (the items' Class property).
enum OlObjectClass : LONG {
    olAppointment = 26,
    olContact = 40,
    olMail = 43,
    olNote = 44,
    olPost = 45,
    olReport = 46,
    olTask = 48,
};

// The editors of an inspector (EditorType).
enum OlEditorType : LONG { olEditorText = 1, olEditorHTML = 2, olEditorRTF = 3, olEditorWord = 4 };

struct _Inspector;

// A mail item. Other item classes do not answer this interface. A connection-point container with
// ItemEvents (Open, Send, Close).
struct _MailItem : IDispatch {
    STDMETHOD(get_Class)(LONG* itemClass) PURE;
    // Saves the item to its store.
    STDMETHOD(Save)() PURE;
    // The mail store's message behind the item (IMessage); E_FAIL when it has none.
    STDMETHOD(get_MAPIOBJECT)(IUnknown** message) PURE;
    // The inspector that shows the item; S_OK with null when none does.
    STDMETHOD(GetInspector)(_Inspector** inspector) PURE;

protected:
    ~_MailItem() = default;
};
PLATFORM_DEFINE_IID(_MailItem, IDispatch, "{00063034-0000-0000-C000-000000000046}");

// An inspector: a connection-point container with InspectorEvents (Activate, Close).
struct _Inspector : IDispatch {
    // The item the inspector shows (a mail item or another item), as IDispatch; S_OK with null
    // once the item has gone.
    STDMETHOD(get_CurrentItem)(IDispatch** item) PURE;
    STDMETHOD(get_IsWordMail)(VARIANT_BOOL* wordMail) PURE;
    STDMETHOD(get_EditorType)(LONG* editor) PURE;
    STDMETHOD(get_CommandBars)(_CommandBars** bars) PURE;

protected:
    ~_Inspector() = default;
};
PLATFORM_DEFINE_IID(_Inspector, IDispatch, "{00063005-0000-0000-C000-000000000046}");

// The items selected in an explorer.
struct Selection : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;
    // By 1-based index (VT_I4), as IDispatch; E_INVALIDARG when out of range.
    STDMETHOD(Item)(VARIANT index, IDispatch** item) PURE;

protected:
    ~Selection() = default;
};
PLATFORM_DEFINE_IID(Selection, IDispatch, "{00063087-0000-0000-C000-000000000046}");

// A folder of the object model: only its name.
struct MAPIFolder : IDispatch {
    STDMETHOD(get_Name)(BSTR* name) PURE;

protected:
    ~MAPIFolder() = default;
};
PLATFORM_DEFINE_IID(MAPIFolder, IDispatch, "{00063006-0000-0000-C000-000000000046}");

// An explorer: a connection-point container with ExplorerEvents (FolderSwitch, SelectionChange,
// Close).
struct _Explorer : IDispatch {
    STDMETHOD(get_Caption)(BSTR* caption) PURE;
    STDMETHOD(get_CommandBars)(_CommandBars** bars) PURE;
    STDMETHOD(get_Selection)(Selection** selection) PURE;
    STDMETHOD(get_CurrentFolder)(MAPIFolder** folder) PURE;

protected:
    ~_Explorer() = default;
};
PLATFORM_DEFINE_IID(_Explorer, IDispatch, "{00063003-0000-0000-C000-000000000046}");

// The open inspectors; a connection-point container with InspectorsEvents.
struct _Inspectors : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;
    // By 1-based index (VT_I4); E_INVALIDARG when out of range.
    STDMETHOD(Item)(VARIANT index, _Inspector** inspector) PURE;

protected:
    ~_Inspectors() = default;
};
PLATFORM_DEFINE_IID(_Inspectors, IDispatch, "{3F1E69C2-5B0A-4E0D-9C4B-7A3D2E8F0B11}");

// The open explorers; a connection-point container with ExplorersEvents.
struct _Explorers : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;
    STDMETHOD(Item)(VARIANT index, _Explorer** explorer) PURE;

protected:
    ~_Explorers() = default;
};
PLATFORM_DEFINE_IID(_Explorers, IDispatch, "{3F1E69C3-5B0A-4E0D-9C4B-7A3D2E8F0B11}");

struct _Application : IDispatch {
    // "major.minor.build.revision", e.g. "11.0.0.8312".
    STDMETHOD(get_Version)(BSTR* version) PURE;
    // Null (S_OK) when none is open.
    STDMETHOD(get_ActiveInspector)(_Inspector** inspector) PURE;
    STDMETHOD(get_ActiveExplorer)(_Explorer** explorer) PURE;
    STDMETHOD(get_Inspectors)(_Inspectors** inspectors) PURE;
    STDMETHOD(get_Explorers)(_Explorers** explorers) PURE;
    // The COM add-ins collection (late bound).
    STDMETHOD(get_COMAddIns)(IDispatch** addIns) PURE;

protected:
    ~_Application() = default;
};
PLATFORM_DEFINE_IID(_Application, IDispatch, "{3F1E69C1-5B0A-4E0D-9C4B-7A3D2E8F0B11}");

// Event dispinterfaces: a sink answers the IID with its IDispatch; the event arrives as
// Invoke(DISPID, ..., DISPATCH_METHOD) with the new window as the one VT_DISPATCH argument.
inline constexpr IID DIID_InspectorsEvents = platform::MakeGuid("{00063079-0000-0000-C000-000000000046}");
inline constexpr IID DIID_ExplorersEvents = platform::MakeGuid("{00063078-0000-0000-C000-000000000046}");
#define DISPID_NEWINSPECTOR 0xF001
#define DISPID_NEWEXPLORER 0xF001

// Events of an item and of an inspector (no arguments but Send's cancel flag by reference).
inline constexpr IID DIID_ItemEvents = platform::MakeGuid("{0006303A-0000-0000-C000-000000000046}");
inline constexpr IID DIID_InspectorEvents = platform::MakeGuid("{0006307D-0000-0000-C000-000000000046}");
#define DISPID_ITEM_OPEN 0xF003
#define DISPID_ITEM_CLOSE 0xF004
#define DISPID_ITEM_SEND 0xF005
#define DISPID_INSPECTOR_ACTIVATE 0xF001
#define DISPID_INSPECTOR_CLOSE 0xF008
inline constexpr IID DIID_ExplorerEvents = platform::MakeGuid("{0006304F-0000-0000-C000-000000000046}");
#define DISPID_EXPLORER_FOLDERSWITCH 0xF002
#define DISPID_EXPLORER_SELECTIONCHANGE 0xF007
#define DISPID_EXPLORER_CLOSE 0xF008
