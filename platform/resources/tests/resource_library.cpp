// A resource-only library: the texts and a dialog that replace the test program's own.
#include "platform/resources.h"
#include "platform/ui.h"

namespace {

void Fill(platform::ResourceTable& t)
{
    t.String(15008, u"Library caption");
    t.String(15042, u"Network unreachable: %1");
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    d.caption = u"From the library";
    d.cx = 100;
    d.cy = 40;
    d.items.push_back({u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 10, 10, 40, 14});
    t.Dialog(15015, d);
}

}  // namespace

PLATFORM_RESOURCES(Fill)
