// The message decryptor's format steps: one per protected form, each reading one protected input
// with its reader and writing what it recovers into the result message, and the footer the policy
// adds to every decrypted body.
#include <openssl/crypto.h>

#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "engine_common.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/KrIdentityPrinter.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace {

constexpr uint32_t kPageFeed = 1024;
// The Windows code page number of UTF-8, used where a reader names no charset.
constexpr UINT kUtf8 = 65001;

// Clear content leaves no copy behind in memory that goes back to the heap.
class Wiped {
public:
    // Holds a reference, not a copy, and clears what the string contains when the scope ends.
    // Declare it after the string it guards: destruction runs in reverse order, so the string must
    // still exist when this destructor runs.
    explicit Wiped(std::string& text) : text_(text) {}
    ~Wiped() { OPENSSL_cleanse(text_.data(), text_.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    std::string& text_;
};

// What a reader writes, collected in memory for a result that needs it whole.
class CollectedOutput : public KrOutputStream {
public:
    // The destructor body runs before the member is destroyed, so the buffer is still there to be
    // cleared.
    ~CollectedOutput() override { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    void WriteBytes(const void* buffer, uint32_t count) override
    {
        bytes.append(static_cast<const char*>(buffer), count);
    }
    std::string bytes;
};

KrStringList WideList(const std::vector<std::string>& list)
{
    KrStringList out;
    for (const std::string& entry : list) out.push_back(KrBase::WStringFromUTF8(entry));
    return out;
}

// The fallback serves both a missing charset and the lookup of a named one, so callers can chain
// it: the original charset falls back to the body's code page, and that to UTF-8.
UINT CodePageOf(const std::string& charset, UINT fallback)
{
    return charset.empty() ? fallback : KrBase::CodepageFromCharset(charset, fallback);
}

// Everything the selected entry holds, piece by piece, until the reader ends it.
template <class Sink>
void DrainEntry(ToskQLNReader& reader, Sink&& sink)
{
    for (;;) {
        reader.EnsureOutputBuffer();
        uint32_t produced = 0;
        try {
            // No input is given; the call just asks for more of the selected entry. The reader
            // signals the end by exception, so that one status is the normal way out of the loop
            // and others go on to the caller.
            produced = reader.Update(nullptr, 0);
        } catch (const ToskException& e) {
            if (e.Code() == TN_ERROR_END_OF_STREAM) return;
            throw;
        }
        // A round that produces nothing is not the end, it is merely skipped.
        if (produced > 0 && reader.Output()) sink(reader.Output(), produced);
    }
}

}  // namespace

std::shared_ptr<ToskTransport> KrMessageDecryptorImpl2::NewReaderTransport(const std::shared_ptr<ToskLib>& lib)
{
    return krengine::NewTransport(lib, user_, krengine::ParamTimeout(store_));
}

// Meant for display, so a failure of any kind gives back the name as it came instead of stopping
// the decryption.
std::u16string KrMessageDecryptorImpl2::PrintableDistrict(const std::u16string& district)
{
    try {
        auto printer = std::make_shared<KrIdentityPrinterImpl>();
        printer->SetStored(store_);
        printer->SetUser(user_);
        return printer->PrintDistrictName(district);
    } catch (...) {
        return district;
    }
}

// Grades the signature after the content is already in the sink. Nothing thrown while grading gets
// out, not even a status DecryptToSink would otherwise act on, so a message that decrypted does
// not become undecrypted because its signature could not be judged.
template <class Reader>
void KrMessageDecryptorImpl2::GradePart(const std::shared_ptr<KrArchivedMessage>& sink,
                                        const std::shared_ptr<Reader>& reader, const char* step)
{
    try {
        UpdateSignatureCodeAndMessageInSinkFromReader(sink, reader, received_, user_, store_, logger_);
    } catch (const ToskException& e) {
        Log(3, FormatString("%s: Ignoring ToskException %d while grading the signature.", step, e.Code()));
    } catch (...) {
        Log(3, std::string(step) + ": Ignoring a failure while grading the signature.");
    }
}

// Lowers the sink's grade when an attachment's content does not match its signature. It is called
// after GradePart and may replace a better grade. A sink already graded fraudulent is left alone,
// which keeps the text written for the first damaged part.
template <class Reader>
void KrMessageDecryptorImpl2::CheckAttachmentContent(const std::shared_ptr<KrArchivedMessage>& sink,
                                                     const std::shared_ptr<Reader>& reader, const char* step)
{
    if (reader->ContentIntact()) return;
    Log(2, std::string(step) + ": The attachment's content is not what its signer signed.");
    if (sink->SignatureCode() == krtoskglobal::kSignatureFraudulent) return;
    // The code is set before the sender is looked up and the text is written, so the grade stands
    // even if there is no user or no sender to name.
    sink->SetSignatureCode(krtoskglobal::kSignatureFraudulent);
    std::u16string sender;
    try {
        if (received_) {
            const KrStringList senders = received_->SenderAddresses();
            if (!senders.empty()) sender = senders.front();
        }
    } catch (...) {
        // The text is then written with an empty sender; the senders are not worth losing the
        // warning for.
        Log(3, std::string(step) + ": The senders could not be had for the damaged grade's text.");
    }
    if (user_)
        WriteSignatureTextAndSignerToSink(sink, reader, sender, user_, store_, krtoskglobal::kSignatureFraudulent,
                                          logger_);
}

// Runs one reader over the body in three passes: a scan up to the recipient, a call that learns
// the clear size, and the read itself. True means the body is in the sink and `version` is set.
// False leaves `version` alone, and `overlay` then tells whether the body looked protected.
bool KrMessageDecryptorImpl2::DecryptBodyToSink(int& version, const std::string& body,
                                                const std::shared_ptr<KrArchivedMessage>& sink, bool& overlay)
{
    Log(4, "DecryptBodyToSink: Entering.");
    // Assumed until shown otherwise, so that a body that breaks off before its recipient still has
    // the attachments searched.
    overlay = true;
    if (body.empty()) {
        overlay = false;
        return false;
    }
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw KrDecryptException();
    std::shared_ptr<ToskPostvaneReader> reader = lib->NewPostvaneReader();
    if (!reader) throw KrDecryptException();
    reader->SetTransport(NewReaderTransport(lib));
    if (const int status = TnPostvaneReadInit(reader->Handle()); status != 0) throw ToskException(status, logger_);

    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    const uint32_t length = static_cast<uint32_t>(body.size());
    uint32_t consumed = 0, produced = 0;
    // Scan: the reader stops where it needs the recipient.
    try {
        // With no output buffer this call cannot deliver text. Stopping for a recipient arrives as
        // an exception, so a normal return means that the input ran out first.
        reader->ReadFinal(data, length, &consumed, nullptr, 0, &produced);
        Log(5, "DecryptBodyToSink: The body ended before any recipient was asked for.");
        Log(4, "DecryptBodyToSink: Exiting.");
        return false;
    } catch (const ToskException& e) {
        if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) {
            // One status alone says that the text is not in a protected format. With any other the
            // body counts as protected but unreadable, and the caller goes on to the attachments.
            overlay = e.Code() != TN_ERROR_NOT_SPECIFIED_FORMAT;
            Log(5, FormatString("DecryptBodyToSink: Not decrypted (status %d, overlay %d).", e.Code(), overlay));
            Log(4, "DecryptBodyToSink: Exiting.");
            return false;
        }
    } catch (...) {
        throw ToskException(TN_ERROR_GENERAL, logger_);
    }
    // The count becomes an offset into the body. A value beyond the length would make the unsigned
    // `length - offset` below wrap to a huge size.
    if (consumed > length) throw ToskException(TN_ERROR_GENERAL, logger_);
    uint32_t offset = consumed;

    // Has to come between the scan and the sizing call: the reader stopped to wait for this choice
    // and cannot go on to the clear content without it.
    PickRecipientInReader(reader, user_, store_);

    // Size: the reader tells how much clear content the rest gives.
    uint32_t needed = 0;
    consumed = 0;
    try {
        // A zero-sized buffer is offered on purpose. The "buffer too small" status is the expected
        // answer and brings the size in `needed`, while a normal return means there is no clear
        // content, hence the reset to 0.
        reader->ReadFinal(data + offset, length - offset, &consumed, nullptr, 0, &needed);
        needed = 0;
    } catch (const ToskException& e) {
        if (e.Code() != TN_ERROR_BUFFER_TOO_SMALL) throw;
    } catch (...) {
        throw ToskException(TN_ERROR_GENERAL, logger_);
    }
    if (consumed > length - offset) throw ToskException(TN_ERROR_GENERAL, logger_);
    // Input taken during the sizing call is not offered again; the read below goes on behind it.
    offset += consumed;

    // Read: one buffer of exactly that size. A reader hands out what it holds before it takes more
    // input, so the rest of the text may need further calls until the reader takes no more.
    std::string plain(needed, '\0');
    Wiped wipe(plain);
    uint32_t written = 0;
    for (;;) {
        consumed = 0;
        produced = 0;
        try {
            // The output pointer is null when nothing is expected, in line with the zero size
            // passed beside it.
            reader->ReadFinal(data + offset, length - offset, &consumed,
                              needed ? reinterpret_cast<unsigned char*>(plain.data()) + written : nullptr,
                              needed - written, &produced);
        } catch (const ToskException& e) {
            Log(2, FormatString("DecryptBodyToSink: Reading the body failed (%d).", e.Code()));
            throw ToskException(TN_ERROR_GENERAL, logger_);
        } catch (...) {
            throw ToskException(TN_ERROR_GENERAL, logger_);
        }
        // Tested before either counter moves, which keeps `offset` within `length` and `written`
        // within `needed`, so that neither unsigned difference can wrap.
        if (consumed > length - offset || produced > needed - written) throw ToskException(TN_ERROR_GENERAL, logger_);
        offset += consumed;
        written += produced;
        // The second condition ends the loop when text follows the message. If the message stops
        // at byte 5000 of 5001, the next call takes and gives nothing; waiting for the offset to
        // reach 5001 would never end.
        if (offset == length || (consumed == 0 && produced == 0)) break;
    }
    // A short result is treated as a failure, since the rest of `plain` would still be the zero
    // bytes it was created with.
    if (written != needed) {
        Log(2, FormatString("DecryptBodyToSink: The reader gave %u of %u bytes.", written, needed));
        throw ToskException(TN_ERROR_GENERAL, logger_);
    }
    // Text after the message's end (the line break added above, a mail server's footer) is no
    // part of it.
    if (offset != length)
        Log(5, FormatString("DecryptBodyToSink: %u bytes after the message left unread.", length - offset));

    const std::string format = KrBase::LoweredStringA(reader->ContentType());
    const UINT codePage = CodePageOf(reader->Charset(), kUtf8);
    const UINT originalCodePage = CodePageOf(reader->OriginalCharset(), codePage);
    const std::u16string signer = KrBase::WStringFromUTF8(reader->SignerName());
    const std::u16string district = KrBase::WStringFromUTF8(reader->SignerDistrict());
    {
        // The converted text is a second clear copy and gets its own guard. The inner block ends
        // its life as soon as the sink has been given it.
        std::string converted = ConvertBodyForSink(plain, format, codePage);
        Wiped wipeConverted(converted);
        sink->SetBody(converted, format, format, codePage, originalCodePage);
    }
    sink->SetSignerAddress(signer);
    sink->SetSigningDistrict(district);
    sink->SetPrintedSigningDistrict(PrintableDistrict(district));
    GradePart(sink, reader, "DecryptBodyToSink");
    // Set last, on success only; DecryptToSink passes it to DecryptAttachmentsToSink to pick the
    // attachment format.
    version = static_cast<int>(reader->Version());
    if (store_) store_->SynchronizeData();
    Log(4, "DecryptBodyToSink: Exiting.");
    return true;
}

// Reads a page that holds body and attachments together. The whole page is fed in first, then a
// recipient is picked, the body is selected and drained, and the attachments follow one at a time.
// The signature is graded at the end.
void KrMessageDecryptorImpl2::DecryptQLNToSink(std::shared_ptr<KrInputStream> stream,
                                               const std::shared_ptr<KrArchivedMessage>& sink)
{
    Log(4, "DecryptQLNToSink: Entering.");
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw KrDecryptException();
    std::shared_ptr<ToskQLNReader> reader = lib->NewQLN2Reader();
    if (!reader) throw KrDecryptException();
    reader->SetTransport(NewReaderTransport(lib));
    reader->ReadInit();

    unsigned char piece[kPageFeed];
    for (;;) {
        const uint32_t read = stream->ReadBytes(piece, kPageFeed);
        if (read == 0) break;
        // The page is fed to its end before anything is selected. Clear content is fetched later,
        // entry by entry, through DrainEntry.
        reader->Update(piece, read);
    }

    try {
        // This first selection is expected to fail with the request for a recipient. Any other
        // failure is passed on as an unprotected attachment, and it is logged unless the status
        // merely says that the input is no valid page.
        reader->SelectBody();
    } catch (const ToskException& e) {
        if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) {
            if (e.Code() != TN_ERROR_INVALID_QLN_MSG && e.Code() != TN_ERROR_INVALID_QLN_INPUT)
                Log(2, FormatString("DecryptQLNToSink: The page's body could not be selected (%d).", e.Code()));
            throw KrAttachmentInsecureException();
        }
    }
    PickRecipientInReader(reader, user_, store_);
    try {
        // The same call again, now with a recipient chosen, opens the body for draining.
        reader->SelectBody();
    } catch (ToskException& e) {
        if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
            // The reader still knows whom it tried. DecryptToSink reads both properties for its
            // "not authorized" text.
            e.SetProperty("account", reader->ChosenName());
            e.SetProperty("district", reader->ChosenDistrict());
        }
        // Rethrows the caught object itself, which was caught by reference, so the properties just
        // added travel with it.
        throw;
    }

    const std::string format = KrBase::LoweredStringA(reader->ContentType());
    const UINT codePage = CodePageOf(reader->Charset(), kUtf8);
    const UINT originalCodePage = CodePageOf(reader->OriginalCharset(), codePage);

    std::string body;
    Wiped wipeBody(body);
    // The body is collected whole because the footer may have to go in near its end.
    DrainEntry(*reader, [&](const unsigned char* bytes, uint32_t count) {
        body.append(reinterpret_cast<const char*>(bytes), count);
    });
    {
        std::string converted = ConvertBodyForSink(body, format, codePage);
        Wiped wipeConverted(converted);
        sink->SetBody(converted, format, format, codePage, originalCodePage);
    }

    sink->AddToAddress(WideList(reader->PrimaryRecipients()));
    sink->AddCcAddress(WideList(reader->CCRecipients()));
    const std::u16string signer = KrBase::WStringFromUTF8(reader->SignerName());
    const std::u16string district = KrBase::WStringFromUTF8(reader->SignerDistrict());
    // The page's signer serves as both sender and signer of the result.
    sink->SetSenderAddress(signer);
    sink->SetSignerAddress(signer);
    sink->SetSigningDistrict(district);
    sink->SetPrintedSigningDistrict(PrintableDistrict(district));

    const uint32_t count = reader->AttachmentCount();
    for (uint32_t i = 0; i < count; ++i) {
        reader->SelectAttachment(i);
        // The name comes from inside the message: only a bare file name reaches the mail client.
        const std::u16string name = KrSafeFileName(KrBase::WStringFromUTF8(reader->FileName()));
        std::shared_ptr<KrArchivedAttachment> attachment = sink->NewAttachment(i, name);
        attachment->Load();
        std::shared_ptr<KrOutputStream> output = attachment->OutputStream();
        // The pieces go to the attachment's stream as they are produced, unlike the separately
        // protected files, which are first collected in a string.
        DrainEntry(*reader,
                   [&](const unsigned char* bytes, uint32_t produced) { output->WriteBytes(bytes, produced); });
    }
    // The read is finished before GradePart asks the reader about the signature.
    reader->ReadFinalNoOutput();
    GradePart(sink, reader, "DecryptQLNToSink");
    Log(4, "DecryptQLNToSink: Exiting.");
}

// The part shared by both kinds of separately protected file. The reader is fed until it asks for
// a recipient, the choice is made, and the same stream is then read on from where it stood. The
// clear content is returned whole, and the caller has to wipe it.
template <class Reader>
static std::string ReadProtectedFile(const std::shared_ptr<Reader>& reader,
                                     const std::shared_ptr<KrInputStream>& stream, const std::shared_ptr<KrUser>& user,
                                     const std::shared_ptr<KrStored>& store)
{
    StartReading(*reader);
    UpdateReaderUntilRecipientChoiceEvent(reader, stream);
    PickRecipientInReader(reader, user, store);
    std::string plain;
    krtoskglobal::FeedUntilDone(*reader, *stream, [&](const unsigned char* bytes, uint32_t count) {
        plain.append(reinterpret_cast<const char*>(bytes), count);
    });
    return plain;
}

// The result is written under the file name found by the reader, not the attachment's outer name,
// and is reduced to a bare name first. That name is asked for after the file has been read.
void KrMessageDecryptorImpl2::DecryptWPXToSink(std::shared_ptr<KrInputStream> stream, uint32_t id,
                                               const std::shared_ptr<KrArchivedMessage>& sink)
{
    Log(4, "DecryptWPXToSink: Entering.");
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw KrDecryptException();
    std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
    if (!reader) throw KrDecryptException();
    reader->SetTransport(NewReaderTransport(lib));
    std::string plain = ReadProtectedFile(reader, stream, user_, store_);
    Wiped wipe(plain);
    WriteStringAsAttachment(plain, sink, KrSafeFileName(KrBase::WStringFromUTF8(reader->FileName())), id);
    GradePart(sink, reader, "DecryptWPXToSink");
    // Comes after GradePart so that the damaged grade has the last word on this attachment.
    CheckAttachmentContent(sink, reader, "DecryptWPXToSink");
    Log(4, "DecryptWPXToSink: Exiting.");
}

// Does for the HTML-wrapped form what DecryptWPXToSink does for the plain file. The reader
// differs; the order of reading, writing, grading and checking is the same and has to stay so.
void KrMessageDecryptorImpl2::DecryptWPXHTMLToSink(std::shared_ptr<KrInputStream> stream, uint32_t id,
                                                   const std::shared_ptr<KrArchivedMessage>& sink)
{
    Log(4, "DecryptWPXHTMLToSink: Entering.");
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw KrDecryptException();
    std::shared_ptr<ToskQLNReader> reader = lib->NewQLNReader();
    if (!reader) throw KrDecryptException();
    reader->SetTransport(NewReaderTransport(lib));
    std::string plain = ReadProtectedFile(reader, stream, user_, store_);
    Wiped wipe(plain);
    WriteStringAsAttachment(plain, sink, KrSafeFileName(KrBase::WStringFromUTF8(reader->FileName())), id);
    GradePart(sink, reader, "DecryptWPXHTMLToSink");
    CheckAttachmentContent(sink, reader, "DecryptWPXHTMLToSink");
    Log(4, "DecryptWPXHTMLToSink: Exiting.");
}

// Reads a version 1 message page, which gives a body, a subject and names but no attachments of
// its own.
void KrMessageDecryptorImpl2::DecryptWPRHTMLToSink(std::shared_ptr<KrInputStream> stream,
                                                   const std::shared_ptr<KrArchivedMessage>& sink)
{
    Log(4, "DecryptWPRHTMLToSink: Entering.");
    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    if (!lib) throw KrDecryptException();
    std::shared_ptr<ToskQLNReader> reader = lib->NewQLNReader();
    if (!reader) throw KrDecryptException();
    reader->SetTransport(NewReaderTransport(lib));
    // Collected in memory because SetBody takes the text in one piece. The buffer is cleared when
    // the last reference goes, normally at the end of this method.
    auto output = std::make_shared<CollectedOutput>();
    GetOutputFromInput(std::static_pointer_cast<KrOutputStream>(output), stream, user_, store_, reader);
    // The reader page holds the message as plain text whatever the sender wrote.
    sink->SetBody(output->bytes, "text/plain", "text/plain", kUtf8, kUtf8);
    sink->SetSubject(reader->Subject());
    sink->AddToAddress(WideList(reader->RecipientNames()));
    sink->SetSenderAddress(KrBase::WStringFromUTF8(reader->SignerName()));
    // Shown first and graded after, as every other form: a page whose text is not what its signer
    // signed gets the damaged grade and its notice.
    GradePart(sink, reader, "DecryptWPRHTMLToSink");
    Log(4, "DecryptWPRHTMLToSink: Exiting.");
}

// `id` is the attachment's id in the received message, so the clear file can be matched to the
// protected one it came from. Empty content still creates the attachment, with a write of 0 bytes.
void KrMessageDecryptorImpl2::WriteStringAsAttachment(const std::string& bytes,
                                                      const std::shared_ptr<KrArchivedMessage>& sink,
                                                      const std::u16string& name, uint32_t id)
{
    std::shared_ptr<KrArchivedAttachment> attachment = sink->NewAttachment(id, name);
    std::shared_ptr<KrOutputStream> output = attachment->OutputStream();
    output->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---- the footer ----

std::string KrMessageDecryptorImpl2::PlainTextFooter(UINT codePage)
{
    std::shared_ptr<KrStored::Policy> policy = Policy();
    const std::u16string footer = policy ? policy->MessageFooter() : std::u16string();
    // Without a policy or a footer text nothing is added, not even the separating line.
    if (footer.empty()) return {};
    // The footer is joined to a body that is already bytes in this code page, so it has to be
    // converted to the same one. It starts with a line break and 40 hyphens on a line of their
    // own.
    return KrBase::CPStringFromW(u"\r\n" + std::u16string(40, u'-') + u"\r\n" + footer, codePage);
}

std::string KrMessageDecryptorImpl2::HtmlFooter(UINT codePage)
{
    std::shared_ptr<KrStored::Policy> policy = Policy();
    std::u16string footer = policy ? policy->MessageFooter() : std::u16string();
    // The order matters. The ampersand goes first because later entries bring in ampersands of
    // their own: done last, it would escape an already escaped less-than sign a second time. The
    // two-character line break goes before the single one, or a stray carriage return would be
    // left beside each break.
    static const std::pair<std::u16string, std::u16string> kEscapes[] = {
        {u"&", u"&amp;"}, {u"\"", u"&quot;"}, {u"'", u"&#039;"}, {u"<", u"&lt;"},
        {u">", u"&gt;"},  {u"\r\n", u"<br>"}, {u"\n", u"<br>"},
    };
    for (const auto& [from, to] : kEscapes) KrBase::ReplaceAll(footer, from, to);
    // The frame is added after escaping, or its own tags would be shown as text. An empty footer
    // stays empty, so no bare rule appears under the body.
    if (!footer.empty()) footer = u"<pre><hr><br>" + footer + u"</pre>";
    return KrBase::CPStringFromW(footer, codePage);
}

// Returns a copy of the body with the policy's footer. Anything other than plain text is handled
// as HTML.
std::string KrMessageDecryptorImpl2::ConvertBodyForSink(const std::string& body, const std::string& format,
                                                        UINT codePage)
{
    std::string result = body;
    try {
        if (KrBase::LoweredStringA(format) == "text/plain") {
            result += PlainTextFooter(codePage);
        } else {
            // The last closing body tag is used, since a quoted message may bring earlier ones. It
            // is looked for in upper case, then in lower case; without either the footer goes at
            // the very end. With the tag at position 120 of a 134-byte body, the footer is
            // inserted at 120 and the remaining 14 bytes follow it. The position fits `result`
            // because that is still an unchanged copy.
            size_t at = body.rfind("</BODY>");
            if (at == std::string::npos) at = body.rfind("</body>");
            const std::string footer = HtmlFooter(codePage);
            result.insert(at == std::string::npos ? result.size() : at, footer);
        }
    } catch (...) {
        // The footer is built before `result` is touched, so if building it fails the body goes on
        // as it was.
        Log(3, "ConvertBodyForSink: Ignoring a failure while adding the footer.");
    }
    return result;
}
