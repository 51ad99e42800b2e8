/*
 * Presents COM message objects through the engine's message and attachment interfaces, converting
 * BSTRs and streams on the way. Reading a received message ignores the call results, so a value
 * that was not delivered reads as empty or zero; its attachments are fetched once per index and
 * kept. In an archived message the subject, version, body and attachments are checked, and a
 * failed call becomes an exception, while the address and signature fields are passed on
 * unchecked. Archived attachments load on first use, and all their streams work on one underlying
 * IStream.
 */
#include "adapters/KrMessageAdapters.h"

#include <stdexcept>

#include "adapters/ComText.h"
#include "baselib/KrBase.h"

using krcom2::FromBstr;
using krcom2::ToBstr;
using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// Only failure codes throw; other success codes such as S_FALSE pass. The text given becomes the
// message of the exception.
void Check(HRESULT hr, const char* what)
{
    if (FAILED(hr)) throw std::runtime_error(what);
}

// A string field read through `get` (never set reads as empty).
template <class Get>
std::u16string ReadText(Get&& get)
{
    // Stays null when the getter delivers nothing, which FromBstr turns into an empty text.
    Bstr text;
    get(&text);
    return FromBstr(text.Get());
}

// The length of the list is the reported count: an item that cannot be read still adds an empty
// text, so positions match the message. A count that is missing, zero or negative gives an empty
// list.
template <class Count, class Item>
KrStringList ReadList(Count&& count, Item&& item)
{
    LONG n = 0;
    count(&n);
    KrStringList list;
    for (LONG i = 0; i < n; ++i) {
        Bstr text;
        item(i, &text);
        list.push_back(FromBstr(text.Get()));
    }
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KrReceivedMessageKrCOM2Impl
// ---------------------------------------------------------------------------------------------
uint64_t KrReceivedMessageKrCOM2Impl::ReceivedTime()
{
    ULONGLONG time = 0;
    message_->get_ReceivedTime(&time);
    return time;
}

KrStringList KrReceivedMessageKrCOM2Impl::SenderAddresses()
{
    KrStringList senders = ReadList([&](LONG* n) { message_->get_SenderAddressCount(n); },
                                    [&](LONG i, BSTR* s) { message_->get_SenderAddressItem(i, s); });
    // Lowered here, so callers can compare senders without regard to case. The address lists of an
    // archived message are handed on as stored.
    for (auto& sender : senders) sender = KrBase::LoweredString(sender);
    return senders;
}

std::string KrReceivedMessageKrCOM2Impl::TextBody()
{
    LONG codePage = 0;  // reported, not used: hosts hand the text as UTF-16
    return KrBase::UTF8StringFromW(ReadText([&](BSTR* b) { message_->get_TextBody(&codePage, b); }));
}

std::string KrReceivedMessageKrCOM2Impl::HTMLBody()
{
    LONG codePage = 0;
    return KrBase::UTF8StringFromW(ReadText([&](BSTR* b) { message_->get_HTMLBody(&codePage, b); }));
}

uint32_t KrReceivedMessageKrCOM2Impl::AttachmentCount()
{
    LONG count = 0;
    message_->get_AttachmentCount(&count);
    // A negative count must not reach the cast: -1 would turn into 4294967295 attachments.
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// Gets stream, name and id in one call and keeps them, so the three accessors agree. Asking twice
// for the stream of an index gives the same object, which goes on from where the last reader
// stopped.
const KrReceivedMessageKrCOM2Impl::Attachment& KrReceivedMessageKrCOM2Impl::Fetch(uint32_t index)
{
    auto it = attachments_.find(index);
    if (it != attachments_.end()) return it->second;
    LONG id = 0;
    Bstr name;
    ComPtr<IUnknown> object;
    message_->get_AttachmentItem(static_cast<LONG>(index), &id, &name, &object);
    ComPtr<IStream> stream;
    // An attachment without an object or without IStream is kept with a null stream under its
    // wrapper, whereas the archived attachment throws in that case.
    if (object) object.As(&stream);
    Attachment a;
    a.stream = std::make_shared<KrInputStreamIStreamImpl>(stream.Get());
    a.name = FromBstr(name.Get());
    a.id = static_cast<uint32_t>(id);
    return attachments_.emplace(index, std::move(a)).first->second;
}

std::shared_ptr<KrInputStream> KrReceivedMessageKrCOM2Impl::AttachmentInputStream(uint32_t index)
{
    return Fetch(index).stream;
}

std::u16string KrReceivedMessageKrCOM2Impl::AttachmentName(uint32_t index)
{
    return Fetch(index).name;
}

uint32_t KrReceivedMessageKrCOM2Impl::AttachmentId(uint32_t index)
{
    return Fetch(index).id;
}

// ---------------------------------------------------------------------------------------------
// KrArchivedAttachmentITMImpl
// ---------------------------------------------------------------------------------------------
KrArchivedAttachmentITMImpl::KrArchivedAttachmentITMImpl(ITemporaryMessage* message, LONG index)
    : message_(message), index_(index)
{
}

// Called first by each accessor that needs the attachment, so failures show up there and not in
// the constructor.
void KrArchivedAttachmentITMImpl::Load()
{
    // The stream doubles as the mark that the attachment is loaded.
    if (stream_) return;
    LONG id = 0;
    Bstr name;
    ComPtr<IUnknown> object;
    Check(message_->get_AttachmentItem(index_, &id, &name, &object), "attachment not available");
    ComPtr<IStream> stream;
    if (!object || FAILED(object.As(&stream))) throw std::runtime_error("attachment has no stream");
    // Nothing is stored before both checks have passed, so after a failure the object is still
    // unloaded and the next call tries again.
    stream_ = stream;
    id_ = id;
    name_ = FromBstr(name.Get());
}

std::shared_ptr<KrOutputStream> KrArchivedAttachmentITMImpl::OutputStream()
{
    Load();
    // A new wrapper each time, but round the same IStream: the position is shared with earlier
    // wrappers and with those from InputStream.
    return std::make_shared<KrOutputStreamIStreamImpl>(stream_.Get());
}

// Needed between writing and reading, because a stream from InputStream starts where the writing
// ended.
void KrArchivedAttachmentITMImpl::Rewind()
{
    Load();
    LARGE_INTEGER start{};
    Check(stream_->Seek(start, STREAM_SEEK_SET, nullptr), "attachment cannot be rewound");
}

std::shared_ptr<KrInputStream> KrArchivedAttachmentITMImpl::InputStream()
{
    Load();
    return std::make_shared<KrInputStreamIStreamImpl>(stream_.Get());
}

void KrArchivedAttachmentITMImpl::Unsupported1()
{
    throw std::runtime_error("not supported");
}

std::u16string KrArchivedAttachmentITMImpl::Name()
{
    Load();
    return name_;
}

void KrArchivedAttachmentITMImpl::Unsupported2()
{
    throw std::runtime_error("not supported");
}

uint32_t KrArchivedAttachmentITMImpl::Id()
{
    Load();
    // Undoes the cast in NewAttachment: 4294967295 is handed over as -1 and comes back as
    // 4294967295, provided the message returns the id unchanged.
    return static_cast<uint32_t>(id_);
}

// ---------------------------------------------------------------------------------------------
// KrArchivedMessageITMImpl
// ---------------------------------------------------------------------------------------------
KrArchivedMessageITMImpl::KrArchivedMessageITMImpl(ITemporaryMessage* message) : message_(message) {}

void KrArchivedMessageITMImpl::SetSubject(const std::string& subject)
{
    // The temporary BSTR lives until the end of the whole statement, so its pointer is valid
    // during the call. ToBstr stops at the first NUL, and so does the stored subject.
    Check(message_->put_Subject(ToBstr(KrBase::WStringFromA(subject)).Get()), "subject not stored");
}

std::string KrArchivedMessageITMImpl::Subject()
{
    Bstr subject;
    Check(message_->get_Subject(&subject), "subject not available");
    return KrBase::AStringFromW(FromBstr(subject.Get()));
}

void KrArchivedMessageITMImpl::SetVersion(int32_t version)
{
    Check(message_->put_Version(version), "version not stored");
}

int32_t KrArchivedMessageITMImpl::Version()
{
    LONG version = 0;
    Check(message_->get_Version(&version), "version not available");
    return version;
}

void KrArchivedMessageITMImpl::SetBody(const std::string& body, const std::string& format,
                                       const std::string& originalFormat, UINT codePage, UINT originalCodePage)
{
    // codePage serves only to decode the bytes here and is not stored. What the message remembers
    // is originalCodePage.
    Bstr text = ToBstr(KrBase::WStringFromCP(body, codePage));
    Bstr f = ToBstr(KrBase::WStringFromA(format));
    Bstr o = ToBstr(KrBase::WStringFromA(originalFormat));
    // put_Body takes the formats and the code page by address, so it gets the addresses of local
    // copies; f and o go on owning the strings.
    BSTR fp = f.Get(), op = o.Get();
    LONG cp = static_cast<LONG>(originalCodePage);
    Check(message_->put_Body(&fp, &op, &cp, text.Get()), "body not stored");
}

// Returns the text as UTF-8 whatever code page SetBody was given. The byte E9 stored with code
// page 1252 becomes U+00E9 and comes back as the two bytes C3 A9; originalCodePage is only
// reported.
std::string KrArchivedMessageITMImpl::Body(std::string& format, std::string& originalFormat, UINT& originalCodePage)
{
    BSTR f = nullptr, o = nullptr, b = nullptr;
    LONG cp = 0;
    HRESULT hr = message_->get_Body(&f, &o, &cp, &b);
    // The strings are taken over before the result is checked, so whatever the call did hand out
    // is freed even when Check throws. The caller's references are then still unchanged.
    Bstr fHeld, oHeld, bHeld;
    fHeld.Attach(f);
    oHeld.Attach(o);
    bHeld.Attach(b);
    Check(hr, "body not available");
    format = KrBase::AStringFromW(FromBstr(f));
    originalFormat = KrBase::AStringFromW(FromBstr(o));
    originalCodePage = static_cast<UINT>(cp);
    return KrBase::CPStringFromW(FromBstr(b), CP_UTF8);
}

// The message assigns the index, and the new object remembers only that; name and id are read back
// from the message when first asked for.
std::shared_ptr<KrArchivedAttachment> KrArchivedMessageITMImpl::NewAttachment(uint32_t id, const std::u16string& name)
{
    LONG index = 0;
    ComPtr<IUnknown> stream;  // dropped: the attachment fetches it again by index
    Check(message_->get_NewAttachmentItem(static_cast<LONG>(id), ToBstr(name).Get(), &index, &stream),
          "attachment not created");
    auto attachment = std::make_shared<KrArchivedAttachmentITMImpl>(message_.Get(), index);
    // The message keeps a share of its own, so the attachment lives on when the caller drops the
    // returned pointer.
    attachments_.push_back(attachment);
    return attachment;
}

void KrArchivedMessageITMImpl::Unsupported1()
{
    throw std::runtime_error("not supported");
}

void KrArchivedMessageITMImpl::Unsupported2()
{
    throw std::runtime_error("not supported");
}

KrStringList KrArchivedMessageITMImpl::ToAddresses()
{
    return ReadList([&](LONG* n) { message_->get_ToAddressCount(n); },
                    [&](LONG i, BSTR* s) { message_->get_ToAddressItem(i, s); });
}

void KrArchivedMessageITMImpl::AddToAddress(const KrStringList& addresses)
{
    // Each address goes in with the index -1, in the order of the list. An empty list makes no
    // call, and addresses already stored are not cleared here.
    for (const auto& a : addresses) message_->put_ToAddressItem(-1, ToBstr(a).Get());
}

KrStringList KrArchivedMessageITMImpl::CcAddresses()
{
    return ReadList([&](LONG* n) { message_->get_CcAddressCount(n); },
                    [&](LONG i, BSTR* s) { message_->get_CcAddressItem(i, s); });
}

void KrArchivedMessageITMImpl::AddCcAddress(const KrStringList& addresses)
{
    for (const auto& a : addresses) message_->put_CcAddressItem(-1, ToBstr(a).Get());
}

std::u16string KrArchivedMessageITMImpl::SenderAddress()
{
    return ReadText([&](BSTR* s) { message_->get_SenderAddress(s); });
}
void KrArchivedMessageITMImpl::SetSenderAddress(const std::u16string& address)
{
    // The result is not checked, unlike in SetSubject: a refused address raises no exception here.
    // ToBstr can still throw when memory runs out.
    message_->put_SenderAddress(ToBstr(address).Get());
}
std::u16string KrArchivedMessageITMImpl::SignerAddress()
{
    return ReadText([&](BSTR* s) { message_->get_SignerAddress(s); });
}
void KrArchivedMessageITMImpl::SetSignerAddress(const std::u16string& address)
{
    message_->put_SignerAddress(ToBstr(address).Get());
}
std::u16string KrArchivedMessageITMImpl::SigningDistrict()
{
    return ReadText([&](BSTR* s) { message_->get_SigningDistrict(s); });
}
void KrArchivedMessageITMImpl::SetSigningDistrict(const std::u16string& district)
{
    message_->put_SigningDistrict(ToBstr(district).Get());
}
std::u16string KrArchivedMessageITMImpl::PrintedSigningDistrict()
{
    // A property of its own beside SigningDistrict: setting one does not set the other here.
    return ReadText([&](BSTR* s) { message_->get_PrintedSigningDistrict(s); });
}
void KrArchivedMessageITMImpl::SetPrintedSigningDistrict(const std::u16string& district)
{
    message_->put_PrintedSigningDistrict(ToBstr(district).Get());
}
int32_t KrArchivedMessageITMImpl::SignatureCode()
{
    // Zero is also the answer when the call delivers nothing, so it cannot be told apart from a
    // stored 0.
    LONG code = 0;
    message_->get_SignatureCode(&code);
    return code;
}
void KrArchivedMessageITMImpl::SetSignatureCode(int32_t code)
{
    message_->put_SignatureCode(code);
}
std::u16string KrArchivedMessageITMImpl::SignatureMessage()
{
    return ReadText([&](BSTR* s) { message_->get_SignatureMessage(s); });
}
void KrArchivedMessageITMImpl::SetSignatureMessage(const std::u16string& text)
{
    // An empty text is passed as an empty, non-null BSTR. Read back, it looks the same as a
    // message that was never set.
    message_->put_SignatureMessage(ToBstr(text).Get());
}
