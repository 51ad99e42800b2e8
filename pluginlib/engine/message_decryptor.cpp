// The message decryptor's outer work: which parts of a received message are protected, in which
// format version, and what the caller is told. The per-form reading is in message_decryptor_steps.
#include <algorithm>
#include <array>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "tn/qln.h"
#include "tn/status.h"

namespace {

// The number of leading bytes DetermineStreamVersion hands to the library. A shorter stream is not
// put to the library at all.
constexpr uint32_t kSniffLength = 1024;
constexpr char16_t kStorageKey[] = u"Software\\Orvanta\\KrManager";

std::u16string Property(const ToskException& e, const char* name)
{
    const auto found = e.Properties().find(name);
    return found == e.Properties().end() ? std::u16string() : KrBase::WStringFromUTF8(found->second);
}

// The text after the last '.', trimmed of blanks and line breaks and lower-cased; empty without one.
std::u16string LoweredExtension(const std::u16string& name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return {};
    return KrBase::LoweredString(KrBase::TrimString(name.substr(dot + 1), u" \t\r\n"));
}

// The marker brings its own dot, so `_qln.` with the extension `htm` asks for a name ending in
// `_qln.htm`. Names with another extension are turned down before the marker is looked at.
bool IsMarkedHtmlName(const std::u16string& name, const std::u16string& marker)
{
    const std::u16string extension = LoweredExtension(name);
    if (extension != u"html" && extension != u"htm") return false;
    return KrBase::EndsWith(name, marker + extension);
}

// An empty string counts as blank too, since the search then finds nothing either.
bool IsBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

}  // namespace

KrMessageDecryptorImpl2::KrMessageDecryptorImpl2(std::shared_ptr<KrStored> store, std::shared_ptr<KrUser> user)
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrMessageDecryptorImpl2")),
      store_(std::move(store)),
      user_(std::move(user))
{
}

// Lower numbers are graver: 2 and below are errors, 5 and above debug output. The level check here
// does not save callers the cost of building the text, which is done before the call.
void KrMessageDecryptorImpl2::Log(int level, const std::string& text)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (level <= 2) {
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
    } else if (level == 3) {
        if (log.IsWarnEnabled(logger_)) log.Warn(logger_, text.c_str());
    } else if (level == 4) {
        if (log.IsInfoEnabled(logger_)) log.Info(logger_, text.c_str());
    } else if (log.IsDebugEnabled(logger_)) {
        log.Debug(logger_, text);
    }
}

void KrMessageDecryptorImpl2::SetParentHwnd(HWND window)
{
    if (user_) user_->SetParentHwnd(window);
}

// The library is fetched at first use and kept. A null result is not remembered, so the next call
// tries again; callers have to test for null.
std::shared_ptr<ToskLib> KrMessageDecryptorImpl2::GetToskLib()
{
    if (!lib_) lib_ = GetSharedToskLib(u"");
    return lib_;
}

bool KrMessageDecryptorImpl2::IsQLNHtmlName(const std::u16string& name)
{
    return IsMarkedHtmlName(name, u"_qln.");
}

bool KrMessageDecryptorImpl2::IsWPRHtmlName(const std::u16string& name)
{
    return IsMarkedHtmlName(name, u"_wpr.");
}

bool KrMessageDecryptorImpl2::HasWPXExtension(const std::u16string& name)
{
    return LoweredExtension(name) == u"wpx";
}

// Decrypts either a received message (`received_`) or a single opened page (`input_`) into the
// sink and returns a result code. Failures come back as kDecryptionUndecrypted, with errorText_
// set where there is a user object and a text for the case. The one exception that leaves this
// method on purpose is the browser sign-in redirect. The sink may already hold content when a
// later step fails, so callers must go by the result code.
int32_t KrMessageDecryptorImpl2::DecryptToSink(std::shared_ptr<KrArchivedMessage> sink, bool ignoreBody)
{
    Log(4, "DecryptToSink: Entering.");
    errorText_.clear();
    // Every message loads the policy again, once.
    struct HeldPolicy {
        // While this object lives, Policy() keeps what it loaded, so the footer and the result of
        // one message rest on the same policy. The destructor drops it on every way out, the
        // rethrown redirect included.
        explicit HeldPolicy(KrMessageDecryptorImpl2& decryptor) : self(decryptor) { self.holdPolicy_ = true; }
        ~HeldPolicy()
        {
            self.holdPolicy_ = self.policyLoaded_ = false;
            self.policy_.reset();
        }
        KrMessageDecryptorImpl2& self;
    } held(*this);
    int32_t result = kDecryptionInvalid;
    // Cleared on the ways out where the result is undecrypted or invalid, so that no signature
    // notice is raised for them.
    bool warn = true;
    try {
        if (!sink) throw KrParameterException();
        if (received_) {
            if (ignoreBody) {
                Log(5, "DecryptToSink: Body ignored; the attachments alone are searched.");
                // With no body to go by, -1 tells the attachment step to work out the version from
                // names and contents.
                if (!DecryptAttachmentsToSink(sink, -1)) {
                    result = kDecryptionUndecrypted;
                    warn = false;
                } else {
                    result = PolicyResult();
                }
            } else {
                int version = -1;
                bool overlay = false;
                bool decrypted = false;
                const std::string text = received_->TextBody();
                if (!IsBlank(text)) {
                    Log(5, "DecryptToSink: Trying the text body.");
                    // The HTML body is tried only if this one does not decrypt. The added line
                    // break ends the last line for the reader; what it leaves unread there is not
                    // part of the message.
                    decrypted = DecryptBodyToSink(version, text + "\n", sink, overlay);
                }
                if (!decrypted) {
                    const std::string html = received_->HTMLBody();
                    if (!IsBlank(html)) {
                        Log(5, "DecryptToSink: Trying the HTML body.");
                        bool htmlOverlay = false;
                        decrypted = DecryptBodyToSink(version, html + "\n", sink, htmlOverlay);
                        // One body that looks protected is enough. The attachments are then
                        // searched even though neither body decrypted, with `version` still -1.
                        overlay = overlay || htmlOverlay;
                    }
                }
                // Neither body decrypted nor looked protected, so the attachments are not examined
                // here; looking at them regardless of the body is what `ignoreBody` is for.
                if (!decrypted && !overlay) {
                    Log(5, "DecryptToSink: The message is not protected.");
                    result = kDecryptionUndecrypted;
                    warn = false;
                } else if (!DecryptAttachmentsToSink(sink, version)) {
                    Log(5, "DecryptToSink: The message's version could not be settled.");
                    result = kDecryptionUndecrypted;
                    warn = false;
                } else {
                    const DWORD mode = KrBase::GetUserRegistryDword(kStorageKey, u"MessageStorageMode", 0);
                    Log(5, FormatString("DecryptToSink: MessageStorageMode = %lu.", static_cast<unsigned long>(mode)));
                    // Mode 0 leaves the choice to the policy, 1 and 2 are handed back unchanged as
                    // the result code, and a value such as 5 gives the invalid result without a
                    // notice.
                    if (mode == 0) {
                        result = PolicyResult();
                    } else if (mode == 1 || mode == 2) {
                        result = static_cast<int32_t>(mode);
                    } else {
                        result = kDecryptionInvalid;
                        warn = false;
                    }
                }
            }
        } else if (input_) {
            int type = 0;
            const int version = DetermineStreamVersion(input_, type);
            // This test comes before the others so that a page of version 4 is reported as too
            // new; further down it would fall into the last branch and be called unprotected.
            // Version 0, a page not recognised, does end there.
            if (version > 3) throw KrAttachmentVersionTooAdvancedException();
            if (version == 2 || version == 3)
                DecryptQLNToSink(input_, sink);
            else if (version == 1)
                DecryptWPRHTMLToSink(input_, sink);
            else
                throw KrAttachmentInsecureException();
            sink->SetVersion(version);
            // An opened page is for viewing once whatever the policy says; PolicyResult is not
            // asked on this path.
            result = kDecryptionViewOnce;
        } else {
            throw KrParameterException();
        }
        // What the person sees of a damaged message stays; the decrypted form never takes the
        // place of the protected one in the host's store.
        if (result == kDecryptionViewKeep && sink->SignatureCode() == krtoskglobal::kSignatureFraudulent) {
            Log(3, "DecryptToSink: The message is damaged; it is shown for now only.");
            result = kDecryptionViewOnce;
        }
        if (warn) WarnAboutSignature(sink);
    } catch (ToskException& e) {
        // Thrown from inside a handler, the redirect is not caught by the handlers below it, so it
        // reaches the caller instead of becoming a result code.
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            Log(4, "DecryptToSink: The key server asks for a browser sign-in.");
            throw ExceptionRedirectFromKeyServer(e);
        }
        if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
            Log(2, "DecryptToSink: The key server refused the key.");
            // DecryptQLNToSink attaches the account and district of the chosen recipient before it
            // rethrows. Where a property is missing, Property gives an empty string.
            if (user_)
                errorText_ =
                    user_->NotAuthorizedText(Property(e, "account"), PrintableDistrict(Property(e, "district")));
        } else {
            Log(2, FormatString("DecryptToSink: Toolkit failure %d.", e.Code()));
            if (user_) errorText_ = user_->DecryptionFailedText();
        }
        result = kDecryptionUndecrypted;
    } catch (const KrAttachmentVersionTooAdvancedException&) {
        Log(2, "DecryptToSink: A part is of a later format version.");
        if (user_) errorText_ = user_->AttachmentVersionTooAdvancedText();
        result = kDecryptionUndecrypted;
    } catch (const KrAttachmentInsecureException&) {
        Log(2, "DecryptToSink: A part is not protected.");
        if (user_) errorText_ = user_->AttachmentInsecureText();
        result = kDecryptionUndecrypted;
    } catch (...) {
        // No error text is set for what lands here, and errorText_ was cleared on entry, so the
        // caller has the result code alone to go by.
        Log(2, "DecryptToSink: Decryption failed.");
        result = kDecryptionUndecrypted;
    }
    Log(4, "DecryptToSink: Exiting.");
    return result;
}

std::shared_ptr<KrStored::Policy> KrMessageDecryptorImpl2::Policy()
{
    // A separate flag is needed because a null policy is an answer as well: testing `policy_`
    // would ask the store again each time there is none.
    if (policyLoaded_) return policy_;
    std::shared_ptr<KrStored::Policy> policy = store_ ? store_->FindPolicy(false) : nullptr;
    if (holdPolicy_) {
        policy_ = policy;
        policyLoaded_ = true;
    }
    return policy;
}

int32_t KrMessageDecryptorImpl2::PolicyResult()
{
    std::shared_ptr<KrStored::Policy> policy = Policy();
    // A missing policy is an error rather than a default, so nobody is told to keep the decrypted
    // form without a policy that allows it. Settings of 0 allow keeping; other values mean view
    // once.
    if (!policy) throw KrPolicyMissingException();
    return policy->DecryptionSettings() == 0 ? kDecryptionViewKeep : kDecryptionViewOnce;
}

void KrMessageDecryptorImpl2::WarnAboutSignature(const std::shared_ptr<KrArchivedMessage>& sink)
{
    const int32_t code = sink->SignatureCode();
    if (!user_) return;
    // Other codes raise no notice, so an intact signature passes in silence.
    if (code == krtoskglobal::kSignatureUnverifiable)
        user_->NotifySignatureUnverifiable(sink->SignatureMessage());
    else if (code == krtoskglobal::kSignatureFraudulent)
        user_->NotifySignatureFraudulent(sink->SignatureMessage());
}

std::shared_ptr<KrInputStream> KrMessageDecryptorImpl2::AttachmentStream(uint32_t index)
{
    // A null stream is turned into an exception here, so callers use the result without a test.
    std::shared_ptr<KrInputStream> stream = received_->AttachmentInputStream(index);
    if (!stream) {
        Log(2, FormatString("DecryptAttachmentsToSink: Attachment %u has no stream.", index));
        throw ToskException(TN_ERROR_GENERAL, logger_);
    }
    return stream;
}

// Settles the message's format version and decrypts the attachments that belong to it.
// `bodyVersion` is what the body's reader reported, or negative if unknown. False means the
// version came out negative or above 3 and nothing was written; true may still mean that no
// attachment matched.
bool KrMessageDecryptorImpl2::DecryptAttachmentsToSink(const std::shared_ptr<KrArchivedMessage>& sink, int bodyVersion)
{
    Log(4, "DecryptAttachmentsToSink: Entering.");
    const uint32_t count = received_->AttachmentCount();
    bool versionOneNames = false;
    if (bodyVersion < 0) {
        // The first marked name decides. `a_qln.html` stands for the later form and sets 2, while
        // `a_wpr.html` or `a.wpx` points to the older one, whose exact version is settled from the
        // contents below.
        for (uint32_t i = 0; i < count; ++i) {
            const std::u16string name = received_->AttachmentName(i);
            if (IsQLNHtmlName(name)) {
                bodyVersion = 2;
                break;
            }
            if (IsWPRHtmlName(name) || HasWPXExtension(name)) {
                versionOneNames = true;
                break;
            }
        }
    }
    int version = -1;
    std::shared_ptr<KrInputStream> page;
    if (bodyVersion == 1 || versionOneNames) {
        // Version 0 stands for separately protected files with no version 1 message page among
        // them. One such page raises it to 1, which changes the file names looked for and the
        // reader used.
        version = 0;
        for (uint32_t i = 0; i < count; ++i) {
            int type = 0;
            if (DetermineStreamVersion(AttachmentStream(i), type) == 1 && type == TN_QLN_TYPE_MESSAGE) {
                version = 1;
                break;
            }
        }
    } else if (bodyVersion > 1) {
        // Stops at the first page of version 2 or 3, which DecryptQLNToSink will read. The version
        // recorded remains that of the body, even if the page reports the other of the two.
        for (uint32_t i = 0; i < count && !page; ++i) {
            std::shared_ptr<KrInputStream> stream = AttachmentStream(i);
            int type = 0;
            const int found = DetermineStreamVersion(stream, type);
            if (found == 2 || found == 3) page = stream;
        }
        version = bodyVersion;
    }
    Log(5, FormatString("DecryptAttachmentsToSink: Message version %d.", version));
    // An unprotected set of names leaves -1 here, and a body of version 4 arrives as 4; both are
    // refused before anything is read into the sink.
    if (version < 0 || version > 3) {
        Log(4, "DecryptAttachmentsToSink: Exiting.");
        return false;
    }
    // For version 1 one attachment is the message page itself, so a file can only be present from
    // the second on. Version 0 has no such page and even a single file counts.
    if (version == 0 || (version == 1 && count >= 2)) {
        const std::u16string ending = version == 0 ? u".wpx" : u"_wpx.html";
        for (uint32_t i = 0; i < count; ++i) {
            // The name is lower-cased first, so `Plan.WPX` matches in version 0 and
            // `Plan_WPX.html` in version 1. Other attachments are passed over.
            if (!KrBase::EndsWith(KrBase::LoweredString(received_->AttachmentName(i)), ending)) continue;
            if (version == 0)
                DecryptWPXToSink(AttachmentStream(i), received_->AttachmentId(i), sink);
            else
                DecryptWPXHTMLToSink(AttachmentStream(i), received_->AttachmentId(i), sink);
        }
    } else if (version >= 2 && count > 0 && page) {
        // One page carries the body and the attachments together, so this sets the sink's body
        // again from the page.
        DecryptQLNToSink(page, sink);
    }
    sink->SetVersion(version);
    Log(4, "DecryptAttachmentsToSink: Exiting.");
    return true;
}

// Looks at the start of the stream without using it up. The result is 0 for anything that is not a
// recognised page, and `type` means something only when the result is not 0.
int KrMessageDecryptorImpl2::DetermineStreamVersion(const std::shared_ptr<KrInputStream>& stream, int& type)
{
    std::array<unsigned char, kSniffLength> head{};
    uint32_t have = 0;
    // A stream may hand out less than asked before its end; only its end stops the look.
    while (have < kSniffLength) {
        const uint32_t read = stream->ReadBytes(head.data() + have, kSniffLength - have);
        if (read == 0) break;
        have += read;
    }
    // An empty stream is reported as unprotected by exception, which ends the whole decryption and
    // not just this attachment.
    if (have == 0) throw KrAttachmentInsecureException();
    // Goes back by exactly what was read, so the decrypting step that gets the same stream starts
    // at its first byte. This has to happen before the returns below.
    stream->UnreadBytes(have);
    type = 0;
    // 1023 bytes are already too few: the stream counts as version 0 without the library being
    // loaded.
    if (have < kSniffLength) return 0;
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw KrDecryptException();
    uint32_t version = 0, found = 0;
    const int status = TnQLNDetermineVersionAndType(lib->LibCtx(), head.data(), kSniffLength, &version, &found);
    // This status is the library's answer that the bytes are no such page. Any other failure says
    // nothing about the content and is thrown.
    if (status == TN_ERROR_INVALID_QLN_MSG) return 0;
    if (status != 0) throw KrDecryptException();
    type = static_cast<int>(found);
    // Without the limit a version such as 0xffffffff would turn into -1 and pass the callers'
    // `version > 3` test; held at 0x7fffffff it is still seen as too new.
    return static_cast<int>(std::min<uint32_t>(version, 0x7fffffff));
}
