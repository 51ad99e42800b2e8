// The context-menu library's string table and menu icon, declared by the library and by its
// resource library.
#pragma once

#include "platform/resources.h"

// Both the library and KrContextMenuImplRes.dll register this one function, so an id means the
// same text whichever module ResourceModule() returns. The ids have gaps and are the only link
// between a text and its users: a changed number must be changed where it is looked up, and a
// changed text also breaks the tests that compare menu captions.
inline void FillKrContextMenuImplResources(platform::ResourceTable& t)
{
    t.String(6, u"Orvanta Leafvane");
    t.String(7, u"Orvanta Leafvane Context Menu");
    t.String(8, u"Decrypt file(s) using Orvanta Leafvane");
    t.String(10, u"Encrypt file(s) to self using Orvanta Leafvane");
    t.String(11, u"Encrypt file(s) to others using Orvanta Leafvane");
    t.String(17, u"Encrypt");
    t.String(18, u"Encrypt and set access list...");
    t.String(20, u"Manage access list...");
    t.String(25, u"Help");
    t.String(26, u"Encrypt and email...");
    t.String(27, u"Open in Microsoft Word");
    t.String(28, u"Open in Microsoft Excel");
    t.String(29, u"Open in Microsoft PowerPoint");
    t.String(30, u"Open in Adobe Acrobat");
    t.String(31, u"Remove encryption");
    t.String(33, u"View access list...");
    t.String(34, u"Orvanta Leafvane Reader");
    t.String(35, u"Open in Microsoft Office 2007");
    t.String(38, u"Open/Save decrypted copy");
    t.Icon(109, u"context menu");
}
