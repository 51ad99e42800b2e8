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
    t.String(111,
             u"%s\n\nOutlook Express is not started with Orvanta Postvane: it keeps its settings, keys, logs and "
             u"temporary files in these folders.  Give it a home folder of your own that it can write (HOME), or "
             u"name the folders with the XDG variables or KR_PLATFORM_ROOT, and try again.");
    t.Icon(108, u"Orvanta Postvane");
    // Alt+"?" and Alt+"/" give command 104, on which the window does not act.
    t.Accelerators(110, {{FALT, u'?', 104}, {FALT, u'/', 104}});
}
