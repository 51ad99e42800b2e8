// Command bars that a test host shows: the bars of one window, driven by the host (clicks, the
// update event, a failing search) and read back by tests.
#pragma once

#include <functional>
#include <string>

#include "platform/com_ptr.h"
#include "platform/office.h"

namespace platform::office {

// The bars of `window` (may be null: the bars then have no window). `executeMso` receives the
// names given to ExecuteMso.
platform::com::ComPtr<_CommandBars> MakeCommandBars(HWND window,
                                                    std::function<void(const std::u16string&)> executeMso = {});

// A bar added as the host's own: named, visible, on `row`.
platform::com::ComPtr<CommandBar> AddHostBar(_CommandBars* bars, const std::u16string& name, bool visible = true,
                                             LONG row = 1);
// A control added as the host's own, at the end of `bar`'s controls.
platform::com::ComPtr<CommandBarControl> AddHostControl(CommandBar* bar, LONG type, LONG id,
                                                        const std::u16string& caption, bool visible = true,
                                                        bool enabled = true);

// A person's click on a visible, enabled control: Click reaches the sinks of every live button with
// the same non-empty tag (only this one's when it has none). False for a hidden or disabled one.
bool Click(CommandBarControl* control);
// The bars' OnUpdate event to their sinks.
void FireUpdate(_CommandBars* bars);
// Every FindControl of these bars and of each of their bars answers `hr` from now on (S_OK: again
// as usual).
void FailFindControl(_CommandBars* bars, HRESULT hr);
// The accessible parent of the bars (in place of the window's accessible object).
void SetAccessibleParent(_CommandBars* bars, IDispatch* parent);
// The picture a button took with PasteFace: the CF_DIB bytes, and whether a mask came with it.
std::string PastedFace(CommandBarControl* control, bool* withMask = nullptr);
// Bars deleted with CommandBar::Delete so far.
int DeletedBars(_CommandBars* bars);

}  // namespace platform::office
