// Menus: menu objects, menu templates and pop-up tracking through the UI driver.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/ui_driver.h"
#include "platform/ui_paint.h"
#include "ui/internal.h"

namespace platform::ui::detail {
namespace {

// Keeps menus as in-memory item lists and runs pop-up menus by asking the UI driver what was
// chosen. An HMENU is the address of a Menu, and it is used only after Valid finds it in the set
// of live menus; g_menuMutex guards that set and the menus' contents. Templates are built through
// the same append and insert path that callers use. Tracking checks the menu, notifies the owner,
// takes a copy of the items, feeds the driver's input through the thread's filters, lets the
// driver choose, and then reports the command. The mutex is not held while tracking sends messages
// or calls the driver, so their handlers may change the menu.
struct MenuItem {
    std::u16string text;
    UINT id = 0;
    UINT flags = 0;
    HMENU sub = nullptr;
    ULONG_PTR data = 0;  // owner-drawn items
};

struct Menu {
    std::vector<MenuItem> items;
    // The value -1 means no default. Inserting and removing items shift this index so it stays on
    // the same item.
    std::size_t defaultItem = static_cast<std::size_t>(-1);  // a position
};

// Recursive because LoadMenuW holds it while Build goes through AppendMenuW and InsertMenuW, which
// lock it again.
std::recursive_mutex g_menuMutex;
std::set<Menu*>& Menus()
{
    static auto* menus = new std::set<Menu*>();
    return *menus;
}

// Compares only the pointer value, so a handle of a destroyed menu is refused without being read.
// The caller holds g_menuMutex for as long as it uses the result.
Menu* Valid(HMENU menu)
{
    auto* m = reinterpret_cast<Menu*>(menu);
    if (Menus().count(m)) return m;
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
}

HMENU NewMenu()
{
    auto owned = std::make_unique<Menu>();
    Menu* raw = owned.release();  // freed by DestroyMenu
    Menus().insert(raw);
    return reinterpret_cast<HMENU>(raw);
}

// Frees sub-menus first, passing over those already destroyed through their own handle. Any Menu
// pointer or item pointer into this tree is dead afterwards.
void Free(Menu* m)
{
    for (auto& item : m->items) {
        if (Menu* sub = item.sub ? reinterpret_cast<Menu*>(item.sub) : nullptr; sub && Menus().count(sub)) Free(sub);
    }
    Menus().erase(m);
    std::unique_ptr<Menu> owned(m);
}

// The item named by id (searched through sub-menus) or by position.
MenuItem* Find(Menu* m, UINT item, UINT flags)
{
    // A position counts in this menu only; just the search by id goes down into sub-menus. The
    // returned pointer lasts until the item list changes, so callers keep the mutex while using
    // it.
    if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
    for (auto& it : m->items) {
        // An item that opens a sub-menu has no command of its own, so an id never matches it.
        if (!it.sub && it.id == item && !(it.flags & MF_SEPARATOR)) return &it;
        if (it.sub) {
            // A sub-menu destroyed on its own leaves its handle in the item; the search passes
            // over it and goes on.
            if (Menu* sub = Valid(it.sub)) {
                if (MenuItem* found = Find(sub, item, flags)) return found;
            }
        }
    }
    return nullptr;
}

MenuItem Make(UINT flags, UINT_PTR item, LPCWSTR text)
{
    MenuItem m;
    // MF_BYPOSITION tells how the insertion point was given and is no property of the item.
    m.flags = flags & ~MF_BYPOSITION;
    if (flags & MF_POPUP) {
        m.sub = reinterpret_cast<HMENU>(item);
    } else {
        m.id = static_cast<UINT>(item);
    }
    if (flags & MF_OWNERDRAW) {
        // For an owner-drawn item the text argument is the application's own value, kept as it is
        // and not read as a string.
        m.data = reinterpret_cast<ULONG_PTR>(text);
    } else if (!(flags & MF_SEPARATOR) && text) {
        m.text = text;
    }
    return m;
}

HMENU Build(const platform::MenuTemplate& items)
{
    HMENU menu = NewMenu();
    for (const auto& t : items) {
        if (!t.children.empty()) {
            HMENU sub = Build(t.children);
            // The separator bit is cleared because Make would otherwise drop the sub-menu's
            // caption.
            AppendMenuW(menu, (t.flags | MF_POPUP) & ~MF_SEPARATOR, reinterpret_cast<UINT_PTR>(sub), t.text.c_str());
        } else {
            AppendMenuW(menu, t.flags, t.id, t.text.c_str());
        }
    }
    return menu;
}

}  // namespace
}  // namespace platform::ui::detail

using namespace platform::ui::detail;

HMENU CreateMenu()
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    return NewMenu();
}

HMENU CreatePopupMenu()
{
    return CreateMenu();
}

// Destroys the attached sub-menus too. To keep one, detach it with RemoveMenu first.
BOOL DestroyMenu(HMENU menu)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m) return FALSE;
    Free(m);
    return TRUE;
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m) return FALSE;
    // A sub-menu must be live when it is attached; otherwise nothing is inserted.
    if ((flags & MF_POPUP) && !Valid(reinterpret_cast<HMENU>(item))) return FALSE;
    std::size_t at = m->items.size();
    if (flags & MF_BYPOSITION) {
        // Position -1 appends, and one past the end is cut back: 9 in a menu of three items
        // inserts at 3.
        if (position != static_cast<UINT>(-1)) at = std::min<std::size_t>(position, m->items.size());
    } else {
        // An id is looked for in this menu only, not in sub-menus; with no match the item goes to
        // the end.
        for (std::size_t i = 0; i < m->items.size(); ++i)
            if (!m->items[i].sub && m->items[i].id == position) at = i;
    }
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), Make(flags, item, text));
    // An insertion at or before the default pushes it up by one: with the default at 2, inserting
    // at 1 or 2 makes it 3, while inserting at 3 leaves it.
    if (m->defaultItem != static_cast<std::size_t>(-1) && m->defaultItem >= at) ++m->defaultItem;
    return TRUE;
}

BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m) return FALSE;
    // A null hSubMenu is allowed even with MIIM_SUBMENU set, and makes a plain item.
    if (!info || ((info->fMask & MIIM_SUBMENU) && info->hSubMenu && !Valid(info->hSubMenu))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuItem made;
    // Each member of the structure counts only when its mask bit is set; the rest keep the
    // defaults of an enabled, empty item.
    if (info->fMask & (MIIM_TYPE | MIIM_FTYPE)) made.flags |= info->fType & MFT_SEPARATOR;
    if (info->fMask & MIIM_STATE) made.flags |= info->fState & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    if (info->fMask & MIIM_ID) made.id = info->wID;
    if ((info->fMask & MIIM_SUBMENU) && info->hSubMenu) {
        made.sub = info->hSubMenu;
        made.flags |= MF_POPUP;
    }
    // Text comes either through MIIM_STRING or through the older MIIM_TYPE, where the type must
    // not be a separator.
    const bool text = (info->fMask & MIIM_STRING) || ((info->fMask & MIIM_TYPE) && !(info->fType & MFT_SEPARATOR));
    if (text && info->dwTypeData && !(made.flags & MF_SEPARATOR)) made.text = info->dwTypeData;
    std::size_t at = m->items.size();
    if (byPosition) {
        at = std::min<std::size_t>(item, m->items.size());
    } else {
        for (std::size_t i = 0; i < m->items.size(); ++i)
            if (!m->items[i].sub && m->items[i].id == item) at = i;
    }
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
    if (m->defaultItem != static_cast<std::size_t>(-1) && m->defaultItem >= at) ++m->defaultItem;
    return TRUE;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m) return FALSE;
    if (item == static_cast<UINT>(-1)) {
        m->defaultItem = static_cast<std::size_t>(-1);
        return TRUE;
    }
    for (std::size_t i = 0; i < m->items.size(); ++i) {
        // Only this menu's own items are tried. An id skips separators, a position does not, and a
        // failed search keeps the previous default.
        if (byPosition ? i == item : (m->items[i].id == item && !(m->items[i].flags & MF_SEPARATOR))) {
            m->defaultItem = i;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    // No default is stored as the largest size_t, so this one comparison covers both that and an
    // index out of range.
    if (!m || m->defaultItem >= m->items.size()) return static_cast<UINT>(-1);
    return byPosition ? static_cast<UINT>(m->defaultItem) : m->items[m->defaultItem].id;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text)
{
    return InsertMenuW(menu, static_cast<UINT>(-1), flags | MF_BYPOSITION, item, text);
}

// Removes the first match in this menu only. An item with a sub-menu can be hit by position but
// not by id.
static BOOL Remove(HMENU menu, UINT position, UINT flags, bool destroy)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m) return FALSE;
    for (std::size_t i = 0; i < m->items.size(); ++i) {
        bool hit = (flags & MF_BYPOSITION) ? i == position : (!m->items[i].sub && m->items[i].id == position);
        if (!hit) continue;
        if (destroy && m->items[i].sub) {
            if (Menu* sub = Valid(m->items[i].sub)) Free(sub);
        }
        m->items.erase(m->items.begin() + static_cast<std::ptrdiff_t>(i));
        // When the default itself goes, it becomes -1 and the next test then leaves it alone. A
        // default further down moves up: removing item 1 turns a default of 3 into 2.
        if (m->defaultItem == i) m->defaultItem = static_cast<std::size_t>(-1);
        if (m->defaultItem != static_cast<std::size_t>(-1) && m->defaultItem > i) --m->defaultItem;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags)
{
    return Remove(menu, position, flags, true);
}

// A sub-menu of the removed item stays alive, and whoever holds its handle must destroy it or
// attach it again.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags)
{
    return Remove(menu, position, flags, false);
}

HMENU GetSubMenu(HMENU menu, int position)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m || position < 0 || static_cast<std::size_t>(position) >= m->items.size()) return nullptr;
    return m->items[static_cast<std::size_t>(position)].sub;
}

int GetMenuItemCount(HMENU menu)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

// Returns -1 for an item that opens a sub-menu as well as for a bad menu or position.
UINT GetMenuItemID(HMENU menu, int position)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    if (!m || position < 0 || static_cast<std::size_t>(position) >= m->items.size()) return static_cast<UINT>(-1);
    const auto& item = m->items[static_cast<std::size_t>(position)];
    return item.sub ? static_cast<UINT>(-1) : item.id;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    MenuItem* it = m ? Find(m, item, flags) : nullptr;
    if (!it) return static_cast<UINT>(-1);
    return it->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR | MF_HILITE);
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    MenuItem* it = m ? Find(m, item, flags) : nullptr;
    if (!it) return 0;
    // Without a usable buffer the answer is the full length, without a terminator, so a caller can
    // size its buffer first.
    if (!buffer || size <= 0) return static_cast<int>(it->text.size());
    return static_cast<int>(CopyToBuffer(it->text, buffer, static_cast<std::size_t>(size)));
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    MenuItem* it = m ? Find(m, item, flags) : nullptr;
    if (!it) return static_cast<UINT>(-1);
    UINT old = it->flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together, so flags with neither of them enable the item. The old bits
    // are returned, or -1 when no item was found.
    it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return old;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    Menu* m = Valid(menu);
    MenuItem* it = m ? Find(m, item, flags) : nullptr;
    if (!it) return static_cast<DWORD>(-1);
    DWORD old = it->flags & MF_CHECKED;
    it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
    return old;
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto table = platform::ResourcesOf(instance);
    if (!table) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto it = table->menus.find(platform::ResourceId::From(name));
    if (it == table->menus.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    // Each load builds a new, independent menu, which the caller has to destroy.
    return Build(it->second);
}

namespace {

// The menu loops running on this thread, and whether WM_CANCELMODE reached one of its windows.
thread_local int t_menuLoops = 0;
// Belongs to the innermost loop: TrackPopupMenuEx clears it on entry and puts the outer loop's
// value back on leaving.
thread_local bool t_menuCancelled = false;

bool IsMouseMessage(UINT message)
{
    return message >= WM_MOUSEFIRST && message <= WM_MOUSELAST;
}

// Owner-drawn items are measured and drawn as the menu appears, stacked from the top.
void DrawOwnerDrawnItems(HMENU menu, HWND owner, const std::vector<platform::ui::MenuItemView>& items)
{
    HDC dc = nullptr;
    LONG top = 0;
    for (const auto& item : items) {
        if (!item.ownerDraw) continue;
        // The device context is fetched at the first owner-drawn item, so a menu without any never
        // asks for one.
        if (!dc) dc = GetDC(owner);
        MEASUREITEMSTRUCT measure{ODT_MENU, 0, item.id, 0, 0, item.data};
        // The owner fills in width and height, which start at zero. They must be known before
        // drawing, as they give the item's rectangle: heights of 20 and 30 place the items at 0
        // and 20.
        SendMessageW(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
        DRAWITEMSTRUCT draw{
            ODT_MENU,
            0,
            item.id,
            ODA_DRAWENTIRE,
            item.enabled ? 0u : ODS_GRAYED,
            reinterpret_cast<HWND>(menu),
            dc,
            RECT{0, top, static_cast<LONG>(measure.itemWidth), top + static_cast<LONG>(measure.itemHeight)},
            item.data};
        SendMessageW(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
        top += static_cast<LONG>(measure.itemHeight);
    }
    if (dc) ReleaseDC(owner, dc);
}

// Dispatches what is posted to this thread, as a menu's loop does while it waits.
void DispatchPosted()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // PeekMessageW has taken the quit message out of the queue, so it is posted again for
            // the thread's outer loop to see; the menu closes meanwhile.
            PostQuitMessage(static_cast<int>(msg.wParam));
            t_menuCancelled = true;
            return;
        }
        DispatchMessageW(&msg);
    }
}

// Runs the driver's input through the thread's message filters; true when the menu was closed.
bool RunMenuInput(const std::vector<MSG>& input)
{
    for (MSG msg : input) {
        // The cursor moves before the filters run, so a hook that asks for its position sees the
        // one in the message.
        if (IsMouseMessage(msg.message)) SetCursorPos(msg.pt.x, msg.pt.y);
        // A filter that returns nonzero has consumed the message, so an Escape it takes does not
        // close the menu.
        if (!CallMsgFilterW(&msg, MSGF_MENU) && msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) return true;
        // Whatever the filters posted is handled before the next input, which may close the menu
        // early.
        DispatchPosted();
        if (t_menuCancelled) return true;
    }
    // Runs even when the driver gave no input, so messages already waiting can still cancel the
    // menu.
    DispatchPosted();
    return t_menuCancelled;
}

}  // namespace

namespace platform::ui::detail {

// Outside a menu loop the call has no effect, so a stray cancel cannot close a menu opened later.
void NoteCancelMode()
{
    if (t_menuLoops > 0) t_menuCancelled = true;
}

bool MenuCancelled()
{
    return t_menuLoops > 0 && t_menuCancelled;
}

}  // namespace platform::ui::detail

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int, int, HWND owner, void*)
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
        if (!Valid(menu)) return FALSE;
    }
    if (!owner || !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const bool notify = !(flags & TPM_NONOTIFY);
    // Sent before the items are copied, so changes the owner makes in its handler appear in what
    // the driver sees.
    if (notify) SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    auto items = platform::ui::MenuItems(menu);
    if (notify) DrawOwnerDrawnItems(menu, owner, items);
    auto driver = platform::ui::GetDriver();
    // A handler may open another menu while this one is up; saving the flag keeps the inner menu's
    // cancel from closing the outer one.
    const bool outerCancelled = t_menuCancelled;
    ++t_menuLoops;
    t_menuCancelled = false;
    bool closed = false;
    // When the input already closed the menu, the driver is not asked to choose.
    if (driver) closed = RunMenuInput(driver->OnMenuInput(menu, owner));
    UINT chosen = 0;
    // The menu is open while the driver chooses: a WM_CANCELMODE its thread takes meanwhile (one
    // another thread sends) closes it.
    if (driver && !closed) chosen = driver->OnMenu(menu, owner, items);
    // A cancel wins over a choice the driver made in the meantime.
    if (t_menuCancelled) chosen = 0;
    --t_menuLoops;
    t_menuCancelled = outerCancelled;
    // Only an enabled command of this menu counts as chosen.
    {
        std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
        // Looked up again because the owner's handlers or the driver may have destroyed or changed
        // the menu while the mutex was free. The search covers sub-menus, so their commands count
        // too.
        Menu* m = Valid(menu);
        MenuItem* it = m && chosen ? Find(m, chosen, MF_BYCOMMAND) : nullptr;
        if (!it || (it->flags & (MF_GRAYED | MF_DISABLED))) chosen = 0;
    }
    if (notify) {
        if (chosen)
            SendMessageW(owner, WM_MENUSELECT, MAKEWPARAM(static_cast<WORD>(chosen), 0),
                         reinterpret_cast<LPARAM>(menu));
        // The 0xFFFF flags with a null menu tell the owner that the menu has closed, so this
        // follows any real selection and precedes WM_UNINITMENUPOPUP.
        SendMessageW(owner, WM_MENUSELECT, MAKEWPARAM(0xFFFF, 0), 0);
        SendMessageW(owner, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    }
    // The caller gets the id itself, or 0 for no choice, and no WM_COMMAND is posted.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // Posted rather than sent, so the command waits in the owner's queue. The result is TRUE even
    // when nothing was chosen.
    if (chosen) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*)
{
    return TrackPopupMenuEx(menu, flags, x, y, owner, nullptr);
}

namespace platform::ui {

// Returns copies, so the list stays usable after the mutex is released; later changes to the menu
// do not show in it. A bad handle gives an empty list.
std::vector<MenuItemView> MenuItems(HMENU menu)
{
    std::lock_guard<std::recursive_mutex> lock(g_menuMutex);
    std::vector<MenuItemView> out;
    Menu* m = Valid(menu);
    if (!m) return out;
    for (const auto& it : m->items) {
        MenuItemView v;
        // out holds one entry for each earlier item, so its size is the position of the current
        // one.
        v.isDefault = m->defaultItem == out.size();
        v.text = it.text;
        v.id = it.id;
        v.enabled = !(it.flags & (MF_GRAYED | MF_DISABLED));
        v.checked = (it.flags & MF_CHECKED) != 0;
        v.separator = (it.flags & MF_SEPARATOR) != 0;
        v.popup = it.sub != nullptr;
        v.ownerDraw = (it.flags & MF_OWNERDRAW) != 0;
        v.data = it.data;
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace platform::ui
