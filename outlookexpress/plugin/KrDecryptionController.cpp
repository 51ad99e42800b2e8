/*
 * Decrypts the protected message shown in an Outlook Express window and puts the result in its
 * place. DecryptMessage leads: it reads the body, has Outlook Express save the attachments, lets
 * ProcessMessage run the decryptor and write the decrypted files to a temporary folder, and lets
 * UpdateOEWithDecryptedData write the body back. The steps pass their results on through member
 * fields, so they depend on this order. The outcome stays behind as a DecryptStatus record in a
 * property of the explorer window, where KrGUIHandler reads it. A named mutex and the handler's
 * decrypting flag keep a second decryption from starting meanwhile.
 */
#include "KrDecryptionController.h"

#include <cstdint>

#include "COEReceivedMessage.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/com_variant.h"
#include "platform/core_debug.h"
#include "platform/kernel.h"
#include "platform/ui_controls.h"

namespace {

constexpr char kChannel[] = "KROE.KrDecryptionController";
// The signature code of a message whose content is not what its signer signed.
constexpr LONG kSignatureDamaged = 2;

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// Thrown inside a decryption; ends in "Exception in decrypt".
struct DecryptFailure {};

// Takes over the string: it is copied and then freed, so the caller must neither use nor free it
// afterwards.
std::u16string Take(BSTR text)
{
    std::u16string out(platform::com::BstrView(text));
    SysFreeString(text);
    return out;
}

DWORD CALLBACK CollectBytes(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done)
{
    reinterpret_cast<std::string*>(cookie)->append(reinterpret_cast<const char*>(buffer),
                                                   static_cast<std::size_t>(size));
    *done = size;
    // Zero tells the rich edit to go on. It may deliver its content in several calls, which is why
    // the bytes are appended, not assigned.
    return 0;
}

// The rich edit's content as RTF (8-bit text).
std::u16string RichEditRtf(HWND richEdit)
{
    std::string content;
    EDITSTREAM stream{};
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(&content);
    stream.pfnCallback = CollectBytes;
    SendMessageW(richEdit, EM_STREAMOUT, SF_RTF, reinterpret_cast<LPARAM>(&stream));
    return KrBase::WStringFromA(content);
}

// A decrypted attachment's name as a file name of the attachment folder: without the double
// quotes around it, and reduced to its last part, so that a name never leads out of the folder.
std::u16string AttachmentFileName(std::u16string name)
{
    while (!name.empty() && name.front() == u'"') name.erase(0, 1);
    while (!name.empty() && name.back() == u'"') name.pop_back();
    // For example, "..\docs\a.txt" becomes "a.txt", and "docs/.." becomes "..", which the next
    // test empties. ProcessMessage skips an attachment whose name comes out empty.
    std::size_t slash = name.find_last_of(u"/\\");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    if (name == u"." || name == u"..") name.clear();
    return name;
}

// A new, empty folder inside `folder`, made in one step under the first free number.
bool MakeOwnFolder(const std::u16string& folder, std::u16string& made)
{
    for (int n = 1; n < 10000; ++n) {
        // Making the folder is itself the test for a free number, so nothing can take the name
        // between a check and the creation. With 1 taken, 2 is tried; an error other than a taken
        // name ends the search, since another number would not help.
        std::u16string candidate = folder + u"/" + KrBase::WStringFromUTF8(std::to_string(n));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            made = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    Log(2, "KrDecryptionController::ProcessMessage",
        FormatString("ProcessMessage: CreateDirectoryW failed with error code %lu",
                     static_cast<unsigned long>(GetLastError())));
    return false;
}

const char* ResultName(std::int32_t result)
{
    switch (result) {
        case DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY:
            return "ProcessMessage: DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY";
        case DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT:
            return "ProcessMessage: DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT";
        case DECRYPT_RESULT_VIEW_UNDECRYPTED:
            return "ProcessMessage: DECRYPT_RESULT_VIEW_UNDECRYPTED";
        default:
            return "ProcessMessage: DECRYPT_RESULT_INVALID";
    }
}

}  // namespace

// The handler is not owned: it is used without a null test and has to outlive this object.
KrDecryptionController::KrDecryptionController(std::shared_ptr<KrOEUtility> utility, KrGUIHandler* handler)
    : utility_(std::move(utility)), handler_(handler)
{
}

KrDecryptionController::~KrDecryptionController() = default;

// Returns 1 when the message was decrypted and shown, 0 on failure, and otherwise the value
// InitDecryptMessage gives, which is 1 when the explorer window is not attached yet. A result of 1
// is thus no proof of a decrypted message; the record in the window property is.
int KrDecryptionController::DecryptMessage(int windowType)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kDecryptMutexName);
    if (!mutex) {
        Log(2, "KrDecryptionController::DecryptMessage", "DecryptMessage: Unable to create DecryptMutex. It is NULL.");
        return 0;
    }
    // The lock is the existence of the name, not ownership of the mutex: a thread that owns a
    // mutex may take it again, so ownership would not stop a second call on the same thread from
    // inside a dialog. The error code must be read before another call changes it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        Log(2, "KrDecryptionController::DecryptMessage",
            "DecryptMessage: ERROR_ALREADY_EXISTS. Another decryption in Progress.");
        // This handle has to go too, or it would keep the name alive after the running decryption
        // has ended.
        CloseHandle(mutex);
        return 0;
    }
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{mutex};

    IHTMLElement* rawBody = nullptr;
    HWND richEdit = nullptr;
    int failure = 0;
    if (!InitDecryptMessage(windowType, &rawBody, &richEdit, &failure)) {
        Log(2, "KrDecryptionController::DecryptMessage", "DecryptMessage: InitDecryptMessage failed");
        return failure;
    }
    platform::com::ComPtr<IHTMLElement> body;
    body.Attach(rawBody);

    std::u16string text, html;
    if (body) {
        BSTR value = nullptr;
        if (SUCCEEDED(body->get_innerText(&value))) text = Take(value);
        value = nullptr;
        if (SUCCEEDED(body->get_innerHTML(&value))) html = Take(value);
        StripFontTagsBeforeOrvantaTag(html);
    } else {
        KrStreamOutText(richEdit, text);
        html = RichEditRtf(richEdit);
    }
    if (html.empty()) {
        Log(2, "KrDecryptionController::DecryptMessage", "DecryptMessage: Failed to get the received body of the mail");
        SetActiveWindow(active_);
        handler_->SetDecrypting(false);
        return 0;
    }
    if (handler_->IsDecrypting()) {
        SetActiveWindow(active_);
        return 0;
    }
    // Set before the attachments are saved, because the dialog for that runs its own message loop,
    // in which another decryption could be asked for.
    handler_->SetDecrypting(true);
    try {
        KrAttachmentHandler::SimulateSaveAttachments(KrGetTopParentWnd(handler_->Explorer()));
        int wrapperIndex = -1;
        KrAttachmentHandler::ExtractArrayOfSavedAttachments(receivedAttachments_, wrapperIndex);
        receivedCodePage_ = 65001;
        bool wrapperOnly = false;
        // In a note being written, the wrapper alone is kept when there is one, and ProcessMessage
        // then tells the decryptor to ignore the body. With three attachments and the wrapper at
        // index 1, the list shrinks to that one entry.
        if (handler_->IsComposeWrite() && wrapperIndex >= 0) {
            auto wrapper = std::move(receivedAttachments_[static_cast<std::size_t>(wrapperIndex)]);
            receivedAttachments_.clear();
            receivedAttachments_.push_back(std::move(wrapper));
            wrapperOnly = true;
        }
        receivedText_ = text;
        // innerHTML gives what is inside the body element, without its tags, so a whole document
        // is built around it.
        receivedHtml_ = u"<html><body>" + html + u"</body></html>";
        bool processed = false;
        // The inner try removes the saved files when ProcessMessage throws as well, then passes
        // the exception to the outer handler. They cannot go earlier, because ProcessMessage
        // copies them for a damaged message.
        try {
            processed = ProcessMessage(active_, wrapperOnly);
        } catch (...) {
            RemoveReceivedFolder();
            throw;
        }
        RemoveReceivedFolder();
        if (!processed) {
            Log(2, "KrDecryptionController::DecryptMessage",
                "DecryptMessage: ProcessMessage failed, probably insecure message");
            ProcessFailure(active_, "Insecure message");
            return 0;
        }
        if (decryptedAttachmentPaths_.empty() && handler_->WindowType() == MAIN_WIN_TYPE)
            handler_->SetPaperClipPresent(false);
        if (!UpdateOEWithDecryptedData(body.Get())) {
            Log(2, "KrDecryptionController::DecryptMessage", "DecryptMessage: UpdateOEWithDecryptedData failed");
            // The message was decrypted even where it could not be shown: the record says so, so
            // that the key-store message that follows a decryption does not start it again.
            SetDecryptionInfoAsWndProp(1);
            return 0;
        }
        if (!handler_->IsComposeWrite()) {
            handler_->AddSignerButton();
            if (handler_->WindowType() == MAIN_WIN_TYPE && !handler_->IsPaperClipBarShown() && handler_->SignerWindow())
                ShowWindow(handler_->SignerWindow(), SW_HIDE);
        }
    } catch (...) {
        Log(2, "KrDecryptionController::DecryptMessage", "DecryptMessage: Some exception caught");
        ProcessFailure(active_, "Exception in decrypt");
        return 0;
    }
    handler_->SubclassOEInfoWindow();
    return 1;
}

bool KrDecryptionController::InitDecryptMessage(int windowType, IHTMLElement** body, HWND* richEdit, int* failureResult)
{
    active_ = GetActiveWindow();
    auto fail = [this, failureResult](int result) {
        *failureResult = result;
        SetActiveWindow(active_);
        handler_->SetDecrypting(false);
        return false;
    };
    if (utility_ && utility_->OEVersion() == 6) {
        if (!handler_->Explorer()) {
            Log(2, "KrDecryptionController::InitDecryptMessage",
                "InitDecryptMessage: Handle to explorer window is NULL");
            return fail(0);
        }
        if (!handler_->IsExplorerAttached() && windowType != 0 && !handler_->InfoWindow()) return fail(1);
        handler_->SetExplorerAttached(false);
    }
    handler_->Selection()[2] = 2;
    if (!handler_->GetMessageText(body, richEdit) || (!*body && !*richEdit)) {
        Log(2, "KrDecryptionController::InitDecryptMessage", "InitDecryptMessage: KrGUIHandler::GetMessageText failed");
        return fail(0);
    }
    return true;
}

void KrDecryptionController::StripFontTagsBeforeOrvantaTag(std::u16string& html)
{
    std::size_t marker = html.find(kOrvantaMarker);
    if (marker == std::u16string::npos) return;
    // Takes out at most three opening tags, the nearest first; their closing tags stay. The search
    // is for capital letters, the form in which MSHTML traditionally writes element names in
    // innerHTML.
    for (int round = 0; round < 3; ++round) {
        std::size_t font = html.rfind(u"<FONT", marker);
        if (font == std::u16string::npos) return;
        std::size_t close = html.find(u'>', font);
        if (close != std::u16string::npos) html.erase(font, close - font + 1);
        // Erasing moved the marker, so its position is looked up again: taking 10 characters out
        // in front of it moves a marker at 50 to 40.
        marker = html.find(kOrvantaMarker);
        if (marker == std::u16string::npos) return;
    }
}

// Ends in three ways. True: the result is in the member fields. False: the decryptor left the
// message as it was, the body is neither HTML nor plain text, or no temporary folder could be
// made; DecryptMessage reports this as an insecure message. An exception: a step failed, which
// DecryptMessage reports separately.
bool KrDecryptionController::ProcessMessage(HWND parent, bool wrapperOnly)
{
    try {
        platform::com::ComPtr<ITemporaryMessage> temporary;
        if (FAILED(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                                    reinterpret_cast<void**>(&temporary))) ||
            !temporary) {
            Log(2, "KrDecryptionController::ProcessMessage",
                "ProcessMessage: ITemporaryMessage::CoCreateInstance Failed.");
            throw DecryptFailure{};
        }
        platform::com::ComPtr<COEReceivedMessage> received;
        if (FAILED(COEReceivedMessage::CreateInstance(nullptr, IID_IReceivedMessage,
                                                      reinterpret_cast<void**>(&received))) ||
            !received) {
            Log(2, "KrDecryptionController::ProcessMessage",
                "ProcessMessage: COEReceivedMessage::CoCreateInstance Failed.");
            throw DecryptFailure{};
        }
        received->SetDecryptionController(this);
        received->SetGUIHandler(handler_);
        if (!parent) parent = GetActiveWindow();
        IPlugin* session = utility_ ? utility_->Session() : nullptr;
        platform::com::ComPtr<IMessageDecryptor> decryptor;
        if (!session || FAILED(session->get_MessageDecryptor(&decryptor)) || !decryptor) throw DecryptFailure{};
        platform::com::ComPtr<IUnknown> user;
        HRESULT hr = kroe::CreatePluginUser(handler_, &user);
        if (FAILED(hr) || !user) {
            Log(2, "KrDecryptionController::ProcessMessage", "ProcessMessage: COEPluginUser::CreateInstance Failed.");
            throw DecryptFailure{};
        }
        decryptor->put_PluginUser(user.Get());
        if (wrapperOnly && handler_->IsComposeWrite()) decryptor->put_IgnoreBodyWhileDecrypting(TRUE);
        // Read as the 32-bit value the server writes: any number may come back, not only a
        // member of the enumeration.
        static_assert(sizeof(tagDecryptionResult) == sizeof(std::int32_t));
        std::int32_t result = DECRYPT_RESULT_INVALID;
        hr = decryptor->get_DecryptionResult(static_cast<LONGLONG>(reinterpret_cast<LONG_PTR>(parent)),
                                             static_cast<IReceivedMessage*>(received.Get()), temporary.Get(),
                                             reinterpret_cast<tagDecryptionResult*>(&result));
        if (FAILED(hr)) throw DecryptFailure{};
        Log(4, "KrDecryptionController::ProcessMessage", ResultName(result));
        if (result == DECRYPT_RESULT_VIEW_UNDECRYPTED) return false;
        if (result != DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY &&
            result != DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_PERMANENT)
            throw DecryptFailure{};

        BSTR format = nullptr, originalFormat = nullptr, bodyText = nullptr;
        LONG codePage = 0;
        if (FAILED(temporary->get_Body(&format, &originalFormat, &codePage, &bodyText))) throw DecryptFailure{};
        std::u16string formatText = Take(format);
        SysFreeString(originalFormat);
        std::u16string decrypted = Take(bodyText);
        if (formatText != u"text/html" && formatText != u"text/plain") return false;
        decryptedBody_ = std::move(decrypted);
        hasDecryptedBody_ = true;
        decryptedBodyFormat_ = formatText;
        decryptedBodyCodePage_ = static_cast<int>(codePage);
        decryptedAttachmentPaths_.clear();

        // A message graded damaged is shown, but what the folder holds is saved and forwarded from
        // there: its attachments stay in the protected form they came in.
        LONG grade = 0;
        const bool damaged = SUCCEEDED(temporary->get_SignatureCode(&grade)) && grade == kSignatureDamaged;
        if (damaged)
            Log(3, "KrDecryptionController::ProcessMessage",
                "ProcessMessage: The message is damaged; its attachments are kept as they came.");
        LONG count = 0;
        // For a damaged message the loop runs over the files Outlook Express saved, so with two of
        // them those two are copied, whatever the decryptor holds.
        if (damaged)
            count = static_cast<LONG>(receivedAttachments_.size());
        else
            temporary->get_AttachmentCount(&count);
        if (count >= 1) {
            std::u16string folder;
            // A folder is made only when there are attachments, and a forward goes by this: with
            // an empty folder name it adds no files.
            if (!GetTempFolderW(folder)) return false;
            attachmentFolder_ = folder;
            for (LONG i = 0; i < count; ++i) {
                platform::com::ComPtr<IStream> stream;
                std::u16string file;
                if (damaged) {
                    const KrAttachmentInfo& received = *receivedAttachments_[static_cast<std::size_t>(i)];
                    if (FAILED(SHCreateStreamOnFileW(received.path.c_str(), STGM_READ, &stream)) || !stream)
                        throw DecryptFailure{};
                    file = AttachmentFileName(received.name);
                } else {
                    LONG id = 0;
                    BSTR name = nullptr;
                    platform::com::ComPtr<IUnknown> unknown;
                    if (FAILED(temporary->get_AttachmentItem(i, &id, &name, &unknown)) || !unknown) {
                        SysFreeString(name);
                        throw DecryptFailure{};
                    }
                    if (FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || !stream)
                        throw DecryptFailure{};
                    file = AttachmentFileName(Take(name));
                }
                // The attachment is left out and the rest go on, so decryptedAttachmentPaths_ can
                // be shorter than `count`.
                if (file.empty()) {
                    Log(2, "KrDecryptionController::ProcessMessage",
                        FormatString("ProcessMessage: attachment %ld has no usable name", static_cast<long>(i)));
                    continue;
                }
                std::u16string path = folder + u"/" + file;
                if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
                    // A name already taken in the folder (as the file system compares names) would
                    // overwrite the earlier attachment: this one goes into a folder of its own inside
                    // the attachment folder, where the forward finds it as well.
                    std::u16string own;
                    if (!MakeOwnFolder(folder, own)) throw DecryptFailure{};
                    path = own + u"/" + file;
                }
                // One file that cannot be written ends the whole decryption. A path is added after
                // its file was written, so the list names no file whose writing failed.
                if (!KrOEUtility::WriteStreamToFile(path, stream.Get())) throw DecryptFailure{};
                decryptedAttachmentPaths_.push_back(path);
            }
        }
        LONG version = 0;
        temporary->get_Version(&version);
        messageVersion_ = static_cast<int>(version);

        // The signer is shown through a button, which AddSignerButton does not make in a note
        // being written, so the texts are not fetched there.
        if (!handler_->IsComposeWrite() && !handler_->InfoWindow()) {
            BSTR signer = nullptr, district = nullptr, message = nullptr;
            temporary->get_SignerAddress(&signer);
            temporary->get_PrintedSigningDistrict(&district);
            temporary->get_SignatureMessage(&message);
            // Each string is freed inside Take. Characters the thread's ANSI code page lacks do
            // not survive the conversion.
            auto narrow = [](BSTR text) { return KrBase::CPStringFromW(Take(text), CP_THREAD_ACP); };
            std::string a = narrow(signer), d = narrow(district), m = narrow(message);
            handler_->SetSignerInfo(a, d, m);
        }
        return true;
    } catch (...) {
        Log(2, "KrDecryptionController::ProcessMessage", "ProcessMessage: Some exception thrown");
        throw;
    }
}

// Writes in one of three ways: as text into a plain-text note being written, with HTML converted
// first; as HTML through innerHTML; or as plain text through innerText, which shows a character
// such as < as it is instead of reading it as a tag. The record is stored after the write has
// succeeded.
bool KrDecryptionController::UpdateOEWithDecryptedData(IHTMLElement* body)
{
    try {
        // A plain-text message in a rich edit is not written back.
        if (!body) return false;
        bool html = KrBase::LoweredString(decryptedBodyFormat_) == u"text/html";
        if (handler_->IsComposeWrite() && !handler_->IsHTMLFormattedMessage()) {
            std::u16string text = decryptedBody_;
            if (html) {
                BSTR plain = nullptr;
                // If the conversion fails, the HTML source itself goes into the note, so the
                // content is not lost.
                if (SUCCEEDED(KrOEUtility::WrapconvertHTMLtoPlainW(decryptedBody_.c_str(), &plain))) text = Take(plain);
            }
            platform::com::Bstr value(text);
            if (FAILED(body->put_innerText(value.Get()))) {
                Log(2, "KrDecryptionController::UpdateOEWithDecryptedData",
                    "UpdateOEWithDecryptedData: IHTMLElement::put_innerText failed");
                return false;
            }
        } else if (html) {
            // innerHTML replaces what is inside the body element, so the background colour in the
            // message's own body tag would be lost; it is set on the element as an attribute.
            SetBackgroundColor(body, &decryptedBody_);
            platform::com::Bstr value(decryptedBody_);
            if (FAILED(body->put_innerHTML(value.Get()))) {
                Log(2, "KrDecryptionController::UpdateOEWithDecryptedData",
                    "UpdateOEWithDecryptedData: IHTMLElement::put_innerHTML failed");
                return false;
            }
        } else {
            SetBackgroundColor(body, nullptr);
            platform::com::Bstr value(decryptedBody_);
            if (FAILED(body->put_innerText(value.Get()))) {
                Log(2, "KrDecryptionController::UpdateOEWithDecryptedData",
                    "UpdateOEWithDecryptedData: IHTMLElement::put_innerText failed");
                return false;
            }
        }
        SetDecryptionInfoAsWndProp(1);
        handler_->SetDecrypting(false);
        return true;
    } catch (...) {
        Log(2, "KrDecryptionController::UpdateOEWithDecryptedData", "UpdateOEWithDecryptedData: Some exception caught");
        return false;
    }
}

// Falls back to white at each step that finds nothing. In <body bgcolor="#ffeecc"> the 8
// characters of bgcolor= and the quote are skipped, and the value runs to the next quote, blank or
// >, giving #ffeecc.
std::u16string KrDecryptionController::BackgroundColorOf(const std::u16string* html)
{
    std::u16string colour = u"#ffffff";
    if (!html) return colour;
    auto first = [html](std::initializer_list<const char16_t*> spellings, std::size_t from) {
        for (const char16_t* s : spellings) {
            std::size_t at = html->find(s, from);
            if (at != std::u16string::npos) return at;
        }
        return std::u16string::npos;
    };
    std::size_t b = first({u"<body", u"<Body", u"<BODY"}, 0);
    if (b == std::u16string::npos) return colour;
    std::size_t e = html->find(u'>', b);
    std::size_t c = first({u"bgcolor=", u"BGCOLOR=", u"BgColor=", u"bgColor="}, b);
    // A colour found behind the end of the body tag belongs to another element, such as a table
    // cell, and must not colour the page.
    if (c == std::u16string::npos || (e != std::u16string::npos && c >= e)) return colour;
    std::size_t start = html->find_first_not_of(u"\" ", c + 8);
    if (start == std::u16string::npos) return colour;
    std::size_t end = html->find_first_of(u"\" >", start);
    std::u16string value = html->substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    return value.empty() ? colour : value;
}

void KrDecryptionController::SetBackgroundColor(IHTMLElement* body, const std::u16string* html)
{
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    std::u16string colour = BackgroundColorOf(html);
    value.bstrVal = SysAllocStringLen(colour.data(), static_cast<UINT>(colour.size()));
    platform::com::Bstr name(u"bgColor");
    // Flag 0 makes the attribute name match whatever its case. A failure is merely logged, since
    // the message can be read without its colour.
    if (FAILED(body->setAttribute(name.Get(), value, 0))) OutputDebugStringA("Failed to set bgnd color");
    VariantClear(&value);
}

bool KrDecryptionController::SetDecryptionInfoAsWndProp(int decrypted)
{
    try {
        auto record = std::make_unique<DecryptStatus>();
        // With 0 the record goes without these values and still replaces the old one, so that the
        // previous message's files are no longer offered for this window.
        if (decrypted) {
            record->version = messageVersion_;
            record->body = decryptedBody_;
            record->attachmentPaths = decryptedAttachmentPaths_;
            record->folder = attachmentFolder_;
            record->decrypted = 1;
        }
        if (HWND explorer = handler_->Explorer()) {
            // The property holds the owning pointer, so the old record is deleted before its place
            // is taken; deleting null is harmless when there was none. release hands the new
            // record to the property, and without an explorer window the unique_ptr frees it.
            delete static_cast<DecryptStatus*>(RemovePropW(explorer, kDecryptionInfoProperty));
            SetPropW(explorer, kDecryptionInfoProperty, record.release());
        }
    } catch (...) {
        Log(2, "KrDecryptionController::SetDecryptionInfoAsWndProp",
            "SetDecryptionInfoAsWndProp: Some exception occured");
    }
    handler_->SetDecrypted(decrypted != 0);
    return true;
}

void KrDecryptionController::ProcessFailure(HWND window, const char* text)
{
    SetDecryptionInfoAsWndProp(0);
    handler_->SetDecrypting(false);
    SetActiveWindow(window);
    OutputDebugStringA(text);
}

void KrDecryptionController::RemoveReceivedFolder()
{
    if (receivedAttachments_.empty()) return;
    // The folder is taken from the first attachment's path, so "/tmp/oea1/a.txt" gives
    // "/tmp/oea1", and the others are expected to lie there too. A path without a slash, or
    // directly under the root, leads to no deletion.
    const std::u16string& path = receivedAttachments_.front()->path;
    std::size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos || slash == 0) return;
    std::u16string folder = path.substr(0, slash);
    // Only while it is still the folder the plug-in made for them: one put in its place is not.
    if (!platform::IsHeldTemporaryFolder(folder.c_str())) {
        Log(2, "KrDecryptionController::RemoveReceivedFolder",
            "RemoveReceivedFolder: the folder is no longer the plug-in's, left as it is");
        return;
    }
    // RemoveDirectoryW takes only an empty folder, so it is tried after the whole content has
    // gone; otherwise the folder stays.
    if (DeleteTempFolder(folder) && !RemoveDirectoryW(folder.c_str()))
        Log(2, "KrDecryptionController::RemoveReceivedFolder",
            FormatString("RemoveReceivedFolder: RemoveDirectoryW failed with error code %lu",
                         static_cast<unsigned long>(GetLastError())));
}
