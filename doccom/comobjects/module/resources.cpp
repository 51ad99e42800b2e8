// The document server's own resource table and its list of resource instances.
#include "doccom/KrCOM3Resources.h"

#include <vector>

#include "module_resources.h"
#include "platform/core_library.h"
#include "platform/ui.h"

namespace {

// The still picture of the wait dialog: a 16 by 15 two-colour device-independent bitmap.
const BYTE kStillBitmap[] = {
    0x28, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x99, 0x33, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0x0f, 0xf0,
    0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00,
    0xf0, 0x0f, 0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0xf0, 0x0f,
    0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0x0f, 0xf0, 0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00,
};

// The wait dialog's animation: a looping two-frame GIF of the same size.
const BYTE kAnimation[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x10, 0x00, 0x0f, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x33, 0x99,
    0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00,
    0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x0f, 0x00, 0x00, 0x02,
    0x88, 0x4c, 0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08, 0x03, 0x22,
    0x04, 0x98, 0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84, 0x01, 0x11, 0x06, 0x4c,
    0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08, 0x03, 0x22, 0x04, 0x98,
    0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84, 0x01, 0x11, 0x06, 0x4c, 0x08, 0x30,
    0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08, 0x03, 0x22, 0x04, 0x98, 0x10, 0x60,
    0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84, 0x01, 0x11, 0x06, 0x4c, 0x08, 0x30, 0x21, 0xc0,
    0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08, 0x03, 0x22, 0x04, 0x98, 0x10, 0x60, 0x42, 0x80,
    0x09, 0x01, 0x26, 0x05, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x0f, 0x00, 0x00, 0x02, 0x88, 0x04, 0x98, 0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61,
    0x40, 0x84, 0x01, 0x11, 0x06, 0x4c, 0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2,
    0x80, 0x08, 0x03, 0x22, 0x04, 0x98, 0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84,
    0x01, 0x11, 0x06, 0x4c, 0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08,
    0x03, 0x22, 0x04, 0x98, 0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84, 0x01, 0x11,
    0x06, 0x4c, 0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x0c, 0x88, 0x30, 0x20, 0xc2, 0x80, 0x08, 0x03, 0x22,
    0x04, 0x98, 0x10, 0x60, 0x42, 0x80, 0x09, 0x01, 0x26, 0x44, 0x18, 0x10, 0x61, 0x40, 0x84, 0x01, 0x11, 0x06, 0x4c,
    0x08, 0x30, 0x21, 0xc0, 0x84, 0x00, 0x13, 0x02, 0x05, 0x00, 0x3b,
};

// Builds the wait dialog as plain data. Each entry in items gives window class, text, control id,
// style, extended style, then x, y, width and height, so the Cancel button at x 120 and 50 wide
// ends at 170, 7 units short of the dialog's 177. No window exists until a caller loads the
// template by its id.
platform::DialogTemplate ProgressDialog()
{
    platform::DialogTemplate d;
    // DS_SETFONT tells the dialog manager that the template carries a font. Positions and sizes
    // are in dialog units, which Win32 derives from that font, so changing the face or the size
    // rescales the whole layout and not just the text.
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.exStyle = WS_EX_DLGMODALFRAME;
    d.cx = 177;
    d.cy = 62;
    d.caption = u"Please Wait";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    // For a static control with SS_BITMAP the text is not shown but names a bitmap resource, and
    // "#219" is the Win32 spelling for integer id 219. The text therefore has to change with the
    // number of the bitmap it means. SS_REALSIZEIMAGE keeps the picture from being stretched to
    // the control.
    d.items = {
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 120, 39, 50, 16},
        {u"STATIC", u"Downloading Keys...", IDC_STATIC, SS_LEFT, 0, 42, 19, 119, 8},
        {u"STATIC", u"#219", IDC_PROGRESS_PICTURE, SS_BITMAP | SS_REALSIZEIMAGE, 0, 16, 16, 16, 15},
    };
    return d;
}

// First step of the browser sign-in. The two buttons carry the standard ids, so a handler learns
// the choice from IDOK or IDCANCEL; the label has room for its text to wrap over several lines.
platform::DialogTemplate WebAuthCommenceDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 70;
    d.caption = u"Authenticate in Web Browser";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC",
         u"Your email identity must be authenticated from a web page.  Click 'Authenticate in browser' to show the "
         u"web page and authenticate your identity.",
         IDC_STATIC, SS_LEFT, 0, 10, 10, 216, 28},
        {u"BUTTON", u"&Authenticate in browser", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 62, 48, 100, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 170, 48, 56, 14},
    };
    return d;
}

// Second step, for when the browser page has been opened. The default button sends
// IDC_WEBAUTH_PROCEED and not IDOK, so a handler copied from the first step would miss it. Cancel
// keeps the standard id.
platform::DialogTemplate WebAuthFinishDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 62;
    d.caption = u"Wait for Web Authentication";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Click 'Proceed' when you finish authenticating your email identity in your web browser",
         IDC_STATIC, SS_LEFT, 0, 10, 10, 216, 20},
        {u"BUTTON", u"&Proceed", IDC_WEBAUTH_PROCEED, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 106, 40, 56, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 170, 40, 56, 14},
    };
    return d;
}

// The Help button's pictures: 32 by 32 two-colour bitmaps, a question mark on the mask colour
// (teal), drawn darker when pushed.
std::vector<BYTE> HelpBitmap(bool pushed)
{
    constexpr int kSide = 32;
    // A 40-byte bitmap header, little-endian, with width and height taken from kSide. The image
    // size 0x80 is written out by hand: 32 rows of 4 bytes make 128, so it must change together
    // with kSide. Each dimension fills just its lowest byte here, which limits this form to sides
    // below 256.
    std::vector<BYTE> bytes = {0x28, 0, 0, 0, kSide, 0, 0, 0, kSide, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0,
                               0x80, 0, 0, 0, 0,     0, 0, 0, 0,     0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    // This is the blue part of the mark's colour; the lower value gives the darker mark of the
    // pushed picture. The background is the same in both.
    const BYTE ink = pushed ? 0x40 : 0x99;
    // Palette entries are stored blue, green, red, then a reserved byte. Entry 0 is the teal
    // background and entry 1 the ink, so a clear bit in the rows below is background and a set bit
    // belongs to the mark.
    const std::vector<BYTE> palette = {0x80, 0x80, 0x00, 0x00, ink, 0x33, 0x00, 0x00};
    bytes.insert(bytes.end(), palette.begin(), palette.end());
    // Rows bottom up, one bit a pixel, four bytes a row.
    static const char* const kMark[] = {"..####..", ".#....#.", "......#.", ".....#..",
                                        "....#...", "....#...", "........", "....#..."};
    // Runs from the last row to the first because a bitmap with a positive height stores its
    // bottom row first. Counting upwards would turn the question mark upside down.
    for (int row = kSide - 1; row >= 0; --row) {
        uint32_t bits = 0;
        // Each cell of the 8 by 8 mark becomes 3 by 3 pixels, 24 in all, which leaves a border of
        // 4 on every side. Row 4 gives cell 0, row 27 gives 23 / 3 = 7, and row 28 gives 8, which
        // the test below rejects.
        const int markRow = (row - 4) / 3;
        // The test on row itself is needed besides the one on markRow. Integer division rounds
        // towards zero, so rows 2 and 3 would give cell 0 and smear the mark into the border,
        // while rows 0 and 1 would give -1 and index before the array.
        if (row >= 4 && markRow < 8) {
            for (int column = 0; column < kSide; ++column) {
                const int markColumn = (column - 4) / 3;
                // Column 0 is the highest bit, as the leftmost pixel is in a one-bit bitmap. For
                // the top cell row "..####..", cells 2 to 5 cover columns 10 to 21, so bits
                // becomes 0x003FFC00. The column test guards the left border in the same way as
                // the row test does the top.
                if (column >= 4 && markColumn < 8 && kMark[markRow][markColumn] == '#') bits |= 0x80000000u >> column;
            }
        }
        // Writes the highest byte first, so the leftmost pixels come first whatever the byte order
        // of the machine; 0x003FFC00 goes out as 00 3F FC 00. Four bytes a row also meets the
        // format's rule that rows fill whole 32-bit units.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<BYTE>(bits >> shift));
    }
    // The result is 40 + 8 + 128 = 176 bytes: header, palette and pixels without the file header
    // of a .bmp file, which is the form a bitmap resource has.
    return bytes;
}

// The editing host's dialog: no caption, OK and Cancel, never shown.
platform::DialogTemplate OpenLeafvaneDialog()
{
    platform::DialogTemplate d;
    // Without WS_CAPTION there is no title bar to hold a text, so the caption is left unset. This
    // is also the one template here without DS_CENTER.
    d.style = WS_POPUP | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    d.cx = 186;
    d.cy = 94;
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 129, 7, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 129, 24, 50, 14},
    };
    return d;
}

// ES_PASSWORD changes just what is drawn: the control shows mask characters but still holds the
// typed text, which the dialog's code reads through IDC_PASSWORD_EDIT.
platform::DialogTemplate LocalPasswordDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 186;
    d.cy = 62;
    d.caption = u"Enter Local Password";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Local Password: ", IDC_STATIC, SS_LEFT, 0, 7, 12, 56, 8},
        {u"EDIT", u"", IDC_PASSWORD_EDIT, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 66, 10, 113, 14},
        {u"BUTTON", u"&OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 69, 38, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 129, 38, 50, 14},
    };
    return d;
}

// Asks for one address in a free text field. The template puts no limit or check on what is typed,
// so testing for an empty or malformed address is left to the code that reads
// IDC_DEFAULT_IDENTITY_EDIT.
platform::DialogTemplate SelectDefaultIdentityDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 74;
    d.caption = u"Select Default Email Identity";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Please enter your email address:", IDC_STATIC, SS_LEFT, 0, 7, 7, 222, 18},
        {u"EDIT", u"", IDC_DEFAULT_IDENTITY_EDIT, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 28, 222, 14},
        {u"BUTTON", u"&OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 119, 52, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 179, 52, 50, 14},
    };
    return d;
}

// Lets the user pick one identity from a list. The %s in the caption is stored as it stands, and
// whoever opens the dialog has to put the text in.
platform::DialogTemplate SelectDecryptorIdentityDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 150;
    d.caption = u"Select Your Identity - %s";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    // LVS_SINGLESEL allows one selected row at a time, and LVS_SHOWSELALWAYS keeps it highlighted
    // when the focus moves on to a button. A report view shows its rows under columns, and a
    // template cannot carry those, so the dialog's code has to add them before the list is of use.
    d.items = {
        {u"STATIC", u"User List:", IDC_STATIC, SS_LEFT, 0, 7, 7, 100, 8},
        {WC_LISTVIEWW, u"", IDC_IDENTITY_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
         0, 7, 18, 222, 96},
        {u"BUTTON", u"Help", IDC_HELP_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 124, 21, 21},
        {u"BUTTON", u"&Use Selected Identity", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 89, 128, 80, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 179, 128, 50, 14},
    };
    return d;
}

// Has the same size and control positions as the decryptor identity dialog, but its list has an id
// of its own, IDC_OFFICE_IDENTITY_LIST, and its caption has nothing to fill in. A layout change to
// one of the two should be weighed for the other.
platform::DialogTemplate SelectOfficeDocumentIdentityDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 150;
    d.caption = u"Select your identity";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"User list", IDC_STATIC, SS_LEFT, 0, 7, 7, 100, 8},
        {WC_LISTVIEWW, u"", IDC_OFFICE_IDENTITY_LIST,
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 7, 18, 222, 96},
        {u"BUTTON", u"&Help", IDC_HELP_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 124, 21, 21},
        {u"BUTTON", u"&Use selected identity", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 89, 128, 80, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 179, 128, 50, 14},
    };
    return d;
}

// Shows the access list without any control to change it. OK is the sole button, yet in Win32 the
// Escape key and the close box still send IDCANCEL, so a handler has to end the dialog on that as
// well.
platform::DialogTemplate ViewAccessListDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 150;
    d.caption = u"Encrypted File Access List - %s";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Users who can decrypt this file:", IDC_STATIC, SS_LEFT, 0, 7, 7, 200, 8},
        {WC_LISTVIEWW, u"", IDC_ACCESS_LIST, LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, 0, 7, 18, 222, 100},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 179, 128, 50, 14},
    };
    return d;
}

// Collects the users of an Office document and their rights. Encryption starts from
// IDC_ENCRYPT_BUTTON; no button here has IDOK or the default style, so pressing Enter in the email
// field does not press Encrypt. The user list lacks LVS_SINGLESEL, so Edit and Remove can meet
// several selected rows at once.
platform::DialogTemplate AddOfficeDocumentUsersDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 300;
    d.cy = 230;
    d.caption = u"Add users and encrypt";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    // The order of the items is the tab order, so a new control belongs where the keyboard should
    // reach it. The height of a combo box includes its opened list: the email box is given 80
    // units from y 22, yet closed it takes one line, so the controls from y 42 on do not collide
    // with it.
    d.items = {
        {u"STATIC", u"Add Users", IDC_STATIC, SS_LEFT, 0, 7, 7, 60, 8},
        {u"STATIC", u"", IDC_STATIC, SS_ETCHEDHORZ, 0, 50, 11, 243, 1},
        {u"STATIC", u"Email:", IDC_STATIC, SS_RIGHT, 0, 7, 24, 30, 8},
        {u"COMBOBOX", u"", IDC_EMAIL_COMBO, CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0, 40,
         22, 160, 80},
        {u"STATIC", u"Rights:", IDC_STATIC, SS_RIGHT, 0, 7, 42, 30, 8},
        {u"COMBOBOX", u"", IDC_RIGHTS_COMBO, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 40, 40, 80, 60},
        {u"BUTTON", u"&Add", IDC_ADD_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 210, 22, 50, 14},
        {u"STATIC", u"User list", IDC_STATIC, SS_LEFT, 0, 7, 62, 60, 8},
        {u"STATIC", u"", IDC_STATIC, SS_ETCHEDHORZ, 0, 50, 66, 243, 1},
        {WC_LISTVIEWW, u"", IDC_USER_LIST, LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 7, 74, 230, 110},
        {u"BUTTON", u"E&dit", IDC_EDIT_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 74, 50, 14},
        {u"BUTTON", u"&Remove", IDC_REMOVE_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 92, 50, 14},
        {u"BUTTON", u"Address &Book", IDC_ADDRESS_BOOK_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 110, 50, 14},
        {u"STATIC", u"", IDC_STATIC, SS_ETCHEDVERT, 0, 40, 196, 1, 24},
        {u"BUTTON", u"Help", IDC_HELP_BUTTON, BS_PUSHBUTTON | BS_FLAT | BS_ICON | WS_TABSTOP, 0, 7, 196, 24, 24},
        {u"BUTTON", u"R&emove Encryption", IDC_REMOVE_ENCRYPTION, BS_PUSHBUTTON | WS_TABSTOP, 0, 50, 202, 80, 14},
        {u"BUTTON", u"&Encrypt", IDC_ENCRYPT_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 186, 202, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 202, 50, 14},
    };
    d.init = {
        {IDC_EMAIL_COMBO, CB_ADDSTRING, u"someone@example.com"},
        {IDC_EMAIL_COMBO, CB_ADDSTRING, u"another@example.com"},
        {IDC_EMAIL_COMBO, CB_ADDSTRING, u"third@example.com"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Owner"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Editor"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Viewer"},
    };
    return d;
}

// Edits an address and its rights. The OK button carries IDC_ENCRYPT_BUTTON, the same id as
// Encrypt in the dialog that adds users, and not IDOK; a handler has to test for that id to accept
// the changes.
platform::DialogTemplate EditDocUserDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 74;
    d.caption = u"Edit User";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Email:", IDC_EMAIL_LABEL, SS_RIGHT, 0, 7, 9, 30, 8},
        {u"EDIT", u"", IDC_EMAIL_EDIT, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 40, 7, 189, 14},
        {u"STATIC", u"Rights:", IDC_RIGHTS_LABEL, SS_RIGHT, 0, 7, 29, 30, 8},
        {u"COMBOBOX", u"", IDC_RIGHTS_COMBO, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 40, 27, 80, 60},
        {u"BUTTON", u"&OK", IDC_ENCRYPT_BUTTON, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 69, 52, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 124, 52, 50, 14},
        {u"BUTTON", u"&Reset", IDC_RESET_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 179, 52, 50, 14},
    };
    // "Mixed" comes first, which shifts the rest: Owner is index 1 here but 0 in the dialog that
    // adds users, although both boxes have the id IDC_RIGHTS_COMBO. Code serving both must not
    // share index numbers. The words also repeat the IDS_RIGHTS strings, so a changed wording has
    // to be made in both places.
    d.init = {
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Mixed"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Owner"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Editor"},
        {IDC_RIGHTS_COMBO, CB_ADDSTRING, u"Viewer"},
    };
    return d;
}

// The same dialog without rights: the missing row makes it 20 units lower, 54 against 74, and
// moves the buttons from y 52 to 32. Its OK button has the usual IDOK, so the two dialogs are not
// accepted by the same command.
platform::DialogTemplate EditLeafvaneUserDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 236;
    d.cy = 54;
    d.caption = u"Edit User";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Email:", IDC_EMAIL_LABEL, SS_RIGHT, 0, 7, 9, 30, 8},
        {u"EDIT", u"", IDC_EMAIL_EDIT, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 40, 7, 189, 14},
        {u"BUTTON", u"&OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 69, 32, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 124, 32, 50, 14},
        {u"BUTTON", u"&Reset", IDC_RESET_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 179, 32, 50, 14},
    };
    return d;
}

// Adds, edits and removes the users of a Leafvane, with no rights to choose. The email box starts
// empty, as no init entries are given, and without CBS_SORT it keeps addresses in the order they
// are added. The Alt letters of the buttons, A, D, R, B, H, E and C, are all different, and a new
// button needs another one.
platform::DialogTemplate SelectLeafvaneOptionsDialog()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    d.cx = 300;
    d.cy = 210;
    d.caption = u"Encrypted File Access List - %s";
    d.fontFace = u"MS Sans Serif";
    d.fontSize = 8;
    d.items = {
        {u"STATIC", u"Add Users", IDC_STATIC, SS_LEFT, 0, 7, 7, 60, 8},
        {u"STATIC", u"Email:", IDC_STATIC, SS_RIGHT, 0, 7, 24, 30, 8},
        {u"COMBOBOX", u"", IDC_EMAIL_COMBO, CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0, 40, 22, 190,
         80},
        {u"BUTTON", u"&Add", IDC_ADD_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 22, 50, 14},
        {u"STATIC", u"Users who can decrypt this file:", IDC_STATIC, SS_LEFT, 0, 7, 44, 200, 8},
        {WC_LISTVIEWW, u"", IDC_LEAFVANE_USER_LIST, LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 7, 55,
         230, 110},
        {u"BUTTON", u"E&dit", IDC_EDIT_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 55, 50, 14},
        {u"BUTTON", u"&Remove", IDC_REMOVE_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 73, 50, 14},
        {u"BUTTON", u"Address &Book", IDC_ADDRESS_BOOK_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 91, 50, 14},
        {u"BUTTON", u"&Help", IDC_HELP_BUTTON, BS_PUSHBUTTON | BS_FLAT | BS_ICON | WS_TABSTOP, 0, 7, 178, 24, 24},
        {u"BUTTON", u"&Encrypt", IDC_LEAFVANE_SAVE_BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 0, 168, 184, 70, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 243, 184, 50, 14},
    };
    return d;
}

// The commands sit in a popup below a single unnamed entry, the usual Win32 form of a shortcut
// menu: a popup cannot be the top level of a menu resource, so the caller takes submenu 0 and
// shows that.
platform::MenuTemplate UserListMenu()
{
    return {{u"",
             0,
             0,
             {{u"&Edit", ID_USER_LIST_EDIT, 0, {}},
              {u"&Remove", ID_USER_LIST_REMOVE, 0, {}},
              {u"", 0, MF_SEPARATOR, {}},
              {u"&Open Addressbook", ID_USER_LIST_ADDRESS_BOOK, 0, {}}}}};
}

// Fills the table with everything this module offers by id. The dialog and menu functions above
// only build values; they get their resource ids here, so a new template also needs a line below
// before it can be found.
void FillResources(platform::ResourceTable& t)
{
    t.String(IDS_ENCRYPTING_FILE, u"Encrypting File...")
        .String(IDS_EXTRACTING_FILE, u"Extracting File...")
        .String(IDS_LOADING_USER_DATA, u"Loading User Data...")
        .String(IDS_DOWNLOADING_KEYS, u"Downloading Keys...")
        .String(IDS_LOADING_DISTRICTS, u"Loading user security districts...")
        .String(IDS_PLEASE_WAIT, u"Please wait")
        .String(IDS_CANCELLING, u"Cancelling...")
        .String(IDS_SAVING_USER_CHANGES, u"Saving User Changes...")
        .String(IDS_WEB_BROWSER_ERROR, u"Web Browser Error")
        .String(IDS_BROWSER_NOT_OPENED,
                u"Your default browser could not be opened.  Please see the troubleshooting section of Leafvane "
                u"Help for more information.");
    t.String(IDS_RIGHTS_VIEWER, u"Viewer")
        .String(IDS_RIGHTS_EDITOR, u"Editor")
        .String(IDS_RIGHTS_OWNER, u"Owner")
        .String(IDS_EMAIL_ADDRESS_HEADER, u"Email Address")
        .String(IDS_RIGHTS_HEADER, u"Rights")
        .String(IDS_RIGHTS_MIXED, u"Mixed");
    // These texts hold marks to be replaced, and they are not printf formats: %r is no printf
    // conversion, and %n would make printf store a number. The reasons from
    // IDS_EMAIL_NO_MAIL_PROGRAM to IDS_EMAIL_NOT_HANDED begin in lower case and have no full stop,
    // so that they read on after the colon in IDS_EMAIL_NOT_MADE.
    t.String(IDS_MODIFY_LEAFVANE_CAPTION, u"Modify Leafvane User List - %s")
        .String(IDS_SAVE_CHANGES, u"&Save Changes")
        .String(IDS_ENCRYPT_AND_EMAIL, u"Encrypt and Email")
        .String(IDS_ACCESS_LIST_TIP,
                u"Add email addresses to the Access List to determine who will be able to decrypt this Leafvane.")
        .String(IDS_EMAIL_ATTACHMENT_ERROR_TITLE, u"Email Attachment Error")
        .String(IDS_EMAIL_ATTACHMENT_ERROR,
                u"Your file was successfully encrypted but the default email application failed to open.  To "
                u"proceed, please open your email application and manually attach the Leafvane.")
        .String(IDS_EMAIL_NOT_MADE_TITLE, u"No Email Made")
        .String(IDS_EMAIL_NOT_MADE,
                u"Your file was encrypted as '%s', but no email was made: %r.  To send it, open your email "
                u"application and attach that file to a message.")
        .String(IDS_EMAIL_NO_MAIL_PROGRAM, u"no email application is set up on this computer")
        .String(IDS_EMAIL_NO_SIMPLE_MAIL,
                u"the email application set up on this computer takes no files from other programs")
        .String(IDS_EMAIL_LOGON_FAILED, u"the email application could not log on to your email account")
        .String(IDS_EMAIL_REFUSED, u"the email application refused the message (its error %n)")
        .String(IDS_EMAIL_NOT_HANDED, u"the file could not be handed to the email application")
        .String(IDS_EMAIL_FILE_TO_ATTACH, u"The file to attach: '%s'")
        .String(IDS_MAIL_BODY,
                u"The message is ready to be sent with the following file attachments, protected by Orvanta "
                u"Leafvane:\n\n")
        .String(IDS_RENAMED, u"Renamed")
        // What joins a folder and a file name in a path.
        .String(IDS_PATH_SEPARATOR, u"/");
    t.String(IDS_MODIFY_USERS, u"Modify Users").String(IDS_OK_BUTTON, u"&OK").String(IDS_VIEW_USERS, u"View Users");
    FillModuleStrings(t);
    // RunScript looks for its scripts in this module's own table, so without this call registering
    // and unregistering would have nothing to run. The scripts go in with marks such as %MODULE%
    // still in place; the path is filled in when a script runs, so the table does not depend on
    // where the library is installed.
    FillRegistrationScripts(t);
    t.Dialog(IDD_PROGRESS, ProgressDialog());
    t.Dialog(IDD_WEBAUTH_COMMENCE, WebAuthCommenceDialog());
    t.Dialog(IDD_WEBAUTH_FINISH, WebAuthFinishDialog());
    t.Dialog(IDD_LOCAL_PASSWORD, LocalPasswordDialog());
    t.Dialog(IDD_SELECT_DEFAULT_IDENTITY, SelectDefaultIdentityDialog());
    t.Dialog(IDD_SELECT_DECRYPTOR_IDENTITY, SelectDecryptorIdentityDialog());
    t.Dialog(IDD_ADD_OFFICE_DOC_USERS, AddOfficeDocumentUsersDialog());
    t.Dialog(IDD_EDIT_DOC_USER, EditDocUserDialog());
    t.Dialog(IDD_EDIT_LEAFVANE_USER, EditLeafvaneUserDialog());
    t.Dialog(IDD_OPEN_LEAFVANE, OpenLeafvaneDialog());
    t.Menu(IDR_USER_LIST_MENU, UserListMenu());
    t.Dialog(IDD_SELECT_OFFICE_DOC_IDENTITY, SelectOfficeDocumentIdentityDialog());
    t.Dialog(IDD_VIEW_ACCESS_LIST, ViewAccessListDialog());
    t.Dialog(IDD_SELECT_LEAFVANE_OPTIONS, SelectLeafvaneOptionsDialog());
    // RT_BITMAP is an integer in the shape of a pointer, as Win32 resource types are, and From
    // turns it into a resource id. Both pictures come from one function, so they differ in the ink
    // alone and do not shift when the button is pushed.
    t.Data(platform::ResourceId::From(RT_BITMAP), IDB_HELP_NORMAL, HelpBitmap(false));
    t.Data(platform::ResourceId::From(RT_BITMAP), IDB_HELP_PUSHED, HelpBitmap(true));
    t.Icon(IDI_KRCOM3, u"document server");
    t.Data(platform::ResourceId::From(RT_BITMAP), IDB_PROGRESS_STILL,
           std::vector<BYTE>(std::begin(kStillBitmap), std::end(kStillBitmap)));
    // Win32 has no predefined type for GIF data, so the animation is stored under a type of the
    // module's own. A loader has to ask for that type as well as the id.
    t.Data(platform::ResourceId(KRCOM3_GIF_TYPE), IDR_PROGRESS_ANIMATION,
           std::vector<BYTE>(std::begin(kAnimation), std::end(kAnimation)));
}

}  // namespace

// FillResources is local to this file and never called in it; this line hands it to the platform
// layer.
PLATFORM_RESOURCES(FillResources)

platform::ModuleResources& KrCOM3Resources()
{
    // The static is set up once, at the first call, and the language makes other threads wait for
    // it. The initialiser must not reach this function again, directly or through something it
    // calls, since entering a static's initialisation recursively is undefined.
    static platform::ModuleResources resources = [] {
        // The module that holds this code: the server library, or the program it is linked into
        // (a null instance would name the system's own icons, so the program is named by its
        // handle).
        HMODULE self = nullptr;
        // With the address flag the second argument is not a name but any address inside the
        // wanted module, hence the cast of a function pointer. The other flag leaves the reference
        // count alone: no FreeLibrary is owed, and the library does not keep itself loaded.
        // ResourcesOf is asked only after the lookup has succeeded, so self is set by then.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&FillResources), &self) ||
            !platform::ResourcesOf(self)) {
            self = GetModuleHandleW(nullptr);
        }
        // This handle is the one RunScript gets back from Self(). Attach and Detach set the
        // separate resource library through SetResourceInstance, and registration does not read
        // from that.
        return platform::ModuleResources(self);
    }();
    // Callers get a reference to the one shared object, so a resource library set by Attach is
    // seen by everyone who asks here, until Detach takes it out again.
    return resources;
}
