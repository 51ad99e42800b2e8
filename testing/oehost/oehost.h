// The test host that plays Outlook Express: its window trees, with the class names, captions and
// control ids the plug-in searches, built on the calling thread, and the registry values of
// Outlook Express the plug-in reads.
//
// Main window ("Outlook Express Browser Class"):
//   "SizableRebar" > "ReBarWindow32" > standard toolbar ("ToolbarWindow32": Send 40411 with image
//     kSendImage, Insert File 40237, Spelling 40263, Check Names 40264, the checkable Sign 40299;
//     its tool tip control) and menu bar ("ToolbarWindow32", 6 buttons by default)
//   "Outlook Express Message View" > "Outlook Express Message List" > "ATL:SysListView32",
//     the preview "ME_DocHost" and the paper-clip toolbar
// The body under "ME_DocHost": HTML is "##MimeEdit_Server" > "Internet Explorer_Server" (which
//   answers the registered "WM_HTML_GETOBJECT" with its HTML document through
//   LresultFromObject), "OE_InfoWindow", and in a note "MimeEdit_FormatBar" (HTML mode) and the
//   "SysTabControl32" with the tabs "Edit", "Source" and "Preview"; plain text is
//   "RichEdDoc Class" > "RichEdit20W".
// Note window ("ATH_Note"), one per thread, its tree built while it handles WM_CREATE as Outlook
//   Express does: its rebar as the main window's (8 menu-bar buttons by default); "OE_Envelope"
//   with the account "ComboBox" of a write or news note, rich-edit fields top to bottom (From id 1005,
//   To, Cc, Subject in a read note; To, Cc, Bcc, Subject in a write note; 7 fields in a news
//   note) and the attachment list ("SysListView32"); the body.
// The rebar's toolbars are created without parent notification, as they get their buttons only
// after they exist.
// Dialogs ("#32770") owned by a note or by the main window, e.g. "Save Attachments".
// A note carries out Outlook Express's attachment commands (WM_COMMAND) on its own thread, each
// a modal dialog owned by the note:
//   40478 Save Attachments: none when the note has no attachments; a "SysListView32" listing them
//         and the destination in an "Edit"; OK saves every attachment into that folder, an
//         attached message under its list name plus ".eml"
//   40237 Insert Attachment: an "Edit" and two buttons; Return in the "Edit" attaches each quoted
//         path it holds (blanks and all)
//   40263 "Spelling"
// and Delete in the attachment list removes the selected attachments (unless refused).
#pragma once

#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/html.h"
#include "platform/ui.h"

namespace oehost {

// Control ids of the note's fields.
inline constexpr int kFromFieldId = 1005;
inline constexpr int kToFieldId = 1006;
inline constexpr int kCcFieldId = 1007;
inline constexpr int kBccFieldId = 1008;
inline constexpr int kSubjectFieldId = 1009;
inline constexpr int kAccountComboId = 1010;
inline constexpr int kAttachmentListId = 1000;
// Outlook Express's commands on the standard toolbar.
inline constexpr int kSendCommand = 40411;
inline constexpr int kSignCommand = 40299;
inline constexpr int kSendImage = 5;
// The account a write note shows.
inline constexpr char16_t kAccount[] = u"alice@example.test (Mail)";

enum class NoteKind { Read, Write, News };
enum class BodyKind { Html, RichEdit };

struct WindowOptions {
    BodyKind body = BodyKind::Html;
    int menuButtons = -1;       // -1: 6 in the main window, 8 in a note
    bool oldRichEdit = false;   // the envelope's fields of the old class "RichEdit"
    bool buildEnvelope = true;  // false: a note whose envelope is not there yet
};

// Registers the host's window classes in this process (once; later calls do nothing).
void RegisterClasses();
// The procedures of the main and note window classes (default: DefWindowProcW), for a program
// that ends a thread with its window; call before the classes are registered.
void SetClassProcedures(WNDPROC mainProc, WNDPROC noteProc);

// The main window with its tree, shown (so activated) on this thread.
HWND CreateMainWindow(BodyKind body = BodyKind::Html);
HWND CreateMainWindow(const WindowOptions& options);

// A note window of `kind` with its tree, shown on this thread.
HWND CreateNoteWindow(NoteKind kind);
HWND CreateNoteWindow(NoteKind kind, const WindowOptions& options);
// Adds the envelope to a note made without one.
void AddEnvelope(HWND note, NoteKind kind, const WindowOptions& options = {});

// The HTML the body window ("Internet Explorer_Server") of `window` shows (written into its
// document).
void SetBodyHtml(HWND window, const std::u16string& html);
// The document the body window of `window` shows (null without an HTML body).
platform::com::ComPtr<IHTMLDocument2> BodyDocument(HWND window);

// A modeless dialog ("#32770") titled `title`, owned by `owner`, shown on this thread after its
// controls exist (one OK button).
HWND CreateDialogWindow(HWND owner, const std::u16string& title);

// Outlook Express's commands on attachments and spelling.
inline constexpr int kSaveAttachmentsCommand = 40478;
inline constexpr int kInsertAttachmentCommand = 40237;
inline constexpr int kSpellingCommand = 40263;

// An attachment of a note. Listed as "<name> (<size>)"; one attached from disk keeps its path as
// the item's data, one of a forwarded message has none and carries its content (`message`: an
// attached message, saved as "<name>.eml").
struct Attachment {
    std::u16string name;
    std::u16string path;
    std::string content;
    bool message = false;
};
void AddAttachment(HWND note, const Attachment& attachment);
// The attachments the note lists now, in list order.
std::vector<Attachment> Attachments(HWND note);
// While set, Delete in an attachment list removes nothing.
void SetRefuseDelete(bool refuse);
// The dialogs the notes ran, each as "<caption> <result of EndDialog>", oldest first.
std::vector<std::string> DialogResults();
void ClearDialogResults();
// Outlook Express's message box owned by the note (Yes and No), as it raises the spell-halt and
// missing-pictures warnings; its result.
int RaiseNoteMessageBox(HWND note, const std::u16string& text);

// The first descendant of `parent` with this class (and id, when not -1), depth first.
HWND FindDescendant(HWND parent, const std::u16string& className, int id = -1);

// Sending a write note (Outlook Express's commands; each also from the toolbar's rebar):
//   40264 Check Names: each entry of To, Cc and Bcc that names a contact (any case) becomes its
//         display form ("bob" becomes "Bob <bob@example.test>"); other entries stay as written
//   40258 switches a plain-text note to HTML: its rich edit goes, an HTML body holds its text
//   40411 Send: without an account the account wizard ("Internet Connection Wizard") instead;
//         when the spelling ran before, "Spelling" again and, unless it ended with OK, the
//         spell-halt box; when the body refers to images that are not local files, the
//         missing-pictures box; each box sends only on Yes. Then the note is written into the
//         outbox (below) and closed (WM_CLOSE is posted).
inline constexpr int kCheckNamesCommand = 40264;
inline constexpr int kHtmlFormatCommand = 40258;
inline constexpr char16_t kSpellHaltText[] =
    u"The spell check on this document was halted.  Do you want to send anyway?";
inline constexpr char16_t kMissingPicturesText[] =
    u"One or more of the pictures in this message could not be found. When you send this message these pictures "
    u"will not be included. Are you sure you want to send this message?";
// The contacts Check Names resolves: name -> display form "Name <address>". Bob and Carol of
// example.test are there from the start.
void AddContact(const std::u16string& name, const std::u16string& display);
// The account a write note shows; empty: none configured.
void SetAccount(HWND note, const std::u16string& account);
// The folder sent notes go to (empty: they are only closed). Each is a folder "<n>" (1, 2, ...)
// holding "headers" (lines "From: ", "To: ", "Cc: ", "Bcc: ", "Subject: " with the field texts),
// "body" (the outer HTML of an HTML note's body element, the text of a plain one) and the folder
// "attachments" with one file per attachment under its listed name.
void SetOutbox(const std::u16string& folder);

// The main window's message store: messages the test puts in, listed in the message list. A click
// on a row (WM_LBUTTONDOWN in the list) selects it and shows it in the preview: the preview's
// window tree under "ME_DocHost" (body, "OE_InfoWindow" and the paper-clip toolbar, the body 30
// pixels below the top of "##MimeEdit_Server" as under the preview's header) is made anew, the
// list is sent kPreviewShown (so that what watches the list sees the new body), and the message
// view is notified (WM_NOTIFY, code 9002). The main window carries out Save Attachments (40478 and
// its own 40102) on the message shown.
struct StoredMessage {
    std::u16string from;  // "Name <address>"
    std::u16string subject;
    std::u16string html;  // the body; with `plain`, the text of a plain-text body
    std::vector<Attachment> attachments;
    bool plain = false;
};
inline constexpr UINT kPreviewShown = WM_APP + 0x41;
inline constexpr UINT kPreviewNotification = 9002;
inline constexpr int kMainSaveAttachmentsCommand = 40102;
// Returns the message's index.
int AddMessage(HWND main, const StoredMessage& message);
// The click on row `index` (the mouse message goes to the list as a person's would).
void SelectMessage(HWND main, int index);
int ShownMessage(HWND main);
// A read note showing message `index` (From field, subject, attachments, body), and a write note
// answering or forwarding it (the body; a forward also the attachments, as Outlook Express
// attaches them without a file). Each note is sent WM_NOTIFY once it shows the message. The read
// note's commands 40145, 40146, 40147 and 40482 show the next message of the store in it the same
// way.
HWND OpenMessage(HWND main, int index);
HWND AnswerMessage(HWND main, int index, bool forward);

// Another add-on's toolbar ("PLX_CONTEXT_UI", visible) in `parent`.
HWND ShowOtherBar(HWND parent);

// Registry values of Outlook Express: its version text ("Version Info\Current" under the local
// machine; empty removes it) and the current identity's "SpellCheckOnSend" of type `type`.
void SetVersion(const std::u16string& current);
void SetSpellCheckOnSend(DWORD type, DWORD value);

}  // namespace oehost
