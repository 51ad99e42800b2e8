// The mail client's account management: its account manager enumerates the profile's accounts
// by type and answers their properties. An account manager needs a helper from its caller, which
// gives it the MAPI session and the profile's identity.
#pragma once

#include "platform/com_base.h"

// Account properties: the property's type is in its low word, as in MAPI tags.
#define PROP_MAPI_SERVICE_UID 0x20000102u
#define PROP_ACCT_ID 0x00010003u
#define PROP_SMTP_ADDRESS 0x000C001Fu
#define ACCT_INIT_NOSYNCH_MAPI_ACCTS 0x00000001u

struct ACCT_BIN {
    DWORD cb;
    BYTE* pb;
};
struct ACCT_VARIANT {
    DWORD dwType;  // PT_LONG, PT_UNICODE, PT_BINARY
    union {
        DWORD dw;
        WCHAR* pwsz;
        ACCT_BIN bin;
    } Val;
};

#define E_ACCT_NOT_FOUND PLATFORM_HRESULT(0x800C8101)

struct IOlkAccountHelper : public IUnknown {
    STDMETHOD(PlaceHolder1)(LPVOID argument) PURE;
    // The profile's name into `buffer` (`count` characters in, the length out).
    STDMETHOD(GetIdentity)(LPWSTR buffer, DWORD* count) PURE;
    STDMETHOD(GetMapiSession)(LPUNKNOWN* session) PURE;
    STDMETHOD(HandsOffSession)() PURE;
};
PLATFORM_DEFINE_IID(IOlkAccountHelper, IUnknown, "{9240A6CB-AF41-11D2-8C3B-00104B2A6676}");

struct IOlkEnum : public IUnknown {
    STDMETHOD(GetCount)(DWORD* count) PURE;
    STDMETHOD(Reset)() PURE;
    // The next account (S_OK), or S_FALSE with null at the end.
    STDMETHOD(GetNext)(LPUNKNOWN* account) PURE;
    STDMETHOD(Skip)(DWORD count) PURE;
};
PLATFORM_DEFINE_IID(IOlkEnum, IUnknown, "{C5012CCC-8E8F-4A6D-BA1B-D6C5ED0A5AB3}");

struct IOlkAccount : public IUnknown {
    // The property's value; binary and text values are freed with FreeMemory.
    STDMETHOD(GetProp)(DWORD property, ACCT_VARIANT* value) PURE;
    STDMETHOD(FreeMemory)(BYTE* memory) PURE;
};
PLATFORM_DEFINE_IID(IOlkAccount, IUnknown, "{9240A6D2-AF41-11D2-8C3B-00104B2A6676}");

struct IOlkAccountManager : public IUnknown {
    STDMETHOD(Init)(IOlkAccountHelper* helper, DWORD flags) PURE;
    // Accounts of a category and of a type (either may be null: any).
    STDMETHOD(EnumerateAccounts)(const CLSID* category, const CLSID* type, DWORD flags, IOlkEnum** accounts) PURE;
    // The account whose property has that value (E_ACCT_NOT_FOUND when none has).
    STDMETHOD(FindAccount)(DWORD property, ACCT_VARIANT* value, IOlkAccount** account) PURE;
};
PLATFORM_DEFINE_IID(IOlkAccountManager, IUnknown, "{9240A6CD-AF41-11D2-8C3B-00104B2A6676}");

inline constexpr CLSID CLSID_OlkAccountManager = platform::MakeGuid("{ED475410-B0D6-11D2-8C3B-00104B2A6676}");
inline constexpr CLSID CLSID_OlkIMAP4Account = platform::MakeGuid("{ED475412-B0D6-11D2-8C3B-00104B2A6676}");
