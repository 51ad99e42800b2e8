// The mail client's extension interfaces: what an extension asks of the context it runs in.
#pragma once

#include "platform/mapi.h"

struct HWND__;
using HWND = HWND__*;

// The callback the mail client hands an extension for one context (a window, a message).
struct IExchExtCallback : public IUnknown {
    STDMETHOD(GetWindow)(HWND* window) PURE;
    // The session and address book of the context; either pointer may be null.
    STDMETHOD(GetSession)(IMAPISession** session, IAddrBook** addressBook) PURE;
    // The store and the object (a message, a folder) of the context, each with a new reference.
    STDMETHOD(GetObject)(IMsgStore** store, IMAPIProp** object) PURE;
};
using LPEXCHEXTCALLBACK = IExchExtCallback*;
PLATFORM_DEFINE_IID(IExchExtCallback, IUnknown, "{0002350F-0000-0000-C000-000000000046}");
