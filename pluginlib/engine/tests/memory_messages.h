// Received and result messages held in memory, for the decryptor's tests, fuzz target and
// benchmark: a received message of bodies, senders, a time and named attachments (each handing
// out one stream object for its index), and a result message that keeps everything written to it.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pluginlib/KrEngine.h"

namespace enginetest {

// A person who asks nothing of anyone: picks the first identity whose text holds `pick` (none
// when it is empty), confirms what the picker chose only then, and declines everything else.
class QuietUser : public KrUser {
public:
    // With no text given, `pick` stays empty, so PickIdentityIndex finds nothing and
    // ConfirmSelectedIdentity answers false: the person turns down every question.
    explicit QuietUser(std::u16string pickText = u"") : pick(std::move(pickText)) {}
    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string& a, const std::u16string& d) override
    {
        return a + u"|" + d;
    }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    // The fixed texts here and below are all different words, so the text alone tells a test which
    // of these methods was asked.
    std::u16string AttachmentInsecureText() override { return u"insecure"; }
    std::u16string AttachmentVersionTooAdvancedText() override { return u"advanced"; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return u"refused"; }
    std::u16string DecryptionFailedText() override { return u"failed"; }
    std::u16string InvalidSecureObjectText() override { return u"invalid"; }
    // Answers true exactly when `index` was set to a position in `texts`; otherwise `index` is
    // left at -1, also for an empty list.
    bool PickIdentityIndex(const KrStringList& texts, int& index) override
    {
        index = -1;
        int i = 0;
        for (const std::u16string& text : texts) {
            // The check for an empty `pick` is needed because find of an empty string succeeds at
            // position 0, which would choose the first identity instead of none.
            if (!pick.empty() && text.find(pick) != std::u16string::npos) {
                index = i;
                break;
            }
            ++i;
        }
        return index >= 0;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return false; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return u"authentic"; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return u"fraudulent"; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return u"unverifiable"; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    // Looks at neither argument: with a non-empty `pick` any identity is confirmed, even one that
    // does not hold the text.
    bool ConfirmSelectedIdentity(const std::u16string&, const std::u16string&) override { return !pick.empty(); }
    std::u16string PickPassword(const std::u16string&) override { return {}; }

    // Read again at each call, so a test may change it between two messages and the next pick
    // follows the new text.
    std::u16string pick;
};

// A stream over bytes that gives back what was read; reads hand out at most `step` bytes.
class MemoryInput : public KrInputStream {
public:
    // The default step is the largest uint32_t and so adds no limit to the caller's capacity. A
    // step of 0 would make every read return 0, as at the end of the bytes.
    explicit MemoryInput(std::string bytes, uint32_t step = 0xffffffffu) : bytes_(std::move(bytes)), step_(step) {}
    uint32_t ReadBytes(void* buffer, uint32_t capacity) override
    {
        // The smallest of the three limits wins: 10 bytes read with step 4 and capacity 8 come as
        // 4, 4, 2 and then 0. position_ never passes the size, so the subtraction cannot wrap.
        const size_t n = std::min<size_t>({capacity, step_, bytes_.size() - position_});
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        return static_cast<uint32_t>(n);
    }
    // Only moves the position back and stops at the first byte: giving back 5 after reading 3
    // leaves the position at 0.
    void UnreadBytes(uint32_t count) override { position_ -= std::min<size_t>(count, position_); }

private:
    std::string bytes_;
    uint32_t step_;
    size_t position_ = 0;
};

// Tests fill this by brace lists in field order, so a new field belongs at the end.
struct MemoryAttachmentIn {
    std::u16string name;
    std::string bytes;
    uint32_t id = 0;
    // Not the same as empty `bytes`: this gives the reader a null stream, while empty `bytes` give
    // a stream that ends at once.
    bool noStream = false;
};

class MemoryReceived : public KrReceivedMessage {
public:
    uint64_t time = 0;
    KrStringList senders;
    std::string text, html;
    std::vector<MemoryAttachmentIn> attachments;
    bool sendersFail = false;

    uint64_t ReceivedTime() override { return time; }
    // A host that cannot give them throws.
    KrStringList SenderAddresses() override
    {
        if (sendersFail) throw std::runtime_error("no senders");
        return senders;
    }
    std::string TextBody() override { return text; }
    std::string HTMLBody() override { return html; }
    uint32_t AttachmentCount() override { return static_cast<uint32_t>(attachments.size()); }
    std::shared_ptr<KrInputStream> AttachmentInputStream(uint32_t index) override
    {
        if (index >= attachments.size() || attachments[index].noStream) return nullptr;
        // The map makes a null entry at the first request, and the next line fills it. Later
        // requests get the same object with its position kept, so a second reader goes on where
        // the first stopped.
        std::shared_ptr<KrInputStream>& stream = streams_[index];
        // The stream holds its own copy of the bytes. A change to `attachments` after this point,
        // including an insertion that shifts the indexes, is seen only once Reopen has dropped the
        // streams.
        if (!stream) stream = std::make_shared<MemoryInput>(attachments[index].bytes);
        return stream;
    }
    std::u16string AttachmentName(uint32_t index) override
    {
        return index < attachments.size() ? attachments[index].name : std::u16string();
    }
    uint32_t AttachmentId(uint32_t index) override { return index < attachments.size() ? attachments[index].id : 0; }
    // The message as a new one: every attachment is read from its start again.
    void Reopen() { streams_.clear(); }

private:
    std::map<uint32_t, std::shared_ptr<KrInputStream>> streams_;
};

// Keeps what is written, or (keep false) only counts it.
class MemoryOutput : public KrOutputStream {
public:
    void WriteBytes(const void* buffer, uint32_t count) override
    {
        // Counted before `keep` is looked at, so the total is right in both modes.
        written += count;
        if (keep) bytes.append(static_cast<const char*>(buffer), count);
    }
    std::string bytes;
    uint64_t written = 0;
    bool keep = true;
};

class MemoryAttachmentOut : public KrArchivedAttachment {
public:
    MemoryAttachmentOut(uint32_t id, std::u16string name) : id_(id), name_(std::move(name)) {}
    void Load() override { ++loads; }
    std::shared_ptr<KrOutputStream> OutputStream() override { return output; }
    void Rewind() override {}
    // Each call gives a new stream from the first byte, over a copy of what has been written so
    // far. With `keep` false that copy is empty.
    std::shared_ptr<KrInputStream> InputStream() override { return std::make_shared<MemoryInput>(output->bytes); }
    void Unsupported1() override {}
    std::u16string Name() override { return name_; }
    void Unsupported2() override {}
    uint32_t Id() override { return id_; }

    int loads = 0;
    std::shared_ptr<MemoryOutput> output = std::make_shared<MemoryOutput>();

private:
    uint32_t id_;
    std::u16string name_;
};

// Counts every write, so a test can tell a result message that was never touched.
class MemorySink : public KrArchivedMessage {
public:
    std::string subject, body, format, originalFormat;
    UINT codePage = 0, originalCodePage = 0;
    // Stays -1 until SetVersion is called, which keeps "never set" apart from version 0.
    int32_t version = -1;
    KrStringList to, cc;
    std::u16string sender, signer, district, printedDistrict, signatureMessage;
    int32_t signatureCode = 0;
    std::vector<std::shared_ptr<MemoryAttachmentOut>> attachments;
    // Counts calls of the setters, the adders and NewAttachment. Bytes written into an
    // attachment's stream and direct assignments to the fields are not counted.
    int writes = 0;
    bool keepAttachments = true;

    void SetSubject(const std::string& s) override { ++writes, subject = s; }
    std::string Subject() override { return subject; }
    void SetVersion(int32_t v) override { ++writes, version = v; }
    int32_t Version() override { return version; }
    // One call is one write, though it stores five values.
    void SetBody(const std::string& b, const std::string& f, const std::string& of, UINT cp, UINT ocp) override
    {
        ++writes;
        body = b, format = f, originalFormat = of, codePage = cp, originalCodePage = ocp;
    }
    // Hands out the original code page but not the current one, which a test reads from
    // `codePage`.
    std::string Body(std::string& f, std::string& of, UINT& ocp) override
    {
        f = format, of = originalFormat, ocp = originalCodePage;
        return body;
    }
    std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t id, const std::u16string& name) override
    {
        ++writes;
        attachments.push_back(std::make_shared<MemoryAttachmentOut>(id, name));
        // Set before the attachment is handed out, so the very first byte obeys it. Changing
        // keepAttachments later affects only attachments made after that.
        attachments.back()->output->keep = keepAttachments;
        return attachments.back();
    }
    void Unsupported1() override {}
    void Unsupported2() override {}
    KrStringList ToAddresses() override { return to; }
    // Adds to the list rather than replacing it, and counts one write even when `a` is empty.
    void AddToAddress(const KrStringList& a) override { ++writes, to.insert(to.end(), a.begin(), a.end()); }
    KrStringList CcAddresses() override { return cc; }
    void AddCcAddress(const KrStringList& a) override { ++writes, cc.insert(cc.end(), a.begin(), a.end()); }
    std::u16string SenderAddress() override { return sender; }
    void SetSenderAddress(const std::u16string& a) override { ++writes, sender = a; }
    std::u16string SignerAddress() override { return signer; }
    void SetSignerAddress(const std::u16string& a) override { ++writes, signer = a; }
    std::u16string SigningDistrict() override { return district; }
    void SetSigningDistrict(const std::u16string& d) override { ++writes, district = d; }
    std::u16string PrintedSigningDistrict() override { return printedDistrict; }
    void SetPrintedSigningDistrict(const std::u16string& d) override { ++writes, printedDistrict = d; }
    int32_t SignatureCode() override { return signatureCode; }
    void SetSignatureCode(int32_t c) override { ++writes, signatureCode = c; }
    std::u16string SignatureMessage() override { return signatureMessage; }
    void SetSignatureMessage(const std::u16string& t) override { ++writes, signatureMessage = t; }
};

}  // namespace enginetest

namespace enginetest {

// The fuzz target's input: a flags byte (1: the rest is one stream; 2: ignore the body), then
// parts between separator lines: the text body, then each attachment as its name, a line break
// and its bytes.
inline constexpr char kFuzzPartSeparator[] = "\n--kr-part--\n";

struct FuzzMessage {
    bool stream = false, ignoreBody = false;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attachments;  // UTF-8 name, bytes
};

// Text "Hi" with attachment "a.txt" holding "A" becomes a zero byte, "Hi", the separator, "a.txt",
// a line break and "A". Nothing is escaped, so to come back unchanged the text, names and bytes
// must not hold the separator, and a name must not hold a line break.
inline std::string EncodeFuzzMessage(const FuzzMessage& m)
{
    std::string out(1, static_cast<char>((m.stream ? 1 : 0) | (m.ignoreBody ? 2 : 0)));
    out += m.text;
    for (const auto& [name, bytes] : m.attachments) out += kFuzzPartSeparator + name + "\n" + bytes;
    return out;
}

// Accepts any bytes without failing, as a fuzz target needs. Flag bits above the lowest two are
// ignored.
inline FuzzMessage DecodeFuzzMessage(const std::string& data)
{
    FuzzMessage m;
    // Must come before the flags are read, since empty input has no first byte; it gives a message
    // with nothing set.
    if (data.empty()) return m;
    m.stream = data[0] & 1;
    m.ignoreBody = data[0] & 2;
    const std::string separator = kFuzzPartSeparator;
    std::vector<std::string> parts;
    // Skips the flags byte. For input of that one byte, the search finds nothing and substr at the
    // end gives an empty text.
    size_t from = 1;
    for (;;) {
        const size_t at = data.find(separator, from);
        // The part is stored before the test for the end, so the last one is kept and `parts` has
        // at least one element, which parts[0] below relies on. Two separators in a row give an
        // empty part.
        parts.push_back(data.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + separator.size();
    }
    m.text = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        // Only the first line break divides name from bytes, so later ones stay in the bytes:
        // "a\nb\nc" is name "a" with bytes "b\nc". A part without one is a name with no bytes.
        const size_t line = parts[i].find('\n');
        if (line == std::string::npos)
            m.attachments.emplace_back(parts[i], "");
        else
            m.attachments.emplace_back(parts[i].substr(0, line), parts[i].substr(line + 1));
    }
    return m;
}

}  // namespace enginetest
