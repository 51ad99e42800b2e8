/*
 * Turns one mail into a QLN attachment plus an HTML overlay body, and maps toolkit failures to
 * exceptions that callers can tell apart. SetSender has to succeed first, because it leaves the
 * senderIdentity_ from which LoadRecipientParameters builds the recipient list and the writer_
 * shared by the later steps. EncryptBody then opens the page and moves phase_ to 3, which
 * EncryptAttachment and EncryptionResult demand. EncryptionResult drains the writer into the
 * attachment, finishes the page and only then replaces the message body.
 */
#include "pluginlib/KrMessageEncryptor.h"

#include <list>
#include <set>
#include <sstream>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "engine_common.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "tn/qln.h"
#include "tn/status.h"

namespace {

// SetSender trims with this set before it validates, so stray dots and at signs go along with
// white space.
constexpr const char16_t* kSenderTrimSet = u" \t\n\r.@";
// The engine cannot tell which server or recipient failed; these stand in for them.
constexpr const char16_t* kUnknownUrl = u"Unknown url";
constexpr const char16_t* kUnknownRecipient = u"recipient@unknown.invalid";
constexpr const char16_t* kUnknownServer = u"https://unknown.invalid/";
constexpr const char16_t* kDummyName = u"dummyName";
constexpr const char16_t* kUnknownEmail = u"someone@unknown.invalid";
constexpr const char16_t* kUnknownDistrict = u"unknown.invalid";
constexpr uint32_t kAttachmentFeed = 512;
constexpr const char* kUtf8 = "utf-8";
constexpr const char* kDefaultOriginalCharset = "iso-8859-1";
// 65001 is the Windows code page for UTF-8. It has to agree with the charset CharsetForLocale
// gives the overlay, or the body would be labelled with an encoding it does not have.
constexpr UINT kOverlayCodePage = 65001;
constexpr int kOverlayHtml = 1;
// Floor for outputVersion_, applied in EncryptBody.
constexpr int32_t kLowestWrittenVersion = 2;

// FILETIME counts 100-nanosecond ticks, so the distance from the Unix epoch divided by ten million
// gives whole seconds; 25,000,000 ticks past the epoch yield 2, as the remainder is cut off.
int64_t Now()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((platform::FileTimeToUInt64(ft) - platform::kFileTimeUnixEpoch) / 10000000ull);
}

std::list<std::string> Utf8List(const KrStringList& list)
{
    std::list<std::string> out;
    for (const std::u16string& item : list) out.push_back(KrBase::UTF8StringFromW(item));
    return out;
}

// Fills in only the sender, the field shared by the sender exceptions. SetSender adds district,
// server or redirect address before it throws, where the type has them.
template <class E>
E SenderFailure(const std::u16string& sender)
{
    E e;
    e.sender = sender;
    return e;
}

}  // namespace

KrMessageEncryptorImpl::KrMessageEncryptorImpl(const std::shared_ptr<KrStored>& store,
                                               const std::shared_ptr<KrUser>& user)
    : store_(store), user_(user), logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrMessageEncryptorImpl"))
{
    krengine::ClassLog(logger_).Info("KrMessageEncryptorImpl c'tor: Entering...");
}

KrMessageEncryptorImpl::~KrMessageEncryptorImpl()
{
    krengine::ClassLog(logger_).Info("KrMessageEncryptorImpl d'tor: Entering...");
}

// Fetches the shared library on first use and keeps it in lib_. A ToskException is logged and
// swallowed, so callers must test the result for null; since lib_ then stays empty, the next call
// tries again.
std::shared_ptr<ToskLib> KrMessageEncryptorImpl::Lib()
{
    const krengine::ClassLog log(logger_);
    log.Info("Lib: Entering...");
    if (!lib_) {
        try {
            lib_ = GetSharedToskLib(u"");
        } catch (const ToskException& e) {
            log.Error(FormatString("Lib: No shared library. Status code = %d", e.Code()));
        }
    }
    log.Info("Lib: Leaving...");
    return lib_;
}

std::shared_ptr<ToskTransport> KrMessageEncryptorImpl::Transport(int timeout)
{
    return krengine::NewTransport(Lib(), user_, timeout);
}

// Returns a fresh writer with its transport already attached, or throws KrEncryptException when
// library or transport is missing. It does not touch writer_; LoadRecipientParameters stores the
// writer there once its setup has succeeded.
std::shared_ptr<ToskQLNWriter> KrMessageEncryptorImpl::NewQLN2Writer()
{
    const krengine::ClassLog log(logger_);
    std::shared_ptr<ToskLib> lib = Lib();
    if (!lib) {
        log.Error("NewQLN2Writer: No Lib - thorwing encrypt exception");
        throw KrEncryptException();
    }
    std::shared_ptr<ToskTransport> transport = Transport(krengine::ParamTimeout(store_));
    if (!transport) {
        log.Error("NewQLN2Writer: No Transport - thorwing encrypt exception");
        throw KrEncryptException();
    }
    std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
    writer->SetTransport(transport);
    return writer;
}

uint32_t KrMessageEncryptorImpl::SupportedVersionOf(ToskQLNWriter& writer)
{
    return writer.SupportedVersion();
}

// Without a user object the window is dropped silently and is not remembered for later.
void KrMessageEncryptorImpl::SetParentHwnd(HWND window)
{
    if (user_) user_->SetParentHwnd(window);
}

// Works in three stages: validate the address, let the identity's encoding settle the district,
// then obtain the sender's keys for the current time. Each stage has its own exception types, so a
// caller can tell a bad address from a silent server. The district argument is already written
// when the key stage starts and keeps that value if the keys fail.
void KrMessageEncryptorImpl::SetSender(const std::u16string& sender, std::u16string& district)
{
    KrScopeLogger trace("KrPluginLib", "KrMessageEncryptorImpl::SetSender");
    const krengine::ClassLog log(logger_);
    log.Debug("SetSender: Trimming incoming Sender = " + KrBase::UTF8StringFromW(sender));
    const std::u16string trimmed = KrBase::TrimString(sender, kSenderTrimSet);
    log.Debug("SetSender: Trimmed Sender address = " + KrBase::UTF8StringFromW(trimmed));
    // This exception carries the address as it came in; the later ones carry the trimmed form.
    if (!KrBase::IsValidEmailAddress(trimmed)) throw SenderFailure<InvalidSenderExceptionBadAddress>(sender);

    std::shared_ptr<ToskIdentity> identity;
    try {
        std::shared_ptr<ToskLib> lib = Lib();
        if (!lib) throw KrEncryptException();
        identity = lib->NewIdentity();
        identity->SetEmail(KrBase::UTF8StringFromW(trimmed));
        std::shared_ptr<ToskTransport> transport = Transport(krengine::ParamTimeout(store_));
        // Encoding settles the identity's district, fetching its parameters when needed.
        identity->Encode(transport);
        district = KrBase::WStringFromA(identity->DistrictName());
    } catch (...) {
        // Every failure of this stage ends here, including the KrEncryptException thrown above for
        // a missing library, and leaves as a parameter server failure.
        log.Error("SetSender: Unable to determine the sender's district.");
        auto e = SenderFailure<InvalidSenderExceptionNoResponseFromParameterServer>(trimmed);
        e.server = kUnknownUrl;
        throw e;
    }
    // Tested outside the try block, since the catch-all there would otherwise turn a missing
    // district into a missing server response.
    if (district.empty()) throw SenderFailure<InvalidSenderExceptionNoDistrict>(trimmed);

    try {
        KrIdentityManagerImpl manager;
        manager.SetStored(store_);
        manager.SetUser(user_);
        manager.MakeKeysAndCertLocalForEmailDistrictAndTime(trimmed, district, Now());
    } catch (ToskException& e) {
        log.Error(FormatString("SetSender: Unable to get the sender's keys. Status code = %d", e.Code()));
        if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
            auto denied = SenderFailure<InvalidSenderExceptionNoPermissionFromKeyServer>(trimmed);
            denied.district = district;
            denied.server = kUnknownUrl;
            throw denied;
        }
        // The key server wants the user to go elsewhere first; the address for that travels in the
        // exception's "url" property and is handed on as redirectUrl.
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            auto redirect = SenderFailure<InvalidSenderExceptionRedirectFromKeyServer>(trimmed);
            redirect.district = district;
            redirect.server = kUnknownUrl;
            redirect.redirectUrl = KrBase::WStringFromUTF8(e.Property("url"));
            throw redirect;
        }
        auto silent = SenderFailure<InvalidSenderExceptionNoResponseFromKeyServer>(trimmed);
        silent.district = district;
        silent.server = kUnknownUrl;
        throw silent;
    } catch (...) {
        log.Error("SetSender: Unable to get the sender's keys.");
        auto silent = SenderFailure<InvalidSenderExceptionNoResponseFromKeyServer>(trimmed);
        silent.district = district;
        silent.server = kUnknownUrl;
        throw silent;
    }
    // Stored last, so that a failed call leaves the previous sender and identity in place as a
    // matching pair.
    sender_ = trimmed;
    senderIdentity_ = identity;
}

// Builds a writer for the sender and recipients, learns which version it can write, and publishes
// it as writer_. Needs a prior successful SetSender. Errors raised inside the try block do not
// reach the caller as they are: apart from the version error, the handlers replace them with one
// of the recipient parameter exceptions.
void KrMessageEncryptorImpl::LoadRecipientParameters()
{
    KrScopeLogger trace("KrPluginLib", "KrMessageEncryptorImpl::LoadRecipientParameters");
    const krengine::ClassLog log(logger_);
    // The flag is set only on success, so a failed load can be repeated. After a success further
    // calls change nothing, even if to_ or cc_ have changed since.
    if (parametersLoaded_) {
        log.Debug("LoadRecipientParameters: Already have Receipient district exiting...");
        return;
    }
    try {
        std::shared_ptr<ToskLib> lib = Lib();
        if (!lib) throw KrEncryptException();
        std::shared_ptr<ToskQLNWriter> writer = NewQLN2Writer();
        if (!senderIdentity_) {
            log.Error("LoadRecipientParameters: Missing sender identity.");
            throw KrEncryptException();
        }
        writer->SetSenderId(senderIdentity_);
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        if (!list) throw KrEncryptException();

        // The set removes addresses that occur more than once. With to_ holding A and B, cc_
        // holding B and sender A, it contains A and B; A is then taken out and added through
        // senderIdentity_, so the list ends with two entries.
        std::set<std::u16string> addresses(to_.begin(), to_.end());
        addresses.insert(cc_.begin(), cc_.end());
        addresses.insert(sender_);
        addresses.erase(std::u16string());
        if (addresses.empty()) {
            log.Error("LoadRecipientParameters: Creating RecientList empty. Throw EncryptException");
            throw KrEncryptException();
        }
        // Taken out because the sender joins the list as the identity SetSender has already
        // encoded, and must not be listed twice.
        addresses.erase(sender_);

        // The sender can always read what she sent.
        list->Add(senderIdentity_);
        for (const std::u16string& address : addresses) {
            std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
            if (!identity) throw KrEncryptException();
            identity->SetEmail(KrBase::UTF8StringFromW(address));
            list->Add(identity);
        }
        writer->SetRecipientList(list);

        // Asked after the recipient list is set, as the answer is used to judge these recipients.
        supportedVersion_ = static_cast<int32_t>(SupportedVersionOf(*writer));
        if (supportedVersion_ == 1) {
            log.Error("LoadRecipientParameters: Recipient do not support outgoing QLN version.");
            VersionNotSupportedExceptionForRecipient e;
            e.recipient = kUnknownRecipient;
            throw e;
        }
        // Reached only when nothing above threw, so parametersLoaded_ and writer_ change together
        // and EncryptBody can rely on both.
        parametersLoaded_ = true;
        writer_ = writer;
        log.Debug("LoadRecipientParameters: Got Districts and PP.");
    } catch (const VersionNotSupportedExceptionForRecipient&) {
        // Passed on unchanged; without this clause the handlers below would replace it and the
        // caller could not tell that the version was the problem.
        throw;
    } catch (const ToskException& e) {
        log.Error(FormatString("LoadRecipientParameters: Caught ToskException. Status code = %d", e.Code()));
        // Four codes count as a server that gave no usable answer, a failed connection counts as
        // no network, and the rest become the generic exception.
        switch (e.Code()) {
            case TN_ERROR_DISTRICT_NOT_VERIFIED:
            case TN_ERROR_UNKNOWN_DISTRICT:
            case TN_ERROR_URL:
            case TN_ERROR_TIMEOUT: {
                NoServerResponseExceptionForRecipientParameters silent;
                silent.recipient = kUnknownRecipient;
                silent.server = kUnknownServer;
                throw silent;
            }
            case TN_ERROR_NETWORK_CONNECT: {
                NoNetworkExceptionForRecipientParameters offline;
                offline.recipient = kUnknownRecipient;
                throw offline;
            }
            default: {
                GenericExceptionForRecipientParameters generic;
                generic.recipient = kUnknownRecipient;
                throw generic;
            }
        }
    } catch (...) {
        log.Error("LoadRecipientParameters: Caught unknown exception.");
        GenericExceptionForRecipientParameters generic;
        generic.recipient = kUnknownRecipient;
        throw generic;
    }
}

// Needs the writer from LoadRecipientParameters. The text is kept in subject_ before that is
// checked, so it is remembered even when the call throws.
void KrMessageEncryptorImpl::SetSubject(const std::u16string& subject)
{
    subject_ = subject;
    if (!writer_) throw KrEncryptException();
    writer_->SetSubject(KrBase::UTF8StringFromW(subject));
}

// Moves the writer to another part of the page: the body, or the end, which EncryptionResultQLN
// selects. It uses writer_ unchecked; EncryptBody has tested the pointer before it sets phase_ to
// 3, and both uses come after that test.
void KrMessageEncryptorImpl::SetEntry(uint32_t entry)
{
    // The second member is UINT32_MAX for the body entry and 0 for any other.
    TnQLNCurrentEntry current{entry, entry == TN_QLN_ENTRY_BODY ? UINT32_MAX : 0};
    const int status = TnSetQLNParam(writer_->Handle(), TnQLNParamCurrentEntry, &current);
    if (status != 0) throw ToskException(status, logger_);
}

// Checks that the parameters are loaded, fixes the output version and opens the message for
// attachments by setting phase_ to 3.
void KrMessageEncryptorImpl::EncryptBody(const std::u16string& body, const std::u16string& contentType, UINT codePage)
{
    KrScopeLogger trace("KrPluginLib", "KrMessageEncryptorImpl::EncryptBody");
    if (!parametersLoaded_ || !writer_) throw KrEncryptException();
    // The writer reports an unsigned number that was cast to int32_t, so a value of 0x80000000 or
    // more shows up here as negative and is refused.
    if (supportedVersion_ < 0) throw KrEncryptException();
    // Raises lower values to the floor: 0 becomes 2, while 3 stays 3. A reported 1 does not get
    // this far, because LoadRecipientParameters has already thrown for it.
    outputVersion_ = supportedVersion_ >= kLowestWrittenVersion ? supportedVersion_ : kLowestWrittenVersion;
    phase_ = 3;
    EncryptBodyQLN(body, contentType, codePage);
}

// The order matters: recipient headers go in before WriteInit, the body entry is selected next,
// and its type and charsets are set before the first body bytes are written.
void KrMessageEncryptorImpl::EncryptBodyQLN(const std::u16string& body, const std::u16string& contentType,
                                            UINT codePage)
{
    if (!to_.empty()) writer_->SetPrimaryRecipients(Utf8List(to_));
    if (!cc_.empty()) writer_->SetCCRecipients(Utf8List(cc_));
    writer_->WriteInit();
    SetEntry(TN_QLN_ENTRY_BODY);
    // TnSetQLNParam takes a non-const pointer, hence the cast. The string lives until the call
    // returns, so passing temporaries is fine.
    auto set = [&](TnParamFunction param, const std::string& value) {
        const int status = TnSetQLNParam(writer_->Handle(), param, const_cast<char*>(value.c_str()));
        if (status != 0) throw ToskException(status, logger_);
    };
    std::string templateCharset;
    BrandCharset(templateCharset);
    set(TnQLNParamTemplateCharset, templateCharset);
    set(TnQLNParamContentType, KrBase::UTF8StringFromW(contentType));
    set(TnQLNParamCharacterSet, kUtf8);
    set(TnQLNParamOriginalCharacterSet, KrBase::CharsetFromCodepage(codePage, std::string(kDefaultOriginalCharset)));
    // The bytes written are UTF-8 whatever the code page. codePage serves only to name the
    // original charset, with iso-8859-1 as the fallback.
    const std::string text = KrBase::UTF8StringFromW(body);
    writer_->WriteUpdate(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Phase 3 means that the body has been started, so attachments cannot come before it.
void KrMessageEncryptorImpl::EncryptAttachment(const std::shared_ptr<KrInputStream>& stream, const std::u16string& name)
{
    KrScopeLogger trace("KrPluginLib", "KrMessageEncryptorImpl::EncryptAttachment");
    if (phase_ != 3) throw KrEncryptException();
    EncryptAttachQLN(stream, name);
}

void KrMessageEncryptorImpl::EncryptAttachQLN(const std::shared_ptr<KrInputStream>& stream, const std::u16string& name)
{
    const krengine::ClassLog log(logger_);
    // A null stream is no error: the attachment is left out and the message goes on without it.
    if (!stream) {
        log.Debug("EncryptAttachQLN: pStream is NULL");
        return;
    }
    try {
        writer_->SelectAttachment();
        writer_->SetFileName(KrBase::UTF8StringFromW(name));
        unsigned char piece[kAttachmentFeed];
        // Reads until ReadBytes returns 0, so short reads do no harm. A stream of 1300 bytes that
        // fills each piece is written as 512, 512 and 276 bytes; an empty one gets a name and no
        // data.
        for (;;) {
            const uint32_t read = stream->ReadBytes(piece, kAttachmentFeed);
            if (read == 0) break;
            writer_->WriteUpdate(piece, read);
        }
    } catch (const ToskException& e) {
        log.Error(FormatString("Caught ToskException. Status code = %d", e.Code()));
        throw;
    }
}

// Needs a body already written and a message_ to receive the result.
int32_t KrMessageEncryptorImpl::EncryptionResult()
{
    KrScopeLogger trace("KrPluginLib", "KrMessageEncryptorImpl::EncryptionResult");
    if (phase_ != 3 || !message_) throw KrEncryptException();
    return EncryptionResultQLN();
}

// Closes the content, copies the output into an attachment, finishes the page and swaps in the
// overlay body. The body is replaced near the end, so an exception before that leaves the original
// text in the message.
int32_t KrMessageEncryptorImpl::EncryptionResultQLN()
{
    const krengine::ClassLog log(logger_);
    try {
        SetEntry(TN_QLN_ENTRY_END);
    } catch (const ToskException& e) {
        // Selecting the end entry is where a refused key request shows itself. It is thrown for
        // the caller to handle, while any other ToskException from this step becomes the return
        // value kResultFailed.
        if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) {
            log.Error("EncryptionResultQLN: Unable to Encrypt - Auth. Denied");
            AuthorizationDeniedExceptionForKeyRequest denied;
            denied.name = kDummyName;
            denied.email = kUnknownEmail;
            denied.district = kUnknownDistrict;
            throw denied;
        }
        log.Error("EncryptionResultQLN: Unable to Encrypt - Unknown Error");
        return kResultFailed;
    }
    {
        std::shared_ptr<KrArchivedAttachment> attachment =
            message_->NewAttachment(0, KrBase::WStringFromUTF8(kResultAttachmentName));
        attachment->Load();
        std::shared_ptr<KrOutputStream> out = attachment->OutputStream();
        writer_->EnsureOutputBuffer();
        // Calling WriteUpdate without input makes the writer hand over pending output piece by
        // piece. The end is signalled by TN_ERROR_END_OF_STREAM and not by an empty piece, so a
        // round that produces nothing must not stop the loop.
        for (;;) {
            try {
                writer_->WriteUpdate(nullptr, 0);
            } catch (const ToskException& e) {
                if (e.Code() == TN_ERROR_END_OF_STREAM) break;
                log.Error("EncryptionResultQLN: Extracting QLN data from Writer failed");
                throw;
            }
            if (writer_->Produced() > 0) out->WriteBytes(writer_->Output(), writer_->Produced());
        }
    }
    // The page is finished before the overlay is made: the armour writer turns the page writer
    // to its raw index, after which the page can no longer be finished.
    uint32_t length = 0;
    writer_->WriteFinal(&length);
    message_->SetBody(Overlay(), "text/html", "text/html", kOverlayCodePage, kOverlayCodePage);
    message_->SetVersion(outputVersion_);
    log.Info("EncryptionResultQLN: Exiting...");
    return kResultEncrypted;
}

// Makes the HTML text shown as the message body. The overlay writer is derived from writer_, and
// charset and format are set before WriteInit starts the output.
std::string KrMessageEncryptorImpl::Overlay()
{
    std::shared_ptr<ToskPVWriter> overlay = writer_->NewPVWriter();
    if (!overlay) throw KrEncryptException();
    std::string charset;
    BrandCharset(charset);
    overlay->SetTemplateCharset(charset);
    overlay->SetMessageFormat(kOverlayHtml);
    overlay->WriteInit();
    std::ostringstream out(std::ios::out | std::ios::binary);
    overlay->WriteAll(out);
    return out.str();
}

// Reports failure through the return value and does not throw; a missing writer_ ends in the catch
// block as well.
bool KrMessageEncryptorImpl::GetBrandInfoFromQLN(std::string& brand, std::string& locale, std::string& charset)
{
    try {
        if (!writer_) throw KrEncryptException();
        // Each getter stands to the left of the && so that it runs even after an earlier one has
        // failed. A false result can therefore come with some of the strings filled.
        bool ok = writer_->BrandName(brand);
        ok = writer_->Locale(locale) && ok;
        ok = writer_->BrandDistrict(charset) && ok;
        return ok;
    } catch (...) {
        krengine::ClassLog(logger_).Error("GetBrandInfoFromQLN: Unable to get brand info from qln");
        return false;
    }
}

// Takes the brand from the client policy and needs no writer. A missing library or policy gives
// false without an error being logged here.
bool KrMessageEncryptorImpl::GetBrandInfoFromPolicy(std::string& brand, std::string& locale, std::string& charset)
{
    // Set before anything can fail, so charset is usable even when the result is false.
    charset = kUtf8;
    try {
        std::shared_ptr<ToskLib> lib = Lib();
        std::shared_ptr<ToskPolicy> policy = lib ? lib->Policy() : nullptr;
        if (!policy) return false;
        bool ok = policy->GetBrandNameFromPolicy(brand);
        ok = policy->GetBrandLocaleFromPolicy(locale) && ok;
        CharsetForLocale(locale, charset);
        return ok;
    } catch (...) {
        krengine::ClassLog(logger_).Error("GetBrandInfoFromQLN: Unable to get brand info from client policy");
        return false;
    }
}

// Brand lookup must not stop an encryption, so a missing policy, a failed lookup or an exception
// merely leaves the locale empty, and the charset is set all the same.
void KrMessageEncryptorImpl::BrandCharset(std::string& charset)
{
    std::string locale;
    try {
        std::shared_ptr<ToskLib> lib = Lib();
        std::shared_ptr<ToskPolicy> policy = lib ? lib->Policy() : nullptr;
        if (policy && !policy->GetBrandLocaleFromPolicy(locale)) locale.clear();
    } catch (...) {
        locale.clear();
    }
    CharsetForLocale(locale, charset);
}

void KrMessageEncryptorImpl::CharsetForLocale(const std::string& /*locale*/, std::string& charset)
{
    // Every page and overlay is written in UTF-8, whatever the brand's locale.
    charset = kUtf8;
}
