// Rich error information: ISupportErrorInfo, IErrorInfo, and the per-thread error object set by
// SetErrorInfo and taken by GetErrorInfo.
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"

struct ISupportErrorInfo : IUnknown {
    // S_OK when the object's `iid` interface sets error information, S_FALSE otherwise.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) PURE;

protected:
    ~ISupportErrorInfo() = default;
};
PLATFORM_DEFINE_IID(ISupportErrorInfo, IUnknown, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");

struct IErrorInfo : IUnknown {
    STDMETHOD(GetGUID)(GUID* guid) PURE;
    STDMETHOD(GetSource)(BSTR* source) PURE;
    STDMETHOD(GetDescription)(BSTR* description) PURE;
    STDMETHOD(GetHelpFile)(BSTR* helpFile) PURE;
    STDMETHOD(GetHelpContext)(DWORD* helpContext) PURE;

protected:
    ~IErrorInfo() = default;
};
PLATFORM_DEFINE_IID(IErrorInfo, IUnknown, "{1CF2B120-547D-101B-8E65-08002B2BD119}");

struct ICreateErrorInfo : IUnknown {
    STDMETHOD(SetGUID)(REFGUID guid) PURE;
    STDMETHOD(SetSource)(LPOLESTR source) PURE;
    STDMETHOD(SetDescription)(LPOLESTR description) PURE;
    STDMETHOD(SetHelpFile)(LPOLESTR helpFile) PURE;
    STDMETHOD(SetHelpContext)(DWORD helpContext) PURE;

protected:
    ~ICreateErrorInfo() = default;
};
PLATFORM_DEFINE_IID(ICreateErrorInfo, IUnknown, "{22F03340-547D-101B-8E65-08002B2BD119}");

// A new, empty error object (it answers both ICreateErrorInfo and IErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
// Replaces the calling thread's error object (null clears it); the thread holds a reference.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Takes the thread's error object (S_OK) and clears the slot, or answers S_FALSE with null.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
