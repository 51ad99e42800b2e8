// The Windows Address Book: the system module "WAB32.dll" (which the registry's
// "Software\Microsoft\WAB\DLLPath" names when it is set) and its WABOpen, found at run time with
// LoadLibrary and GetProcAddress. The address book it opens has one container, the personal
// address book (IAddrBook::GetPAB), whose contents table serves one row per entry of the fixture
// below the platform root (platform::mail::WriteWabContents): its display name (PR_DISPLAY_NAME_A)
// and address type (PR_ADDRTYPE_A, "SMTP" for a person, "MAPIPDL" for a distribution list).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/mapi.h"
#include "platform/ui.h"

struct WAB_PARAM {
    ULONG cbSize;
    HWND hwnd;
    LPSTR szFileName;
    ULONG ulFlags;
    GUID guidPSExt;
};
using LPWAB_PARAM = WAB_PARAM*;
#define WAB_ENABLE_PROFILES 0x00400000u
#define WAB_PROFILE_CONTENTS 0x00200000u
#define PR_ADDRTYPE_A PROP_TAG(PT_STRING8, 0x3002)

// The WAB object WABOpen hands out beside the address book; the suite only releases it.
struct IWABObject : public IUnknown {};
using LPWABOBJECT = IWABObject*;
PLATFORM_DEFINE_IID(IWABObject, IUnknown, "{4D51CB2C-4E9B-4C3E-9B0A-5B3B5A8A1D2E}");

// The address book and the WAB object (one reference each, the caller's); MAPI_E_CALL_FAILED when
// the open is made to fail (below).
HRESULT WABOpen(LPADRBOOK* book, LPWABOBJECT* wab, LPWAB_PARAM parameters, DWORD reserved);
using LPWABOPEN = HRESULT (*)(LPADRBOOK*, LPWABOBJECT*, LPWAB_PARAM, DWORD);

namespace platform::mail {

// The address book's entries, display name and address type (8-bit texts), in order.
void WriteWabContents(const std::vector<std::pair<std::string, std::string>>& entries);

// Failures a test switches on, one per step of reading the book (the library itself is hidden
// with platform::HideSystemModule("WAB32.dll", true)).
enum class WabFailure {
    None,
    Open,         // WABOpen fails
    NoContainer,  // the personal address book opens as a mail user, not a container
    NoTable,      // the container has no contents table
    Rows,         // the table counts its rows but cannot read them
};
void SetWabFailure(WabFailure failure);

}  // namespace platform::mail
