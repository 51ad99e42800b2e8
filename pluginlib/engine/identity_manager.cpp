/*
 * Enrols identities, renews their signing certificates and fetches decryption or signing keys
 * through the toolkit's transport, noting in the key store what has arrived. Download does the
 * actual key request and the status update; the enrolment, renewal and prepare methods build an
 * identity, have its keys downloaded and translate the failures for their callers. When the server
 * wants a sign-in first, a ToskException with TN_ERROR_ASYNC_DOWNLOAD comes up and the caller is
 * given the sign-in address; ReceiveAuthTokenResponse later finishes the enrolment with the token.
 * A store must be set before keys are fetched, while the user object, credentials and preset
 * transport are optional.
 */
#include "pluginlib/KrIdentityManager.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tn/keyacq.h"
#include "tn/status.h"

namespace {

constexpr const char16_t* kTrimSet = u" \t\n\r.@";
// Seconds, 7 * 24 * 3600, to match the unit of Now(). ExtendEnrollment looks this far ahead.
constexpr int64_t kWeek = 604800;
// Used for encryption look-ups in place of the time-outs that the store supplies for key and
// parameter downloads. It has no effect when transport_ is set.
constexpr int kEncryptionTimeout = 5000;
// Handed to the transport with the owner window and the time-out: the transport leaves opening
// the sign-in page to its caller and reports the address instead.
constexpr uint32_t kTransportFlags = 2;

// clear() only resets the length and leaves the characters in memory, so they are overwritten
// first. OPENSSL_cleanse is used because a plain memset before a clear may be optimised away. Only
// this string's own buffer is covered; a copy needs its own call.
void Wipe(std::string& secret)
{
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Unix time in whole seconds. A FILETIME counts steps of 100 ns from 1601, so the Unix epoch is
// subtracted and the rest divided by 10,000,000: 15,000,000 steps after the epoch give 1.
int64_t Now()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((platform::FileTimeToUInt64(ft) - platform::kFileTimeUnixEpoch) / 10000000ull);
}

// The statuses for which Download adds the last address and the HTTP status to the exception.
// EnrollUserEmail has a narrower test of its own, so a change here does not alter its results.
bool IsNetworkStatus(int status)
{
    switch (status) {
        case TN_ERROR_DISTRICT_NOT_VERIFIED:
        case TN_ERROR_UNKNOWN_DISTRICT:
        case TN_ERROR_NETWORK_CONNECT:
        case TN_ERROR_URL:
        case TN_ERROR_TIMEOUT:
            return true;
        default:
            return false;
    }
}

// Encoding an identity whose district is unknown makes the toolkit find the district and fetch its
// parameters through the transport: the way to determine a district. The encoding is dropped.
void EncodeToskIdentity(const std::shared_ptr<ToskTransport>& transport, const std::shared_ptr<ToskIdentity>& identity)
{
    identity->Encode(transport);
}

}  // namespace

// Keeps the query and fragment, which can carry sign-in data, out of the log: "a/b?c=d" becomes
// "a/b". With neither mark present find_first_of gives npos and the whole text is returned.
std::string KrUrlForLog(const std::string& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

KrIdentityManagerImpl::KrIdentityManagerImpl()
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrIdentityManagerImpl"))
{
}

KrIdentityManagerImpl::~KrIdentityManagerImpl()
{
    Wipe(password_);
}

std::shared_ptr<ToskLib> KrIdentityManagerImpl::GetToskLib()
{
    return GetSharedToskLib(u"");
}

// The old password is wiped before the assignment, since assigning a longer one may release the
// old buffer with its contents intact. The new values take effect the next time
// NewAlertingTransport runs.
void KrIdentityManagerImpl::SetCredentials(const std::string& userName, const std::string& password)
{
    userName_ = userName;
    Wipe(password_);
    password_ = password;
}

// A preset transport_ wins, and then the timeout argument is not used; otherwise each call makes a
// new transport. The result is null when the library or the transport cannot be had, so callers
// test it before use.
std::shared_ptr<ToskTransport> KrIdentityManagerImpl::NewAlertingTransport(int timeout)
{
    std::shared_ptr<ToskTransport> transport = transport_;
    if (!transport) {
        std::shared_ptr<ToskLib> lib = GetToskLib();
        if (!lib) return {};
        HWND parent = user_ ? user_->ParentHwnd() : nullptr;
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsDebugEnabled(logger_))
            log.Debug(logger_, FormatString("NewAlertingTransport: Creating new transport with timeout = %d", timeout));
        transport = lib->NewTransport(parent, static_cast<uint32_t>(timeout), kTransportFlags);
    }
    // An empty user name leaves the transport's credentials alone. A preset transport gets the
    // current ones again on each call, so a later SetCredentials reaches it too.
    if (transport && !userName_.empty()) transport->SetUserPass(userName_, password_);
    return transport;
}

// Asks the toolkit for the objects that wanted names and passes null for the others:
// kDecryptionKey takes the decryption key alone, kSigningKeyAndCert the signing key and
// certificate, kKeysAndCert all three. Returns the decryption key, which is null for
// kSigningKeyAndCert. Failure is always an exception, never a null result where a decryption key
// was wanted.
std::shared_ptr<ToskKey> KrIdentityManagerImpl::Download(const std::shared_ptr<ToskIdentity>& identity, Wanted wanted)
{
    // Indexed by the numeric value of Wanted, so the names must stay in the order of that
    // enumeration.
    static const char* const kNames[] = {"DownloadDecryptKeyForIdentity", "DownloadKeysAndCertForIdentity",
                                         "DownloadSigningKeyAndCertForIdentity"};
    const char* name = kNames[static_cast<int>(wanted)];
    KrScopeLogger trace("KrPluginLib", (std::string("KrIdentityManagerImpl::") + name).c_str());
    if (!store_) throw std::runtime_error("the identity manager has no store");
    std::shared_ptr<ToskLib> lib = GetToskLib();
    if (!lib) throw std::runtime_error("no toolkit library");
    const bool withDecryption = wanted != Wanted::kSigningKeyAndCert;
    const bool withCert = wanted != Wanted::kDecryptionKey;
    std::shared_ptr<ToskKey> decryption = withDecryption ? lib->NewKey() : nullptr;
    if (withDecryption && !decryption) throw std::runtime_error("no key object");
    std::shared_ptr<ToskKey> signing = withCert ? lib->NewKey() : nullptr;
    std::shared_ptr<ToskCert> cert = withCert ? lib->NewCert() : nullptr;
    std::shared_ptr<ToskTransport> transport = NewAlertingTransport(store_->GetKeyDownloadTransportTimeout());
    if (!transport) throw std::runtime_error("no transport");

    KrLoggingManager& log = KrLoggingManager::Module();
    int status = 0;
    std::string lastUrl;
    // Stays -1 when no HTTP status was recorded; the positive test further down then leaves the
    // "response-code" property unset.
    int responseCode = -1;
    try {
        std::shared_ptr<ToskRandom> random = lib->Random();
        std::shared_ptr<ToskPolicy> policy = lib->Policy();
        std::shared_ptr<ToskStorage> storage = lib->Storage();
        status = TnObtainPrivateKeysAndCert(
            identity->Handle(), random ? random->Handle() : nullptr, 0, policy ? policy->Handle() : nullptr,
            storage ? storage->Handle() : nullptr, transport->Handle(), signing ? signing->Handle() : nullptr,
            cert ? cert->Handle() : nullptr, decryption ? decryption->Handle() : nullptr);
        // Writing the trace clears it: what the failure needs of it is read first.
        if (const TnDownloadTraceEntry* last = transport->LastDownloadElement()) {
            lastUrl = last->url ? last->url : "";
            if (last->httpStatus > 0) responseCode = last->httpStatus;
        }
        transport->DumpDownloadTrace();
        // The library's own transport may be a separate object with a trace of its own. When it is
        // the one used here, its trace has just been written and is not written twice.
        if (std::shared_ptr<ToskTransport> own = lib->Transport(); own && own != transport) own->DumpDownloadTrace();
        // Thrown only after the traces are out, so a failed download is logged in full. The
        // handler just below catches it and adds what the caller needs.
        if (status != 0) throw ToskException(status, logger_);
    } catch (ToskException& e) {
        // Requests with a certificate go up without added properties; their callers attach the
        // sign-in address themselves. The "url" and "response-code" properties are set only for a
        // lone decryption key.
        if (withCert) {
            if (log.IsErrorEnabled(logger_))
                log.Error(logger_, FormatString("%s: Error when downloading keys/certs ...", name));
            throw;
        }
        if (IsNetworkStatus(e.Code())) {
            e.SetProperty("url", lastUrl);
            if (responseCode > 0) e.SetProperty("response-code", std::to_string(responseCode));
            if (log.IsDebugEnabled(logger_))
                log.Debug(logger_, FormatString("DownloadDecryptKeyForIdentity: TnObtainPrivateKeysAndCert threw "
                                                "ToskException with code %d and url %s.",
                                                responseCode, KrUrlForLog(lastUrl).c_str()));
        }
        throw;
    } catch (...) {
        if (withCert && log.IsErrorEnabled(logger_))
            log.Error(logger_, FormatString("%s: Error when downloading keys/certs ...", name));
        throw;
    }
    // The store tells every process (and this one's later commands) that the keys are here. An
    // enrolment or sign-in whose status could not be written is a failure the caller reports, not
    // an identity had; a key fetched for the document at hand (a decryption key, a signing key)
    // still opens or signs it, and is fetched again the next time.
    if (!store_->UpdateKeyCertStatus(identity, withDecryption ? 1 : 0, withCert ? 1 : 0, withCert ? 1 : 0)) {
        if (log.IsErrorEnabled(logger_))
            log.Error(logger_, FormatString("%s: the key status could not be written to the key store", name));
        if (wanted == Wanted::kKeysAndCert) throw std::runtime_error("the key status could not be written");
        keyStatusUnsaved_ = true;
    }
    // Reached even if the status could not be saved, because the key itself is at hand. The other
    // two kinds of request do not call it.
    if (wanted == Wanted::kDecryptionKey) KeysDidDownload();
    return decryption;
}

// Makes the first enrolled identity the default and leaves an existing default alone. store_ must
// be set. A failed write throws, so the enrolment is reported as failed although its keys have
// already been fetched.
void KrIdentityManagerImpl::DefaultIfNone(const std::shared_ptr<ToskIdentity>& identity)
{
    if (store_->DefaultEnrollment()) return;
    if (!store_->SetDefaultEnrollment(KrBase::WStringFromA(identity->CommonName()),
                                      KrBase::WStringFromA(identity->DistrictName())))
        throw std::runtime_error("the default identity could not be written");
}

// Checks the address, finds its district, refuses a duplicate, then fetches the keys. Exceptions
// raised on the way become result codes. url is written only with ENROLL_RESULT_PENDING_AUTH, so
// the caller must not read it after another result.
tagEnrollmentResult KrIdentityManagerImpl::EnrollUserEmail(std::u16string address, std::u16string& url)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::EnrollUserEmail");
    KrLoggingManager& log = KrLoggingManager::Module();
    auto debug = [&](const std::string& text) {
        if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
    };
    auto error = [&](const char* text) {
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
    };
    try {
        address = KrBase::TrimString(address, kTrimSet);
        if (!KrBase::IsValidEmailAddress(address)) {
            debug("EnrollUserEmail: Not a valid email address. Display error");
            if (user_) user_->NotifyInvalidUserIdentity();
            return ENROLL_RESULT_STOPPED_INVALID_EMAIL;
        }
        if (user_) user_->NotifyDeterminingDistrict();
        std::shared_ptr<ToskLib> lib = GetToskLib();
        if (!lib || !store_) return ENROLL_RESULT_STOPPED_ERROR;
        std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
        if (!identity) return ENROLL_RESULT_STOPPED_ERROR;
        identity->SetEmail(KrBase::UTF8StringFromW(address));

        try {
            std::shared_ptr<ToskTransport> transport = NewAlertingTransport(store_->GetParamDownloadTransportTimeout());
            // Not a ToskException, so the handler below passes it by and the outermost one answers
            // ENROLL_RESULT_STOPPED_ERROR.
            if (!transport) throw std::runtime_error("no transport");
            // Must come before the duplicate check: the district name read there is known only
            // once the encoding has found the district.
            EncodeToskIdentity(transport, identity);
        } catch (const ToskException& e) {
            // Only these two codes count as network trouble here; a time-out, for instance, ends
            // as ENROLL_RESULT_STOPPED_ERROR.
            if (e.Code() == TN_ERROR_NETWORK_CONNECT || e.Code() == TN_ERROR_UNKNOWN_DISTRICT) {
                error("EnrollUserEmail: Network erro when determining district");
                return ENROLL_RESULT_STOPPED_NETWORK_ERROR;
            }
            error("EnrollUserEmail: Unknown error when determining district");
            return ENROLL_RESULT_STOPPED_ERROR;
        }

        const std::u16string account = KrBase::WStringFromA(identity->CommonName());
        const std::u16string district = KrBase::WStringFromA(identity->DistrictName());
        // A pending enrolment is not told apart from a finished one: whatever record is found for
        // this account and district stops the request before keys are asked for.
        if (store_->FindEnrollment(account, district)) {
            debug("EnrollUserEmail: Enrollment already exists");
            if (user_) user_->NotifyExistingUserIdentity();
            return ENROLL_RESULT_STOPPED_EXISTING_EMAIL;
        }

        if (user_) user_->NotifyRetrievingKeys();
        try {
            DownloadKeysAndCertForIdentity(identity);
        } catch (const ToskException& e) {
            switch (e.Code()) {
                // Not a failure: the person has to sign in first. The default identity is left
                // unset here, and ReceiveAuthTokenResponse sets it when the keys have come.
                case TN_ERROR_ASYNC_DOWNLOAD: {
                    const std::string signIn = identity->AuthRedirectUrl();
                    debug("EnrollUserEmail: Async auth required at " + KrUrlForLog(signIn));
                    url = KrBase::WStringFromA(signIn);
                    return ENROLL_RESULT_PENDING_AUTH;
                }
                case TN_ERROR_AUTHORIZATION_DENIED:
                    debug("EnrollUserEmail: Auth Denied");
                    return ENROLL_RESULT_AUTH_DENIED;
                case TN_ERROR_NETWORK_CONNECT:
                case TN_ERROR_UNKNOWN_DISTRICT:
                    error("EnrollUserEmail: Network error, when downloading keys");
                    return ENROLL_RESULT_STOPPED_NETWORK_ERROR;
                default:
                    error("EnrollUserEmail: Unknown error, when downloading keys");
                    return ENROLL_RESULT_STOPPED_ERROR;
            }
        } catch (...) {
            error("EnrollUserEmail: Unknown error, when downloading keys");
            return ENROLL_RESULT_STOPPED_ERROR;
        }
        DefaultIfNone(identity);
        return ENROLL_RESULT_FINISHED;
    } catch (...) {
        return ENROLL_RESULT_STOPPED_ERROR;
    }
}

// Takes up an enrolment after the sign-in. success turns true only as the last step, and address
// is written just before it, so a refused token, a bad identity or a failed download leaves
// success false. No exception from these steps reaches the caller.
void KrIdentityManagerImpl::ReceiveAuthTokenResponse(const std::u16string& response, bool& success,
                                                     std::u16string& address)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::ReceiveAuthTokenResponse");
    success = false;
    std::string token;
    try {
        token = KrBase::AStringFromW(KrBase::ElementTextFromXML(response, u"kr:authToken"));
        // A token that no key request can carry is refused before it is stored: stored, it would
        // go with every later request of its district.
        if (token.empty() || token.size() > TN_MAX_AUTH_TOKEN_LENGTH) return Wipe(token);
        // kr:id holds the identity's encoding in Base64. The identity is rebuilt from it, so
        // nothing has to be remembered between the sign-in request and this answer.
        const std::string encoding =
            KrBase::Base64Decode(KrBase::AStringFromW(KrBase::ElementTextFromXML(response, u"kr:id")));
        if (encoding.empty() || !store_) return Wipe(token);
        std::shared_ptr<ToskLib> lib = GetToskLib();
        std::shared_ptr<ToskIdentity> identity = lib ? lib->NewIdentityFromEncoding(encoding) : nullptr;
        if (!identity) return Wipe(token);
        // The token has to be in the store before the keys are requested, because the request goes
        // out with the stored token. The local copy is wiped straight after.
        store_->SaveAuthTokenForIdentity(token, *identity);
        Wipe(token);
        if (!DownloadKeysAndCertForIdentity(identity)) return;
        DefaultIfNone(identity);
        address = KrBase::WStringFromA(identity->CommonName());
        success = true;
    } catch (...) {
        // Covers an exception thrown before the wipe above; on an already empty string it does
        // nothing.
        Wipe(token);
    }
}

// Makes sure of a certificate for now and for a week from now. If the present one still holds but
// will have run out by then, the first call returns at once and the second downloads. When the
// first throws, the second is not tried.
tagEnrollmentResult KrIdentityManagerImpl::ExtendEnrollment(const std::u16string& address,
                                                            const std::u16string& district, std::u16string& url)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::ExtendEnrollment");
    tagEnrollmentResult result = ENROLL_RESULT_FINISHED;
    std::string signIn;
    try {
        const int64_t now = Now();
        MakeKeysAndCertLocalForEmailDistrictAndTime(address, district, now);
        MakeKeysAndCertLocalForEmailDistrictAndTime(address, district, now + kWeek);
    } catch (ToskException& e) {
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            result = ENROLL_RESULT_PENDING_AUTH;
            signIn = e.Property("url");
        } else {
            result = ENROLL_RESULT_STOPPED_ERROR;
        }
    } catch (...) {
        result = ENROLL_RESULT_STOPPED_ERROR;
    }
    // Assigned on each path, so url is empty unless the result is ENROLL_RESULT_PENDING_AUTH.
    url = KrBase::WStringFromA(signIn);
    return result;
}

// Does nothing when the store already has a signing certificate for that time; otherwise it builds
// an identity for the given time and downloads the full set of keys.
void KrIdentityManagerImpl::MakeKeysAndCertLocalForEmailDistrictAndTime(const std::u16string& address,
                                                                        const std::u16string& district, int64_t time)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::MakeKeysAndCertLocalForEmailDistrictAndTime");
    if (!store_) throw std::runtime_error("the identity manager has no store");
    if (store_->SigningCertExistsForAccountDistrictAndTime(address, district, time)) return;
    std::shared_ptr<ToskLib> lib = GetToskLib();
    std::shared_ptr<ToskIdentity> identity = lib ? lib->NewIdentity() : nullptr;
    if (!identity) throw std::runtime_error("no identity object");
    identity->SetAccountNameWithCustomTime(KrBase::UTF8StringFromW(address), time);
    identity->SetDistrictName(KrBase::UTF8StringFromW(district));
    try {
        DownloadKeysAndCertForIdentity(identity);
    } catch (ToskException& e) {
        // The identity is local and is gone once the exception leaves, so the sign-in address must
        // travel with it. ExtendEnrollment reads it from "url".
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) e.SetProperty("url", identity->AuthRedirectUrl());
        throw;
    }
}

// Fetches the decryption key for an encoded identity. Failures of the download itself leave as a
// ToskException carrying account and district, so the caller can say whose key is lacking; an
// empty or unusable encoding gives TN_ERROR_GENERAL without them.
void KrIdentityManagerImpl::PrepareIdentityForDecryption(const std::string& encoding)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::PrepareIdentityForDecryption");
    if (encoding.empty()) throw ToskException(TN_ERROR_GENERAL, logger_);
    std::shared_ptr<ToskLib> lib = GetToskLib();
    std::shared_ptr<ToskIdentity> identity = lib ? lib->NewIdentityFromEncoding(encoding) : nullptr;
    if (!identity) throw ToskException(TN_ERROR_GENERAL, logger_);
    try {
        DownloadDecryptKeyForIdentity(identity);
    } catch (ToskException& e) {
        e.SetProperty("account", identity->CommonName());
        e.SetProperty("district", identity->DistrictName());
        // A name apart from "url", which Download uses for the last address tried when the network
        // fails.
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) e.SetProperty("redirect-url", identity->AuthRedirectUrl());
        throw;
    } catch (...) {
        // Other exceptions, such as the runtime_error for a lacking store, are turned into this
        // type, so that one handler serves the caller.
        ToskException e(TN_ERROR_GENERAL, logger_);
        e.SetProperty("account", identity->CommonName());
        e.SetProperty("district", identity->DistrictName());
        throw e;
    }
}

void KrIdentityManagerImpl::PrepareIdentityForSigning(const std::shared_ptr<ToskIdentity>& identity)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::PrepareIdentityForSigning");
    try {
        DownloadSigningKeyAndCertForIdentity(identity);
    } catch (ToskException& e) {
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            const std::string signIn = identity->AuthRedirectUrl();
            // Both names are filled, so a handler written for either the renewal or the decryption
            // errors finds the address. Exceptions of other types pass through unchanged.
            e.SetProperty("url", signIn);
            e.SetProperty("redirect-url", signIn);
        }
        throw;
    }
}

// Answers null for an invalid address, a lacking library or transport, or a failed look-up, and
// does not tell the caller which. With encodingMode the full encoding is made; without it,
// EncodeForEncryption is used.
std::shared_ptr<ToskIdentity> KrIdentityManagerImpl::GetIdentityForEncryption(const std::u16string& address,
                                                                              bool encodingMode)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::GetIdentityForEncryption");
    try {
        const std::u16string trimmed = KrBase::TrimString(address, kTrimSet);
        if (!KrBase::IsValidEmailAddress(trimmed)) return {};
        std::shared_ptr<ToskLib> lib = GetToskLib();
        std::shared_ptr<ToskIdentity> identity = lib ? lib->NewIdentity() : nullptr;
        if (!identity) return {};
        identity->SetEmail(KrBase::UTF8StringFromW(trimmed));
        std::shared_ptr<ToskTransport> transport = NewAlertingTransport(kEncryptionTimeout);
        if (!transport) return {};
        if (encodingMode)
            EncodeToskIdentity(transport, identity);
        else
            identity->EncodeForEncryption(transport);
        return identity;
    } catch (...) {
        return {};
    }
}

void KrIdentityManagerImpl::RefreshStored()
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityManagerImpl::RefreshStored");
    try {
        if (!store_) return;
        // Synchronising comes first, so that the policy and its purge age are read afterwards from
        // current data.
        store_->SynchronizeData();
        std::shared_ptr<KrStored::Policy> policy = store_->FindPolicy(false);
        // A negative age means no purging, while 0 still purges.
        if (policy && policy->KeyPurgeTime() >= 0) store_->PurgeDataOlderThanAge(policy->KeyPurgeTime());
    } catch (...) {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, "Unknown exception");
    }
}
