/*
 * Stands in for a mail host in tests: message objects answer COM getters from plain public members
 * a test fills beforehand, and keep what the code under test did to them. Strings and attachments
 * leave through a few shared helpers, so bounds and ownership follow one rule: the caller owns
 * each BSTR and stream it receives. Prompt calls are recorded by slot number, and their answers
 * come from members set earlier. A registration object puts a class factory in COM for its
 * lifetime, so prompt objects that other code creates by class id can still be reached by the
 * test.
 */
#include "host_messages.h"

#include <algorithm>

using platform::com::ComPtr;

namespace comcrypt {

namespace {

// The length is passed explicitly, so embedded NULs survive and empty text becomes a zero-length
// BSTR rather than a null one.
HRESULT Text(const std::u16string& text, BSTR* out)
{
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

HRESULT Item(const std::vector<std::u16string>& list, LONG i, BSTR* out)
{
    // With two entries, indexes 0 and 1 answer; -1 and 2 give E_INVALIDARG and leave the output
    // untouched.
    if (i < 0 || static_cast<size_t>(i) >= list.size()) return E_INVALIDARG;
    return Text(list[static_cast<size_t>(i)], out);
}

// A stream whose reads fail, as an attachment whose file went away does.
class UnreadableStream final : public platform::com::Object<UnreadableStream, IStream> {
public:
    STDMETHODIMP Read(void*, ULONG, ULONG* read) override
    {
        // Zeroing the count keeps a caller that looks at it after the failure from using stale
        // buffer contents.
        if (read) *read = 0;
        return STG_E_READFAULT;
    }
    STDMETHODIMP Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return STG_E_READFAULT; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return STG_E_READFAULT; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

// The id is the index plus 100, so attachment 0 has id 100 and code that confuses the id with the
// index shows up.
HRESULT Attachment(const std::vector<HostAttachment>& list, LONG i, LONG* id, BSTR* name, IUnknown** stream)
{
    if (i < 0 || static_cast<size_t>(i) >= list.size()) return E_INVALIDARG;
    const HostAttachment& a = list[static_cast<size_t>(i)];
    *id = i + 100;
    Text(a.name, name);
    // An unreadable attachment takes precedence over a null one. The null case still returns S_OK,
    // so callers meet a success without a stream. Detach hands the reference to the caller.
    if (a.unreadable)
        *stream = ComPtr<IStream>(new UnreadableStream).Detach();
    else
        *stream = a.nullObject ? nullptr : MemoryStream(a.bytes).Detach();
    return S_OK;
}

}  // namespace

ComPtr<IStream> MemoryStream(const std::string& bytes)
{
    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory block on the last Release.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end; without this rewind the first Read would return no
    // bytes.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

// Rewinds first, so the result doesn't depend on where the stream stood, and leaves the position
// moved.
std::string ReadAll(IStream* stream)
{
    std::string out;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    // For 5000 bytes the reads give 4096, then 904, then 0, which ends the loop. A failing read
    // also ends it, and the bytes gathered so far are returned.
    for (ULONG n = 0; SUCCEEDED(stream->Read(buffer, sizeof buffer, &n)) && n > 0;) out.append(buffer, n);
    return out;
}

// ---- HostComposedMessage ----
STDMETHODIMP HostComposedMessage::get_SenderAddress(BSTR* a)
{
    // Logs the calling thread before answering. Only the sender, subject, To, Cc, body and
    // attachment getters do this, so calls to the other methods leave no trace in threads.
    Called();
    return Text(sender, a);
}
STDMETHODIMP HostComposedMessage::get_Subject(BSTR* s)
{
    Called();
    return Text(subject, s);
}
STDMETHODIMP HostComposedMessage::get_ToAddressCount(LONG* n)
{
    Called();
    *n = static_cast<LONG>(to.size());
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_ToAddressItem(LONG i, BSTR* a)
{
    Called();
    return Item(to, i, a);
}
STDMETHODIMP HostComposedMessage::get_CcAddressCount(LONG* n)
{
    Called();
    *n = static_cast<LONG>(cc.size());
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_CcAddressItem(LONG i, BSTR* a)
{
    Called();
    return Item(cc, i, a);
}
// An unset format yields a null BSTR, which differs from a format set to empty text.
STDMETHODIMP HostComposedMessage::get_Body(BSTR* f, BSTR* of, LONG* cp, BSTR* b)
{
    Called();
    *f = format ? SysAllocString(format->c_str()) : nullptr;
    *of = originalFormat ? SysAllocString(originalFormat->c_str()) : nullptr;
    *cp = codePage;
    return Text(body, b);
}
STDMETHODIMP HostComposedMessage::get_AttachmentCount(LONG* n)
{
    Called();
    *n = static_cast<LONG>(attachments.size());
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream)
{
    Called();
    return Attachment(attachments, i, id, name, stream);
}
STDMETHODIMP HostComposedMessage::get_IsChildOfSecureMessage(LONG* v)
{
    *v = childOfSecure;
    return S_OK;
}
// Adds the three lists without removing duplicates: an address in both To and Cc counts twice.
STDMETHODIMP HostComposedMessage::get_RecipientAddressCount(LONG* n)
{
    *n = static_cast<LONG>(to.size() + cc.size() + bcc.size());
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_BccAddressCount(LONG* n)
{
    *n = static_cast<LONG>(bcc.size());
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_BccAddressItem(LONG i, BSTR* a)
{
    return Item(bcc, i, a);
}
STDMETHODIMP HostComposedMessage::get_UnresolvedAddressCount(LONG* n)
{
    *n = unresolved;
    return S_OK;
}
STDMETHODIMP HostComposedMessage::AddressesIntersectGroup(SAFEARRAY* addresses, BSTR group, LONG* match)
{
    // These starting values give a count of 0 when the bounds can't be read, as with a null array.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(addresses, 1, &low);
    SafeArrayGetUBound(addresses, 1, &high);
    const std::string n = std::to_string(high - low + 1);
    // Records the group and the address count, for example "staff:3" for bounds 0 to 2. The
    // addresses themselves aren't examined; the answer is the preset groupMatch.
    groupsAsked.push_back(std::u16string(group ? group : u"") + u":" + std::u16string(n.begin(), n.end()));
    *match = groupMatch;
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_UnencryptableAttachmentCount(LONG* n)
{
    *n = unencryptable;
    return S_OK;
}
STDMETHODIMP HostComposedMessage::UpdateAttachmentItem(LONG i, LONG, BSTR name, IUnknown* stream)
{
    ComPtr<IStream> s;
    // A null object, or one without IStream, is recorded with empty bytes, just like an empty
    // stream.
    if (stream) stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s));
    updates.push_back({i, name ? name : u"", s ? ReadAll(s.Get()) : std::string()});
    return S_OK;
}
STDMETHODIMP HostComposedMessage::DoesMessageSupportActiveDirectoryEntries(LONG* v)
{
    *v = directory;
    return S_OK;
}
STDMETHODIMP HostComposedMessage::LogMessageData()
{
    return S_OK;
}
STDMETHODIMP HostComposedMessage::get_SMIMESignEncryptMode(KrmSMIMESignEncryptMode* mode)
{
    *mode = smime.value_or(krmSMIMEUnknown);
    return S_OK;
}

// ---- HostReceivedMessage ----
STDMETHODIMP HostReceivedMessage::get_SenderAddress(BSTR* a)
{
    return Text(sender, a);
}
STDMETHODIMP HostReceivedMessage::get_ReceivedTime(ULONGLONG* t)
{
    *t = 0;
    return S_OK;
}
STDMETHODIMP HostReceivedMessage::get_AttachmentCount(LONG* n)
{
    *n = static_cast<LONG>(attachments.size());
    return S_OK;
}
STDMETHODIMP HostReceivedMessage::get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream)
{
    return Attachment(attachments, i, id, name, stream);
}
// HTML wins whenever it isn't empty; otherwise the plain text is returned, even if that is empty
// too.
STDMETHODIMP HostReceivedMessage::get_Body(BSTR* f, LONG* cp, BSTR* b)
{
    *f = SysAllocString(htmlBody.empty() ? u"text/plain" : u"text/html");
    *cp = 65001;
    return Text(htmlBody.empty() ? textBody : htmlBody, b);
}
STDMETHODIMP HostReceivedMessage::get_SenderAddressCount(LONG* n)
{
    *n = 1;
    return S_OK;
}
// The index is ignored, as there is exactly one sender.
STDMETHODIMP HostReceivedMessage::get_SenderAddressItem(LONG, BSTR* a)
{
    return Text(sender, a);
}
STDMETHODIMP HostReceivedMessage::get_TextBody(LONG* cp, BSTR* b)
{
    *cp = 65001;
    return Text(textBody, b);
}
STDMETHODIMP HostReceivedMessage::get_HTMLBody(LONG* cp, BSTR* b)
{
    *cp = 65001;
    return Text(htmlBody, b);
}

// ---- HostPrompts ----
std::vector<int> HostPrompts::Asked() const
{
    std::vector<int> s;
    // Keeps call order and repeats: slots 60, 201, 61, 301 become 201, 301.
    for (const auto& c : calls)
        if (c.slot != 60 && c.slot != 61) s.push_back(c.slot);
    return s;
}

STDMETHODIMP HostPrompts::EncryptMsg_Notify_ForEntriesNotMatchingSafelist(BSTR ids)
{
    Record(201);
    Arg(ids);
    unmatched = ids ? ids : u"";
    return safeListAnswer;
}

STDMETHODIMP HostPrompts::GetRemovedRecipients(BSTR* ids)
{
    Record(202);
    // An unset value answers S_FALSE and leaves ids untouched, while a set but empty one answers
    // S_OK with an empty string.
    if (!removed) return S_FALSE;
    *ids = SysAllocString(removed->c_str());
    return S_OK;
}

STDMETHODIMP HostPrompts::EncryptMsg_Notify_ForSMIMESignEncryptMode(KrmEncryptionTrack track,
                                                                    KrmSMIMESignEncryptMode mode,
                                                                    KrmContinueInsecureCancelChoice* choice)
{
    Record(301);
    ArgNumber(track);
    ArgNumber(mode);
    AnswerNumber(301, choice);
    return S_OK;
}

const platform::com::DispatchTable<HostPrompts>& HostPrompts::Table()
{
    static const platform::com::DispatchTable<HostPrompts> table{};
    return table;
}

// ---- DefaultPromptsRegistration ----
namespace {

class DefaultPromptsFactory final : public platform::com::Object<DefaultPromptsFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (outer) return CLASS_E_NOAGGREGATION;
        ComPtr<HostPrompts> made;
        HRESULT hr = HostPrompts::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&made));
        if (FAILED(hr)) return hr;
        // The list takes its own reference, so the test can inspect the prompt object after its
        // creator has released it.
        DefaultPromptsRegistration::Made().push_back(made);
        return made->QueryInterface(iid, out);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// One list is shared by all registrations, and each clears it on construction and destruction, so
// two must not overlap.
std::vector<ComPtr<HostPrompts>>& DefaultPromptsRegistration::Made()
{
    static std::vector<ComPtr<HostPrompts>> made;
    return made;
}

DefaultPromptsRegistration::DefaultPromptsRegistration()
{
    Made().clear();
    ComPtr<DefaultPromptsFactory> factory(new DefaultPromptsFactory);
    // COM holds its own reference to the factory, so the local pointer may go. Multiple use lets
    // one registration serve repeated creations; the cookie is needed to revoke it. COM must
    // already be initialised on this thread.
    CoRegisterClassObject(CLSID_DefaultPluginUser, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
}

DefaultPromptsRegistration::~DefaultPromptsRegistration()
{
    // Revoking comes first so that no later creation through COM can add to the list being
    // emptied. Objects still referenced elsewhere outlive the clearing.
    CoRevokeClassObject(cookie_);
    Made().clear();
}

}  // namespace comcrypt
