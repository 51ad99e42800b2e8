// The interactive user object's resource library for the tests: texts of our own wording with the
// inserts the object fills, and the identity and password dialogs with their control ids.
#include "platform/resources.h"
#include "platform/ui.h"

namespace {

platform::DialogTemplate Dialog(std::u16string caption, std::vector<platform::DialogItem> items)
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 200;
    d.cy = 120;
    d.caption = std::move(caption);
    d.fontFace = u"MS Shell Dlg";
    d.items = std::move(items);
    return d;
}

void Fill(platform::ResourceTable& t)
{
    t.String(15004, u"%1 in %2")
        .String(15006, u"%1 alone")
        .String(15007, u"Enrolment of %1 in %2 is pending. Start again?")
        .String(15008, u"Test Caption")
        .String(15011, u"No policy.")
        .String(15012, u"Invalid policy.")
        .String(15014, u"Policy reset failed.")
        .String(15025, u"Authentic from %1.")
        .String(15029, u"Unverifiable: %1 (ask %2).")
        .String(15032, u"Attachment not protected.")
        .String(15033, u"Attachment of a newer version.")
        .String(15034, u"%1 may not read this in %2.")
        .String(15035, u"Decryption failed.")
        .String(15036, u"Invalid protected object.")
        .String(15041, u"Fraudulent: %1 (ask %2).");
    // 15042 is left out: the network error box then shows an empty text.
    t.Dialog(15003,
             Dialog(u"Identities", {{u"LISTBOX", u"", 16001, LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 0, 7, 7, 186, 80},
                                    {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON, 0, 80, 95, 50, 14},
                                    {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 0, 140, 95, 50, 14}}));
    t.Dialog(15015,
             Dialog(u"Password", {{u"EDIT", u"", 16009, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER, 0, 7, 7, 186, 14},
                                  {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON, 0, 80, 95, 50, 14},
                                  {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 0, 140, 95, 50, 14}}));
}

}  // namespace
PLATFORM_RESOURCES(Fill)
