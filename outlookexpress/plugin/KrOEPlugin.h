// The plug-in's process-wide state and its window attachment: the handler list, the attached-
// window count (in the utility), the flags and the utility object, reached from every Outlook
// Express thread and guarded by one mutex that is never held while a message goes to a window
// (Outlook Express runs dialogs inside sent messages). Logs on "KROE.KrOutlookExpress".
#pragma once

#include <memory>
#include <mutex>

#include "platform/com_base.h"
#include "platform/ui.h"

class KrGUIHandler;
class KrOEUtility;
class KrPluginUI;

namespace kroe {

// The exports' work (see the library's exports).
int AttachOEWindow(HWND window, HWND launcher);
void DetachOEWindow(HWND window);
// At unload: every handler released, every stored window procedure put back, the buttons removed.
void ReleaseGUI();

// The one mutex of the process-wide state (the utility's fields included).
std::mutex& StateMutex();

std::shared_ptr<KrOEUtility> Utility();
KrPluginUI* PluginUI();

// A new handler for `window`, appended to the list and stored in its "AttachedGUI".
KrGUIHandler* CreateHandler(HWND window);
// Destroys the handler's hold on its windows, counts its window off, and removes and deletes it.
void ReleaseHandler(KrGUIHandler* handler);

// Set while the plug-in runs Outlook Express's Save Attachments itself.
bool IsSaveAttachmentsRequested();
void SetSaveAttachmentsRequested(bool requested);
// Set when the plug-in filled and confirmed that dialog; taking it clears it.
void SetAttachmentsSaved(bool saved);
bool TakeAttachmentsSaved();

// The plug-in's user-interaction object for a window's handler, which a decryption hands to the
// session (one reference for the caller).
HRESULT CreatePluginUser(KrGUIHandler* handler, IUnknown** user);
// The checks of an ordinary send from a note's menu or accelerator: false when the note must not
// go out (the send path has told the user why).
bool CheckInsecureSend(KrGUIHandler* handler);

}  // namespace kroe

// The window procedures the plug-in puts in place of Outlook Express's own. Each hands every
// message it does not swallow to the procedure stored in the window's "oldproc".
LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComposeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK MenuToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK RebarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK SysListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK OEMsgViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK OEInfoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ExplorerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK OEMimeEditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK PaperClipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK SignerButtonToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK OEEnvelopeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The message-filter hook of the thread while the suite's menu is open.
LRESULT CALLBACK MessageProc(int code, WPARAM wParam, LPARAM lParam);

// Hands the message to the procedure kept in the window's "oldproc" (the default one without).
LRESULT KrPassOn(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Subclasses `window` with `procedure` for `handler`: "oldproc" only when absent, then
// "AttachedGUI", then the procedure. False when the window does not exist.
bool KrSubclassWindow(HWND window, WNDPROC procedure, KrGUIHandler* handler);
// The handler a window carries, or null.
KrGUIHandler* KrHandlerOf(HWND window);
