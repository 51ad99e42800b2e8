// The hook library's string table, declared by the library and by its resource library.
#pragma once

#include "platform/resources.h"

inline void FillKrHookResources(platform::ResourceTable& t)
{
    t.String(202, u"Save Attachments");
    t.String(203,
             u"Orvanta Postvane cannot be started. Unable to load KrOutlookExpress.dll. Try re-installing "
             u"Orvanta Postvane.");
    t.String(204,
             u"Orvanta Postvane cannot be started. KrOutlookExpress.dll is corrupt. Please try re-installing "
             u"Orvanta Postvane.");
    t.String(205, u"Orvanta Postvane");
}
