// Window search and text functions: how the plug-in finds its way around Outlook Express's
// windows without any interface of Outlook Express. They log on "KROE.WndUtils".
#pragma once
#include <list>
#include <string>
#include <vector>

#include "platform/ui.h"

// The descendants of `parent` (all levels) whose class name matches `className` without regard
// to case: equal with `exactMatch`, else beginning with it; an empty name matches every window.
// The array is the calling thread's own and stays valid until its next call on this thread.
std::vector<HWND>& KrGetAllChildrenWnds(HWND parent, const std::u16string& className, bool exactMatch);
int KrGetNumChildrenWnds(HWND parent, const std::u16string& className, bool exactMatch);
// The outermost ancestor; null for a window without a parent (never the window itself).
HWND KrGetTopParentWnd(HWND window);
std::u16string KrGetClassName(HWND window);
// The first descendant of that class (exact, any case) with that control id, or of any id for 0.
HWND KrFindChildWindow(HWND parent, const std::u16string& className, int controlId);
// The rich edit's text in 8 bits, trimmed of white space at both ends; false when nothing is left.
bool KrStreamOutText(HWND richEdit, std::string& text);
// The same converted with the thread's code page; always 1.
int KrStreamOutText(HWND richEdit, std::u16string& text);
// The text of column 0 of a list-view item, at most 1023 characters.
std::u16string GetListCtrlItemStringW(HWND listView, int item);
// A copy of the wide string the item's data value points to; empty when the data is 0.
std::u16string GetListCtrlItemDataAsStringW(HWND listView, int item);
void GetAllListCtrlItemStringW(HWND listView, std::list<std::u16string>& texts);
// Makes room for the signer button: narrows by 44 pixels each visible descendant of class
// `className` (exact, with case) that reaches into the last 44 pixels of its own parent, when
// that parent holds a toolbar.
void ResizeOEEnvChildWndsForSignerUI(HWND parent, const std::u16string& className);
