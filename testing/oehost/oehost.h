// The test host that plays Outlook Express: its window trees, with the class names, captions and
// control ids the plug-in searches, built on the calling thread.
//
// Main window ("Outlook Express Browser Class"):
//   "SizableRebar" > "ReBarWindow32" > standard toolbar ("ToolbarWindow32") and menu bar
//     ("ToolbarWindow32", 6 buttons)
//   "Outlook Express Message View" > "Outlook Express Message List" > "ATL:SysListView32"
//   "ME_DocHost" > "##MimeEdit_Server" > "Internet Explorer_Server" (or "RichEdDoc Class" >
//     "RichEdit20W"), the paper-clip toolbar beside the message view, "OE_InfoWindow"
// Note window ("ATH_Note"), one per thread:
//   its rebar as the main window's; "OE_Envelope" with the attachment list ("SysListView32"),
//   rich-edit fields ("RichEdit20W": From id 1005, To, Cc, Subject in a read note; To, Cc, Bcc,
//   Subject and the account "ComboBox" in a write note; 7 fields in a news note), the body
//   ("ME_DocHost" > "##MimeEdit_Server" > "Internet Explorer_Server") and the "SysTabControl32"
//   with the tabs "Edit", "Source" and "Preview" as its children.
// Dialogs ("#32770") owned by a note or by the main window, e.g. "Save Attachments".
#pragma once

#include <string>

#include "platform/ui.h"

namespace oehost {

// Control ids of the note's fields.
inline constexpr int kFromFieldId = 1005;
inline constexpr int kToFieldId = 1006;
inline constexpr int kCcFieldId = 1007;
inline constexpr int kBccFieldId = 1008;
inline constexpr int kSubjectFieldId = 1009;
inline constexpr int kAccountComboId = 1010;
inline constexpr int kAttachmentListId = 1011;

enum class NoteKind { Read, Write, News };
enum class BodyKind { Html, RichEdit };

// Registers the host's window classes in this process (once; later calls do nothing).
void RegisterClasses();
// The procedures of the main and note window classes (default: DefWindowProcW), for a program
// that ends a thread with its window; call before the classes are registered.
void SetClassProcedures(WNDPROC mainProc, WNDPROC noteProc);

// The main window with its tree, shown (so activated) on this thread.
HWND CreateMainWindow(BodyKind body = BodyKind::Html);

// A note window of `kind` with its tree, shown on this thread.
HWND CreateNoteWindow(NoteKind kind);

// A modeless dialog ("#32770") titled `title`, owned by `owner`, shown on this thread after its
// controls exist (one OK button).
HWND CreateDialogWindow(HWND owner, const std::u16string& title);

// The first descendant of `parent` with this class (and id, when not -1), depth first.
HWND FindDescendant(HWND parent, const std::u16string& className, int id = -1);

}  // namespace oehost
