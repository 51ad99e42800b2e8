/*
 * Presents one received message to a COM caller: the sender comes from handler_, the attachments,
 * bodies and code page from controller_. Either may be null, and a getter that needs the absent
 * one logs this and returns E_FAIL. A null output pointer gives E_POINTER before anything is
 * written. Strings and streams handed out belong to the caller. LogMessageData reads the message
 * through these same getters, with logging suspended, and then writes a summary.
 */
#include "COEReceivedMessage.h"

#include "KrDecryptionController.h"
#include "KrGUIHandler.h"
#include "baselib/KrLogging.h"
#include "platform/com_bstr.h"
#include "platform/com_stream.h"
#include "platform/core_string.h"

namespace {

// Takes the failures and the message summary; the channel below takes only the body lengths.
constexpr char kChannel[] = "KROE.COEReceivedMessage";
constexpr char kVerboseChannel[] = "KROEVerbose.COEReceivedMessage";

// The getters call this only when they fail, so a successful call leaves no line of its own.
void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

BSTR NewBstr(const std::u16string& text)
{
    // The length is passed on, so NULs inside the text survive and an empty text gives an empty
    // BSTR, not a null one.
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace

STDMETHODIMP COEReceivedMessage::GetTypeInfoCount(UINT* count)
{
    // Zero tells the caller that the object offers no type information.
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP COEReceivedMessage::get_SenderAddress(BSTR* address)
{
    if (!address) return E_POINTER;
    *address = nullptr;
    if (!handler_) {
        Log(2, "COEReceivedMessage::get_SenderAddress", "get_SenderAddress: m_pGUIHandler is null.");
        return E_FAIL;
    }
    // A C++ exception must not cross the COM boundary, so it becomes E_FAIL here, with *address
    // still null.
    try {
        *address = NewBstr(handler_->GetFromAddressW());
        return S_OK;
    } catch (...) {
        Log(2, "COEReceivedMessage::get_SenderAddress", "get_SenderAddress: Some exception thrown");
        return E_FAIL;
    }
}

STDMETHODIMP COEReceivedMessage::get_ReceivedTime(ULONGLONG* time)
{
    if (!time) return E_POINTER;
    *time = 0;
    return S_OK;
}

// The count bounds get_AttachmentItem: valid indexes run from 0 to count - 1.
STDMETHODIMP COEReceivedMessage::get_AttachmentCount(LONG* count)
{
    if (!count) return E_POINTER;
    *count = 0;
    if (!controller_) {
        Log(2, "COEReceivedMessage::get_AttachmentCount", "get_AttachmentCount: m_pDecryptionController is null.");
        return E_FAIL;
    }
    *count = static_cast<LONG>(controller_->ReceivedAttachments().size());
    return S_OK;
}

// The outputs are filled only once the file is open, so a failure leaves no string or stream to
// release. *id is not cleared up front and has a meaning only after S_OK.
STDMETHODIMP COEReceivedMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    if (!id || !name || !stream) return E_POINTER;
    *stream = nullptr;
    *name = nullptr;
    if (!controller_) {
        Log(2, "COEReceivedMessage::get_AttachmentItem", "get_AttachmentItem: m_pDecryptionController is null.");
        return E_FAIL;
    }
    const auto& attachments = controller_->ReceivedAttachments();
    // With 3 attachments, 0 to 2 pass, while -1 and 3 are logged and refused.
    if (index < 0 || static_cast<std::size_t>(index) >= attachments.size()) {
        Log(2, "COEReceivedMessage::get_AttachmentItem",
            FormatString("get_AttachmentItem: index not in range. index = %ld, count = %lu", static_cast<long>(index),
                         static_cast<unsigned long>(attachments.size())));
        return E_FAIL;
    }
    const KrAttachmentInfo& attachment = *attachments[static_cast<std::size_t>(index)];
    IStream* file = nullptr;
    // Each call opens the attachment's file anew, for reading only, so each stream has its own
    // position. A success without a stream counts as a failure too.
    if (FAILED(SHCreateStreamOnFileW(attachment.path.c_str(), STGM_READ, &file)) || !file) {
        Log(2, "COEReceivedMessage::get_AttachmentItem",
            "get_AttachmentItem: Unable to create stream out of " + platform::U8(attachment.path) + ".");
        return E_FAIL;
    }
    *id = attachment.listIndex;
    *name = NewBstr(attachment.name);
    *stream = file;
    return S_OK;
}

// The body is handed out as HTML, the same text as get_HTMLBody gives. On E_FAIL the code page
// reads 65001, UTF-8, and both strings are null.
STDMETHODIMP COEReceivedMessage::get_Body(BSTR* format, LONG* originalCodepage, BSTR* body)
{
    if (!format || !originalCodepage || !body) return E_POINTER;
    *format = nullptr;
    *body = nullptr;
    *originalCodepage = 65001;
    if (!controller_) {
        Log(2, "COEReceivedMessage::get_Body", "get_Body: m_pDecryptionController is null.");
        return E_FAIL;
    }
    *format = SysAllocString(u"text/html");
    *originalCodepage = controller_->ReceivedCodePage();
    *body = NewBstr(controller_->ReceivedHtml());
    return S_OK;
}

STDMETHODIMP COEReceivedMessage::get_SenderAddressCount(LONG* count)
{
    // One sender, counted without asking handler_; with no handler, get_SenderAddressItem still
    // fails for index 0.
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

STDMETHODIMP COEReceivedMessage::get_SenderAddressItem(LONG index, BSTR* address)
{
    if (!address) return E_POINTER;
    *address = nullptr;
    if (!handler_) {
        Log(2, "COEReceivedMessage::get_SenderAddressItem", "get_SenderAddressItem: m_pGUIHandler is null.");
        return E_FAIL;
    }
    if (index != 0) {
        Log(2, "COEReceivedMessage::get_SenderAddressItem",
            FormatString("get_SenderAddressItem: index not in range. index = %ld", static_cast<long>(index)));
        return E_FAIL;
    }
    // Index 0 is the single sender, so the reading and its exception handling stay in one place.
    return get_SenderAddress(address);
}

// Differs from get_HTMLBody only in the text it takes; both report the same code page.
STDMETHODIMP COEReceivedMessage::get_TextBody(LONG* originalCodepage, BSTR* body)
{
    if (!originalCodepage || !body) return E_POINTER;
    *body = nullptr;
    *originalCodepage = 65001;
    if (!controller_) {
        Log(2, "COEReceivedMessage::get_TextBody", "get_TextBody: m_pDecryptionController is null.");
        return E_FAIL;
    }
    *originalCodepage = controller_->ReceivedCodePage();
    *body = NewBstr(controller_->ReceivedText());
    return S_OK;
}

STDMETHODIMP COEReceivedMessage::get_HTMLBody(LONG* originalCodepage, BSTR* body)
{
    if (!originalCodepage || !body) return E_POINTER;
    *body = nullptr;
    *originalCodepage = 65001;
    if (!controller_) {
        Log(2, "COEReceivedMessage::get_HTMLBody", "get_HTMLBody: m_pDecryptionController is null.");
        return E_FAIL;
    }
    *originalCodepage = controller_->ReceivedCodePage();
    *body = NewBstr(controller_->ReceivedHtml());
    return S_OK;
}

// A message's bodies are its reader's: the log gets their lengths, never their text.
STDMETHODIMP COEReceivedMessage::LogMessageData()
{
    // Declared outside the lambda, so that what was gathered before a failure is still logged.
    std::u16string from, names;
    std::size_t textLength = 0, htmlLength = 0;
    LONG attachments = 0;
    int codePage = 0;
    KrLoggingManager& logging = KrLoggingManager::Module();
    // Remembered so that a suspension made by the caller stays in force after this method.
    bool wasSuspended = logging.Suspended();
    logging.Suspend();
    // In a lambda, so that a return on failure ends only the gathering and the Resume below is
    // still reached. If the text body fails, for instance, sender and attachments are logged and
    // both lengths are 0.
    [&] {
        platform::com::Bstr text;
        if (FAILED(get_SenderAddress(&text))) return;
        from = text.View();
        if (FAILED(get_AttachmentCount(&attachments))) return;
        for (LONG i = 0; i < attachments; ++i) {
            LONG id = 0;
            platform::com::Bstr name;
            IUnknown* stream = nullptr;
            if (FAILED(get_AttachmentItem(i, &id, &name, &stream))) return;
            // Only the name is wanted. The stream is not null here, as get_AttachmentItem fails
            // when it has none.
            stream->Release();
            names += std::u16string(name.View()) + u";";
        }
        LONG page = 0;
        platform::com::Bstr body;
        if (FAILED(get_TextBody(&page, &body))) return;
        textLength = body.View().size();
        platform::com::Bstr html;
        if (FAILED(get_HTMLBody(&page, &html))) return;
        std::u16string_view cut = html.View();
        // The length counts from the body tag, without the head: "<html><body>Hi</body></html>"
        // has 28 characters and gives 22. The tag is sought without its ">", so one with
        // attributes matches too. With none of the three spellings the whole text counts.
        for (const char16_t* tag : {u"<body", u"<Body", u"<BODY"}) {
            std::size_t at = cut.find(tag);
            if (at != std::u16string_view::npos) {
                cut = cut.substr(at);
                break;
            }
        }
        htmlLength = cut.size();
        // This is the decrypted body's own code page, not the one the getters put in page.
        codePage = controller_ ? controller_->DecryptedBodyCodePage() : 0;
    }();
    // Has to come before the loggers below, which would otherwise write while logging is still
    // suspended.
    if (!wasSuspended) logging.Resume();

    KrScopeLogger trace(kChannel, "COEReceivedMessage::LogMessageData", 5);
    trace.WriteAt(5, "Logging Received Message Data:");
    trace.WriteAt(5, "From Address: " + platform::U8(from));
    if (attachments > 0) {
        trace.WriteAt(5, "Attachments: Yes");
        trace.WriteAt(5, FormatString("# of Attachments: %ld", static_cast<long>(attachments)));
        trace.WriteAt(5, "AttachmentNames: " + platform::U8(names));
    } else {
        trace.WriteAt(5, "Attachments: No");
    }
    trace.WriteAt(5, FormatString("Original Body CodePage: %d", codePage));
    KrScopeLogger verbose(kVerboseChannel, "COEReceivedMessage::LogMessageData", 5);
    verbose.WriteAt(5, FormatString("Text Body: %lu characters", static_cast<unsigned long>(textLength)));
    verbose.WriteAt(5, FormatString("HTML Body: %lu characters", static_cast<unsigned long>(htmlLength)));
    return S_OK;
}
