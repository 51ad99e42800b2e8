// The animated picture of the document server's dialogs.
#include "doccom/KrAnimatedPicture.h"

#include <cstring>

namespace {

// A GIF starts with its signature and a 7-byte logical screen descriptor.
constexpr DWORD kGifHeaderSize = 13;

}  // namespace

// Puts the control's earlier image back if the picture is still shown.
KrAnimatedPicture::~KrAnimatedPicture()
{
    Stop();
}

// A handle that is not a window is refused and the control attached before stays.
bool KrAnimatedPicture::Attach(HWND control)
{
    if (!IsWindow(control)) return false;
    control_ = control;
    return true;
}

bool KrAnimatedPicture::Load(HINSTANCE instance, LPCWSTR name, LPCWSTR type)
{
    HRSRC resource = FindResourceW(instance, name, type);
    if (!resource) return false;
    DWORD size = SizeofResource(instance, resource);
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(instance, resource)));
    // The size is checked first so that the signature comparison below reads inside the resource.
    // A refused resource leaves the picture loaded before in place.
    if (!bytes || size < kGifHeaderSize) return false;
    if (std::memcmp(bytes, "GIF87a", 6) != 0 && std::memcmp(bytes, "GIF89a", 6) != 0) return false;
    picture_ = reinterpret_cast<HANDLE>(resource);
    return true;
}

bool KrAnimatedPicture::Draw()
{
    if (!control_ || !picture_) return false;
    // STM_SETIMAGE returns the image it replaces. Sending it again would overwrite still_, and
    // Stop could no longer restore the control's own image.
    if (playing_) return true;
    still_ = reinterpret_cast<HANDLE>(
        SendMessageW(control_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture_)));
    playing_ = true;
    return true;
}

void KrAnimatedPicture::Stop()
{
    if (!playing_) return;
    playing_ = false;
    // The control may have been destroyed before this object, so it is checked again.
    if (IsWindow(control_)) SendMessageW(control_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(still_));
    still_ = nullptr;
}
