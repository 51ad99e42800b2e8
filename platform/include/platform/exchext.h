// The mail client's extension interfaces: what an extension asks of the context it runs in.
#pragma once

#include "platform/mapi.h"

struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;

// The contexts a mail client opens an extension in (Install's context code).
#define EECONTEXT_SESSION 0x00000001
#define EECONTEXT_VIEWER 0x00000002
#define EECONTEXT_REMOTEVIEWER 0x00000003
#define EECONTEXT_SEARCHVIEWER 0x00000004
#define EECONTEXT_ADDRBOOK 0x00000005
#define EECONTEXT_SENDNOTEMESSAGE 0x00000006
#define EECONTEXT_READNOTEMESSAGE 0x00000007
#define EECONTEXT_SENDPOSTMESSAGE 0x00000008
#define EECONTEXT_READPOSTMESSAGE 0x00000009
#define EECONTEXT_READREPORTMESSAGE 0x0000000A
#define EECONTEXT_SENDRESENDMESSAGE 0x0000000B
#define EECONTEXT_PROPERTYSHEETS 0x0000000C
#define EECONTEXT_ADVANCEDCRITERIA 0x0000000D
#define EECONTEXT_TASK 0x0000000E

// Flags of the message events' completion calls.
#define EEME_FAILED 0x00000001
#define EEME_COMPLETE_FAILED 0x00000002

// The callback the mail client hands an extension for one context (a window, a message).
struct IExchExtCallback : public IUnknown {
    STDMETHOD(GetWindow)(HWND* window) PURE;
    // The session and address book of the context; either pointer may be null.
    STDMETHOD(GetSession)(IMAPISession** session, IAddrBook** addressBook) PURE;
    // The store and the object (a message, a folder) of the context, each with a new reference.
    STDMETHOD(GetObject)(IMsgStore** store, IMAPIProp** object) PURE;
    // The context's menu, with the range of command ids an extension may use.
    STDMETHOD(GetMenuPos)(ULONG command, HMENU* menu, ULONG* firstPosition, ULONG* lastPosition, ULONG flags) PURE;
    // The main window's selection: the number of items, and one of them by index (entry id
    // allocated with MAPIAllocateBuffer, its type, flags).
    STDMETHOD(GetSelectionCount)(ULONG* count) PURE;
    STDMETHOD(GetSelectionItem)
    (ULONG index, ULONG* entryIdSize, LPENTRYID* entryId, ULONG* type, LPSTR messageClass, ULONG messageClassSize,
     ULONG* flags, ULONG reserved) PURE;
};
using LPEXCHEXTCALLBACK = IExchExtCallback*;
PLATFORM_DEFINE_IID(IExchExtCallback, IUnknown, "{0002350F-0000-0000-C000-000000000046}");

// The mail client's own callback beside the extension callback: the context's object model
// object (the application in the task context, the item in a message window).
struct IOutlookExtCallback : public IUnknown {
    STDMETHOD(GetObject)(IUnknown** object) PURE;
    STDMETHOD(GetOfficeCharacter)(void** character) PURE;
};
PLATFORM_DEFINE_IID(IOutlookExtCallback, IUnknown, "{0006720D-0000-0000-C000-000000000046}");

// An extension: told its context once after it was made, and declines (S_FALSE) or takes part (S_OK).
struct IExchExt : public IUnknown {
    STDMETHOD(Install)(IExchExtCallback* callback, ULONG context, ULONG flags) PURE;
};
PLATFORM_DEFINE_IID(IExchExt, IUnknown, "{00020D11-0000-0000-C000-000000000046}");

// Events of the message of a message window; S_FALSE lets the client go on as without the extension.
struct IExchExtMessageEvents : public IUnknown {
    STDMETHOD(OnRead)(IExchExtCallback* callback) PURE;
    STDMETHOD(OnReadComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnWrite)(IExchExtCallback* callback) PURE;
    // A failing result cancels the submit.
    STDMETHOD(OnWriteComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnCheckNames)(IExchExtCallback* callback) PURE;
    STDMETHOD(OnCheckNamesComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnSubmit)(IExchExtCallback* callback) PURE;
    STDMETHOD_(void, OnSubmitComplete)(IExchExtCallback* callback, ULONG flags) PURE;
};
PLATFORM_DEFINE_IID(IExchExtMessageEvents, IUnknown, "{00020D13-0000-0000-C000-000000000046}");

struct IExchExtAttachedFileEvents : public IUnknown {
    STDMETHOD(OnReadPattFromSzFile)(IAttach* attachment, LPSTR file, ULONG flags) PURE;
    STDMETHOD(OnWritePattToSzFile)(IAttach* attachment, LPSTR file, ULONG flags) PURE;
    STDMETHOD(QueryDisallowOpenPatt)(IAttach* attachment) PURE;
    STDMETHOD(OnOpenPatt)(IAttach* attachment) PURE;
    STDMETHOD(OnOpenSzFile)(LPSTR file, ULONG flags) PURE;
};
PLATFORM_DEFINE_IID(IExchExtAttachedFileEvents, IUnknown, "{00020D16-0000-0000-C000-000000000046}");

// A toolbar button an extension may add (one per command).
struct TBENTRY {
    HWND window;
    ULONG toolbarId;
    ULONG firstBitmap;
    UINT firstCommand;
};
using LPTBENTRY = TBENTRY*;

struct IExchExtCommands : public IUnknown {
    STDMETHOD(InstallCommands)
    (IExchExtCallback* callback, HWND window, HMENU menu, UINT* commandId, LPTBENTRY toolbars, UINT toolbarCount,
     ULONG flags) PURE;
    STDMETHOD_(void, InitMenu)(IExchExtCallback* callback) PURE;
    STDMETHOD(DoCommand)(IExchExtCallback* callback, UINT commandId) PURE;
    STDMETHOD(Help)(IExchExtCallback* callback, UINT commandId) PURE;
    STDMETHOD(QueryHelpText)(UINT commandId, ULONG flags, LPSTR text, UINT size) PURE;
    STDMETHOD(QueryButtonInfo)(ULONG toolbarId, UINT buttonId, void* button, UINT commandId, ULONG flags) PURE;
    STDMETHOD(ResetToolbar)(ULONG toolbarId, ULONG flags) PURE;
};
PLATFORM_DEFINE_IID(IExchExtCommands, IUnknown, "{00020D12-0000-0000-C000-000000000046}");

struct IExchExtUserEvents : public IUnknown {
    STDMETHOD_(void, OnSelectionChange)(IExchExtCallback* callback) PURE;
    STDMETHOD_(void, OnObjectChange)(IExchExtCallback* callback) PURE;
};
PLATFORM_DEFINE_IID(IExchExtUserEvents, IUnknown, "{00020D14-0000-0000-C000-000000000046}");

// The export a mail client calls for every extension context.
using LPFNEXCHEXTENTRY = IExchExt* (*)();
