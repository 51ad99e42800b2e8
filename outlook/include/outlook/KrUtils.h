// Small helpers the add-in's parts share: the flags through which the mail client's and the word
// processor's copies of the add-in agree on Send Secure, windows, single message properties,
// strings and message boxes, files and folders, the e-mail check, and the read-path switch.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core.h"
#include "platform/mapi.h"
#include "platform/office.h"
#include "platform/ui.h"

// Send Secure pressed in the word processor for the message being sent (a global atom).
WORD SetSendSecureFromWordFlag();
// Removes every reference to the atom, however many presses added one.
void ResetSendSecureFromWordFlag();
bool SendSecureFromWordFlag();

// The active word-processor e-mail window, shared between the processes as one 32-bit value.
// The view is made on the first call of the process (a mapping that is new is zeroed only when
// `zeroIfNew`) and kept; none when it cannot be made (the next call tries again).
volatile std::uint32_t* WordMapView(bool zeroIfNew);
void SetActiveWordWindow(HWND window);
HWND ActiveWordWindow(bool zeroIfNew);

// The mail client's side runs and offers Send Secure (a named semaphore that exists exactly while
// the mail client's copy holds it).
void SetSendSecureEnabledFlag();
void ResetSendSecureEnabledFlag();
bool SendSecureEnabledFlag();

// The root window of an Office object (command bar, control, envelope) through its accessible
// object; 0 when it has none or any call fails.
HWND RootWindowFromMsoObject(IUnknown* object);
// The class name; empty for none, a window that no longer exists, or a failure.
std::string KrGetClassName(HWND window);
// The first descendant whose class name begins with `classPrefix` (case-sensitive) and, unless
// `controlId` is 0, has that control id; none for an empty prefix or no match.
HWND KrFindChildWnd(const std::string& classPrefix, HWND parent, int controlId);

// The 8-bit subject; false (text unchanged) for no message or no subject.
bool KrGetSubjectTextFromOutlookMsg(IMessage* message, std::string& text);
// PR_ORVANTAENCRYPTED = false; not saved here, and a failure is not reported.
inline constexpr ULONG PR_ORVANTAENCRYPTED = PROP_TAG(PT_BOOLEAN, 0x6392);
void KrSetCustomOrvantaEncryptedProperty(IMessage* message);

// The string `id` of the add-in's resources formatted printf-style into `buffer` of `size`
// characters, always terminated: 0, 0x8007007A when cut, E_INVALIDARG for size 0. A missing
// string gives the empty text.
HRESULT GetString(char* buffer, std::size_t size, UINT id, ...);
// The unformatted string, empty when missing.
std::string LoadResourceString(UINT id);
// Task-modal message boxes.
int ShowStringIdMessage(UINT style, UINT id, const char* caption);
int ShowTextMessage(const char* text, const char* caption, HWND owner, UINT style);
// Why the add-in could not start, for start-up's failure codes 0 to 7; empty for others.
std::string StartupFailureText(int failureCode);

// The folder text followed by "qxdebug.txt" (the folder must end with a separator); released
// with free(); none when memory runs out.
char* AppendDump(const char* folder);
// The temporary folder into `buffer` (260 characters): S_OK, or E_FAIL when it cannot be read or
// does not fit.
HRESULT SetTempPath(char* buffer);

// A quick check: no blank, exactly one '@', and a '.' after it.
bool ValidEmail(const std::string& address);

// While set, the read path leaves messages alone (the add-in opens one itself).
void SetOnReadDisabled();
void ClearOnReadDisabled();
bool OnReadDisabled();

// Shows the explorer's signer status button, enabled or not, for mail clients before level 8;
// nothing while no explorer made the button.
void SignerStatusEnabled(bool enable);
// The status button on the active explorer's bars, tagged with any explorer's number so far:
// S_OK with the caller's reference, else E_FAIL.
HRESULT GetV(_CommandBarButton** button);
