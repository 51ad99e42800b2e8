// DeskvaneIconOverlay: the file manager's icon-overlay handler for protected Office documents and
// PDF containers, and the names it registers under.
#pragma once

#include "platform/com_dispatch.h"
#include "platform/core_guid.h"

// The handler's own dual interface in its type library: the overlay identifier's three methods,
// which script hosts reach through IDispatch only by vtable (no members by name). Its id is this
// suite's own, fixed so that every installation registers the same key.
struct IDeskvaneIconOverlayHandler : IDispatch {
    STDMETHOD(GetOverlayInfo)(LPWSTR iconFile, int size, int* index, DWORD* flags) PURE;
    STDMETHOD(GetPriority)(int* priority) PURE;
    STDMETHOD(IsMemberOf)(LPCWSTR path, DWORD attributes) PURE;

protected:
    ~IDeskvaneIconOverlayHandler() = default;
};
PLATFORM_DEFINE_IID(IDeskvaneIconOverlayHandler, IDispatch, "{CCAF8D90-E4FB-4266-AAF5-2A3D69642677}");

namespace shell {

// {419B6A44-1B3E-4AB2-A14D-5D1B95C57BA5}
inline constexpr GUID kIconOverlayClsid = {
    0x419B6A44, 0x1B3E, 0x4AB2, {0xA1, 0x4D, 0x5D, 0x1B, 0x95, 0xC5, 0x7B, 0xA5}};
inline constexpr char16_t kIconOverlayAppId[] = u"{C3668B36-2C53-4852-A840-DAD066196AAD}";
inline constexpr char16_t kIconOverlayTypeLibrary[] = u"{670A3C97-4F54-4384-9F4F-3C19280B2E12}";
inline constexpr char16_t kIconOverlayProgId[] = u"DeskvaneIconOverlay.DeskvaneI.1";
inline constexpr char16_t kIconOverlayVersionIndependentProgId[] = u"DeskvaneIconOverlay.DeskvaneIco";
// The sub-key of the shell's overlay identifiers.
inline constexpr char16_t kIconOverlayName[] = u"DeskvaneIconOverlay";
inline constexpr UINT kOverlayIcon = 214;

}  // namespace shell
