// The program's own resources: what serves when the resource library KrManager2Res is missing.
#include "platform/resources.h"
#include "WindowBase.h"
#include "platform/ui.h"

namespace {

using platform::DialogItem;
using platform::DialogTemplate;

// Builds the manager's strings, dialog templates, tray menu, icon and pictures in code and puts
// them into a platform::ResourceTable. Small builders (Make, Static, Button, Edit, Combo) fix the
// usual styles and sizes, so that a template states little more than ids, texts and positions.
// FillResources runs the string and dialog fillers and adds the rest, and the macro near the end
// hands it to the platform layer. The numbers tie this table to the window code, which finds
// texts, dialogs and controls by id alone, so an id changed here must change there too.
constexpr DWORD kPageStyle = WS_CHILD | DS_CONTROL | WS_CAPTION;
// For modal dialogs, which are popups with a frame and a system menu of their own. The page style
// above makes a child instead: DS_CONTROL lets the Tab key move between the page and the sheet
// around it, and a property sheet takes the tab's title from the page's caption.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

// Sizes are in dialog units, which scale with the font, not in pixels. The default 300 x 190 is
// the common page size; the password dialogs pass a smaller height of their own. Fields not set
// here, such as init, keep the defaults of DialogTemplate.
DialogTemplate Make(DWORD style, std::u16string caption, std::vector<DialogItem> items, short cx = 300, short cy = 190)
{
    DialogTemplate t;
    t.style = style;
    t.caption = std::move(caption);
    t.cx = cx;
    t.cy = cy;
    t.fontFace = u"MS Shell Dlg";
    t.items = std::move(items);
    return t;
}

// One line of text at the left margin: from x 7 and 280 wide it ends at 287, inside the default
// width of 300. Pass -1 as the id for a label that no code needs to find again.
DialogItem Static(int id, std::u16string text, short y)
{
    return {u"STATIC", std::move(text), id, SS_LEFT, 0, 7, y, 280, 12};
}
// Takes x as well, because buttons share rows: 80 wide at 7, 92 and 177, they stand 5 units apart.
// The style argument replaces BS_PUSHBUTTON and is not added to it, so a check box or radio button
// passes its full button type.
DialogItem Button(int id, std::u16string text, short x, short y, DWORD style = BS_PUSHBUTTON)
{
    return {u"BUTTON", std::move(text), id, style | WS_TABSTOP, 0, x, y, 80, 14};
}
// Here the style argument is added to the fixed ones, so ES_PASSWORD or ES_READONLY can be passed
// alone. ES_AUTOHSCROLL lets a person type more than fits the visible width.
DialogItem Edit(int id, short y, DWORD style = 0)
{
    return {u"EDIT", u"", id, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | style, 0, 7, y, 280, 14};
}
// The height of 60 is mostly the list when dropped down; the closed box takes its height from the
// font. CBS_DROPDOWNLIST allows picking an entry but not typing one.
DialogItem Combo(int id, short y)
{
    return {u"COMBOBOX", u"", id, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, y, 200, 60};
}

// The placeholders are part of what the callers rely on: 125 takes one text, 157 one number, and
// 161 a text followed by four numbers. A reworded string must keep their count, types and order,
// since a mismatch with the arguments is undefined behaviour in printf-style formatting.
void FillStrings(platform::ResourceTable& t)
{
    // Each String call returns something the next one is chained on, so the table is one long
    // expression with a single semicolon at its end. Keep the kind of line break a text has: an
    // edit control breaks lines at \r\n and not at a lone \n. 192 and 193 are halves of one
    // sentence and read properly only with a count between them.
    t.String(100, u"Enroll")
        .String(101, u"Please enroll your email address with the server.")
        .String(103, u"Orvanta Leafvane Reader")
        .String(106, u"Enrolling Identity")
        .String(111, u"Store Encrypted (Recommended)")
        .String(112, u"Welcome to Orvanta Encryption!")
        .String(114, u"Store Decrypted")
        .String(115,
                u"This wizard will help you establish your security settings and add an identity to use with "
                u"Orvanta Encryption.")
        .String(116, u"Add an Identity")
        .String(117, u"This wizard will help you add an identity to use with Orvanta Encryption.")
        .String(118,
                u"Congratulations!  You have successfully enrolled and can now create and view secure messages "
                u"and files.")
        .String(119,
                u"Your identity has been successfully added. You can now create and view secure messages and "
                u"files with that address.")
        .String(120, u"Completing the Orvanta Encryption Setup")
        .String(121, u"Completing the Add Identity Wizard")
        .String(122,
                u"Orvanta Encryption has been fully installed, but your identity could not be added because of "
                u"an error.  You will be asked to add an identity at a later point.")
        .String(123, u"Your identity could not be added because of an error.\r\nPlease try again later.")
        .String(124, u"Do you really want to remove this identity?")
        .String(125,
                u"The server requires that you complete an online form to finish your enrollment.\r\n\r\nWhen "
                u"you click on the Launch button, you will be sent to the form at: \r\n\r\n%s\r\n\r\nIf you do "
                u"not wish to continue, please click the Cancel button.")
        .String(126, u"Launch")
        .String(127, u"Error downloading key.")
        .String(130, u"Orvanta Encryption Manager")
        .String(133, u"Please wait.  This may take a few minutes.")
        .String(134, u"Determining district...")
        .String(136, u"Please select an identity before attempting this action.")
        .String(137, u"Retrieving keys...")
        .String(140, u"An error occured when setting the password. Please try again.")
        .String(141,
                u"Failed to change password. You might have incorrectly entered your old password. Please try "
                u"again.")
        .String(142,
                u"Failed to remove password. You might have incorrectly entered your old password. Please try "
                u"again.")
        .String(143, u"Successfully set the password.")
        .String(144, u"Successfully changed the password.")
        .String(145, u"Successfully removed the password.")
        .String(146, u"Set Password")
        .String(147, u"Change Password")
        .String(148, u"Default")
        .String(149, u"Offline Status")
        .String(150, u"Identities")
        .String(152, u"Yes")
        .String(154, u"Unknown")
        .String(155, u"<1 day remaining")
        .String(156, u"1 day remaining")
        .String(157, u"%d days remaining")
        .String(158, u"Need key")
        .String(161, u"Version %s (%d.%d.%d.%d)")
        .String(162, u"Successfully reset the Orvanta encryption client.")
        .String(163,
                u"You must close and re-open Orvanta Encryption Manager and your email program for the logging "
                u"level change to take effect.")
        .String(164, u"Successfully generated and saved diagnostics data in to a zip file.")
        .String(165, u"Unable to generate and save diagnostic data. Please try again later.")
        .String(166, u"Are you sure you want to remove your password and delete all keys?  ")
        .String(167,
                u"<%s> could not be added because you are not authorized to enroll this identity. Please try a "
                u"different identity.")
        .String(168,
                u"The Orvanta Postvane Server you are trying to connect to is not responding.  Please check your "
                u"network connection and try again.")
        .String(169,
                u"The selected brand can not be accessed. Possible reasons include:\n\n - The brand name is "
                u"invalid\n - Network connectivity is unavailable\n - The Orvanta Postvane Server is not "
                u"accessible\n - The CA root certificate utilized by the Orvanta Postvane Server is not a "
                u"trusted certificate\n\n If the problem persists then please contact your system "
                u"administrator.")
        .String(170,
                u"The specified client policy can not be accessed. Possible reasons include:\n\n - The brand "
                u"name is invalid\n - Network connectivity is unavailable\n - The Orvanta Postvane Server is "
                u"not accessible\n - The CA root certificate utilized by the Orvanta Postvane Server is not a "
                u"trusted certificate\n\n If the problem persists then please contact your system "
                u"administrator.")
        .String(171,
                u"The specified client policy can not be accessed because the client policy or the brand name "
                u"is invalid. If the problem persists then please contact your system administrator.")
        .String(172,
                u"The selected brand can not be accessed because the brand name is invalid. If the problem "
                u"persists then please contact your system administrator.")
        .String(179, u"Successfully removed password and deleted keys.")
        .String(180, u"An error occurred when removing password and deleting keys. Please try again.")
        .String(181, u"Old password cannot be blank. Please enter the valid password and try again.")
        .String(182, u"New password cannot be blank. Please enter a valid password and try again.")
        .String(184, u"The passwords you entered do not match. Please try again.")
        .String(185, u"Old password and the New password cannot be same. Please try again.")
        .String(186,
                u"If password is set, the Orvanta Encryption Manager will not be able to pre-fetch signing keys "
                u"for offline encryption. Do you want to continue?")
        .String(189, u"The following SafeList email addresses are not valid:")
        .String(190, u"Please enter valid email addresses separated by ',' or ';' or a new line and click \"Add\". ")
        .String(191, u"No more SafeList entries are allowed. Please remove an existing entry before adding another.")
        .String(192, u"A maximum of")
        .String(193,
                u"additional email addresses and/or domains can only be added to the SafeList. Please reduce "
                u"the number of entries and try again.")
        .String(196, u"Are you sure you want to remove the selected entries?")
        .String(197, u"Are you sure you want to remove all the entries from the SafeList?")
        .String(198,
                u"An unexpected error occured while loading Orvanta Postvane SafeList. SafeList feature may not "
                u"work correctly.")
        .String(199, u"Entries added successfully.")
        .String(200, u"The following SafeList entries already exist:")
        .String(201, u"The remaining entries have been successfully added.")
        .String(202, u"SafeList Entries")
        .String(203,
                u"%s\n\nThe Orvanta Encryption Manager does not start: what it opens could leave clear content where "
                u"no later start removes it.  Make that folder a private folder of your own, not a link, and try "
                u"again.")
        .String(204,
                u"%s\n\nThe Orvanta Encryption Manager does not start: it keeps its settings, keys, logs and "
                u"temporary files in these folders.  Give it a home folder of your own that it can write (HOME), or "
                u"name the folders with the XDG variables or KR_PLATFORM_ROOT, and try again.")
        .String(205,
                u"The Orvanta Encryption Manager does not start: the lock that keeps it to one instance cannot be "
                u"made (error %s).")
        .String(206,
                u"The Orvanta Encryption Manager does not start: %s.  Install the suite for this user (its mail "
                u"server registered, as the installer does) and try again.")
        .String(207,
                u"The manager already runs for this user: the request was handed to it, and its window opens where "
                u"it runs.")
        .String(208,
                u"This user already has an identity, so the enrollment wizard was not opened.  To add another "
                u"identity, start the manager with \"enrollments\" and choose Add Identity.")
        .String(krmanager::kHelpViewerMissingId,
                u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in "
                u"the file '%s'.")
        .String(krmanager::kHelpFileMissingId,
                u"Help cannot be shown: the help file '%s' is not installed on this computer.  Ask your "
                u"administrator for the help of Orvanta Encryption.")
        .String(krmanager::kSignInNotAddedId,
                u"No identity was added: the key server did not accept the sign-in, or the sign-in was given up.\r\n"
                u"\r\nClick Retry to enter your identity again and sign in anew, or Cancel to stop.");
}

// The order of the items is the order of the Tab key, so moving an item changes how the keyboard
// walks through the dialog, even if its position on screen stays the same.
void FillDialogs(platform::ResourceTable& t)
{
    // Has no controls and uses neither shared style. Without WS_SYSMENU its caption carries no
    // close box.
    t.Dialog(129, Make(WS_POPUP | WS_CAPTION, u"Orvanta Encryption Manager", {}, 60, 20));
    // Wizard pages.
    t.Dialog(102, Make(kPageStyle, u"Welcome", {Static(1037, u"", 7), Static(1046, u"", 30)}));
    // The & makes Alt+E the label's key. A static cannot take the focus, so the key goes to the
    // next control that can; the edit must therefore follow its label directly. The password
    // dialogs below depend on the same order.
    t.Dialog(104, Make(kPageStyle, u"Enroll", {Static(-1, u"&Email address:", 7), Edit(1030, 20)}));
    // The picture's control is written out in full because Static() makes only left-aligned text
    // 12 units high. Its 32 x 32 is in dialog units, while the size inside the GIF further down is
    // in pixels.
    t.Dialog(132, Make(kPageStyle, u"Enrolling",
                       {Static(1005, u"", 7), {u"STATIC", u"", 1007, SS_BITMAP, 0, 7, 30, 32, 32}}));
    // The lower field is a read-only edit and not a static, so the text it shows can be selected
    // and copied.
    t.Dialog(107, Make(kPageStyle, u"Finished",
                       {Static(1044, u"", 7), Edit(1042, 30, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL)}));
    // Main sheet pages.
    t.Dialog(15016, Make(kPageStyle, u"Identities",
                         {{u"SysListView32", u"", 1019, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP, 0,
                           7, 7, 286, 120},
                          Button(1004, u"&Add Identity...", 7, 135),
                          Button(1048, u"&Make Default", 92, 135),
                          Button(1049, u"&Download Keys", 177, 135),
                          Button(1006, u"D&elete", 7, 155)}));
    // WS_GROUP on the first radio button starts a group and the second leaves it out, so the two
    // exclude each other. Being auto radio buttons, they clear one another without help from the
    // page's code.
    t.Dialog(15019, Make(kPageStyle, u"Brands",
                         {Button(1051, u"&Use administrator-defined brand", 7, 7, BS_AUTORADIOBUTTON | WS_GROUP),
                          Button(1052, u"&Choose a brand", 7, 25, BS_AUTORADIOBUTTON), Combo(1043, 45)}));
    // LBS_EXTENDEDSEL allows several entries to be selected with Shift or Ctrl, which is what
    // makes Remove Selected work on more than one. LBS_NOTIFY makes the list send its selection
    // changes to the page. The list spans 78 to 148, leaving 4 units before the button row at 152.
    t.Dialog(187, Make(kPageStyle, u"SafeList",
                       {Button(1056, u"&Enable Safe Secure Recipients List Check", 7, 7, BS_AUTOCHECKBOX),
                        Static(1058, u"Type addresses or domains separated by ',' or ';' and click Add.", 25),
                        Edit(1059, 40),
                        Button(1060, u"&Add", 7, 58),
                        {u"LISTBOX", u"", 1066, LBS_NOTIFY | LBS_EXTENDEDSEL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0,
                         7, 78, 280, 70},
                        Button(1063, u"&Remove Selected", 7, 152),
                        Button(1064, u"Remove A&ll", 92, 152),
                        Static(1065, u"", 172)}));
    // The combo box 1074 starts without entries; unlike 1040 on the Support page, it has no init
    // list here.
    t.Dialog(176, Make(kPageStyle, u"Options",
                       {Button(1009, u"&Set Password", 7, 7), Button(1010, u"&Remove Password", 92, 7),
                        Button(1071, u"Allow Password &Caching", 7, 27, BS_AUTOCHECKBOX), Combo(1074, 47)}));
    // Kept in a variable, unlike the other templates, because its init list has to be filled
    // before the template goes into the table.
    DialogTemplate support =
        Make(kPageStyle, u"Support",
             {Static(1032, u"", 7), Static(1034, u"", 20), Static(1033, u"", 33), Edit(1035, 46, ES_READONLY),
              Static(1036, u"", 63), Static(1038, u"", 76), Combo(1040, 89),
              Button(1025, u"&Generate Diagnostics...", 7, 110), Button(1029, u"&Reset Encryption Client", 92, 110),
              Button(1075, u"&Disable support for Leafvane PDF file format", 7, 130, BS_AUTOCHECKBOX)});
    // Messages for the combo box 1040, each adding one entry. The style has no CBS_SORT, so the
    // entries keep this order and their positions are 0 for Disable, 1 for Normal and 2 for
    // Verbose. An entry put in between would shift the positions after it.
    support.init = {
        {1040, CB_ADDSTRING, u"Disable"}, {1040, CB_ADDSTRING, u"Normal"}, {1040, CB_ADDSTRING, u"Verbose"}};
    t.Dialog(15018, support);
    t.Dialog(15014, Make(kPageStyle, u"About",
                         {Static(16006, u"", 7), Static(1054, u"Orvanta Postvane", 25),
                          Static(1055, u"Orvanta Leafvane", 40)}));
    // Password dialogs.
    t.Dialog(174, Make(kDialogStyle, u"Set Password",
                       {Static(-1, u"&New password:", 7), Edit(1017, 20, ES_PASSWORD),
                        Static(-1, u"&Confirm password:", 40), Edit(1018, 53, ES_PASSWORD),
                        Button(IDOK, u"OK", 120, 75, BS_DEFPUSHBUTTON), Button(IDCANCEL, u"Cancel", 205, 75)},
                       300, 95));
    // Each field takes 33 units, with the edit 13 below its label: 7 and 20, 40 and 53, 73 and 86.
    // The buttons at 108 are 14 high and end at 122, inside the height of 128. The ids 1016, 1017
    // and 1018 are the old, new and confirmation fields that PasswordDialog reads.
    t.Dialog(15017,
             Make(kDialogStyle, u"Change Password",
                  {Static(-1, u"&Old password:", 7), Edit(1016, 20, ES_PASSWORD), Static(-1, u"&New password:", 40),
                   Edit(1017, 53, ES_PASSWORD), Static(-1, u"&Confirm password:", 73), Edit(1018, 86, ES_PASSWORD),
                   Button(IDOK, u"OK", 120, 108, BS_DEFPUSHBUTTON), Button(IDCANCEL, u"Cancel", 205, 108)},
                  300, 128));
    // PasswordDialog checks 1015 at the start with a call that covers the range 1014 to 1015, so
    // no other control of this dialog may get an id in that range. The first control able to take
    // the focus is a radio button, which is why the dialog moves the focus to 1016 itself.
    t.Dialog(175, Make(kDialogStyle, u"Remove Password",
                       {Button(1015, u"&Remove password", 7, 7, BS_AUTORADIOBUTTON | WS_GROUP),
                        Button(1014, u"Remove password and &delete all keys", 7, 25, BS_AUTORADIOBUTTON),
                        Static(-1, u"&Old password:", 45), Edit(1016, 58, ES_PASSWORD),
                        Button(IDOK, u"OK", 120, 80, BS_DEFPUSHBUTTON), Button(IDCANCEL, u"Cancel", 205, 80)},
                       300, 100));
    // Only OK is offered, as there is nothing to decide. The middle field is a read-only edit, so
    // that a long text can be scrolled and copied.
    t.Dialog(188, Make(kDialogStyle, u"Orvanta Postvane",
                       {{u"STATIC", u"", 1070, SS_ICON, 0, 7, 7, 20, 20},
                        Static(1068, u"", 30),
                        Edit(1067, 45, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL),
                        Static(1069, u"", 65),
                        Button(IDOK, u"OK", 110, 85, BS_DEFPUSHBUTTON)},
                       300, 105));
}

void FillResources(platform::ResourceTable& t)
{
    FillStrings(t);
    FillDialogs(t);
    // The commands sit inside one outer item because a popup menu is shown from a submenu, not
    // from the menu bar itself; the label "Tray" is then not seen. The ids 32773 to 32777 repeat
    // the kTray constants of ManagerWindows.h as plain numbers, so both places must change
    // together.
    t.Menu(131, {{u"Tray",
                  0,
                  0,
                  {{u"About...", 32773, 0, {}},
                   {u"Support...", 32774, 0, {}},
                   {u"Help", 32775, 0, {}},
                   {u"Orvanta Encryption Manager...", 32776, 0, {}},
                   {u"", 0, MF_SEPARATOR, {}},
                   {u"Quit", 32777, 0, {}}}}});
    t.Icon(128, u"Orvanta Encryption Manager");
    // RT_BITMAP is a number cast to a string pointer, so it goes through From and must not be read
    // as text. The GIF type below has a real name, and a lookup has to use that same name.
    t.Data(platform::ResourceId::From(RT_BITMAP), 138, {'B', 'M'});
    t.Data(platform::ResourceId::From(RT_BITMAP), 139, {'B', 'M'});
    // The progress picture: a one-frame GIF (signature and screen descriptor, 32 x 32).
    t.Data(platform::ResourceId(u"GIF"), 183, {'G', 'I', 'F', '8', '9', 'a', 32, 0, 32, 0, 0, 0, 0, 0x3B});
}

}  // namespace

// Nothing else here calls FillResources, so without this line the table would stay unused. A
// linker takes an object out of a static library only when one of its symbols is referred to, and
// KeepResources below gives the entry such a symbol.
PLATFORM_RESOURCES(FillResources)

namespace krmanager {

// Referenced by the entry, so that a program linking the manager's library keeps its resources.
void KeepResources() {}

}  // namespace krmanager
