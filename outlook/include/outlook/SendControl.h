// The compose window's Send control and the Send Secure button beside it: finding Send on the
// window's command bars, inserting the button, sending by the keyboard shortcut, and telling a
// compose window of the later editor from a reading one through its accessible tree.
#pragma once

#include "platform/com_ptr.h"
#include "platform/office.h"
#include "platform/oleacc.h"
#include "platform/outlook.h"

class InspectorWrap;

platform::com::ComPtr<CommandBarControl> TargetSendControl(InspectorWrap* wrap);
HRESULT LocateSendOnStdBar(InspectorWrap* wrap, bool visibleOnly, CommandBarControl** control);
HRESULT LocateSendOnAny(InspectorWrap* wrap, bool visibleOnly, CommandBarControl** control);
HRESULT LocateSendOnCommandBar(CommandBar* bar, bool visibleOnly, CommandBarControl** control);
HRESULT LocateSendControlByID(CommandBar* bar, CommandBarControl** control);
HRESULT LocateSendOnCommandBarByName(CommandBar* bar, CommandBarControl** control);
bool IsSendControl(CommandBarControl* control);
platform::com::ComPtr<_CommandBars> CommandBarsFromMail(_MailItem* mail);
platform::com::ComPtr<_CommandBarButton> InsertSendSecureButton(InspectorWrap* wrap, CommandBarControl* send);
// Sends by the shortcut (Ctrl+Enter) to the foreground window, after dropping the key messages
// still queued for it.
void SimulateSendAccelerator();
platform::com::ComPtr<IAccessible> FindSendButton2007(_Inspector* inspector);
// The face of the client's own Send.
HRESULT SetSendFace(_CommandBarButton* button);

// Strips the secure-message marker from the subject field (the first "RichEdit20" descendant with
// control id `subjectId`) and from the title of the compose window `window`.
void CleanupSubjectMarker(HWND window, int subjectId);

// Brings the top-level window of `window` to the front: true when it is the foreground window
// afterwards, so that injected keys reach it and no other window.
bool BringToFrontForSend(HWND window);
