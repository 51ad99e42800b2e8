// The mail program's Simple MAPI library: MAPISendMail shows its compose window through the UI
// driver and records what it was handed.
#include "platform/core_string.h"
#include "platform/mapi.h"
#include "platform/ui.h"

namespace {

// Copies a caller's message into a record, decides whether it counts as sent, and stores the
// record before returning. A scripted answer, when there is one, is returned without a window.
// Otherwise the window opens if the flags ask for a dialog, and the button pressed becomes the
// result. The window's procedure and MAPISendMail agree through this id: it is the Send button's
// id, the dialog's result and the test for success.
constexpr int kSend = IDOK;

// Simple MAPI texts are in the ANSI code page.
std::u16string Text(LPCSTR text)
{
    if (!text) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    // The count includes the terminating zero, so 1 is an empty text and 0 a failed conversion.
    // "Hi" gives 3: three units are converted and the last is cut off below.
    if (n <= 1) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

INT_PTR ComposeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && (LOWORD(wParam) == kSend || LOWORD(wParam) == IDCANCEL)) {
        // The button's id becomes the return value of DialogBoxIndirectParamW, which Compose
        // compares with kSend.
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

// Items share a left edge and a size of 300 by 12; Compose narrows the two buttons afterwards.
platform::DialogItem Item(const char16_t* className, std::u16string text, int id, DWORD style, short y)
{
    platform::DialogItem item;
    item.className = className;
    item.text = std::move(text);
    item.id = id;
    item.style = style;
    item.x = 7;
    item.y = y;
    item.cx = 300;
    item.cy = 12;
    return item;
}

// The compose window: true when the person pressed Send.
bool Compose(HWND owner, const MapiMessage& message)
{
    std::u16string to, files;
    for (ULONG i = 0; i < message.nRecipCount; ++i) {
        // The separator is added once there is text before it: "Ann" and "Bob" become "Ann; Bob".
        if (!to.empty()) to += u"; ";
        to += Text(message.lpRecips[i].lpszName);
    }
    for (ULONG i = 0; i < message.nFileCount; ++i) {
        if (!files.empty()) files += u"; ";
        files += Text(message.lpFiles[i].lpszPathName);
    }
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.caption = u"New Message";
    t.cx = 320;
    t.cy = 120;
    t.items = {Item(u"STATIC", u"To: " + to, 101, 0, 7),
               Item(u"STATIC", u"Subject: " + Text(message.lpszSubject), 102, 0, 21),
               Item(u"STATIC", u"Attached: " + files, 103, 0, 35),
               Item(u"STATIC", Text(message.lpszNoteText), 104, 0, 49),
               Item(u"BUTTON", u"&Send", kSend, BS_DEFPUSHBUTTON | WS_TABSTOP, 95),
               Item(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 95)};
    // Positions 4 and 5 are Send and Cancel, so adding or moving an item above means changing
    // these. Send spans 7 to 57 and Cancel starts at 64, on the same row.
    t.items[4].cx = t.items[5].cx = 50;
    t.items[5].x = 64;
    // A result other than kSend counts as not sent, which covers Cancel and a dialog that failed
    // to open.
    return DialogBoxIndirectParamW(nullptr, &t, owner, &ComposeProc, 0) == kSend;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ULONG MAPISendMail(LHANDLE session, ULONG_PTR uiParam,
                                                                     MapiMessage* message, FLAGS flags, ULONG)
{
    if (!message) return MAPI_E_FAILURE;
    platform::mail::SentMessage record;
    record.parent = uiParam;
    record.session = session;
    record.flags = flags;
    // Kept apart from the text because a null subject and an empty one would otherwise look the
    // same in the record.
    record.hasSubject = message->lpszSubject != nullptr;
    if (message->lpszSubject) record.subject = message->lpszSubject;
    if (message->lpszNoteText) record.noteText = message->lpszNoteText;
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
        const MapiRecipDesc& r = message->lpRecips[i];
        // A null name becomes an empty string, since a std::string can't be built from null. For
        // the address only its presence is noted.
        record.recipients.push_back(
            {r.ulRecipClass, r.lpszName ? r.lpszName : "", r.lpszAddress != nullptr, r.ulEIDSize});
    }
    for (ULONG i = 0; i < message->nFileCount; ++i) {
        const MapiFileDesc& f = message->lpFiles[i];
        record.files.push_back({f.flFlags, f.nPosition, f.lpszPathName ? f.lpszPathName : "", f.lpszFileName != nullptr,
                                f.lpFileType != nullptr});
    }
    ULONG answer = SUCCESS_SUCCESS;
    if (platform::mail::TakeSendAnswer(&answer)) {
        record.sent = false;
        platform::mail::RecordSentMessage(record);
        return answer;
    }
    // Without MAPI_DIALOG the left side is true, so Compose isn't called and the message counts as
    // sent. The record is stored after this line because the outcome isn't known before the window
    // closes.
    record.sent = !(flags & MAPI_DIALOG) || Compose(reinterpret_cast<HWND>(uiParam), *message);
    platform::mail::RecordSentMessage(record);
    return record.sent ? SUCCESS_SUCCESS : MAPI_USER_ABORT;
}
