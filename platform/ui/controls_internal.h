// State of the system controls, shared by the controls, the rich edit's streaming and the UI
// driver (which reads it to report what a control shows).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ui/internal.h"

namespace platform::ui::detail {

struct ButtonData : ControlData {
    int check = BST_UNCHECKED;
    bool pushed = false;
    HANDLE image = nullptr;
};

struct StaticData : ControlData {
    HICON icon = nullptr;
    HANDLE image = nullptr;
};

struct EditData : ControlData {
    std::size_t selStart = 0;
    std::size_t selEnd = 0;
    std::size_t limit = 30000;
    char16_t passwordChar = 0;
    bool modified = false;
    bool quiet = false;  // a change made by the owning control itself: no notification
};

struct ListItem {
    std::u16string text;
    LPARAM data = 0;
    bool selected = false;
};

struct ListData : ControlData {
    std::vector<ListItem> items;
    int current = -1;
};

struct ComboData : ControlData {
    ListData list;
    HWND edit = nullptr;
    bool dropped = false;
};

struct ListViewColumn {
    std::u16string text;
    int width = 0;
};

struct ListViewItem {
    std::vector<std::u16string> texts;  // label, then sub-items
    UINT state = 0;
    LPARAM param = 0;
    int image = 0;
};

struct ListViewData : ControlData {
    std::vector<ListViewColumn> columns;
    std::vector<ListViewItem> items;
    DWORD extended = 0;
    HIMAGELIST images[2] = {nullptr, nullptr};  // LVSIL_NORMAL, LVSIL_SMALL
    int selectionMark = -1;
};

struct TabData : ControlData {
    std::vector<std::u16string> items;
    int current = -1;
};

struct ProgressData : ControlData {
    int low = 0;
    int high = 100;
    int pos = 0;
    int step = 10;
};

struct ToolbarButton {
    int bitmap = 0;
    int command = 0;
    BYTE state = 0;
    BYTE style = 0;
    DWORD_PTR data = 0;
    INT_PTR string = -1;  // index into the string pool, -1 for none
};

struct ToolbarData : ControlData {
    std::vector<ToolbarButton> buttons;
    std::vector<std::u16string> strings;  // the string pool
    HWND tooltip = nullptr;
    HIMAGELIST images = nullptr;
    HIMAGELIST hotImages = nullptr;
    LPARAM buttonSize = 0;  // MAKELONG(cx, cy) as set
    LPARAM bitmapSize = 0;
};

struct TooltipData : ControlData {
    struct Tool {
        HWND owner;
        UINT_PTR id;
        std::u16string text;
    };
    std::vector<Tool> tools;
    bool active = true;
    int maxWidth = -1;
};

// Row geometry of the report view, for hit tests.
constexpr int kListViewHeader = 20;
constexpr int kListViewRow = 17;

void NotifyParent(HWND hwnd, WORD code);
LRESULT EditCommon(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, EditData* d);
LRESULT ListCommon(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, ListData* d, bool multi, bool sorted);
// EM_STREAMIN, EM_STREAMOUT and EM_GETTEXTLENGTHEX of the rich edit.
LRESULT RichEditStream(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, EditData* d);

}  // namespace platform::ui::detail
