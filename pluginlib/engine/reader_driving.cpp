/*
 * Drives the reading side: starts a reader, has one of the message's identities picked and
 * prepared for decryption, and grades the signature. PickAndPrepare loops over the preparation
 * and, on network failures, lets AskRetryOrThrow decide with the user whether to try again.
 * GradeSignature turns failure reasons, times and addresses into one code, and
 * SignatureCodeToWrite weighs that code against one already recorded. The functions keep no state
 * between calls; what they share are the constant reason sets and the logger.
 */
#include <algorithm>
#include <iterator>

#include "pluginlib/KrToskGlobal.h"
#include "tn/postvane.h"

// Overloaded by reader type, so both kinds are started under one name. This reader is started
// through a C call, whose non-zero status is turned into a ToskException.
void StartReading(ToskFileReader& reader)
{
    const int status = TnLeafvaneReadInit(reader.Handle());
    if (status != 0) throw ToskException(status, krtoskglobal::Logger());
}

void StartReading(ToskQLNReader& reader)
{
    reader.ReadInit();
}

namespace krtoskglobal {

namespace {

// Reasons of a signature that is not the signer's: no certificate, a bad signature, a certificate
// not meant for signing, signed attributes that do not match, a failure without a listed reason.
const std::set<uint32_t> kFraudulent = {1, 2, 266, 515, 521, 65288};
// Reasons that leave the signer unproven: the certificate chain, its validity, and the district
// (unavailable, untrusted, not current). An untrusted district must never grade authentic.
const std::set<uint32_t> kUnverifiable = {263, 267, 772, 773, 774};
// Also a member of kUnverifiable. GradeSignature adds it itself when the received time does not
// fit the signing time.
constexpr uint32_t kCertValidity = 267;

// set_intersection needs both inputs sorted, which std::set guarantees.
std::set<uint32_t> Common(const std::set<uint32_t>& a, const std::set<uint32_t>& b)
{
    std::set<uint32_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.begin()));
    return out;
}

// A property that is not there gives an empty string, so the retry question can still be asked
// with incomplete details.
std::u16string PropertyText(const ToskException& e, const char* name)
{
    const auto found = e.Properties().find(name);
    return found == e.Properties().end() ? std::u16string() : KrBase::WStringFromUTF8(found->second);
}

}  // namespace

LONG Logger()
{
    return KrLoggingManager::Module().GetLogger("KrPluginLib.KrToskGlobal");
}

// Levels up to 2 are errors, 3 warnings, 4 information, and 5 or more debug output.
void Log(int level, const std::string& text)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    const LONG logger = Logger();
    if (level <= 2) {
        if (log.IsErrorEnabled(logger)) log.Error(logger, text);
    } else if (level == 3) {
        if (log.IsWarnEnabled(logger)) log.Warn(logger, text.c_str());
    } else if (level == 4) {
        if (log.IsInfoEnabled(logger)) log.Info(logger, text.c_str());
    } else if (log.IsDebugEnabled(logger)) {
        log.Debug(logger, text);
    }
}

// Failures for which PickAndPrepare offers a retry: the three of IsChoiceNetworkStatus plus an
// unverified district and a timeout. A status added to the choice list thus becomes retryable here
// too.
bool IsPreparationNetworkStatus(int status)
{
    return status == TN_ERROR_DISTRICT_NOT_VERIFIED || IsChoiceNetworkStatus(status) || status == TN_ERROR_TIMEOUT;
}

bool IsChoiceNetworkStatus(int status)
{
    return status == TN_ERROR_UNKNOWN_DISTRICT || status == TN_ERROR_NETWORK_CONNECT || status == TN_ERROR_URL;
}

// Returning means that the user wants another attempt; every other outcome is an exception.
// Without a user there is nobody to ask, so the failure itself is thrown, while a refusal becomes
// KrUserCancelledException.
void AskRetryOrThrow(const ToskException& failure, const std::shared_ptr<KrUser>& user, const char* retryLine)
{
    if (!user) {
        Log(2, "PickRecipientInReader: User Object is null, so cannot ask user, so rethrow");
        throw failure;
    }
    if (user->RetryKeyServer(PropertyText(failure, "account"), PropertyText(failure, "district"),
                             PropertyText(failure, "url"))) {
        Log(5, retryLine);
        return;
    }
    Log(5, "PickRecipientInReader: User cancelled. Throw KrUserCancelledException");
    throw KrUserCancelledException();
}

// Returns the chosen list index, but only after that identity has been prepared. The picker
// records its choice in the slate, from which both index and encoding are then read.
uint32_t PickAndPrepare(const std::shared_ptr<ToskIdentitySlate>& slate, const std::shared_ptr<KrUser>& user,
                        const std::shared_ptr<KrStored>& store)
{
    uint32_t chosen = 0;
    try {
        auto picker = std::make_shared<KrIdentityPickerImpl>();
        Log(5, "PickRecipientInReader: Constructed Identity Picker");
        Log(5, "PickRecipientInReader: Set Storage and User in the Picker");
        picker->SetStored(store);
        picker->SetUser(user);
        Log(5, "PickRecipientInReader: Choose Index from Slate");
        picker->ChooseIndex(slate);
        Log(5, "PickRecipientInReader: Get the Selected Identity");
        chosen = slate->ChosenListIndex();
        Log(5, "PickRecipientInReader: Get the Selected Identity");
    } catch (const KrEmptyContainerException&) {
        Log(5,
            "PickRecipientInReader: KrEmptyContainerException caught when picking. throwing "
            "KrMessageCorruptException");
        // Nothing to pick from means that the message names no usable recipient, which is treated
        // as a damaged message.
        throw KrMessageCorruptException();
    }
    const std::string encoding = slate->ChosenEncoding();
    if (encoding.empty()) {
        Log(5, "PickRecipientInReader: Encoding for selected identity is empty. Throwing KrDecryptException");
        throw KrDecryptException();
    }
    Log(5, "PickRecipientInReader: Got the Encoding");
    Log(5, "PickRecipientInReader: Create IdenitityManager Object");
    auto manager = std::make_shared<KrIdentityManagerImpl>();
    Log(5, "PickRecipientInReader: Setting up IdentityManager");
    manager->SetStored(store);
    manager->SetUser(user);
    Log(5, "PickRecipientInReader: Prepare Identity for Decryption");
    // There is no limit on attempts; the user ends the loop by refusing. After a timeout and a
    // confirmed retry, for example, a successful second attempt breaks out and the index picked
    // earlier is returned.
    for (;;) {
        try {
            manager->PrepareIdentityForDecryption(encoding);
            Log(5, "PickRecipientInReader: Preparation done for Decryption");
            break;
        } catch (const ToskException& e) {
            if (!IsPreparationNetworkStatus(e.Code())) {
                Log(2, FormatString("PickRecipientInReader: Unknow error %d. Rethrow", e.Code()));
                throw;
            }
            Log(5, "PickRecipientInReader: Network error when preparing identity for encryption. Ask the user");
            AskRetryOrThrow(e, user, "PickRecipientInReader: User requested retry.");
        }
    }
    return chosen;
}

// The checks run from worst to mildest and the first hit decides: reasons 2 and 267 together grade
// as fraudulent, 267 alone as unverifiable. A reason in neither set has no influence, so a new one
// must be added to a set to count. The failures are taken by value, because the time check may add
// to them.
int32_t GradeSignature(std::set<uint32_t> failures, int64_t signingTime, const std::string& signer,
                       const KrStringList& senders, uint64_t receivedTime, LONG logger)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    auto debug = [&](const std::string& text) {
        if (log.IsDebugEnabled(logger)) log.Debug(logger, "GetSignatureCodeFromReader: " + text);
    };
    if (log.IsInfoEnabled(logger)) log.Info(logger, "GetSignatureCodeFromReader: Entering.");
    int32_t result = kSignatureUnverifiable;
    auto report = [&](const std::set<uint32_t>& found, const char* count, const char* each, const char* verdict) {
        debug(FormatString("%ld %s", static_cast<long>(found.size()), count));
        for (uint32_t reason : found) debug(FormatString("%s = %ld.", each, static_cast<long>(reason)));
        debug(verdict);
    };
    // A received time of 0 skips the check. Otherwise it must lie between the two bounds, both
    // included, and has to use the same unit as signingTime.
    if (receivedTime != 0) {
        // The margin is subtracted only if the result stays above zero; for a smaller signing time
        // the lower bound is the signing time itself.
        const int64_t lower = signingTime > kBeforeSigning ? signingTime - kBeforeSigning : signingTime;
        const int64_t upper = signingTime + kAfterSigning;
        const int64_t received = static_cast<int64_t>(receivedTime);
        if (received < lower || received > upper) failures.insert(kCertValidity);
    }
    debug("Checking for fraudulent signature from toolkit.");
    if (std::set<uint32_t> found = Common(failures, kFraudulent); !found.empty()) {
        report(found, "fraudulent-sig failures.", "Fraudulent-sig failure", "Signature is fraudulent.");
        result = kSignatureFraudulent;
    } else {
        debug("Checking for unverifiable signature from toolkit.");
        if (std::set<uint32_t> doubtful = Common(failures, kUnverifiable); !doubtful.empty()) {
            report(doubtful, "unverifiable-sig failures.", "Unverifiable-sig failure", "Signature is unverifiable.");
            result = kSignatureUnverifiable;
        } else {
            debug("Checking for sender-signer mismatch.");
            // Addresses compare without regard to case: hosts give senders in their own case.
            const std::u16string signerW = KrBase::LoweredString(KrBase::WStringFromUTF8(signer));
            // An empty sender list counts as a match, since there is nothing to compare the signer
            // with.
            const bool listed =
                senders.empty() || std::any_of(senders.begin(), senders.end(), [&](const std::u16string& s) {
                    return KrBase::LoweredString(s) == signerW;
                });
            if (listed) {
                debug("Signature is authentic.");
                result = kSignatureAuthentic;
            } else {
                // No assignment is needed here, as result started out as unverifiable.
                debug(FormatString("Signer %s not in sender set.", signer.c_str()));
                debug("Signature is unverifiable.");
            }
        }
    }
    if (log.IsInfoEnabled(logger)) log.Info(logger, "GetSignatureCodeFromReader: Exiting.");
    return result;
}

// Combines the recorded code with a new grade so that a known grade can only get worse. Authentic
// followed by unverifiable gives unverifiable; unverifiable followed by authentic gives 0, the
// answer wherever the recorded code stands.
int32_t SignatureCodeToWrite(int32_t existing, int32_t graded)
{
    switch (existing) {
        case kSignatureNotGraded:
            return graded;
        case kSignatureAuthentic:
            return graded == kSignatureAuthentic ? 0 : graded;
        case kSignatureFraudulent:
            return 0;
        case kSignatureUnverifiable:
            return graded == kSignatureFraudulent ? graded : 0;
        default:
            // An unknown recorded code is not relied on, and the new grade is ignored as well.
            return kSignatureUnverifiable;
    }
}

}  // namespace krtoskglobal
