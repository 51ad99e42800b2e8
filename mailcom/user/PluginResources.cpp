/*
 * Supplies the built-in wording and the two dialog layouts of the interactive user object, entered
 * into whatever resource table the caller hands over. The texts sit in a constant array that
 * FillPluginResources walks, while the dialogs are assembled on each call by PluginDialog, which
 * adds the shared style and font. No state is kept between calls. The numbers come from
 * PluginResources.h, and a resource library has to use the same ones for its entries to stand in
 * for these.
 */
#include "user/PluginResources.h"

#include <utility>

#include "platform/ui.h"

namespace krcom2 {

namespace {

struct PluginText {
    unsigned id;
    const char16_t* text;
};

// The marks are numbered, so a reworded text may change their order: with user1 and Sales the
// first row gives "user1 in security district Sales". kPluginUnverifiable and kPluginFraudulent
// use both %1 and %2 for the sender, who must therefore be passed twice.
const PluginText kPluginTexts[] = {
    {kPluginIdentityWithDistrict, u"%1 in security district %2"},
    {kPluginIdentityAccountOnly, u"%1"},
    {kPluginPendingEnrollment,
     u"Your enrollment of '%1' in security district '%2' is still pending.\n\nTo go on with this identity and "
     u"complete its enrollment, click OK.  To stop here, click Cancel."},
    {kPluginCaption, u"Orvanta Encryption"},
    {kPluginNoPolicy,
     u"No client policy is available.  Please check your network connection and try again, or contact your "
     u"administrator."},
    {kPluginInvalidPolicy, u"The client policy is not valid.  Please contact your administrator."},
    {kPluginPolicyResetFailed, u"The client policy could not be reset.  Please contact your administrator."},
    {kPluginAuthentic, u"This message is authentic.  The reported author, %1, is the true author."},
    {kPluginUnverifiable,
     u"The true author of this message cannot be determined.  The reported author is %1.\n\nContact %2 if you suspect "
     u"the contents were changed or written by a third party."},
    {kPluginAttachmentInsecure, u"This attachment is not protected."},
    {kPluginVersionTooAdvanced,
     u"This attachment was protected by a newer version of the software and cannot be opened with this one."},
    {kPluginNotAuthorized, u"%1 may not read this message in security district %2."},
    {kPluginDecryptionFailed, u"Decryption failed."},
    {kPluginInvalidSecureObject, u"This is not a valid protected message or attachment."},
    {kPluginFraudulent,
     u"This message was changed or written by someone other than the reported author, %1.\n\nContact %2 to determine "
     u"if the contents are correct."},
    {kPluginNetworkConnectError,
     u"The key server cannot be reached.  Please check your network connection and try again."},
};

// DS_SETFONT tells Windows that the template carries a font, so it must stay as long as
// PluginDialog sets fontFace and fontSize.
constexpr DWORD kPluginDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;

platform::DialogTemplate PluginDialog(short cx, short cy, std::u16string caption,
                                      std::vector<platform::DialogItem> items)
{
    platform::DialogTemplate d;
    d.style = kPluginDialogStyle;
    d.cx = cx;
    d.cy = cy;
    d.caption = std::move(caption);
    d.fontFace = u"MS Shell Dlg";
    d.fontSize = 8;
    d.items = std::move(items);
    return d;
}

}  // namespace

void FillPluginResources(platform::ResourceTable& table)
{
    // A text number added to the header reaches the table only through a row in kPluginTexts.
    for (const PluginText& t : kPluginTexts) table.String(t.id, t.text);
    // The list box has no LBS_SORT, so rows keep the order in which they are added and a row's
    // index can serve as the index of the identity.
    table.Dialog(kPluginIdentityDialog,
                 PluginDialog(240, 150, u"Select Your Identity",
                              {{u"STATIC", u"Choose the identity to use:", -1, SS_LEFT, 0, 7, 7, 226, 10},
                               {u"LISTBOX", u"", kPluginIdentityList, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP,
                                0, 7, 20, 226, 100},
                               {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 123, 128, 50, 14},
                               {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 183, 128, 50, 14}}));
    // ES_AUTOHSCROLL lets a password run on past the visible width of the field.
    table.Dialog(kPluginPasswordDialog,
                 PluginDialog(240, 60, u"Enter Password",
                              {{u"STATIC", u"Password:", -1, SS_LEFT, 0, 7, 10, 50, 10},
                               {u"EDIT", u"", kPluginPasswordEdit,
                                ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 60, 7, 173, 14},
                               {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 123, 38, 50, 14},
                               {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 183, 38, 50, 14}}));
}

}  // namespace krcom2
