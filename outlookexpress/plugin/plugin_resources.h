// The plug-in's string table, declared by the plug-in library and by its resource library
// KrOutlookExpressRes.dll, which may stand in front of it with translated texts.
#pragma once

#include "platform/resources.h"

namespace kroe {

enum StringId : UINT {
    IDS_OUTLOOK_EXPRESS = 17,
    IDS_PRODUCT = 18,
    IDS_SEND_SECURE = 26,
    IDS_MENU_CAPTION = 27,
    IDS_MENU_MANAGER = 28,
    IDS_MENU_ABOUT = 29,
    IDS_MENU_SUPPORT = 30,
    IDS_MENU_HELP = 31,
    IDS_EDIT_TAB = 196,
    IDS_CANNOT_START = 207,
    IDS_FILE_MENU = 209,
    IDS_UNSAFE_FILE = 312,
};

inline void FillKrOutlookExpressResources(platform::ResourceTable& t)
{
    t.String(IDS_OUTLOOK_EXPRESS, u"Outlook Express");
    t.String(IDS_PRODUCT, u"Orvanta Postvane");
    t.String(IDS_SEND_SECURE, u"Send Secure");
    t.String(IDS_MENU_CAPTION, u"O&rvanta");
    t.String(IDS_MENU_MANAGER, u"&Orvanta Encryption Manager...");
    t.String(IDS_MENU_ABOUT, u"&About...");
    t.String(IDS_MENU_SUPPORT, u"&Support...");
    t.String(IDS_MENU_HELP, u"&Help...");
    t.String(IDS_EDIT_TAB, u"Edit");
    t.String(IDS_CANNOT_START, u"Orvanta Postvane cannot be started. Unable to initialize.");
    t.String(IDS_FILE_MENU, u"&File");
    t.String(IDS_UNSAFE_FILE,
             u"Access denied. The file '%s' is of an unsafe file type, as determined by its file extension (%s).  "
             u"You can save it to disk and then open it from there.");
}

}  // namespace kroe
