// Image lists: their size and the bitmaps added to them, for code that builds bitmap buttons.
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/ui.h"

// Keeps image lists as heap objects whose address is the handle, with the living ones registered
// in a global set. Calls on an existing list take one mutex and look the handle up in that set
// before touching the list, so a null, unknown or destroyed handle gives a failure value instead
// of a dereference. Bitmaps and icons share one sequence of indices.
struct _IMAGELIST {
    int cx = 0;
    int cy = 0;
    UINT flags = 0;
    std::vector<std::pair<HBITMAP, COLORREF>> images;
    std::vector<HICON> icons;  // icons added, each an image of its own (in `images` as null)
    COLORREF background = CLR_NONE;
};

namespace {

std::mutex g_listMutex;
std::set<HIMAGELIST>& Lists()
{
    // Allocated once and never freed, so calls made while static objects are being destroyed still
    // find the set.
    static auto* lists = new std::set<HIMAGELIST>();
    return *lists;
}

// The list when the handle names a living one; the caller holds g_listMutex.
HIMAGELIST Living(HIMAGELIST list)
{
    return list && Lists().count(list) ? list : nullptr;
}

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int)
{
    if (cx <= 0 || cy <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto list = std::make_unique<_IMAGELIST>();
    list->cx = cx;
    list->cy = cy;
    list->flags = flags;
    // Only reserves room: the count still starts at 0, and a zero or negative value is ignored.
    if (initial > 0) list->images.reserve(static_cast<std::size_t>(initial));
    std::lock_guard<std::mutex> lock(g_listMutex);
    HIMAGELIST handle = list.release();
    Lists().insert(handle);
    return handle;
}

BOOL ImageList_Destroy(HIMAGELIST list)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    if (!Living(list)) return FALSE;
    // Unregistered and deleted under the same lock, so no other call can find the list half gone.
    Lists().erase(list);
    delete list;
    return TRUE;
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP bitmap, COLORREF mask)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    if (!Living(list) || !bitmap) return -1;
    list->images.emplace_back(bitmap, mask);
    return static_cast<int>(list->images.size()) - 1;
}

int ImageList_GetImageCount(HIMAGELIST list)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    return Living(list) ? static_cast<int>(list->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    if (!Living(list) || !cx || !cy) return FALSE;
    *cx = list->cx;
    *cy = list->cy;
    return TRUE;
}

int ImageList_AddIcon(HIMAGELIST list, HICON icon)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    if (!Living(list) || !icon) return -1;
    list->icons.push_back(icon);
    // The null entry keeps the indices in step: after two bitmaps an icon gets index 2 and the
    // count becomes 3, though `icons` holds one entry.
    list->images.emplace_back(nullptr, CLR_NONE);
    return static_cast<int>(list->images.size()) - 1;
}

COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    if (!Living(list)) return CLR_NONE;
    // Hands back the previous colour, so CLR_NONE means either an unknown list or one that had no
    // background colour.
    return std::exchange(list->background, colour);
}

COLORREF ImageList_GetBkColor(HIMAGELIST list)
{
    std::lock_guard<std::mutex> lock(g_listMutex);
    return Living(list) ? list->background : CLR_NONE;
}
