// What the UI driver's back ends share: reading a window as a person sees it, and the words they
// print about it.
#pragma once

#include <string>
#include <vector>

#include "platform/ui_driver.h"

namespace platform::ui::detail {

// Reads a window as it is now; runs on the window's thread.
WindowView ReadWindow(HWND window);
// A control a person can operate (numbered in the answers).
bool Interactive(const ControlView& c);
// A field that takes typed text.
bool TakesText(const ControlView& c);
// Whether typed text goes into a password (the first field that takes text is one): digits typed
// there are that password, and a control is chosen by its number after Tab.
bool TypedTextIsPassword(const WindowView& view);
// The visible, enabled push button with this id, if any.
const ControlView* UsableButton(const WindowView& view, int id);
// The button Enter presses: the push button that has the focus, else the dialog's default one.
const ControlView* EnterButton(const WindowView& view);
// Whether `letter` is a hotkey of the dialog.
bool IsHotkey(const WindowView& view, char letter);
// How a control is named in the answers (never by what it holds: it may be a password).
std::string Named(const ControlView& c);
// A control's text with its hotkey mark shown as the letter in brackets.
std::string Label(std::u16string text);
// A window's text in UTF-8 as shown: half a character (a surrogate alone) as U+FFFD, never an error.
std::string ShownUtf8(std::u16string_view text);
std::string RenderMenu(const std::vector<MenuItemView>& items);

}  // namespace platform::ui::detail
