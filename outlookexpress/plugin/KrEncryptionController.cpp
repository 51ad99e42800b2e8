/*
 * Takes the mail note open in an Outlook Express compose window through an encrypted or an
 * ordinary send and rewrites it in place with the result. A send runs in fixed order: build fresh
 * attachment and recipient handlers, check the note (encrypted send only), read sender, subject,
 * body, recipients and attachments into members, then hand these to the session's encryptor and
 * act on its verdict. Each step relies on the members filled by the one before it. From the two
 * send methods, true lets the note go on its way and false holds it in its window. The spelling
 * flags in the shared utility object are touched under the state mutex, because other code uses
 * them too.
 */
#include "KrEncryptionController.h"

#include <iterator>

#include "KrAttachmentHandler.h"
#include "KrGUIHandler.h"
#include "KrOEComposedMessage.h"
#include "KrOEPlugin.h"
#include "KrOEPluginUser.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrRecipientHandler.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_bstr.h"
#include "platform/core_message.h"
#include "platform/core_string.h"
#include "platform/registry.h"
#include "platform/ui_controls.h"
#include "platform/ui_dialogs.h"

namespace {

constexpr char kChannel[] = "KROE.KrEncryptionController";

// Writes one line to this controller's channel under the caller's name. Callers here pass 2 for
// failures, 3 for a body attribute that could not be read and 4 for progress.
void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// Returns an empty string for a null window as well as for a window without text, so callers
// cannot tell the two apart.
std::u16string WindowText(HWND window)
{
    if (!window) return {};
    int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    // One extra character leaves room for the terminator that GetWindowTextW writes. The reported
    // length may be larger than the text, so the string is cut to the count really copied;
    // otherwise trailing nulls would remain and an empty text would not look empty.
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    int n = GetWindowTextW(window, text.data(), length + 1);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Whether the plug-in's options switch the empty-subject warning off.
bool SubjectWarningSwitchedOff()
{
    // RegCreateKeyExW opens the key or creates it when it is absent. On a first run the key is
    // therefore made here, the query below finds no value, and the warning stays on.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, OEOptionsKeyPath().c_str(), 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The size offered is 100 of the buffer's 102 bytes, so the last character stays null even if
    // the stored string has no terminator. A value that needs more than 100 bytes makes the query
    // fail, which counts as not switched off.
    char16_t value[51] = {};
    DWORD type = 0, size = sizeof value - sizeof(char16_t);
    LONG rc = RegQueryValueExW(key, kDoNotShowWarningSubject, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    // Case is ignored: the dialog stores "Yes", which is lowered to "yes" before the comparison.
    // Other text, such as "1" or "true", leaves the warning on.
    return KrBase::LoweredString(std::u16string(value)) == u"yes";
}

// Gives the log line for a verdict of the encryptor. Values outside the five named ones, including
// the initial ENCRYPT_RESULT_INVALID, share the last text, just as ProcessMessage treats them as a
// reason not to send.
const char* ResultName(tagEncryptionResult result)
{
    switch (result) {
        case ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND:
            return "ProcessMessage: ENCRYPT_SAVE_ENCRYPTED_MESSAGE_AND_SEND.";
        case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND:
            return "ProcessMessage: ENCRYPT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND.";
        case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC:
            return "ProcessMessage: ENCRYPT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC.";
        case ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND:
            return "ProcessMessage: ENCRYPT_SAVE_NOTHING_AND_SEND.";
        case ENCRYPT_RESULT_STOP_SEND:
            return "ProcessMessage: ENCRYPT_STOP_SEND.";
        default:
            return "ProcessMessage: Encryption failed or was cancelled.";
    }
}

}  // namespace

// The last key in the path is thus OutlookExpressOptions, a single name. Adding a separator would
// point to a different key, and choices already stored would no longer be found.
std::u16string OEOptionsKeyPath()
{
    // Reader and writer build it alike: the last two parts join without a separator.
    return std::u16string(u"Software\\Orvanta") + u"\\" + u"OutlookExpress" + u"Options";
}

// Runs the empty-subject warning. It ends with IDOK to send without a subject or IDCANCEL to go
// back to the note, and CheckForEmptySubject acts on that answer. The texts are loaded at run time
// and replace those of the dialog template.
INT_PTR CALLBACK EmptySubjectDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        SetWindowTextW(dialog, kroe::LoadText(kroe::IDS_OUTLOOK_EXPRESS).c_str());
        SetDlgItemTextW(dialog, IDOK, kroe::LoadText(kroe::IDS_OK).c_str());
        SetDlgItemTextW(dialog, IDCANCEL, kroe::LoadText(kroe::IDS_CANCEL).c_str());
        // The text is the one static without an icon.
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            // The text control has no id of its own (-1), so it is found by class and style. The
            // icon is a static control as well and must be passed over, or it would be given the
            // sentence as its text.
            if (GetDlgCtrlID(child) == -1 && KrBase::LoweredString(KrGetClassName(child)) == u"static" &&
                (GetWindowLongPtrW(child, GWL_STYLE) & SS_ICON) != SS_ICON)
                SetWindowTextW(child, kroe::LoadText(kroe::IDS_NO_SUBJECT).c_str());
        }
        SetDlgItemTextW(dialog, kroe::IDC_DONT_SHOW_AGAIN, kroe::LoadText(kroe::IDS_DONT_SHOW_AGAIN).c_str());
        return TRUE;
    }
    // The tick is stored only on OK; cancelling with the box ticked changes nothing.
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        if (IsDlgButtonChecked(dialog, kroe::IDC_DONT_SHOW_AGAIN) == BST_CHECKED) {
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, OEOptionsKeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr) != ERROR_SUCCESS)
                return TRUE;  // nothing stored: the dialog stays
            static constexpr char16_t kYes[] = u"Yes";
            // A REG_SZ size is in bytes and includes the terminator: three letters and the null
            // make 4 characters, so sizeof gives 8.
            RegSetValueExW(key, kDoNotShowWarningSubject, 0, REG_SZ, reinterpret_cast<const BYTE*>(kYes), sizeof kYes);
            RegCloseKey(key);
        }
        EndDialog(dialog, IDOK);
        return TRUE;
    }
    // Closing the window counts as Cancel. A modal dialog must be ended through EndDialog, so
    // WM_CLOSE is answered here as well.
    if ((message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

KrEncryptionController::KrEncryptionController(std::shared_ptr<KrOEUtility> utility, KrGUIHandler* handler)
    : utility_(std::move(utility)), handler_(handler)
{
    if (handler_) handler_->InitializeGUI();
}

KrEncryptionController::~KrEncryptionController() = default;

// Prepares one send and fails only when the window handler or the utility is missing. The window
// handles are refreshed first, because both helper objects are built from them. New helpers
// replace those of an earlier send, so recipients and attachments collected then are not carried
// over.
bool KrEncryptionController::InitializeEncryptor()
{
    if (!handler_ || !utility_) return false;
    handler_->InitializeGUI();
    {
        // The inner block frees the mutex before the helpers are built. Both flags start at 0, so
        // a spelling option that cannot be read later means no spelling check.
        std::lock_guard<std::mutex> lock(kroe::StateMutex());
        utility_->spellCheckOnSend = 0;
        utility_->spellChecked = 0;
    }
    attachments_ =
        std::make_unique<KrAttachmentHandler>(utility_, handler_->AttachedWindow(), handler_->AttachmentList());
    recipients_ =
        std::make_unique<KrRecipientHandler>(utility_, handler_->ToField(), handler_->CcField(), handler_->BccField());
    return true;
}

// Runs the encrypted send. A failed step ends it with false, and so does an exception, so the note
// is not sent in the clear instead.
bool KrEncryptionController::ProcessSecureSend()
{
    try {
        if (!InitializeEncryptor()) {
            Log(2, "ProcessSecureSend", "ProcessSecureSend: InitializeEncryptor failed");
            return false;
        }
        if (!PerformChecksBeforeEncryption()) {
            Log(2, "ProcessSecureSend", "ProcessSecureSend: PerformChecksBeforeEncryption failed");
            return false;
        }
        if (!PrepareForProcessingMessage(false)) {
            Log(2, "ProcessSecureSend", "ProcessSecureSend: PrepareForProcessingMessage failed");
            return false;
        }
        bool result = ProcessMessage(false);
        // The subject handed to the encryptor was read during preparation, so this change to the
        // window does not alter it. It is made whether or not the message was processed
        // successfully.
        if (blankSubjectAccepted_) handler_->SetBlankSubject();
        return result;
    } catch (...) {
        Log(2, "ProcessSecureSend", "ProcessSecureSend: Some exception occured");
        return false;
    }
}

// Runs when the user presses the ordinary Send. The encryptor still gets the message, with the
// insecure flag set, and may decide to protect it, change its attachments, let it go or stop it.
// The checks for the encrypted send are not run here.
bool KrEncryptionController::ProcessInsecureSend()
{
    bool result = true;
    try {
        // A window that is not a compose window is none of this code's business, so its command
        // goes through.
        if (!handler_ || !handler_->IsAttachedWndEmailComposeWnd()) return true;
        if (!InitializeEncryptor()) {
            Log(2, "ProcessInsecureSend", "ProcessInsecureSend: InitializeEncryptor failed");
            return true;
        }
        if (!PrepareForProcessingMessage(true)) {
            Log(2, "ProcessInsecureSend", "ProcessInsecureSend: PrepareForProcessingMessage failed");
            return false;
        }
        // An empty sender leaves the note to Outlook Express, which shows its account wizard.
        if (sender_.empty()) return true;
        result = ProcessMessage(true);
        Log(4, "ProcessInsecureSend", FormatString("ProcessInsecureSend: ProcessMessage returned %d", result ? 1 : 0));
        if (blankSubjectAccepted_) handler_->SetBlankSubject();
    } catch (...) {
        Log(2, "ProcessInsecureSend", "ProcessInsecureSend: Some exception occured");
    }
    return result;
}

// Presses Send on the user's behalf. The marker in lParam, where Windows puts zero for a menu or a
// control's handle for a button, lets the receiver tell this command from a real click.
// SendMessage returns only after the window has dealt with it.
void KrEncryptionController::SimulateSendAction()
{
    if (handler_ && handler_->AttachedWindow())
        SendMessageA(handler_->AttachedWindow(), WM_COMMAND, kOESendCommand, kPluginSendMarker);
}

// Checks the note before an encrypted send and stops at the first problem, so the user sees one
// message at a time. The checks that need no change to the note or answer from the user come
// early, and spelling comes last, when nothing else can stop the send here.
bool KrEncryptionController::PerformChecksBeforeEncryption()
{
    if (!handler_ || !handler_->IsAttachedWndEmailComposeWnd()) {
        Log(2, "PerformChecksBeforeEncryption",
            "PerformChecksBeforeEncryption: KrGUIHandler::IsAttachedWndEmailComposeWnd failed");
        return false;
    }
    if (!handler_->SenderField() || GetWindowTextLengthW(handler_->SenderField()) == 0) {
        KrOEUtility::DisplayOEWarning(kroe::IDS_NO_ACCOUNT);
        return false;
    }
    // Names are checked before the fields are measured, so the test below sees the fields as the
    // name check leaves them. One filled field among To, Cc and Bcc is enough.
    handler_->ClickCheckNames();
    if (GetWindowTextLengthW(handler_->ToField()) == 0 && GetWindowTextLengthW(handler_->CcField()) == 0 &&
        GetWindowTextLengthW(handler_->BccField()) == 0) {
        KrOEUtility::DisplayOEWarning(kroe::IDS_NO_RECIPIENTS);
        return false;
    }
    if (!CheckForEmptySubject()) return false;
    if (handler_->IsSignButtonPressed()) {
        std::string text = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_SIGN_NOT_SUPPORTED));
        std::string caption = KrBase::AStringFromW(kroe::LoadText(kroe::IDS_PRODUCT));
        MessageBoxA(nullptr, text.c_str(), caption.c_str(),
                    MB_ICONWARNING | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
        return false;
    }
    if (handler_->IsUserEditingMailSource()) {
        KrOEUtility::DisplayOEWarning(kroe::IDS_EDITING_SOURCE);
        return false;
    }
    // If the option cannot be read, the flag keeps the 0 set by InitializeEncryptor and no check
    // is made.
    DWORD spellCheck = 0;
    bool read = KrOEUtility::ReadOEOptionFromReg(spellCheck);
    int onSend = 0;
    {
        // The flag is copied out so that the mutex is free during the SendMessage below. That call
        // waits for the whole spelling check, and code needing the mutex meanwhile would block, or
        // deadlock on this same thread.
        std::lock_guard<std::mutex> lock(kroe::StateMutex());
        if (read) utility_->spellCheckOnSend = static_cast<int>(spellCheck);
        onSend = utility_->spellCheckOnSend;
    }
    if (onSend == 1) {
        // Outlook Express checks the clear text now; the prompts it raises again while it sends
        // the protected text are answered by the dialog automation.
        SendMessageW(handler_->AttachedWindow(), WM_COMMAND, kOESpellingCommand,
                     reinterpret_cast<LPARAM>(handler_->Toolbar()));
        // Locked anew, and set only once the spelling command has returned, so the flag is not
        // seen as 1 while the first check is still running.
        std::lock_guard<std::mutex> lock(kroe::StateMutex());
        utility_->spellChecked = 1;
    }
    return true;
}

// Returns false only when the user cancels. blankSubjectAccepted_ becomes true when the subject is
// empty and the send goes on, either by the user's answer or because the warning is switched off.
// A subject of spaces has a length and counts as filled.
bool KrEncryptionController::CheckForEmptySubject()
{
    blankSubjectAccepted_ = false;
    if (!WindowText(handler_->SubjectField()).empty()) return true;
    if (!SubjectWarningSwitchedOff()) {
        INT_PTR answer = DialogBoxParamW(kroe::ResourceModule(), MAKEINTRESOURCEW(kroe::IDD_EMPTY_SUBJECT),
                                         handler_->AttachedWindow(), &EmptySubjectDlgProc, 0);
        if (answer == IDCANCEL) return false;
    }
    blankSubjectAccepted_ = true;
    return true;
}

// Reads the body from whichever editor the note uses. An HTML note gives the outer HTML of its
// body element, a plain note with a body element gives its inner text, and a note without one
// gives the rich edit's text. WriteBody calls this again after a format change, so the old
// interfaces and handle are dropped first.
bool KrEncryptionController::ReadBody()
{
    bodyElement_.Reset();
    document_.Reset();
    richEdit_ = nullptr;
    if (!handler_->GetMessageText(&bodyElement_, &richEdit_)) return false;
    html_ = handler_->IsHTMLFormattedMessage();
    // A failure here leaves document_ null, which only means that the title is not blanked later.
    if (bodyElement_) {
        platform::com::ComPtr<IDispatch> dispatch;
        if (SUCCEEDED(bodyElement_->get_document(&dispatch)) && dispatch)
            dispatch->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&document_));
    }
    platform::com::Bstr text;
    if (bodyElement_ && html_) {
        bodyFormat_ = u"text/html";
        bodyElement_->get_outerHTML(&text);
        body_ = text.Str();
    } else if (bodyElement_) {
        bodyFormat_ = u"text/plain";
        bodyElement_->get_innerText(&text);
        body_ = text.Str();
    } else {
        // A plain-text note edits its body in a rich edit.
        bodyFormat_ = u"text/plain";
        body_.clear();
        if (richEdit_) KrStreamOutText(richEdit_, body_);
    }
    return true;
}

// Blanks the document title if there is a document. A failure is logged and does not stop the
// send.
void KrEncryptionController::SetHtmlTitleToBlank()
{
    if (!document_) return;
    platform::com::Bstr empty(u"");
    HRESULT hr = document_->put_title(empty.Get());
    if (hr < 0)
        Log(2, "SetHtmlTitleToBlank",
            FormatString("PrepareForProcessingMessage: SetHtmlTitleToBlank failed with return value: %d (%lu)",
                         static_cast<int>(hr), static_cast<unsigned long>(GetLastError())));
}

// Fills the members that ProcessMessage hands to the encryptor. With insecure set it is more
// lenient: an empty sender, recipients that cannot be extracted and distribution lists all return
// true, where the encrypted send is refused.
bool KrEncryptionController::PrepareForProcessingMessage(bool insecure)
{
    sender_ = handler_->GetSenderW();
    if (sender_.empty()) {
        if (insecure) {
            Log(4, "PrepareForProcessingMessage",
                "PrepareForProcessingMessage: Sender field blank and user pressed 'Send'. Returing TRUE to let OE "
                "handle this case by showing account wizard");
            return true;
        }
        Log(2, "PrepareForProcessingMessage",
            "PrepareForProcessingMessage: Sender field blank and user pressed 'Send Secure', stopping further "
            "processing");
        return false;
    }
    subject_ = handler_->GetSubjectW();
    if (!ReadBody()) {
        Log(2, "PrepareForProcessingMessage", "PrepareForProcessingMessage: KrGUIHandler::GetMessageText failed");
        return false;
    }
    SetHtmlTitleToBlank();
    // The attachment handler is told about pictures in the body before it extracts the attachments
    // at the end of this method. The body must have been read by now, since the search walks
    // bodyElement_.
    if (IsEmbededImageFoundInMessageBody()) {
        attachments_->AddUnencryptable();
        attachments_->SetEmbeddedImages(true);
    }
    KrStringList distributionLists, unresolved;
    if (!insecure) {
        if (!recipients_->ExtractAllRecipients(distributionLists, unresolved)) return false;
    } else {
        handler_->ClickCheckNames();
        if (!recipients_->ExtractAllRecipients(distributionLists, unresolved)) return true;
        // The server finds the lists among the unresolved addresses and decides.
        if (!distributionLists.empty()) return true;
    }
    // Distribution lists take precedence over unresolved names. With one list and two unresolved
    // names, an encrypted send names only the list; once that is removed, the next attempt names
    // the other two. An ordinary send gets here without lists, so only unresolved names can stop
    // it.
    const KrStringList* refused =
        !insecure && !distributionLists.empty() ? &distributionLists : (!unresolved.empty() ? &unresolved : nullptr);
    if (refused) {
        std::u16string text = platform::FormatW(kroe::LoadText(kroe::IDS_DISTRIBUTION_LIST).c_str(),
                                                KrRecipientHandler::CreateStringListOfRecipeints(*refused).c_str());
        std::u16string caption = kroe::LoadText(kroe::IDS_PRODUCT);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONWARNING | MB_TASKMODAL);
        return false;
    }
    return attachments_->ExtractAttachmentsFromComposeMsgWnd();
}

// Looks for a background picture on the body element, then for an IMG element anywhere below it.
// Where a picture comes from is not examined, so a linked one counts like an embedded one. A note
// without a body element has none, and an exception also gives false.
bool KrEncryptionController::IsEmbededImageFoundInMessageBody()
{
    try {
        if (!bodyElement_) return false;
        VARIANT background{};
        platform::com::Bstr name(u"background");
        // Flag 2 asks for the attribute as it is written in the HTML. An absent attribute does not
        // come back as a non-empty string, so both the type and the length are tested before it
        // counts.
        if (SUCCEEDED(bodyElement_->getAttribute(name.Get(), 2, &background))) {
            bool stationery = background.vt == VT_BSTR && background.bstrVal && SysStringLen(background.bstrVal) > 0;
            // The variant owns its string, so it is cleared on both outcomes, after the length has
            // been taken.
            VariantClear(&background);
            if (stationery) {
                Log(4, "IsEmbededImageFoundInMessageBody",
                    "IsEmbededImageFoundInMessageBody: Mail has emded stationery image");
                return true;
            }
        } else {
            Log(3, "IsEmbededImageFoundInMessageBody", "IsEmbededImageFoundInMessageBody: getAttribute failed");
        }
        platform::com::ComPtr<IDispatch> all;
        if (FAILED(bodyElement_->get_all(&all)) || !all) return false;
        platform::com::ComPtr<IHTMLElementCollection> collection;
        if (FAILED(all->QueryInterface(IID_IHTMLElementCollection, reinterpret_cast<void**>(&collection))) ||
            !collection)
            return false;
        LONG length = 0;
        if (FAILED(collection->get_length(&length))) return false;
        for (LONG i = 0; i < length; ++i) {
            // The collection takes its position as a VT_I4 variant; the second argument stays
            // empty because no sub-index is needed. An item that cannot be fetched is skipped
            // rather than ending the search.
            VARIANT index{};
            index.vt = VT_I4;
            index.lVal = i;
            VARIANT none{};
            platform::com::ComPtr<IDispatch> item;
            if (FAILED(collection->item(index, none, &item)) || !item) continue;
            platform::com::ComPtr<IHTMLElement> element;
            if (FAILED(item->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element))) || !element)
                continue;
            platform::com::Bstr tag;
            // The comparison is exact because the HTML engine reports the names of HTML elements
            // in capitals.
            if (SUCCEEDED(element->get_tagName(&tag)) && KrBase::AStringFromW(tag.Str()) == "IMG") return true;
        }
        return false;
    } catch (...) {
        Log(2, "IsEmbededImageFoundInMessageBody", "IsEmbededImageFoundInMessageBody: Some exception occured");
        return false;
    }
}

// Puts the encryptor's body into the note. HTML needs an HTML note, so a plain one is switched
// first; plain text goes into whichever editor is there. False means that the body could not be
// set.
bool KrEncryptionController::WriteBody(const std::u16string& format, const std::u16string& body)
{
    platform::com::Bstr text(body);
    if (format == u"text/html") {
        if (!html_) {
            // Outlook Express turns the note into an HTML note; its body window is a new one.
            SendMessageW(handler_->AttachedWindow(), WM_COMMAND, kOEHtmlFormatCommand, 0);
            handler_->InitializeGUI();
            // The switch makes the old element and handle stale, so they are read again. This also
            // overwrites body_ and html_, but the new text is already held in its own string.
            if (!ReadBody()) return false;
        }
        // Only the inside of the body element is replaced. The element is tested again because the
        // window read after a switch may not have given one.
        return bodyElement_ && SUCCEEDED(bodyElement_->put_innerHTML(text.Get()));
    }
    if (format == u"text/plain") {
        if (bodyElement_) return SUCCEEDED(bodyElement_->put_innerText(text.Get()));
        return richEdit_ && SetWindowTextW(richEdit_, body.c_str());
    }
    return true;  // another format leaves the body as it is
}

// Writes out the result's attachments and returns in list what ReplaceAttachments is to insert. It
// must run before the note is altered.
bool KrEncryptionController::PrepareAttachments(ITemporaryMessage* temporary, IMessageEncryptor* encryptor,
                                                std::u16string& list)
{
    if (attachments_->PrepareProcessedAttachments(temporary, encryptor, list)) return true;
    // A note without its new attachments must not go out as if it had them: it stays unsent in its
    // window, and as nothing in it has changed yet, it stays as the user wrote it.
    Log(2, "ProcessMessage", "ProcessMessage: the result's attachments could not be written; not sending");
    // The person is told which file and why.
    if (!attachments_->UnwrittenFile().empty()) {
        // When the handler recorded no error code, a general write fault stands in, so the message
        // still gives a reason.
        const DWORD error = attachments_->UnwrittenError() ? attachments_->UnwrittenError() : ERROR_WRITE_FAULT;
        WCHAR reason[512] = {};
        // The system text may hold placeholders of its own. No arguments are supplied for them, so
        // they must be ignored. If there is no text for the code, the reason stays empty.
        if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason,
                            static_cast<DWORD>(std::size(reason)), nullptr))
            reason[0] = 0;
        std::u16string text = kroe::LoadText(kroe::IDS_NOT_WRITTEN);
        // Each pass fills the first placeholder still in the text, the file name before the
        // reason. The 2 is the length of "%s". A translation with only one placeholder would show
        // the file name alone.
        for (const std::u16string& insert : {attachments_->UnwrittenFile(), std::u16string(reason)}) {
            const std::size_t at = text.find(u"%s");
            if (at != std::u16string::npos) text.replace(at, 2, insert);
        }
        const std::u16string caption = kroe::LoadText(kroe::IDS_PRODUCT);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                    MB_OK | MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL | MB_ICONERROR);
    }
    return false;
}

// Removal comes first; in the other order it would take the newly inserted attachments away again.
void KrEncryptionController::ReplaceAttachments(const std::u16string& list)
{
    attachments_->RemoveAllAttachmentsFromComposeMsgWnd();
    // Empty when the result brings no attachments and the note had none of its own to put back.
    if (!list.empty()) attachments_->InsertPreparedAttachments(list);
}

// Wraps the prepared note and the user prompts in COM objects, asks the session's encryptor for a
// verdict and applies it to the window. Exceptions end here as false, so an error during
// encryption holds an ordinary send back too.
bool KrEncryptionController::ProcessMessage(bool insecure)
{
    try {
        // Disarmed at the start and armed again only after a protected body is in place, so a
        // failed or unprotected send does not inherit the setting of an earlier one.
        handler_->SetMissingPicturesArmed(false);
        platform::com::ComPtr<ITemporaryMessage> temporary;
        if (FAILED(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_ALL, IID_ITemporaryMessage,
                                    reinterpret_cast<void**>(&temporary))) ||
            !temporary) {
            Log(2, "ProcessMessage", "ProcessMessage: ITemporaryMessage::CoCreateInstance Failed.");
            return false;
        }
        platform::com::ComPtr<IComposedMessage> composed;
        if (FAILED(COEComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                      reinterpret_cast<void**>(&composed))) ||
            !composed) {
            Log(2, "ProcessMessage", "ProcessMessage: COEComposedMessage::CreateInstance Failed.");
            return false;
        }
        // The cast is valid because COEComposedMessage::CreateInstance made the object just above.
        // It is given plain pointers to helpers that this controller owns and replaces at the next
        // send, so the object must not be used beyond this one.
        auto* filled = static_cast<COEComposedMessage*>(composed.Get());
        filled->SetHandlers(handler_, attachments_.get(), recipients_.get());
        filled->SetBccCount(recipients_->BccCount());
        filled->SetBody(body_, bodyFormat_);
        // 65001 is the Windows code page number for UTF-8.
        filled->SetCodePage(65001);
        filled->SetSender(sender_);
        filled->SetSubject(subject_);

        platform::com::ComPtr<IMessageEncryptor> encryptor;
        IPlugin* session = utility_->Session();
        if (!session || FAILED(session->get_MessageEncryptor(&encryptor)) || !encryptor) {
            Log(2, "ProcessMessage", "ProcessMessage: Calling IPlugin::GetMessageEncryptor failed. throwing");
            return false;
        }
        platform::com::ComPtr<IPluginUser> user;
        if (FAILED(COEPluginUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&user))) || !user) {
            Log(2, "ProcessMessage", "ProcessMessage: COEPluginUser::CreateInstance Failed.");
            return false;
        }
        // The prompt object gets its handlers before the encryptor receives it, because the
        // encryptor may call back while it works out the result.
        auto* prompts = static_cast<COEPluginUser*>(user.Get());
        prompts->SetHandler(handler_);
        prompts->SetAttachmentHandler(attachments_.get());
        prompts->SetEncryptionController(this);
        if (FAILED(encryptor->put_PluginUser(user.Get()))) return false;

        auto parent = static_cast<LONGLONG>(reinterpret_cast<intptr_t>(handler_->AttachmentList()));
        // If the call succeeds without setting a verdict, this value falls to the default case
        // below and the note is not sent.
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        HRESULT hr =
            encryptor->get_EncryptionResult(parent, composed.Get(), temporary.Get(), insecure ? 1 : 0, &result);
        // Detached before the result is tested, so that a failed call does not leave the encryptor
        // holding an object that points back to this controller.
        encryptor->put_PluginUser(nullptr);
        if (FAILED(hr)) {
            Log(2, "ProcessMessage",
                FormatString("ProcessMessage: get_EncryptionResult failed: 0x%08x", static_cast<unsigned>(hr)));
            return false;
        }
        Log(4, "ProcessMessage", ResultName(result));
        switch (result) {
            // Only the attachments change here; the body stays as the user wrote it. Both verdicts
            // are handled alike.
            case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND:
            case ENCRYPT_RESULT_SAVE_DECRYPTED_ATTACHMENTS_AND_SEND_BCC: {
                std::u16string list;
                if (!PrepareAttachments(temporary.Get(), encryptor.Get(), list)) return false;
                ReplaceAttachments(list);
                return true;
            }
            case ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND: {
                platform::com::Bstr format, originalFormat, body;
                LONG codePage = 0;
                if (FAILED(temporary->get_Body(&format, &originalFormat, &codePage, &body))) return false;
                // The result's attachments are written out before the protected body replaces the
                // user's clear text, so that a note that cannot go out keeps what the user wrote.
                std::u16string list;
                if (!PrepareAttachments(temporary.Get(), encryptor.Get(), list)) return false;
                // The attachments in the window are replaced only after the body has been written,
                // so a failure here leaves the user's own attachments in place.
                if (!WriteBody(format.Str(), body.Str())) {
                    Log(2, "ProcessMessage", "ProcessMessage: the protected body could not be written");
                    return false;
                }
                // Uses bodyElement_ after WriteBody, which may have replaced it while switching
                // the note to HTML.
                KrAttachmentHandler::RemoveAdditionalAttachmentReference(bodyElement_.Get());
                ReplaceAttachments(list);
                handler_->SetMissingPicturesArmed(true);
                return true;
            }
            case ENCRYPT_RESULT_SAVE_NOTHING_AND_SEND:
                return true;
            // A stop verdict and values not listed above all keep the note in its window.
            default:
                return false;
        }
    } catch (...) {
        Log(2, "ProcessMessage", "ProcessMessage: Some exception occured");
        return false;
    }
}
