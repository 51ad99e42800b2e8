// The message decryptor: turns one received message, as the mail client shows it, into a result
// message the client can display. It finds out whether and how the message is protected (a
// protected body, a page attachment of version 2 or 3, a version-1 message with its reader page,
// protected-file attachments plain or wrapped in HTML), settles the message's format version,
// decrypts the body and every protected attachment into the result message with the policy's
// footer, grades the signature of every part (the message keeps the most severe grade), tells the
// person once about a doubtful one, and answers how the client should show the message.
//
// Format versions of a message: 0 a protected body with ".wpx" attachments; 1 a protected body with
// "_wpx.html" attachments and a "_wpr.html" reader page; 2 and 3 a page attachment ("_qln.html")
// carrying body and attachments under an overlay body that does not decrypt by itself; -1 not
// known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrStored.h"

class ToskLib;
class ToskTransport;

// Decryption results, as the mail COM server hands them to the host.
enum KrDecryptionResult : int32_t {
    kDecryptionInvalid = 0,     // the message storage setting held a value outside 0 to 2
    kDecryptionViewOnce = 1,    // show decrypted, keep only for now
    kDecryptionViewKeep = 2,    // show decrypted, may be kept decrypted
    kDecryptionUndecrypted = 3  // show the message as it is
};

class KrMessageDecryptor {
public:
    using Exception = KrEngineException<KrMessageDecryptor>;
    // The key must come through the browser sign-in; carries account, district, url and
    // redirect-url.
    using ExceptionRedirectFromKeyServer = KrEngineRedirectException<KrMessageDecryptor>;

    virtual ~KrMessageDecryptor() = default;
    // Passed on to the person's object; nothing is kept.
    virtual void SetParentHwnd(HWND window) = 0;
    virtual void SetReceivedMessage(const std::shared_ptr<KrReceivedMessage>& message) = 0;
    // The source used when no received message is held: one protected page stream.
    virtual void SetInputStream(const std::shared_ptr<KrInputStream>& stream) = 0;
    // Decrypts the source into the sink and answers a KrDecryptionResult. Failures end in result 3
    // with ErrorText set where the person should be told; only the browser sign-in leaves as
    // ExceptionRedirectFromKeyServer. With ignoreBody the attachments' names alone start the
    // search. A message graded damaged is shown but never answered as one to keep decrypted.
    virtual int32_t DecryptToSink(std::shared_ptr<KrArchivedMessage> sink, bool ignoreBody) = 0;
    // The person's text of the last failure; empty when there is none to show.
    virtual std::u16string ErrorText() = 0;
};

// One decryptor per message: construct, set the window and a source, DecryptToSink once, then
// ErrorText when the result is 3. Used by one thread.
class KrMessageDecryptorImpl2 : public KrMessageDecryptor {
public:
    KrMessageDecryptorImpl2(std::shared_ptr<KrStored> store, std::shared_ptr<KrUser> user);

    void SetParentHwnd(HWND window) override;
    void SetReceivedMessage(const std::shared_ptr<KrReceivedMessage>& message) override { received_ = message; }
    void SetInputStream(const std::shared_ptr<KrInputStream>& stream) override { input_ = stream; }
    int32_t DecryptToSink(std::shared_ptr<KrArchivedMessage> sink, bool ignoreBody) override;
    std::u16string ErrorText() override { return errorText_; }

    // The name tests of the attachments that mark protected parts: "_qln.html"/"_qln.htm" and
    // "_wpr.html"/"_wpr.htm" (the marker and extension in lower case only), and the ".wpx"
    // extension in any case.
    static bool IsQLNHtmlName(const std::u16string& name);
    static bool IsWPRHtmlName(const std::u16string& name);
    static bool HasWPXExtension(const std::u16string& name);

    // The footer texts of the policy in a code page (empty without a footer), and a decrypted body
    // with its footer: after a "text/plain" body, else before the last closing body tag.
    std::string PlainTextFooter(UINT codePage);
    std::string HtmlFooter(UINT codePage);
    std::string ConvertBodyForSink(const std::string& body, const std::string& format, UINT codePage);

private:
    std::shared_ptr<ToskLib> GetToskLib();
    bool DecryptAttachmentsToSink(const std::shared_ptr<KrArchivedMessage>& sink, int bodyVersion);
    int DetermineStreamVersion(const std::shared_ptr<KrInputStream>& stream, int& type);
    std::shared_ptr<KrInputStream> AttachmentStream(uint32_t index);
    int32_t PolicyResult();
    // The client policy: during a decryption loaded at its first use and kept to the message's
    // end, so that the message loads it once; outside one loaded on every call.
    std::shared_ptr<KrStored::Policy> Policy();
    void WarnAboutSignature(const std::shared_ptr<KrArchivedMessage>& sink);

    // The format steps, one per protected form.
    bool DecryptBodyToSink(int& version, const std::string& body, const std::shared_ptr<KrArchivedMessage>& sink,
                           bool& overlay);
    void DecryptQLNToSink(std::shared_ptr<KrInputStream> stream, const std::shared_ptr<KrArchivedMessage>& sink);
    void DecryptWPXToSink(std::shared_ptr<KrInputStream> stream, uint32_t id,
                          const std::shared_ptr<KrArchivedMessage>& sink);
    void DecryptWPXHTMLToSink(std::shared_ptr<KrInputStream> stream, uint32_t id,
                              const std::shared_ptr<KrArchivedMessage>& sink);
    void DecryptWPRHTMLToSink(std::shared_ptr<KrInputStream> stream, const std::shared_ptr<KrArchivedMessage>& sink);
    std::shared_ptr<ToskTransport> NewReaderTransport(const std::shared_ptr<ToskLib>& lib);
    std::u16string PrintableDistrict(const std::u16string& district);
    void WriteStringAsAttachment(const std::string& bytes, const std::shared_ptr<KrArchivedMessage>& sink,
                                 const std::u16string& name, uint32_t id);
    // Grades one part; the message keeps the most severe grade of its parts, so no part passes
    // under another's grade. A failure of the grading is only logged.
    template <class Reader>
    void GradePart(const std::shared_ptr<KrArchivedMessage>& sink, const std::shared_ptr<Reader>& reader,
                   const char* step);
    // After a protected-file attachment is written and graded: content that is not what its signer
    // signed gives the message the damaged grade also where the grading could not tell, so that
    // neither the host nor the result lets it stand for the protected form.
    template <class Reader>
    void CheckAttachmentContent(const std::shared_ptr<KrArchivedMessage>& sink, const std::shared_ptr<Reader>& reader,
                                const char* step);
    void Log(int level, const std::string& text);

    LONG logger_ = 0;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrReceivedMessage> received_;
    std::shared_ptr<KrInputStream> input_;
    std::u16string errorText_;
    std::shared_ptr<ToskLib> lib_;
    bool holdPolicy_ = false;
    bool policyLoaded_ = false;
    std::shared_ptr<KrStored::Policy> policy_;
};
