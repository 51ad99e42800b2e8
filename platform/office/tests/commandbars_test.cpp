// The command bars a test host shows: what their controls lead to once they leave their bar.
#include <gtest/gtest.h>

#include "platform/com_variant.h"
#include "platform/office_testing.h"
#include "platform/oleacc.h"

namespace {

using platform::com::ComPtr;
using namespace platform::office;

// A control that was deleted, or sits in a deleted popup, and is held past its bar answers as
// one on no bar: no parent, no window, no accessible parent.
TEST(CommandBars, ControlsHeldPastTheirBarLeadToNoBar)
{
    ComPtr<CommandBarControl> button, item;
    {
        ComPtr<_CommandBars> bars = MakeCommandBars(nullptr);
        ComPtr<CommandBar> bar = AddHostBar(bars.Get(), u"Standard");
        button = AddHostControl(bar.Get(), msoControlButton, 2, u"Go");
        ComPtr<CommandBarControl> popup = AddHostControl(bar.Get(), msoControlPopup, 3, u"Menu");
        ComPtr<CommandBarPopup> menu;
        ComPtr<CommandBarControls> items;
        ASSERT_EQ(popup.As(&menu), S_OK);
        ASSERT_EQ(menu->get_Controls(&items), S_OK);
        const VARIANT none = platform::com::VariantMissing();
        ASSERT_EQ(items->Add(platform::com::VariantI4(msoControlButton), platform::com::VariantI4(4), none, none, none,
                             &item),
                  S_OK);

        ComPtr<CommandBar> parent;
        ASSERT_EQ(item->get_Parent(&parent), S_OK);
        EXPECT_EQ(parent.Get(), bar.Get());
        parent = nullptr;
        ASSERT_EQ(button->Delete(none), S_OK);
        ASSERT_EQ(popup->Delete(none), S_OK);
        EXPECT_EQ(button->get_Parent(&parent), E_FAIL);
    }
    for (CommandBarControl* control : {button.Get(), item.Get()}) {
        ComPtr<CommandBar> parent;
        EXPECT_EQ(control->get_Parent(&parent), E_FAIL);
        EXPECT_FALSE(parent);
        ComPtr<IOleWindow> window;
        HWND handle = nullptr;
        ASSERT_EQ(control->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window)), S_OK);
        EXPECT_EQ(window->GetWindow(&handle), E_FAIL);
        ComPtr<IAccessible> accessible;
        ComPtr<IDispatch> up;
        ASSERT_EQ(control->QueryInterface(IID_IAccessible, reinterpret_cast<void**>(&accessible)), S_OK);
        EXPECT_EQ(accessible->get_accParent(&up), S_FALSE);
        EXPECT_FALSE(up);
    }
}

}  // namespace
