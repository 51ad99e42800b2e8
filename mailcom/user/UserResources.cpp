/*
 * Fills a resource table with the texts and dialog templates of the mail client's prompts about
 * sending, decrypting and enrolling. FillUserResources is the one entry point: it copies the rows
 * of a constant array into the table, asks one builder function per dialog for a template, and
 * ends by adding the interactive user object's resources to the same table. The builders share a
 * helper for size, caption, font and style and then set their own controls. Nothing here shows a
 * window or reads an answer; code that runs a dialog finds its controls by the ids given in the
 * templates.
 */
#include "user/UserResources.h"

#include <utility>

#include "platform/ui.h"
#include "user/PluginResources.h"

namespace krcom2 {

namespace {

// One row of the text table. Rows are plain constants that own nothing, so the array needs no
// clean-up.
struct Text {
    unsigned id;
    // Long texts are written as several adjacent literals, which the compiler joins with nothing
    // between them. A blank at the end of a piece therefore counts: in text 175 one piece ends in
    // a line break and a blank, the next begins with "- The", and together they make one list
    // line.
    const char16_t* text;
};

// Rows are not sorted by number (113 follows 191), so look a text up by its id, not by position.
// Texts 153, 155, 156 and 157 take %s marks, filled strictly in order, unlike the numbered marks
// of the plugin texts; 156 and 157 need the author twice. Some rows are fragments: 105 ends in a
// blank and 188 begins with one, and trimming them would run words together. Long messages quote
// button captions, as 125 does with Authenticate (106) and Continue (108), so change a caption and
// its mentions together. Text 110 holds a raw curly apostrophe, so the compiler must read the file
// in its saved encoding.
const Text kTexts[] = {
    {101, u"Please enter a valid e-mail address."},
    {102, u"You have already enrolled that e-mail address."},
    {103, u"Send Secure"},
    {104,
     u"This message includes Bcc recipients and can only be sent securely for external recipients.  Internal "
     u"recipients will receive an insecure message.\n\nAre you sure you want to continue?  "},
    {105, u"Your administrator has requested that this message be sent securely.  However, "},
    {106, u"Authenticate"},
    {107, u" "},
    {108, u"Continue"},
    {109,
     u"Formatting, such as color, fonts and bullets, is lost when sending rich-text formatted messages securely.  To "
     u"send this message securely as plain text, click Send Secure.\n\nTo retain formatting and send insecurely, click "
     u"Send Insecurely.  To send the message securely with formatting, click Cancel. Configure your email program to "
     u"send email in HTML format and then click Send Secure."},
    {110,
     u"This message cannot be sent securely due to a configuration at the recipient’s network. To send this message "
     u"securely, click 'Cancel' and try again later. Or, click 'Send Insecurely' to send the message insecurely."},
    {111,
     u"The Orvanta Postvane Server you are trying to connect to is not responding.  Please check your network "
     u"connection and try again."},
    {112,
     u"This message contains pictures or other content (such as a .msg or .eml attachment) that cannot be encrypted.  "
     u"This content must be removed before the message can be sent securely.\n\nTo send the message securely without "
     u"this content, click Send Secure. To send the message and content insecurely, click Send Insecurely."},
    {115,
     u"This message will be sent securely because the original message was secure.\n\nClick 'Send Secure' to continue "
     u"or click 'Cancel' to return to the compose window."},
    {117, u"The encrypted attachment is addressed to these recipients.  Please select your identity."},
    {118,
     u"The attachment failed to re-encrypt.\n\nTo continue without re-encrypting the attachment, click Continue. To "
     u"return to the compose window, click Cancel."},
    {119,
     u"The attachment failed to re-encrypt because security parameters for the attachment are not available.\n\nTo "
     u"continue without re-encrypting the attachment, click Continue. To return to the compose window, click Cancel."},
    {120,
     u"The attachment failed to re-encrypt because security parameters for the attachment must be retrieved from the "
     u"network and the network is not connected.\n\nTo continue without re-encrypting the attachment, click Continue. "
     u"To return to the compose window, click Cancel."},
    {121,
     u"The attachment failed to re-encrypt because security parameters for the attachment must be retrieved from a "
     u"server that is not responding.\n\nTo continue without re-encrypting the attachment, click Continue. To return "
     u"to the compose window, click Cancel."},
    {122,
     u"The attachment failed to re-encrypt because the decryption key for the attachment is not available.\n\nTo "
     u"continue without re-encrypting the attachment, click Continue. To return to the compose window, click Cancel."},
    {123,
     u"The attachment failed to re-encrypt because the decryption key for the attachment must be retrieved from the "
     u"network and the network is not connected.\n\nTo continue without re-encrypting the attachment, click Continue. "
     u"To return to the compose window, click Cancel."},
    {124,
     u"The attachment failed to re-encrypt because the decryption key for the attachment must be retrieved from a "
     u"server that is not responding.\n\nTo continue without re-encrypting the attachment, click Continue. To return "
     u"to the compose window, click Cancel."},
    {125,
     u"The attachment failed to re-encrypt.  You must authenticate your identity in the security district used to "
     u"encrypt the attachment.\n\nTo launch an authentication web page, click Authenticate.  To continue without "
     u"re-encrypting the attachment, click Continue.  To return to the compose window, click Cancel."},
    {126,
     u"The attachment failed to re-encrypt because the decryption key for the attachment must be retrieved from a "
     u"server that does not recognize your credentials.\n\nTo continue without re-encrypting the attachment, click "
     u"Continue. To return to the compose window, click Cancel."},
    {128,
     u"This message cannot be sent securely.\n\nTo send the message insecurely, click Send Insecurely.  To return to "
     u"the compose window, click Cancel."},
    {129,
     u"Messages with recipients in the Bcc field cannot be sent securely.\n\nTo send this message securely, click "
     u"'Back To Message'.  Remove all recipients from the Bcc field and then click Send Secure.  To send this message "
     u"insecurely to all recipients, click Send Insecurely."},
    {130,
     u"This message cannot be sent securely because a recipient's email address cannot be resolved.\n\nTo send this "
     u"message securely, click 'Cancel' and try again when online or after configuring your mail program to "
     u"synchronize its offline address book.  To send the message insecurely, click Send Insecurely."},
    {131,
     u"This message cannot be sent securely because a recipient's security parameters are not available.\n\nTo send "
     u"this message securely, click Cancel and try again later. To send the message insecurely, click Send "
     u"Insecurely."},
    {132,
     u"This message cannot be sent securely because a recipient's security parameters must be retrieved from the "
     u"network and the network is not connected.\n\nTo send this message securely, click Cancel and check your network "
     u"connection. To send the message insecurely, click Send Insecurely."},
    {133,
     u"This message cannot be sent securely because a recipient's security parameters must be retrieved from a server "
     u"that is not responding.\n\nTo send this message securely, click Cancel and try again later. To send the message "
     u"insecurely, click Send Insecurely."},
    {134,
     u"This message cannot be sent securely because your email address cannot be resolved.\n\nTo send this message "
     u"securely, click 'Cancel' and try again when online or after configuring your mail program to synchronize its "
     u"offline address book.  To send the message insecurely, click Send Insecurely."},
    {135,
     u"This message cannot be sent securely because your security parameters are not available.\n\nTo send this "
     u"message securely, click 'Cancel' and try again later.  Or, click 'Send Insecurely' to send the message "
     u"insecurely."},
    {136,
     u"This message cannot be sent securely because your security parameters must be retrieved from the network and "
     u"the network is not connected.\n\nTo send this message securely, click 'Cancel' and try again when your computer "
     u"is connected to the network.  Or, click 'Send Insecurely' to send the message insecurely."},
    {137,
     u"This message cannot be sent securely because your security parameters must be retrieved from a server that is "
     u"not responding.\n\nTo send this message securely, click 'Cancel' and try again later when the server returns to "
     u"service.  Or, click 'Send Insecurely' to send the message insecurely."},
    {138,
     u"This message cannot be sent securely because your signing key is not available.\n\nTo send this message "
     u"securely, click Cancel and try again again later. To send the message insecurely, click Send Insecurely."},
    {139,
     u"This message cannot be sent securely because your signing key must be retrieved from the network and the "
     u"network is not connected.\n\nTo send this message securely, click Cancel and try again again when your computer "
     u"is connected to the network. To send the message insecurely, click Send Insecurely."},
    {140,
     u"This message cannot be sent securely because your signing key must be retrieved from a server that is not "
     u"responding. Please check your network connection.\n\nTo send this message securely, click Cancel and try again "
     u"later. To send the message insecurely, click Send Insecurely."},
    {141,
     u"This message cannot be sent securely at this time. To continue, you must retrieve a signing key from a web "
     u"page.\n\nTo launch the web page and retrieve the signing key, click Continue. After completing the web page, "
     u"you will be returned to the compose window.  To send the message insecurely, click Send Insecurely."},
    {142,
     u"This message cannot be sent securely at this time because your signing key must be retrieved from a server that "
     u"does not recognize your credentials.\n\nTo send this message securely, click Cancel and contact your system "
     u"administrator. To send the message insecurely, click Send Insecurely."},
    {143, u"Send Insecurely"},
    {148,
     u"You have requested to encrypt this email message using both Outlook and Orvanta Postvane. The message will be "
     u"encrypted and sent using only Outlook Encryption.\n\n\nDo you want to continue sending the email with only "
     u"Outlook Encryption?"},
    {149, u"Send using Outlook Encryption"},
    {150, u"This message was sent securely to these recipients.  Please select your identity."},
    {152,
     u"The attachment failed to decrypt.\n\nTo continue without decrypting the attachment, click Continue. To return "
     u"to the compose window, click Cancel."},
    {153,
     u"To read this message, you need to enroll your identity '%s' in security district '%s'.  However, it appears a "
     u"prior enrollment is pending.\n\nTo discard the prior enrollment and issue a new enrollment request, click "
     u"Re-enroll. To complete the prior enrollment another time, click Cancel."},
    {154, u"Re-enroll"},
    {155, u"This message is authentic.  The reported author, %s, is the true author."},
    {156,
     u"The true author of this message cannot be determined.  The reported author is %s.\n\nContact %s if you suspect "
     u"the contents were changed or written by a third party."},
    {157,
     u"This message was changed or written by someone other than the reported author, %s.\n\nContact %s to determine "
     u"if the contents are correct."},
    {158,
     u"Orvanta Encryption cannot be started.  Unable to download client policy. Possible reasons could be:\n\n - Your "
     u"network is disabled.\n - Orvanta Postvane Server is down.\n - CA certificate is not installed in Trusted Root "
     u"Certification Authorities store.\n\n If the problem persists then please contact your administrator. "},
    {159, u"Orvanta Encryption cannot be started.  Unable to load client policy."},
    {165,
     u"Failed to obtain your decryption key because the server is not responding or unavailable. Please check your "
     u"network connection and try again."},
    {166, u"Retry"},
    {171,
     u"To read this message, you must retrieve a decryption key from a web page.\n\nTo launch the web page, click "
     u"Continue. To return to your mail program, click Cancel."},
    {174,
     u"This message will only be sent securely for external recipients. Internal recipients will receive an insecure "
     u"message. Are you sure you want to continue?"},
    {175,
     u"Unable to download new client policy from the server. Possible reasons include:\n\n - Networking is disabled.\n "
     u"- The Orvanta Postvane Server is unavailable.\n - The required CA certificate is not installed in Trusted Root "
     u"Certification Authorities store.\n\n If the problem persists, please contact the system administrator. Orvanta "
     u"Encryption will continue to use the previous client policy file."},
    {176,
     u"To re-encrypt the attachment, you must retrieve a decryption key from a web page.\n\nTo launch the web page, "
     u"click Continue. To return to your mail program, click Cancel."},
    {178,
     u"To decrypt the attachment, you must retrieve a decryption key from a web page.\n\nTo launch the web page, click "
     u"Continue. To return to your mail program, click Cancel."},
    {191, u"<< Back To Message"},
    {113, u"More"},
    {160, u"Added To SafeList"},
    {177, u"Removed From Message"},
    {179, u"Remove From Message"},
    {180, u"Add To SafeList"},
    {181,
     u"The following email recipients are not in your 'Safe secure recipients list.' Do you want to continue "
     u"sending securely anyway?"},
    {186, u"No more SafeList entries are allowed. Please remove an existing entry before adding another."},
    {187,
     u"An unexpected error occured while loading Orvanta Postvane SafeList. SafeList feature may not work "
     u"correctly."},
    {188, u" already exists in the SafeList."},
    {192, u"Show SafeList"},
    {IDS_LOCAL_STORE_PASSWORD,
     u"The password of the key store on this computer (not the one you sign in with at the key server)."},
};

// Common to all five dialogs here. There is no sizing border, so the fixed control positions stay
// valid while the dialog is open. DS_CENTER places the window, which is why the builders set a
// width and height but no position. DS_SETFONT has to stay while a font is given, since it marks
// the template as carrying one.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
// Style of the Action2, Action1 and Cancel buttons in both prompts; the More button beside them is
// a plain BS_PUSHBUTTON. WS_TABSTOP lets the Tab key reach them.
constexpr DWORD kDefaultButton = BS_DEFPUSHBUTTON | WS_TABSTOP;

// Starts a template and leaves its items to the caller, which must set them before returning it.
// Width and height are in dialog units, measured from the dialog's font: four units across are one
// average character and eight units down are one character height. Changing the font or the size
// of 8 therefore rescales the whole window along with its controls.
platform::DialogTemplate Dialog(short cx, short cy, std::u16string caption, std::u16string font, DWORD style)
{
    platform::DialogTemplate d;
    d.style = style;
    d.cx = cx;
    d.cy = cy;
    d.caption = std::move(caption);
    d.fontFace = std::move(font);
    d.fontSize = 8;
    return d;
}

// The general question box: an icon, a message, up to two actions beside Cancel, a More button and
// a check box. The message field is 265 by 75 units, which is about 66 average characters across
// and nine lines down (75 / 8), so a longer text would be cut off at the bottom.
platform::DialogTemplate Prompt()
{
    auto d = Dialog(324, 113, u"", u"MS Sans Serif", kDialogStyle);
    // Item order is also Tab order, so Action2, the leftmost of the three answer buttons, comes
    // first. The words Action1, Action2 and Summary stay on screen unless the code running the
    // dialog replaces them. IDCANCEL is the id Windows also sends for the Esc key and the close
    // box, so all three ways out arrive as the same command. An SS_ICON control takes its size
    // from the icon, not from the 20 by 20 given here.
    d.items = {
        {u"BUTTON", u"Action2", IDC_ACTION2, kDefaultButton, 0, 100, 90, 64, 16},
        {u"BUTTON", u"Action1", IDC_ACTION1, kDefaultButton, 0, 176, 90, 64, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, kDefaultButton, 0, 252, 90, 64, 16},
        {u"STATIC", u"", IDC_ICON, SS_ICON, 0, 7, 7, 20, 20},
        {u"STATIC", u"Summary", IDC_SUMMARY, SS_LEFT, 0, 52, 7, 265, 75},
        {u"BUTTON", u"More", IDC_MORE, BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 90, 64, 16},
        {u"BUTTON", u"Don\u2019t ask me again", IDC_DONT_ASK, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 78, 77, 10},
    };
    return d;
}

// The prompt for long captions: its action buttons are 108 units wide against 64 in Prompt, room
// for about 27 average characters instead of 16. The message field is wider too, but lower: 59
// units hold seven lines where Prompt holds nine, so a text with many line breaks may fit there
// and be cut here.
platform::DialogTemplate WidePrompt()
{
    auto d = Dialog(358, 114, u"", u"MS Shell Dlg", kDialogStyle);
    // The control ids are the same as in Prompt, and in the same order, so one dialog procedure
    // can serve both templates. A control added to one of them should be added to the other to
    // keep that true.
    d.items = {
        {u"BUTTON", u"Action2", IDC_ACTION2, kDefaultButton, 0, 66, 91, 108, 16},
        {u"BUTTON", u"Action1", IDC_ACTION1, kDefaultButton, 0, 186, 91, 108, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, kDefaultButton, 0, 303, 91, 48, 16},
        {u"STATIC", u"", IDC_ICON, SS_ICON, 0, 7, 7, 21, 20},
        {u"STATIC", u"Summary", IDC_SUMMARY, SS_LEFT, 0, 66, 7, 285, 59},
        {u"BUTTON", u"More", IDC_MORE, BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 91, 50, 16},
        {u"BUTTON", u"Don\u2019t ask me again", IDC_DONT_ASK, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 76, 85, 10},
    };
    return d;
}

// Asks for a password, with a line for a failed attempt above the entry field. The controls keep a
// margin of 7 units: the field ends at 73 + 178 = 251 in a width of 258.
platform::DialogTemplate Password()
{
    auto d = Dialog(258, 74, u"", u"MS Shell Dlg", kDialogStyle);
    // OK starts out disabled by WS_DISABLED, and the template has no means to change that: the
    // code running the dialog must enable the button once a password may be submitted. The
    // template also sets no condition for the "Invalid password" line, so showing it just after a
    // failed attempt is up to that code as well. The entry field comes first so that it is first
    // in Tab order and typing can begin at once.
    d.items = {
        {u"EDIT", u"", IDC_PASSWORD, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 73, 25, 178, 14},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 141, 51, 50, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 201, 51, 50, 16},
        {u"STATIC", u"Enter Password:", IDC_PASSWORD_LABEL, SS_LEFT, 0, 7, 28, 58, 8},
        {u"STATIC", u"Invalid password. Please try again.", IDC_INVALID_PASSWORD, SS_LEFT, 0, 7, 7, 117, 8},
    };
    return d;
}

// Lets the user choose one identity from a list. The label above the list is 29 units high, enough
// for three lines, so a sentence such as text 117 or 150 can wrap inside it.
platform::DialogTemplate SelectIdentity()
{
    auto d = Dialog(268, 180, u"", u"MS Sans Serif", kDialogStyle);
    // LBS_NOTIFY makes the list report selection changes and double clicks to the dialog; without
    // it the dialog would hear of neither. LBS_SORT is absent, so rows stay in the order they were
    // added and a row's index matches that order. The label reads "Static" until it is given its
    // real text.
    d.items = {
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 76, 157, 50, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 141, 157, 50, 16},
        {u"LISTBOX", u"", IDC_IDENTITY_LIST, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 40, 254, 104},
        {u"STATIC", u"Static", IDC_IDENTITY_LABEL, SS_LEFT, 0, 7, 7, 254, 29},
    };
    return d;
}

// Warns about recipients who are not on the safe list and offers to send securely all the same. It
// is the one builder here that sets a caption of its own in the template.
platform::DialogTemplate SafeList()
{
    auto d = Dialog(286, 153, u"Orvanta Postvane", u"MS Shell Dlg", kDialogStyle);
    // Cancel has its own id here, IDC_SAFELIST_CANCEL, while Esc and the close box still arrive as
    // IDCANCEL, so a dialog procedure has to treat both as a refusal. The recipient field is
    // read-only, so its contents can be selected and copied but not edited, and without WS_TABSTOP
    // the Tab key moves between the two buttons alone. The message repeats text 181 word for word;
    // a change to one belongs in the other.
    d.items = {
        {u"BUTTON", u"Send Secure", IDC_SEND_SECURE, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 130, 124, 50, 14},
        {u"BUTTON", u"Cancel", IDC_SAFELIST_CANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 206, 124, 50, 14},
        {u"EDIT", u"", IDC_ID_LIST, ES_READONLY | WS_BORDER, 0, 48, 43, 222, 72},
        {u"STATIC",
         u"The following email recipients are not in your 'Safe secure recipients list.' Do you want to continue "
         u"sending securely anyway?",
         IDC_SAFELIST_TEXT, SS_LEFT, 0, 48, 11, 222, 29},
        {u"STATIC", u"", IDC_SAFELIST_ICON, SS_ICON, 0, 17, 11, 20, 20},
    };
    return d;
}

}  // namespace

// Templates are built afresh on each call and no state is kept, so more than one table can be
// filled. The literal text numbers here run from 101 to 192 and the plugin's from 15004 to 15042,
// which lets both sets share a table.
void FillUserResources(platform::ResourceTable& table)
{
    for (const Text& t : kTexts) table.String(t.id, t.text);
    // A new dialog needs both a builder and a line here, since a template enters the table only
    // through these calls.
    table.Dialog(IDD_PROMPT, Prompt());
    table.Dialog(IDD_PROMPT_WIDE, WidePrompt());
    table.Dialog(IDD_ENTER_PASSWORD, Password());
    table.Dialog(IDD_SELECT_IDENTITY, SelectIdentity());
    table.Dialog(IDD_SAFELIST, SafeList());
    // The interactive user object's, behind any resource library that stands in front of them.
    FillPluginResources(table);
}

}  // namespace krcom2
