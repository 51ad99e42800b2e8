// The launcher's resources, declared by the program and by its resource library
// OEPluginBinaryRes.dll.
#pragma once

#include "platform/resources.h"

inline void FillLauncherResources(platform::ResourceTable& t)
{
    t.String(104,
             u"There are some Outlook Express windows still open. Please close all windows before relaunching "
             u"Outlook Express.");
    t.String(106, u"Orvanta Postvane Plugin Services");
    t.String(109, u"Error Occured");
    t.Icon(108, u"Orvanta Postvane");
    // Alt+"?" and Alt+"/" give command 104, on which the window does not act.
    t.Accelerators(110, {{FALT, u'?', 104}, {FALT, u'/', 104}});
}
