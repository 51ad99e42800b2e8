/*
 * Plays the server's side of a send. The encryptor records the composed message, puts the scripted
 * questions to the plug-in's user object, and fills the temporary message with the scripted output
 * before it answers. Tests steer this and read the outcome through the one static EncryptorScript,
 * which outlives each encryptor. The temporary message holds its attachments as memory streams
 * that it shares with whoever writes or reads them, so reading starts with a rewind.
 */
#include "scripted_server.h"

#include "platform/core_string.h"

namespace oesend {

EncryptorScript& Script()
{
    static EncryptorScript script;
    return script;
}

// The newest user object, or null once that one is destroyed. It is a plain pointer and keeps
// nothing alive.
RecordingDefaultUser* RecordingDefaultUser::last = nullptr;

namespace {

// Takes the length from the BSTR itself, so embedded null characters survive. A null BSTR is a
// valid empty string.
std::u16string Text(BSTR b)
{
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

// Reads on from the current position, so the caller must pass a stream that is not null and
// already stands at its start.
std::string ReadAll(IStream* stream)
{
    std::string bytes;
    char buffer[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) bytes.append(buffer, read);
    return bytes;
}

// Turns a getter with a BSTR out parameter into a plain value. Its HRESULT is dropped, so a getter
// that fails without writing shows up as empty text.
template <class Get>
std::u16string Got(Get get)
{
    platform::com::Bstr b;
    get(&b);
    return b.Str();
}

}  // namespace

// Both formats come from the single one stored, and the code page is fixed whatever put_Body was
// given. The caller frees the strings.
STDMETHODIMP ScriptedTemporaryMessage::get_Body(BSTR* format, BSTR* originalFormat, LONG* codePage, BSTR* body)
{
    *format = SysAllocString(format_.c_str());
    *originalFormat = SysAllocString(format_.c_str());
    *codePage = 65001;
    *body = SysAllocStringLen(body_.data(), static_cast<UINT>(body_.size()));
    return S_OK;
}

STDMETHODIMP ScriptedTemporaryMessage::put_Body(BSTR* format, BSTR*, LONG*, BSTR body)
{
    format_ = format ? Text(*format) : std::u16string();
    body_ = Text(body);
    return S_OK;
}

STDMETHODIMP ScriptedTemporaryMessage::get_NewAttachmentItem(LONG, BSTR name, LONG* index, IUnknown** stream)
{
    platform::com::ComPtr<IStream> created;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &created))) return E_FAIL;
    *index = static_cast<LONG>(attachments_.size());
    // The message keeps one reference and the caller gets the other, both to the same stream. What
    // the caller writes after this call thus becomes the attachment's content. The index was taken
    // before the append, so the first attachment is 0.
    attachments_.emplace_back(Text(name), created);
    *stream = created.Detach();
    return S_OK;
}

STDMETHODIMP ScriptedTemporaryMessage::get_AttachmentItem(LONG index, LONG* id, BSTR* name, IUnknown** stream)
{
    // The switch makes every read fail while get_AttachmentCount still reports the attachments.
    if (Script().unreadableAttachments || index < 0 || static_cast<std::size_t>(index) >= attachments_.size())
        return E_FAIL;
    const auto& [n, s] = attachments_[static_cast<std::size_t>(index)];
    *id = index;
    *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
    LARGE_INTEGER zero{};
    // The writer left the shared position at the end. Rewinding moves it for everyone who holds
    // this stream, so two readers cannot work independently.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    // Get only lends the pointer, so the caller's reference is added by hand; without it, the
    // caller's release would drop the message's own.
    s->AddRef();
    *stream = s.Get();
    return S_OK;
}

STDMETHODIMP ScriptedTemporaryMessage::get_AttachmentCount(LONG* count)
{
    *count = static_cast<LONG>(attachments_.size());
    return S_OK;
}

// Works in four steps: record the message, ask the user, fill the temporary message, answer. Any
// of the three objects may be absent, and its step then does no more than leave defaults.
STDMETHODIMP ScriptedEncryptor::get_EncryptionResult(LONGLONG hwnd, IUnknown* composed, IUnknown* temporary,
                                                     LONG insecure, tagEncryptionResult* result)
{
    EncryptorScript& s = Script();
    ++s.calls;
    s.parent = hwnd;
    s.insecure = insecure;
    platform::com::ComPtr<IComposedMessage> message;
    if (composed) composed->QueryInterface(IID_IComposedMessage, reinterpret_cast<void**>(&message));
    if (message) {
        s.sender = Got([&](BSTR* b) { return message->get_SenderAddress(b); });
        s.subject = Got([&](BSTR* b) { return message->get_Subject(b); });
        platform::com::Bstr format, original, body;
        LONG codePage = 0;
        message->get_Body(&format, &original, &codePage, &body);
        s.formatSeen = format.Str();
        s.bodySeen = body.Str();
        message->get_ToAddressCount(&s.to);
        message->get_CcAddressCount(&s.cc);
        message->get_BccAddressCount(&s.bcc);
        message->get_RecipientAddressCount(&s.recipients);
        message->get_AttachmentCount(&s.attachmentCount);
        message->get_UnencryptableAttachmentCount(&s.unencryptable);
        for (LONG i = 0; i < s.attachmentCount; ++i) {
            LONG id = 0;
            platform::com::Bstr name;
            platform::com::ComPtr<IUnknown> unknown;
            platform::com::ComPtr<IStream> stream;
            // An attachment that cannot be read is left out, so attachmentsSeen can be shorter
            // than attachmentCount.
            if (FAILED(message->get_AttachmentItem(i, &id, &name, &unknown)) ||
                FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
                continue;
            // Stored as name and content in one string: a.txt holding hello becomes "a.txt=hello".
            // Entries add up over several calls, whereas the counts above are overwritten.
            s.attachmentsSeen.push_back(platform::U8(name.Str()) + "=" + ReadAll(stream.Get()));
        }
    }
    platform::com::ComPtr<IPluginUser> user;
    if (user_) user_->QueryInterface(IID_IPluginUser, reinterpret_cast<void**>(&user));
    // Each slot asked adds one answer, so answers from a single call line up with ask. Without a
    // user object, or for a slot other than 15 and 17, the answer is 0.
    for (int slot : s.ask) {
        LONG answer = 0;
        if (user && slot == 15) {
            // Starts as invalid, so a user object that returns without choosing can be told from
            // one that chose.
            auto choice = krmContinueInsecureCancelChoiceInvalid;
            user->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(krmEncryptionTrackSecure,
                                                                                         &choice);
            answer = choice;
        } else if (user && slot == 17) {
            auto choice = krmContinueCancelChoiceInvalid;
            user->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackRules, &choice);
            answer = choice;
        }
        s.answers.push_back(answer);
    }
    platform::com::ComPtr<ITemporaryMessage> out;
    if (temporary) temporary->QueryInterface(IID_ITemporaryMessage, reinterpret_cast<void**>(&out));
    if (out) {
        platform::com::Bstr format(s.format), original(s.format), body(s.body);
        // put_Body takes the addresses of BSTRs, so it gets these copies of the pointers. The
        // strings still belong to the wrappers above.
        BSTR formatIn = format.Get(), originalIn = original.Get();
        LONG codePage = 65001;
        out->put_Body(&formatIn, &originalIn, &codePage, body.Get());
        for (const auto& [name, bytes] : s.attachments) {
            LONG index = 0;
            platform::com::Bstr n(name);
            platform::com::ComPtr<IUnknown> unknown;
            platform::com::ComPtr<IStream> stream;
            if (FAILED(out->get_NewAttachmentItem(0, n.Get(), &index, &unknown)) ||
                FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
                continue;
            ULONG written = 0;
            stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        }
    }
    // Checked last on purpose: a scripted failure still leaves the recording complete and the
    // temporary message filled, and only the result stays unwritten.
    if (FAILED(s.hr)) return s.hr;
    *result = s.result;
    return S_OK;
}

STDMETHODIMP ScriptedEncryptor::get_PluginUser(IUnknown** user)
{
    *user = user_.Get();
    // The caller receives a reference of its own, or null if no user was set.
    if (*user) (*user)->AddRef();
    return S_OK;
}

STDMETHODIMP ScriptedEncryptor::put_PluginUser(IUnknown* user)
{
    user_ = platform::com::ComPtr<IUnknown>(user);
    return S_OK;
}

STDMETHODIMP ScriptedEncryptor::GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charset)
{
    *brand = SysAllocString(u"Orvanta");
    *locale = SysAllocString(u"en");
    *charset = SysAllocString(u"utf-8");
    return S_OK;
}

STDMETHODIMP ScriptedPlugin::get_MessageEncryptor(IMessageEncryptor** encryptor)
{
    // Each call makes a new encryptor, so a user object set on one is unknown to the next, while
    // the script is common to them.
    return ScriptedEncryptor::CreateInstance(nullptr, IID_IMessageEncryptor, reinterpret_cast<void**>(encryptor));
}

RecordingDefaultUser::RecordingDefaultUser()
{
    last = this;
}

RecordingDefaultUser::~RecordingDefaultUser()
{
    // Only the newest object clears the pointer. If A and then B are made, destroying A leaves
    // last at B, and destroying B sets it to null even if A still lives.
    if (last == this) last = nullptr;
}

STDMETHODIMP RecordingDefaultUser::get_Caption(BSTR* out)
{
    *out = SysAllocString(caption.c_str());
    return S_OK;
}

STDMETHODIMP RecordingDefaultUser::put_Caption(BSTR text)
{
    caption = Text(text);
    return S_OK;
}

}  // namespace oesend
