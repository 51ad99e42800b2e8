/*
 * Owns one toolkit library context and makes the wrappers for the objects created in it. A factory
 * method creates the toolkit object, turns a bad status into a ToskException and passes the handle
 * to Wrap, which gives it an owner. Support contexts take a second step: a setter stores them and
 * AddContext installs them, after which they hold the library only weakly. One member mutex guards
 * the stored pointers, and two more serialise storage set-up and shared secrets; both are taken
 * before the member mutex, never after it. The calendar helpers at the top serve the two time
 * conversions at the end.
 */
#include "pluginlib/ToskLib.h"

#include <ctime>
#include <mutex>
#include <utility>

#include "baselib/KrLogging.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskPkcs7.h"
#include "pluginlib/ToskReader.h"
#include "pluginlib/ToskStorage.h"
#include "pluginlib/ToskWriter.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/error.h"
#include "tn/memory.h"
#include "tn/pkcs7.h"
#include "tn/postvane.h"
#include "tn/qln.h"
#include "tn/status.h"
#include "tn/storage.h"
#include "tn/symmetric.h"
#include "tn/thread.h"

namespace {

// The timeout a delegated transport starts with; NewTransport overwrites it with the value of each
// later caller.
constexpr uint32_t kDelegatedTimeout = 5000;

// Any status but 0 becomes an exception. Building one reads the library's error context through
// Error(), so this must not be called with the member lock held.
void Check(int status, LONG logger)
{
    if (status != 0) throw ToskException(status, logger);
}

// The factory rule: the new toolkit object goes into its wrapper; when that fails the object is
// destroyed, a ToskException goes on and anything else gives an empty result.
template <class Wrapper, class H, class... Extra>
std::shared_ptr<Wrapper> Wrap(ToskLib& lib, H* handle, int (*destroy)(H**), const KrScopeLogger* trace,
                              Extra&&... extra)
{
    // SharedFromThis is called inside the try, so a library without a shared owner also ends in
    // the catch-all branch and the handle is still destroyed. A constructor that throws runs no
    // destructor of its own class, so the object has to be destroyed here.
    try {
        return std::make_shared<Wrapper>(handle, std::forward<Extra>(extra)..., lib.SharedFromThis());
    } catch (const ToskException&) {
        destroy(&handle);
        throw;
    } catch (...) {
        destroy(&handle);
        // Only the factories that pass a trace get this line in the log; for the others the empty
        // result is the only sign.
        if (trace) {
            KrLoggingManager& log = KrLoggingManager::Module();
            if (log.IsErrorEnabled(trace->Logger())) log.Error(trace->Logger(), "Unknown exception");
        }
        return {};
    }
}

// Civil-calendar arithmetic on the proleptic Gregorian calendar, so that neither direction
// depends on the process's time zone.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, so that the leap day is the last day of its year and month
    // lengths follow one formula. January and February belong to the year before: 2000-02-29 is
    // counted in 1999.
    y -= m <= 2;
    // Division truncates towards zero, so a negative year is shifted by 399 first to make the era
    // round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For 2000-02-29 the era is 4 and the day within it 146096, which gives 584388 +
    // 146096 - 719468 = 11016.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: for 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399, where
    // 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March here, so 0 to 9 become March to December, and 10 and 11 become January and
    // February of the following calendar year, which the next line adds.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The DER coders every reader decodes with (the library context registers none): the padded
// AES-256 coder before the bare one, since the first of the two decodes their shared OID.
constexpr uint32_t kReaderCoderCount = 10;
TnDerCoder* ReaderCoders()
{
    // Static, because the toolkit gets a pointer to the array and not a copy. The order of the
    // entries is significant, and the count must match them: fewer initialisers would leave null
    // coders at the end.
    static TnDerCoder coders[kReaderCoderCount] = {
        TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad,     TnDerCoder3DESEDEwCBCPad, TnDerCoderSHA1,
        TnDerCoderDSAwSHA1,   TnDerCoderDSAPublicKey,     TnDerCoderSHA256,         TnDerCoderAES256CBCPad,
        TnDerCoderAES256CBC,  TnDerCoderBFType1IBEwSHA256};
    return coders;
}

// The reader information: those coders and the e-mail identity schema; the library's MP context.
TnPkcs7ReadInfo ReaderInfo()
{
    // Static for the same reason: the structure returned by value carries a pointer to this array,
    // which would dangle if the array were local to the call.
    static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    return TnPkcs7ReadInfo{ReaderCoders(), kReaderCoderCount, reinterpret_cast<void**>(decoders), 1, nullptr};
}

}  // namespace

ToskLib::ToskLib(const std::string& clientName) : clientName_(clientName)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    // Without a logging controller no logger is asked for, and logger_ keeps its initial value.
    if (log.ControllerSet()) logger_ = log.GetLogger("KrPluginLib.ToskLib");
    Check(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &libCtx_), logger_);
}

ToskLib::~ToskLib()
{
    // Runs before the members are destroyed, so the installed contexts are still alive while the
    // library context that refers to them is taken down.
    TnDestroyLibCtx(&libCtx_);
    // The members go in reverse order; each wrapper destroys its own toolkit object.
}

// Installs the context, then weakens its reference to the library, then keeps it. Without the
// weakening, library and context would own each other and never go. If installing throws, the
// context is not added to contexts_. A null context is skipped, so a setter given null changes
// only its own member and uninstalls nothing.
void ToskLib::AddContext(const std::shared_ptr<ToskContext>& context)
{
    if (!context) return;
    context->InstallInLibCtx(SharedFromThis());
    context->HoldLibraryWeakly();
    std::lock_guard<std::mutex> lock(members_);
    contexts_.push_back(context);
}

// The lock ends with the inner block, because AddContext takes the same non-recursive mutex and
// would otherwise block on itself. The other setters follow the same shape.
void ToskLib::SetRandom(const std::shared_ptr<ToskRandom>& random)
{
    {
        std::lock_guard<std::mutex> lock(members_);
        random_ = random;
    }
    AddContext(random);
}

// Meant for a library context without concurrent users: the member changes before the policy is
// installed, in two separate steps. UpdatePolicy does both under one lock.
void ToskLib::SetPolicy(const std::shared_ptr<ToskPolicy>& policy)
{
    {
        std::lock_guard<std::mutex> lock(members_);
        policy_ = policy;
        policyTime_ = Now();
    }
    AddContext(policy);
}

void ToskLib::SetStorage(const std::shared_ptr<ToskStorage>& storage)
{
    {
        std::lock_guard<std::mutex> lock(members_);
        storage_ = storage;
    }
    AddContext(storage);
}

void ToskLib::SetError(const std::shared_ptr<ToskError>& error)
{
    {
        std::lock_guard<std::mutex> lock(members_);
        error_ = error;
    }
    AddContext(error);
}

void ToskLib::SetTransport(const std::shared_ptr<ToskTransport>& transport)
{
    {
        std::lock_guard<std::mutex> lock(members_);
        transport_ = transport;
    }
    AddContext(transport);
}

// Returns a copy of the pointer made under the lock, so the caller's object stays alive even if a
// setter replaces it at once. The other getters work the same way.
std::shared_ptr<ToskRandom> ToskLib::Random() const
{
    std::lock_guard<std::mutex> lock(members_);
    return random_;
}

std::shared_ptr<ToskPolicy> ToskLib::Policy() const
{
    std::lock_guard<std::mutex> lock(members_);
    return policy_;
}

std::shared_ptr<ToskStorage> ToskLib::Storage() const
{
    std::lock_guard<std::mutex> lock(members_);
    return storage_;
}

std::shared_ptr<ToskError> ToskLib::Error() const
{
    std::lock_guard<std::mutex> lock(members_);
    return error_;
}

std::shared_ptr<ToskTransport> ToskLib::Transport() const
{
    std::lock_guard<std::mutex> lock(members_);
    return transport_;
}

int64_t ToskLib::PolicyTime() const
{
    std::lock_guard<std::mutex> lock(members_);
    return policyTime_;
}

// The set-up lock spans the check and the creation, so two threads cannot both find no storage and
// make one each. It is a separate mutex because Storage() and SetStorage() take the member lock
// themselves. The path counts only for the call that creates the storage; if creation throws,
// nothing is stored and a later call tries again.
std::shared_ptr<ToskStorage> ToskLib::StorageOrNew(const std::string& path)
{
    std::lock_guard<std::mutex> settingUp(storageSetUp_);
    std::shared_ptr<ToskStorage> storage = Storage();
    if (!storage) {
        storage = NewStorage(path);
        SetStorage(storage);
    }
    return storage;
}

// Swaps the policy while other threads use the library, and answers false instead of throwing when
// it cannot. A null policy removes the installed one.
bool ToskLib::UpdatePolicy(const std::shared_ptr<ToskPolicy>& policy)
{
    // A library that was never set up takes no policy.
    void* ibeCache = nullptr;
    void* mpCtx = nullptr;
    void* fileCtx = nullptr;
    if (TnGetLibCtxParam(libCtx_, TnLibCtxParamIBECacheCtx, &ibeCache) != 0 ||
        TnGetLibCtxParam(libCtx_, TnLibCtxParamMpCtx, &mpCtx) != 0 ||
        TnGetLibCtxParam(libCtx_, TnLibCtxParamFileCtx, &fileCtx) != 0)
        return false;

    // Held across the toolkit call, so that with concurrent updates the installed policy, policy_
    // and policyTime_ always come from the same one.
    std::lock_guard<std::mutex> lock(members_);
    // Operations on other threads run on the library context meanwhile: the policy is put in place
    // of the installed one in a single step, and the storage, transport and every other context
    // stay installed, so that no operation finds any of them missing.
    const int status = policy ? TnReplaceLibCtxParam(libCtx_, TnLibCtxParamPolicyCtx, policy->Handle())
                              : TnSetLibCtxParam(libCtx_, TnLibCtxParamPolicyCtx, nullptr);
    // Returns before any member has changed, so after a refusal the old policy and its time still
    // stand.
    if (status != 0) return false;
    // An operation that looked the replaced policy up may still read it; it stays alive until the
    // library goes.
    if (policy_) contexts_.push_back(policy_);
    // This path does not go through AddContext, so the reference back to the library has to be
    // weakened here. The new policy is kept by policy_ alone until the next update moves it to
    // contexts_.
    if (policy) policy->HoldLibraryWeakly();
    policy_ = policy;
    policyTime_ = Now();
    return true;
}

// Gives the secret to the one delegated transport, which is made on the first call; from then on
// NewTransport hands that transport out. The transport stays even if the toolkit then refuses the
// secret.
void ToskLib::SetSharedSecret(const std::string& pattern, const std::string& secondPattern, const std::string& secret)
{
    // The toolkit takes the two patterns as NUL-terminated texts: one with a NUL inside would reach
    // it cut short, naming another district or other identities than the caller's.
    if (pattern.find('\0') != std::string::npos || secondPattern.find('\0') != std::string::npos)
        throw ToskException(TN_ERROR_INVALID_ASSOCIATED_INFO, 0);
    // Nothing here runs under the member lock but copies: a refusal is thrown as a ToskException,
    // which reads this library's error context through Error().
    std::shared_ptr<ToskTransport> delegated;
    {
        std::lock_guard<std::mutex> lock(members_);
        delegated = delegated_;
    }
    std::shared_ptr<ToskTransport> made;
    if (!delegated) {
        // Made without the member lock, since a failure throws and the exception needs that lock.
        // Two threads may therefore both get here: the first to store its transport wins, and the
        // other finds delegated_ set and uses that one for its secret.
        made = NewDelegatedTransport();
        // An empty result means the wrapper could not be built; it becomes an exception here
        // because there is no transport to give the secret to.
        if (!made) throw ToskException(TN_ERROR_GENERAL, 0);
        std::lock_guard<std::mutex> lock(members_);
        // A transport another thread made meanwhile is the one kept; this one goes unused.
        if (!delegated_) {
            // The delegated transport is never installed in the library context, so AddContext
            // does not weaken its reference to the library; without this line the two would keep
            // each other alive.
            delegated_ = made;
            delegated_->HoldLibraryWeakly();
        }
        delegated = delegated_;
    }
    int status = 0;
    {
        // One secret at a time goes in, and its pattern is recorded in the same order.
        std::lock_guard<std::mutex> setting(sharedSecrets_);
        // The structure only points into the caller's strings, which outlive the call. The secret
        // goes in with its length, so it may contain NUL bytes.
        TnDelegatedSecretInfo info{pattern.c_str(), secondPattern.c_str(),
                                   reinterpret_cast<const unsigned char*>(secret.data()),
                                   static_cast<uint32_t>(secret.size())};
        status = TnSetTransportParam(delegated->Handle(), TnTransportParamDelegatedSecret, &info);
        // Only an accepted secret is recorded, by its first pattern alone. A pattern accepted
        // twice is listed twice.
        if (status == 0) {
            std::lock_guard<std::mutex> lock(members_);
            sharedSecretPatterns_.push_back(pattern);
        }
    }
    // Thrown after the block has ended, so neither the secrets lock nor the member lock is held
    // while the exception is built.
    if (status != 0) throw ToskException(status, 0);
}

void ToskLib::SharedSecretPatterns(std::list<std::string>& out) const
{
    // Whatever the caller had in the list is dropped, so an empty result means that no secret has
    // been accepted.
    out.clear();
    std::lock_guard<std::mutex> lock(members_);
    for (const std::string& p : sharedSecretPatterns_) out.push_back(p);
}

// The new context is not yet in use: it takes effect only when SetError installs it. The same
// holds for the other support contexts made below.
std::shared_ptr<ToskError> ToskLib::NewError()
{
    TnErrorCtx* h = nullptr;
    Check(TnCreateErrorCtx(libCtx_, TnErrorCtxImplBasic, nullptr, &h), logger_);
    return Wrap<ToskError>(*this, h, TnDestroyErrorCtx, nullptr);
}

std::shared_ptr<ToskIBECache> ToskLib::NewIBECache()
{
    TnIBECacheCtx* h = nullptr;
    Check(TnCreateIBECacheCtx(libCtx_, TnIBECacheCtxImplBasic, nullptr, &h), logger_);
    return Wrap<ToskIBECache>(*this, h, TnDestroyIBECacheCtx, nullptr);
}

std::shared_ptr<ToskMpInt> ToskLib::NewMpInt()
{
    TnMpIntCtx* h = nullptr;
    Check(TnCreateMpIntCtx(libCtx_, TnMpIntImplOpenSSL, nullptr, &h), logger_);
    return Wrap<ToskMpInt>(*this, h, TnDestroyMpIntCtx, nullptr);
}

std::shared_ptr<ToskRandom> ToskLib::NewRandom()
{
    TnRandomObject* h = nullptr;
    Check(TnCreateRandomObject(libCtx_, TnRandomImplCAPIAutoSeed, nullptr, &h), logger_);
    return Wrap<ToskRandom>(*this, h, TnDestroyRandomObject, nullptr);
}

std::shared_ptr<ToskFile> ToskLib::NewFile()
{
    TnFileCtx* h = nullptr;
    Check(TnCreateFileCtx(libCtx_, TnFileImplWin32, nullptr, &h), logger_);
    return Wrap<ToskFile>(*this, h, TnDestroyFileCtx, nullptr);
}

// The text is copied into a std::string only after the status check, so a null text is refused by
// the toolkit and never reaches the string constructor.
std::shared_ptr<ToskPolicy> ToskLib::NewPolicy(const char* policyXml)
{
    TnPolicyCtx* h = nullptr;
    Check(TnCreatePolicyCtx(libCtx_, TnPolicyImplXmlBuffer, const_cast<char*>(policyXml), &h), logger_);
    return Wrap<ToskPolicy>(*this, h, TnDestroyPolicyCtx, nullptr, std::string(policyXml));
}

// Once a delegated transport exists it is returned to all callers, and the owner and HTTPS flags
// are ignored. Its timeout is shared too: a call with 7000 followed by one with 9000 leaves 9000
// for both holders.
std::shared_ptr<ToskTransport> ToskLib::NewTransport(void* owner, uint32_t timeout, uint32_t httpsFlags)
{
    std::shared_ptr<ToskTransport> delegated;
    {
        // Copied out so that the parameter call below runs without the lock, since it may throw.
        std::lock_guard<std::mutex> lock(members_);
        delegated = delegated_;
    }
    if (delegated) {
        ToskSetTransportParam(delegated->Handle(), TnTransportParamTimeout, &timeout);
        return delegated;
    }
    TnTransportCtx* h = nullptr;
    TnTransportHttpsInfo info{owner, httpsFlags, 0};
    Check(TnCreateTransportCtx(libCtx_, TnTransportImplHttpsWinINet, &info, &h), logger_);
    std::shared_ptr<ToskTransport> transport =
        Wrap<ToskTransport>(*this, h, TnDestroyTransportCtx, nullptr, clientName_, timeout);
    // Made here with the toolkit's own HTTP function in place: the callback may replace it.
    if (transport) transport->MarkCallbackInstallable();
    return transport;
}

// Differs from NewTransport in taking no owner or flags and in not being marked for the callback.
std::shared_ptr<ToskTransport> ToskLib::NewDelegatedTransport()
{
    TnTransportCtx* h = nullptr;
    Check(TnCreateTransportCtx(libCtx_, TnTransportImplDelegatedWinINet, nullptr, &h), logger_);
    return Wrap<ToskTransport>(*this, h, TnDestroyTransportCtx, nullptr, clientName_, kDelegatedTimeout);
}

std::shared_ptr<ToskCertVerify> ToskLib::NewCertVerify()
{
    TnCertVerifyCtx* h = nullptr;
    Check(TnCreateCertVerifyCtx(libCtx_, TnCertVerifyImplBasic, nullptr, &h), logger_);
    return Wrap<ToskCertVerify>(*this, h, TnDestroyCertVerifyCtx, nullptr);
}

// The toolkit object is created without the path, which goes to the wrapper. If the wrapper then
// fails to open the store, for example for want of a file context, Wrap destroys the object again.
std::shared_ptr<ToskStorage> ToskLib::MakeStorage(const std::string& path, bool classic)
{
    TnStorageCtx* h = nullptr;
    Check(TnCreateStorageCtx(libCtx_, TnStorageImplBasic, nullptr, &h), logger_);
    return Wrap<ToskStorage>(*this, h, TnDestroyStorageCtx, nullptr, path, classic);
}

std::shared_ptr<ToskStorage> ToskLib::NewStorage(const std::string& path)
{
    return MakeStorage(path, false);
}

std::shared_ptr<ToskStorage> ToskLib::NewClassicStorage(const std::string& path)
{
    return MakeStorage(path, true);
}

std::shared_ptr<ToskKey> ToskLib::NewKey()
{
    TnKeyObject* h = nullptr;
    Check(TnCreateKeyObject(libCtx_, TnKeyImplMpCtx, nullptr, &h), logger_);
    return Wrap<ToskKey>(*this, h, TnDestroyKeyObject, nullptr);
}

// Passes its trace to Wrap, so an unexpected exception is logged before the empty result.
// NewDistrict and NewIdentity do the same.
std::shared_ptr<ToskCert> ToskLib::NewCert()
{
    KrScopeLogger trace("KrPluginLib", "ToskLib::NewCert");
    TnCertObject* h = nullptr;
    Check(TnCreateCertObject(libCtx_, TnCertImplMpCtx, nullptr, &h), logger_);
    return Wrap<ToskCert>(*this, h, TnDestroyCertObject, &trace);
}

std::shared_ptr<ToskDistrict> ToskLib::NewDistrict()
{
    KrScopeLogger trace("KrPluginLib", "ToskLib::NewDistrict");
    TnDistrictObject* h = nullptr;
    Check(TnCreateDistrictObject(libCtx_, TnDistrictImplBasic, nullptr, &h), logger_);
    return Wrap<ToskDistrict>(*this, h, TnDestroyDistrictObject, &trace);
}

std::shared_ptr<ToskIdentity> ToskLib::NewIdentity()
{
    KrScopeLogger trace("KrPluginLib", "ToskLib::NewIdentity");
    TnIdentityObject* h = nullptr;
    Check(TnCreateIdentityObject(libCtx_, TnIdentityImplBasic, nullptr, &h), logger_);
    return Wrap<ToskIdentity>(*this, h, TnDestroyIdentityObject, &trace);
}

// Failures come out in two ways: an identity that cannot be created throws, while an encoding that
// cannot be decoded gives an empty result and the half-made identity goes with its pointer. The
// encoding is passed with its length, so it may hold any bytes.
std::shared_ptr<ToskIdentity> ToskLib::NewIdentityFromEncoding(const std::string& encoding)
{
    KrScopeLogger trace("KrPluginLib", "ToskLib::NewIdentityFromEncoding");
    std::shared_ptr<ToskIdentity> identity = NewIdentity();
    if (!identity) return {};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    const int status =
        TnDecodeIdentity(reinterpret_cast<const unsigned char*>(encoding.data()),
                         static_cast<uint32_t>(encoding.size()), decoders, 1, nullptr, identity->Handle());
    if (status != 0) return {};
    return identity;
}

std::shared_ptr<ToskIdentityList> ToskLib::NewIdentityList()
{
    TnIdentityList* h = nullptr;
    Check(TnCreateIdentityList(libCtx_, TnIdentityListImplBasic, nullptr, &h), logger_);
    return Wrap<ToskIdentityList>(*this, h, TnDestroyIdentityList, nullptr);
}

std::shared_ptr<ToskFileReader> ToskLib::NewFileReader()
{
    TnLeafvaneObject* h = nullptr;
    // Read implementations need the coders and the schema decoder up front, while the write ones
    // are created with no information at all.
    TnPkcs7ReadInfo info = ReaderInfo();
    Check(TnCreateLeafvaneObject(libCtx_, TnLeafvaneImplRead, &info, &h), logger_);
    return Wrap<ToskFileReader>(*this, h, TnDestroyLeafvaneObject, nullptr);
}

std::shared_ptr<ToskFileWriter> ToskLib::NewFileWriter()
{
    TnLeafvaneObject* h = nullptr;
    Check(TnCreateLeafvaneObject(libCtx_, TnLeafvaneImplWrite, nullptr, &h), logger_);
    return Wrap<ToskFileWriter>(*this, h, TnDestroyLeafvaneObject, nullptr);
}

std::shared_ptr<ToskPostvaneReader> ToskLib::NewPostvaneReader()
{
    TnPostvaneObject* h = nullptr;
    TnPkcs7ReadInfo info = ReaderInfo();
    Check(TnCreatePostvaneObject(libCtx_, TnPostvaneGenericImplRead, &info, &h), logger_);
    return Wrap<ToskPostvaneReader>(*this, h, TnDestroyPostvaneObject, nullptr);
}

std::shared_ptr<ToskQLNReader> ToskLib::NewQLN2Reader()
{
    TnQLNObject* h = nullptr;
    TnPkcs7ReadInfo info = ReaderInfo();
    Check(TnCreateQLNObject(libCtx_, TnQLN2ImplRead, &info, &h), logger_);
    return Wrap<ToskQLNReader>(*this, h, TnDestroyQLNObject, nullptr);
}

// Shares its wrapper type with NewQLN2Reader; only the read implementation chosen here differs.
std::shared_ptr<ToskQLNReader> ToskLib::NewQLNReader()
{
    TnQLNObject* h = nullptr;
    TnPkcs7ReadInfo info = ReaderInfo();
    Check(TnCreateQLNObject(libCtx_, TnQLNImplRead, &info, &h), logger_);
    return Wrap<ToskQLNReader>(*this, h, TnDestroyQLNObject, nullptr);
}

std::shared_ptr<ToskQLNWriter> ToskLib::NewQLN2Writer()
{
    TnQLNObject* h = nullptr;
    Check(TnCreateQLNObject(libCtx_, TnQLN2ImplWrite, nullptr, &h), logger_);
    return Wrap<ToskQLNWriter>(*this, h, TnDestroyQLNObject, nullptr, false);
}

std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> ToskLib::NewPkcs7WriteEnvelopeIBE()
{
    TnPkcs7Object* h = nullptr;
    Check(TnCreatePkcs7Object(libCtx_, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &h), logger_);
    return Wrap<ToskPkcs7WriteEnvelopeIBE>(*this, h, TnDestroyPkcs7Object, nullptr);
}

std::shared_ptr<ToskPkcs7WriteEncryptedData> ToskLib::NewPkcs7WriteEncryptedData()
{
    TnPkcs7Object* h = nullptr;
    Check(TnCreatePkcs7Object(libCtx_, TnPkcs7ImplWriteEncryptedIndef, nullptr, &h), logger_);
    return Wrap<ToskPkcs7WriteEncryptedData>(*this, h, TnDestroyPkcs7Object, nullptr);
}

std::shared_ptr<ToskPkcs7ReadEncryptedData> ToskLib::NewPkcs7ReadEncryptedData()
{
    TnPkcs7Object* h = nullptr;
    // This reader takes the coder list alone, without the identity schema that ReaderInfo adds for
    // the others.
    TnDerCoderList coders{kReaderCoderCount, ReaderCoders()};
    Check(TnCreatePkcs7Object(libCtx_, TnPkcs7ImplReadEncryptedIndef, &coders, &h), logger_);
    return Wrap<ToskPkcs7ReadEncryptedData>(*this, h, TnDestroyPkcs7Object, nullptr);
}

std::shared_ptr<ToskPkcs7ReadEnvelopedData> ToskLib::NewPkcs7ReadEnvelopedData()
{
    TnPkcs7Object* h = nullptr;
    TnPkcs7ReadInfo info = ReaderInfo();
    Check(TnCreatePkcs7Object(libCtx_, TnPkcs7ImplReadEnvelopedData, &info, &h), logger_);
    return Wrap<ToskPkcs7ReadEnvelopedData>(*this, h, TnDestroyPkcs7Object, nullptr);
}

std::shared_ptr<ToskAlgorithm> ToskLib::NewHmacSha256Algorithm()
{
    TnAlgorithmObject* h = nullptr;
    // The HMAC is built over the digest named here, so another digest would need only another
    // implementation in this structure.
    TnHMACInfo info{TnAlgorithmImplSHA256, nullptr};
    Check(TnCreateAlgorithmObject(libCtx_, TnAlgorithmImplHMAC, &info, &h), logger_);
    return Wrap<ToskAlgorithm>(*this, h, TnDestroyAlgorithmObject, nullptr);
}

// Takes the raw DER bytes of an algorithm identifier. The readers' coder table does the matching,
// so its order decides here as well: an AES-256 CBC identifier comes out as the padded variant.
std::shared_ptr<ToskAlgorithmAES> ToskLib::NewAlgorithmFromDer(const std::string& algorithmIdentifier)
{
    TnBerInfo info{ReaderCoders(), kReaderCoderCount,
                   reinterpret_cast<const unsigned char*>(algorithmIdentifier.data()),
                   static_cast<uint32_t>(algorithmIdentifier.size())};
    TnAlgorithmObject* h = nullptr;
    Check(TnCreateAlgorithmObject(libCtx_, TnAlgorithmImplAlgId, &info, &h), logger_);
    return Wrap<ToskAlgorithmAES>(*this, h, TnDestroyAlgorithmObject, nullptr);
}

// Uses the toolkit's default key implementation, where NewKey asks for the one tied to the math
// context.
std::shared_ptr<ToskKeyDefault> ToskLib::NewDefaultKey()
{
    TnKeyObject* h = nullptr;
    Check(TnCreateKeyObject(libCtx_, TnKeyImplDefault, nullptr, &h), logger_);
    return Wrap<ToskKeyDefault>(*this, h, TnDestroyKeyObject, nullptr);
}

// Despite its name it applies no time zone: the result is the UTC calendar time, whatever the
// process's zone is.
TnTime ToskLib::TnTimeFromLocalUnixTime(int64_t unixTime)
{
    KrScopeLogger trace("KrPluginLib", "ToskLib::TnTimeFromLocalUnixTime");
    int64_t days = unixTime / 86400;
    int64_t seconds = unixTime % 86400;
    // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1
    // that is day 0 and second -1, which becomes day -1 and second 86399: 1969-12-31 23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int64_t y = 0;
    int64_t m = 0;
    int64_t d = 0;
    CivilFromDays(days, y, m, d);
    TnTime t{};
    t.year = static_cast<int32_t>(y);
    t.month = static_cast<int32_t>(m);
    t.day = static_cast<int32_t>(d);
    t.hour = static_cast<int32_t>(seconds / 3600);
    t.minute = static_cast<int32_t>(seconds / 60 % 60);
    t.second = static_cast<int32_t>(seconds % 60);
    return t;
}

// The inverse of TnTimeFromLocalUnixTime, also in UTC. Fields are not range-checked but simply
// added up, so hour 24 gives midnight of the next day. The sums are done in 64 bits and do not
// overflow for late years.
int64_t UnixTimeFromTnTime(const TnTime& time)
{
    return DaysFromCivil(time.year, time.month, time.day) * 86400 + static_cast<int64_t>(time.hour) * 3600 +
           static_cast<int64_t>(time.minute) * 60 + time.second;
}

// Lets code outside the class set a transport parameter with the same rule of throwing on a bad
// status; it has no library logger at hand, so it passes 0.
void ToskSetTransportParam(TnTransportCtx* transport, int (*param)(void*, void*, int), void* info)
{
    Check(TnSetTransportParam(transport, param, info), 0);
}
