// The plug-in's string table, declared by the plug-in library and by its resource library
// KrOutlookExpressRes.dll, which may stand in front of it with translated texts.
#pragma once

#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_controls.h"

namespace kroe {

enum StringId : UINT {
    IDS_DISTRIBUTION_LIST = 2,
    IDS_OK = 11,
    IDS_CANCEL = 12,
    IDS_NO_SUBJECT = 15,
    IDS_DONT_SHOW_AGAIN = 16,
    IDS_OUTLOOK_EXPRESS = 17,
    IDS_PRODUCT = 18,
    IDS_SIGNED_BY = 19,
    IDS_NO_RECIPIENTS = 25,
    IDS_SEND_SECURE = 26,
    IDS_MENU_CAPTION = 27,
    IDS_MENU_MANAGER = 28,
    IDS_MENU_ABOUT = 29,
    IDS_MENU_SUPPORT = 30,
    IDS_MENU_HELP = 31,
    IDS_AUTHENTICATED_BY = 33,
    IDS_EMBEDDED_IMAGES = 34,
    IDS_SPELLING_CAPTION = 129,
    IDS_YES_BUTTON = 130,
    IDS_MISSING_PICTURES = 131,
    IDS_SPELL_HALT = 132,
    IDS_SIGN_NOT_SUPPORTED = 189,
    IDS_NO_ACCOUNT = 191,
    IDS_UNSUPPORTED_EML = 192,
    IDS_EDIT_TAB = 196,
    IDS_EDITING_SOURCE = 197,
    IDS_CANNOT_START = 207,
    IDS_FILE_MENU = 209,
    IDS_ATTACHMENT_OPEN = 301,
    IDS_ATTACHMENT_PRINT = 302,
    IDS_ATTACHMENT_SAVE_AS = 303,
    IDS_ATTACHMENT_SAVE_ALL = 304,
    IDS_ATTACHMENT_ADD = 305,
    IDS_ATTACHMENT_REMOVE = 306,
    IDS_SAVE_ATTACHMENTS_ITEM = 307,
    IDS_REPLACE_FILE = 308,
    IDS_SAVE_ATTACHMENTS_CAPTION = 309,
    IDS_PREVIEW_UNVERIFIABLE = 310,
    IDS_MISSING_FILES = 311,
    IDS_UNSAFE_FILE = 312,
    // A send stopped because a file of the result could not be written ("%s" the file, then the
    // system's reason).
    IDS_NOT_WRITTEN = 313,
    IDS_SAVE_FOLDER_MISSING = 350,
    IDS_SAVE_FAILED = 351,
    // Help that cannot be shown: the help file ("%s") is not there, or the help viewer did not start.
    IDS_HELP_FILE_MISSING = 740,
    IDS_HELP_VIEWER_MISSING = 741,
    IDS_HELP_NOT_SHOWN_TITLE = 742,
};

// The empty-subject dialog: its check box and icon.
inline constexpr UINT IDD_EMPTY_SUBJECT = 4007;
inline constexpr int IDC_DONT_SHOW_AGAIN = 4006;
inline constexpr UINT IDI_EMPTY_SUBJECT = 4010;

// Dialogs, their controls and the signer icon.
inline constexpr int IDD_SIGNER = 4003;
inline constexpr int IDD_SAVE_ATTACHMENTS = 4018;
inline constexpr int IDC_SIGNER_LINE = 4002;
inline constexpr int IDC_DISTRICT_LINE = 4003;
inline constexpr int IDC_BROWSE = 4015;
inline constexpr int IDC_MESSAGE_LINES = 4016;
inline constexpr int IDC_SAVE_TO = 4018;
inline constexpr int IDC_SELECT_ALL = 4019;
inline constexpr int IDC_ATTACHMENTS_LIST = 4021;
inline constexpr int IDC_SAVE = 4022;
inline constexpr int IDI_SIGNER = 4025;

inline platform::DialogTemplate SaveAttachmentsTemplate()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    d.cx = 305;
    d.cy = 170;
    d.caption = u"Save Attachments";
    d.fontFace = u"MS Shell Dlg";
    d.fontSize = 8;
    d.items = {
        {u"BUTTON", u"Save", IDC_SAVE, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 248, 17, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 248, 34, 50, 14},
        {u"STATIC", u"Attac&hments To Be Saved:", -1, SS_LEFT, 0, 7, 4, 131, 8},
        {u"STATIC", u"Save &To", -1, SS_LEFT, 0, 7, 137, 33, 8},
        {u"EDIT", u"", IDC_SAVE_TO, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 148, 172, 14},
        {u"BUTTON", u"&Browse...", IDC_BROWSE, BS_PUSHBUTTON | WS_TABSTOP, 0, 186, 148, 50, 14},
        {u"BUTTON", u"Select &All", IDC_SELECT_ALL, BS_PUSHBUTTON | WS_TABSTOP, 0, 248, 113, 50, 14},
        {u"SysListView32", u"", IDC_ATTACHMENTS_LIST,
         LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS | LVS_ALIGNLEFT | LVS_AUTOARRANGE |
             WS_BORDER | WS_TABSTOP,
         0, 7, 18, 226, 109},
    };
    return d;
}

inline platform::DialogTemplate SignerTemplate()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    d.cx = 275;
    d.cy = 110;
    d.fontFace = u"Tahoma";
    d.fontSize = 8;
    d.items = {
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 209, 91, 50, 15},
        {u"STATIC", u"", IDC_SIGNER_LINE, SS_LEFT, 0, 39, 5, 179, 14},
        {u"STATIC", u"", IDC_DISTRICT_LINE, SS_LEFT, 0, 39, 21, 179, 16},
        {u"STATIC", u"", IDC_MESSAGE_LINES, SS_LEFT, 0, 39, 37, 201, 49},
        {u"STATIC", u"#4025", -1, SS_ICON, 0, 8, 6, 21, 20},
    };
    return d;
}

inline void FillKrOutlookExpressResources(platform::ResourceTable& t)
{
    t.String(IDS_SIGNED_BY, u"Signed by ");
    t.String(IDS_AUTHENTICATED_BY, u"Authenticated by ");
    t.String(IDS_ATTACHMENT_OPEN, u"Open");
    t.String(IDS_ATTACHMENT_PRINT, u"Print");
    t.String(IDS_ATTACHMENT_SAVE_AS, u"Save As...");
    t.String(IDS_ATTACHMENT_SAVE_ALL, u"Save All...");
    t.String(IDS_ATTACHMENT_ADD, u"Add...");
    t.String(IDS_ATTACHMENT_REMOVE, u"Remove");
    t.String(IDS_SAVE_ATTACHMENTS_ITEM, u"Save Attachments...");
    t.String(IDS_REPLACE_FILE, u"%s already exists.\nDo you want to replace it?");
    t.String(IDS_SAVE_ATTACHMENTS_CAPTION, u"Save Attachments");
    t.String(IDS_SAVE_FOLDER_MISSING, u"The folder %s does not exist. No attachment was saved.");
    t.String(IDS_SAVE_FAILED, u"The attachment %s could not be saved as %s.\n\n%s");
    t.Dialog(IDD_SAVE_ATTACHMENTS, SaveAttachmentsTemplate());
    t.Dialog(IDD_SIGNER, SignerTemplate());
    t.Icon(IDI_SIGNER, u"signer");
    t.String(IDS_DISTRIBUTION_LIST,
             u"The intended recipient(s) \"%s\" is either a distribution list or cannot be resolved. If it is a "
             u"distribution list please expand the list manually. If it is not a distribution list select the "
             u"'Check' button from the Outlook Express toolbar to resolve the recipient.");
    t.String(IDS_OK, u"OK");
    t.String(IDS_CANCEL, u"Cancel");
    t.String(IDS_NO_SUBJECT, u"This message has no subject. Click OK to send anyway.");
    t.String(IDS_DONT_SHOW_AGAIN, u"Don't show me this again");
    t.String(IDS_NO_RECIPIENTS, u"The message could not be sent.\n\nYou must specify some recipients for the message.");
    t.String(IDS_EMBEDDED_IMAGES,
             u"This message contains embedded image(s). Please remove embedded objects to send securely.");
    t.String(IDS_SIGN_NOT_SUPPORTED,
             u"The Sign option is not supported when sending securely.  Please uncheck the Sign option and click Send "
             u"Secure again.");
    t.String(IDS_NO_ACCOUNT,
             u"The message could not be sent.\n\nYou do not have any account configured for sending e-mails. Please "
             u"verify your account configuration.");
    t.String(IDS_EDITING_SOURCE,
             u"You are still editing the source of this message. You need to go back to the Edit tab before you can "
             u"save or send.");
    t.String(IDS_PREVIEW_UNVERIFIABLE,
             u"The true author of this message cannot be determined in the preview pane window.\n\nPlease double "
             u"click and open the message in the message read window to confirm that this message has been signed "
             u"by the true author of this message.");
    platform::DialogTemplate subject;
    subject.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    subject.caption = u"Outlook Express";
    subject.cx = 220;
    subject.cy = 80;
    subject.fontFace = u"MS Shell Dlg";
    subject.items = {
        {u"STATIC", u"#4010", -1, SS_ICON, 0, 7, 7, 20, 20},
        {u"STATIC", u"", -1, SS_LEFT, 0, 34, 7, 180, 20},
        {u"BUTTON", u"Don't show me this again", IDC_DONT_SHOW_AGAIN, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 34, 32, 180, 10},
        {u"BUTTON", u"OK", 1, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 106, 58, 50, 14},
        {u"BUTTON", u"Cancel", 2, BS_PUSHBUTTON | WS_TABSTOP, 0, 163, 58, 50, 14},
    };
    t.Dialog(static_cast<int>(IDD_EMPTY_SUBJECT), std::move(subject));
    t.Icon(static_cast<int>(IDI_EMPTY_SUBJECT), u"warning");
    t.String(IDS_OUTLOOK_EXPRESS, u"Outlook Express");
    t.String(IDS_PRODUCT, u"Orvanta Postvane");
    t.String(IDS_SEND_SECURE, u"Send Secure");
    t.String(IDS_MENU_CAPTION, u"O&rvanta");
    t.String(IDS_MENU_MANAGER, u"&Orvanta Encryption Manager...");
    t.String(IDS_MENU_ABOUT, u"&About...");
    t.String(IDS_MENU_SUPPORT, u"&Support...");
    t.String(IDS_MENU_HELP, u"&Help...");
    t.String(IDS_HELP_FILE_MISSING,
             u"Help cannot be shown: the help file '%s' is not installed on this computer.  Ask your administrator "
             u"for the help of Orvanta Postvane.");
    t.String(IDS_HELP_VIEWER_MISSING,
             u"Help cannot be shown: the help viewer could not be started on this computer.  The help is in the file "
             u"'%s'.");
    t.String(IDS_HELP_NOT_SHOWN_TITLE, u"Help");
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
    t.String(IDS_NOT_WRITTEN,
             u"The message was not sent: the file '%s' could not be written.  %s  The message is kept as you wrote "
             u"it.");
    t.String(IDS_UNSAFE_FILE,
             u"Access denied. The file '%s' is of an unsafe file type, as determined by its file extension (%s).  "
             u"You can save it to disk and then open it from there.");
}

}  // namespace kroe
