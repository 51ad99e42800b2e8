// Pictures: the subset of GDI+ that turns an image in a stream into a bitmap handle, and OLE
// pictures over bitmap handles.
//
// GDI+ works between GdiplusStartup and GdiplusShutdown (a count of tokens, platform state). A
// bitmap is read from a stream of PNG bytes: the signature, every chunk's CRC, the header's sizes
// and types, the palette a palette image needs, the compressed image data (which must inflate to
// exactly one filter byte and one row of samples per line, each filter byte 0 to 4) and the end
// chunk with nothing after it are checked; anything else, a cut stream included, gives a bitmap
// whose status is UnknownImageFormat. Interlaced images and images of more than 2^26 pixels are
// not read. Nothing draws here: a bitmap keeps its size and its decompressed lines.
//
// A bitmap handle (GetHBITMAP) lives until DeleteObject; an OLE picture made with `own` deletes its
// handle when it goes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com_stream.h"
#include "platform/office.h"
#include "platform/ui.h"

namespace Gdiplus {

enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    UnknownImageFormat = 13,
    GdiplusNotInitialized = 18,
};

struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

using ARGB = DWORD;
class Color {
public:
    Color(ARGB argb = 0xFF000000u) : argb_(argb) {}
    ARGB GetValue() const { return argb_; }

private:
    ARGB argb_;
};

class Bitmap {
public:
    // A bitmap read from the stream's current position to its end; check GetLastStatus. Null only
    // when memory runs out. Released with delete.
    static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    Status GetLastStatus() const { return status_; }
    UINT GetWidth() const { return width_; }
    UINT GetHeight() const { return height_; }
    // A new bitmap handle of the image on `background`.
    Status GetHBITMAP(const Color& background, HBITMAP* bitmap);

private:
    Bitmap() = default;
    Status status_ = UnknownImageFormat;
    UINT width_ = 0;
    UINT height_ = 0;
    std::vector<std::uint8_t> lines_;
};

}  // namespace Gdiplus

namespace platform::ui {
// Tokens started and not shut down; bitmap handles not yet deleted.
int GdiplusTokenCount();
int LiveBitmapCount();
// The size of a live bitmap handle; false for anything else.
bool BitmapSize(HBITMAP bitmap, UINT* width, UINT* height);
}  // namespace platform::ui

// OLE pictures.
struct HPALETTE__;
using HPALETTE = HPALETTE__*;
struct PICTDESC {
    UINT cbSizeofstruct;
    UINT picType;  // PICTYPE_BITMAP only
    struct {
        HBITMAP hbitmap;
        HPALETTE hpal;
    } bmp;
};
// A picture of the bitmap, answering IPictureDisp with the bitmap's size; with `own` the picture
// deletes the handle when it goes. E_INVALIDARG for another type or a handle that is no bitmap.
HRESULT OleCreatePictureIndirect(PICTDESC* desc, REFIID iid, BOOL own, void** picture);
