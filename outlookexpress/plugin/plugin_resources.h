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
    IDS_SPELLING_CAPTION = 129,
    IDS_YES_BUTTON = 130,
    IDS_MISSING_PICTURES = 131,
    IDS_SPELL_HALT = 132,
    IDS_UNSUPPORTED_EML = 192,
    IDS_EDIT_TAB = 196,
    IDS_CANNOT_START = 207,
    IDS_FILE_MENU = 209,
    IDS_MISSING_FILES = 311,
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
    t.String(IDS_SPELLING_CAPTION, u"Spelling");
    t.String(IDS_YES_BUTTON, u"&Yes");
    t.String(IDS_MISSING_PICTURES,
             u"One or more of the pictures in this message could not be found. When you send this message these "
             u"pictures will not be included. Are you sure you want to send this message?");
    t.String(IDS_SPELL_HALT, u"The spell check on this document was halted.  Do you want to send anyway?");
    t.String(IDS_UNSUPPORTED_EML,
             u"This email message has attachment(s) of unsupported file extension .eml.\n These attachment(s) must be "
             u"removed before the message can be sent securely.\n\nPlease click 'OK' to automatically remove these "
             u"attachment(s) and send the message securely?");
    t.String(IDS_MISSING_FILES,
             u"Some of the files could not be found, and could not be attached to the message. Would you like to "
             u"encrypt and send the message anyway?");
    t.String(IDS_EDIT_TAB, u"Edit");
    t.String(IDS_CANNOT_START, u"Orvanta Postvane cannot be started. Unable to initialize.");
    t.String(IDS_FILE_MENU, u"&File");
    t.String(IDS_UNSAFE_FILE,
             u"Access denied. The file '%s' is of an unsafe file type, as determined by its file extension (%s).  "
             u"You can save it to disk and then open it from there.");
}

}  // namespace kroe
