/*
 * Reads protected files, secure mail and browser-readable pages on top of one shared core.
 * ToskReaderCore handles the recipient list, the recipient choice, the signer, the message time
 * and verification once; it reaches the toolkit object through Get, Set and VerifyObject of the
 * derived reader, with the parameter functions that reader's constructor passed in. The file and
 * page readers collect clear content in a buffer of their own, which the next read reuses, while
 * the mail reader writes to the caller's buffer. Most failures leave as ToskException with the
 * reader's logger; a few getters return a fallback instead.
 */
#include "pluginlib/ToskReader.h"

#include <stdexcept>

#include "baselib/KrLogging.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "tn/certvfy.h"
#include "tn/idlist.h"
#include "tn/memory.h"
#include "tn/status.h"
#include "tosktrace.h"

namespace {

// Output buffers of the readers hold clear content: the provider wipes them when they go.
constexpr uint32_t kClearContentFlags = 0x220;
// The usage the signer's certificate must allow.
constexpr uint32_t kVerifyMode = 0x8000;
// A failed check that recorded no reason.
constexpr uint32_t kNoReason = 0xFF08;

// Gives 0 while no logging controller is set, so a reader can be built before logging is ready.
// The constructor asks once, and the reader then keeps that id.
LONG ClassLogger(const char* name)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    return log.ControllerSet() ? log.GetLogger(name) : 0;
}

// Grows (or shrinks) a reader's buffer to exactly the size the toolkit reported.
void Resize(TnLibCtx* lib, unsigned char** buffer, uint32_t* size, uint32_t wanted, LONG logger)
{
    // The size is stored only after the reallocation succeeded, so a throw does not leave a size
    // that the buffer lacks.
    const int status = TnRealloc(lib, wanted, kClearContentFlags, buffer);
    if (status != 0) throw ToskException(status, logger);
    *size = wanted;
}

}  // namespace

// ---- what the readers share ----

ToskReaderCore::ToskReaderCore(const std::shared_ptr<ToskLib>& lib, const char* loggerName, const Params& params)
    : lib_(lib), logger_(ClassLogger(loggerName)), params_(params)
{
}

ToskReaderCore::~ToskReaderCore() = default;

void ToskReaderCore::DumpTraces() noexcept
{
    ToskDumpDownloadTraces(transport_);
}

void ToskReaderCore::FillSlate(ToskIdentitySlate& slate)
{
    TnIdentityList* list = nullptr;
    const int status = Get(params_.recipientList, &list);
    if (status != 0) throw ToskException(status, logger_);
    slate.SetIdentityList(list);
}

// Passes the chosen index to the toolkit together with the transport handle, or null without a
// transport. dumpBeforeThrow matters only on failure: true dumps the transport's traces before the
// exception, false throws without them. After a success they are dumped either way.
void ToskReaderCore::SetIndexRecord(uint32_t index, bool dumpBeforeThrow)
{
    TnPkcs7RecipientIndex record{index, nullptr, nullptr, transport_ ? transport_->Handle() : nullptr};
    const int status = Set(params_.recipientIndex, &record);
    if (status != 0 && !dumpBeforeThrow) throw ToskException(status, logger_);
    DumpTraces();
    if (status != 0) throw ToskException(status, logger_);
}

void ToskReaderCore::SetRecipientIndex(uint32_t index)
{
    SetIndexRecord(index, true);
}

// Keeps the name and district of the signer at index 0; further signers are not looked at. One
// nonempty string counts as loaded. With no signers both stay empty without an error, and the next
// call asks the toolkit again.
void ToskReaderCore::LoadSignerInfo()
{
    if (!signerName_.empty() || !signerDistrict_.empty()) return;
    TnIdentityList* signers = nullptr;
    int status = Get(params_.signerList, &signers);
    uint32_t count = 0, highest = 0;
    if (status == 0) status = TnGetIdentityListCount(signers, &count, &highest);
    if (status != 0) throw ToskException(status, logger_);
    if (count == 0) return;
    TnIdentityObject* signer = nullptr;
    status = TnGetIdentityListIdentity(signers, 0, &signer);
    // Success without an object is turned into an error, so the name lookups below do not get a
    // null signer.
    if (status == 0 && !signer) status = TN_ERROR_NO_ID_AT_INDEX;
    if (status != 0) throw ToskException(status, logger_);
    signerName_ = ToskIdentity::CommonNameFromIdentityObject(signer);
    signerDistrict_ = ToskIdentity::DistrictNameFromIdentityObject(signer);
}

std::string ToskReaderCore::SignerName()
{
    LoadSignerInfo();
    return signerName_;
}

std::string ToskReaderCore::SignerDistrict()
{
    LoadSignerInfo();
    return signerDistrict_;
}

// Does not throw: if the toolkit has no time to give, the caller's value stands. Reading into a
// copy keeps a failed call from changing it halfway.
void ToskReaderCore::MessageTime(TnTime& time)
{
    TnTime read = time;
    if (Get(params_.messageTime, &read) == 0) time = read;
}

// Returns the reasons why verification failed for the given time; an empty set means verified. A
// check that could not be carried out throws instead, so callers have to handle both outcomes.
std::set<uint32_t> ToskReaderCore::Verify(const TnTime& time)
{
    std::set<uint32_t> reasons;
    TnCertVerifyInfo record{time, kVerifyMode};
    TnVerifyFailureList* failures = nullptr;
    int status = TnCreateVerifyFailureList(lib_->LibCtx(), TnVerifyFailureListImplBasic, nullptr, &failures);
    DumpTraces();
    if (status != 0) throw ToskException(status, logger_);
    // Destroys the failure list on every way out, the throws below included. It refers to the
    // pointer itself because the destroy call takes its address.
    struct Release {
        TnVerifyFailureList*& list;
        ~Release() { TnDestroyVerifyFailureList(&list); }
    } release{failures};
    std::shared_ptr<ToskCertVerify> verifier = lib_->NewCertVerify();
    if (!verifier) throw std::runtime_error("no certificate verification context");
    int verified = 0;
    status =
        VerifyObject(transport_ ? transport_->Handle() : nullptr, verifier->Handle(), &record, failures, &verified);
    DumpTraces();
    // A check that ran and said no has status 0 and verified 0; a nonzero status means the call
    // itself failed.
    if (status != 0) throw ToskException(status, logger_);
    if (verified == 0) {
        uint32_t count = 0;
        status = TnGetVerifyFailureCount(failures, &count);
        if (status != 0) throw ToskException(status, logger_);
        for (uint32_t i = 0; i < count; ++i) {
            TnVerifyFailureEntry* entry = nullptr;
            status = TnGetVerifyFailureEntry(failures, i, &entry);
            if (status != 0) throw ToskException(status, logger_);
            // The set drops repeats: entries with reasons 5, 5 and 9 give two reasons.
            reasons.insert(entry->reason);
        }
        // Without this, a failed check with an empty failure list would return the empty set,
        // which means verified.
        if (count == 0) reasons.insert(kNoReason);
    }
    return reasons;
}

// ---- protected files ----

ToskFileReader::ToskFileReader(TnLeafvaneObject* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskReaderCore(lib, "KrPluginLib.ToskFileReader",
                     {TnLeafvaneParamRecipientList, TnLeafvaneParamRecipientIndex, TnLeafvaneParamSignerList,
                      TnLeafvaneParamMessageTime}),
      handle_(handle)
{
}

ToskFileReader::~ToskFileReader()
{
    // lib_ is a member of the base class, which is destroyed after this body, so the library
    // context is still there for freeing the buffer.
    TnFree(lib_->LibCtx(), &output_);
    if (handle_) TnDestroyLeafvaneObject(&handle_);
}

// Returns the raw status instead of throwing, because callers such as MessageTime and
// ContentIntact take some failures as ordinary answers.
int ToskFileReader::Get(TnParamFunction param, void* out)
{
    return TnGetLeafvaneParam(handle_, param, out);
}

int ToskFileReader::Set(TnParamFunction param, void* value)
{
    return TnSetLeafvaneParam(handle_, param, value);
}

int ToskFileReader::VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result)
{
    return TnLeafvaneVerify(handle_, nullptr, nullptr, transport, certVerify, argument, failures, result);
}

// Feeds input and leaves the output at the start of output_, returning its length. If the buffer
// is too small, it is resized to the reported size and only the input not yet taken is passed
// again. For 1000 bytes with 400 taken and 2048 reported, the second call gets input + 400, a
// length of 600 and a 2048 byte buffer. The next read writes over this output, so it must be
// fetched first.
uint32_t ToskFileReader::Update(const unsigned char* input, uint32_t length, uint32_t* consumed)
{
    uint32_t taken = 0, reported = 0;
    int status = TnLeafvaneReadUpdate(handle_, input, length, &taken, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        Resize(lib_->LibCtx(), &output_, &outputSize_, reported, logger_);
        uint32_t more = 0;
        status = TnLeafvaneReadUpdate(handle_, taken < length ? input + taken : nullptr, length - taken, &more, output_,
                                      outputSize_, &reported);
        taken += more;
    }
    // Set before the throw, so the caller learns how much input was taken even when the call
    // fails.
    if (consumed) *consumed = taken;
    if (status != 0) throw ToskException(status, logger_);
    produced_ = reported;
    return reported;
}

// Passes no input, so everything must have gone through Update before. The result points into the
// reader's own buffer, or is null when nothing came out. The caller must not free it, and it holds
// only until the next read, which may overwrite or move the buffer.
const unsigned char* ToskFileReader::ReadFinal(uint32_t* length)
{
    uint32_t taken = 0, reported = 0;
    int status = TnLeafvaneReadFinal(handle_, nullptr, 0, &taken, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        Resize(lib_->LibCtx(), &output_, &outputSize_, reported, logger_);
        status = TnLeafvaneReadFinal(handle_, nullptr, 0, &taken, output_, outputSize_, &reported);
    }
    if (status != 0) throw ToskException(status, logger_);
    produced_ = reported;
    *length = reported;
    return reported ? output_ : nullptr;
}

std::string ToskFileReader::FileName()
{
    const char* name = nullptr;
    const int status = Get(TnLeafvaneParamFileName, &name);
    if (status != 0) throw ToskException(status, logger_);
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // string.
    return name ? name : "";
}

bool ToskFileReader::ContentIntact()
{
    uint64_t intact = 0;
    const int status = Get(TnLeafvaneParamContentIntact, &intact);
    // A file whose content is not signed proves nothing about it.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE) return false;
    if (status != 0) throw ToskException(status, logger_);
    // Only the exact value 1 counts as intact; any other value is taken as a no.
    return intact == 1;
}

// ---- secure mail ----

ToskPostvaneReader::ToskPostvaneReader(TnPostvaneObject* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskReaderCore(lib, "KrPluginLib.ToskPostvaneReader",
                     {TnPostvaneParamRecipientList, TnPostvaneParamRecipientIndex, TnPostvaneParamSignerList,
                      TnPostvaneParamMessageTime}),
      handle_(handle)
{
}

ToskPostvaneReader::~ToskPostvaneReader()
{
    if (handle_) TnDestroyPostvaneObject(&handle_);
}

int ToskPostvaneReader::Get(TnParamFunction param, void* out)
{
    return TnGetPostvaneParam(handle_, param, out);
}

int ToskPostvaneReader::Set(TnParamFunction param, void* value)
{
    return TnSetPostvaneParam(handle_, param, value);
}

int ToskPostvaneReader::VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result)
{
    return TnPostvaneVerify(handle_, nullptr, nullptr, transport, certVerify, argument, failures, result);
}

// Differs from the base version only when the toolkit refuses the index: the exception is thrown
// without dumping the traces.
void ToskPostvaneReader::SetRecipientIndex(uint32_t index)
{
    SetIndexRecord(index, false);
}

// Makes a single call into the caller's buffer, with no resize and no second try. A buffer that is
// too small therefore reaches the caller as a ToskException, and the caller has to size it
// beforehand.
void ToskPostvaneReader::ReadFinal(const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                                   unsigned char* output, uint32_t outputSize, uint32_t* produced)
{
    const int status = TnPostvaneReadFinal(handle_, input, inputLength, consumed, output, outputSize, produced);
    if (status != 0) throw ToskException(status, logger_);
}

std::string ToskPostvaneReader::GetStringParam(TnParamFunction param)
{
    const char* text = nullptr;
    const int status = Get(param, &text);
    if (status != 0) throw ToskException(status, logger_);
    return text ? text : "";
}

std::string ToskPostvaneReader::ContentType()
{
    return GetStringParam(TnPostvaneParamContentType);
}

// Any failure to read the parameter gives utf-8, with the debug line as its only sign. A
// successful call without text gives an empty string instead, so the fallback does not cover that
// case.
std::string ToskPostvaneReader::CharsetOf(TnParamFunction param, const char* debugLine)
{
    const char* text = nullptr;
    if (Get(param, &text) == 0) return text ? text : "";
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsDebugEnabled(logger_)) log.Debug(logger_, debugLine);
    return "utf-8";
}

std::string ToskPostvaneReader::Charset()
{
    return CharsetOf(TnPostvaneParamCharacterSet,
                     "Charset: Exception when reading the charset of the message, must be V1 message. can ignore "
                     "TN_ERROR_INVALID_POSTVANE_OBJ toolkit error.");
}

std::string ToskPostvaneReader::OriginalCharset()
{
    return CharsetOf(TnPostvaneParamOriginalCharacterSet,
                     "OriginalCharset: Exception when reading the OriginalCharset of the message, must be V1 message. "
                     "can ignore TN_ERROR_INVALID_POSTVANE_OBJ toolkit error.");
}

uint32_t ToskPostvaneReader::Version()
{
    uint32_t version = 0;
    const int status = Get(TnPostvaneParamVersion, &version);
    if (status != 0) throw ToskException(status, logger_);
    return version;
}

// ---- browser-readable pages ----

ToskQLNReader::ToskQLNReader(TnQLNObject* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskReaderCore(lib, "KrPluginLib.ToskQLNReader",
                     {TnQLNParamRecipientList, TnQLNParamRecipientIndex, TnQLNParamSignerList, TnQLNParamMessageTime}),
      handle_(handle)
{
}

ToskQLNReader::~ToskQLNReader()
{
    TnFree(lib_->LibCtx(), &output_);
    if (handle_) TnDestroyQLNObject(&handle_);
}

int ToskQLNReader::Get(TnParamFunction param, void* out)
{
    return TnGetQLNParam(handle_, param, out);
}

int ToskQLNReader::Set(TnParamFunction param, void* value)
{
    return TnSetQLNParam(handle_, param, value);
}

int ToskQLNReader::VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result)
{
    return TnQLNVerify(handle_, nullptr, nullptr, transport, certVerify, argument, failures, result);
}

void ToskQLNReader::FillSlate(ToskIdentitySlate& slate)
{
    ToskReaderCore::FillSlate(slate);
    // Called for the cache it fills, not for its result: SetRecipientIndex looks up the chosen
    // name there.
    RecipientNames();
}

// Notes the chosen name and district from the cache before the toolkit sees the index. An index
// beyond the cache, as when neither FillSlate nor RecipientNames has run, leaves them unchanged
// but is still passed on.
void ToskQLNReader::SetRecipientIndex(uint32_t index)
{
    if (index < recipientNames_.size()) chosenName_ = recipientNames_[index];
    if (index < recipientDistricts_.size()) chosenDistrict_ = recipientDistricts_[index];
    SetIndexRecord(index, true);
}

std::string ToskQLNReader::GetStringParam(TnParamFunction param)
{
    const char* text = nullptr;
    const int status = Get(param, &text);
    if (status != 0) throw ToskException(status, logger_);
    return text ? text : "";
}

void ToskQLNReader::ReadInit()
{
    const int status = TnQLNReadInit(handle_);
    if (status != 0) throw ToskException(status, logger_);
    // Forgets the output count of an earlier pass; the buffer itself is kept for reuse.
    produced_ = 0;
}

// Provides a first buffer of 1000 bytes, so that small output can fit without a resize. Once a
// buffer exists, this does nothing.
void ToskQLNReader::EnsureOutputBuffer()
{
    if (!output_ && outputSize_ < 1000) Resize(lib_->LibCtx(), &output_, &outputSize_, 1000, logger_);
}

// Follows the same two steps as ToskFileReader::Update, except that the buffer only grows: with
// 4096 bytes held and 1500 reported it stays as it is.
uint32_t ToskQLNReader::Update(const unsigned char* input, uint32_t length, uint32_t* consumed)
{
    uint32_t taken = 0, reported = 0;
    int status = TnQLNReadUpdate(handle_, input, length, &taken, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        if (outputSize_ < reported) Resize(lib_->LibCtx(), &output_, &outputSize_, reported, logger_);
        uint32_t more = 0;
        status = TnQLNReadUpdate(handle_, taken < length ? input + taken : nullptr, length - taken, &more, output_,
                                 outputSize_, &reported);
        taken += more;
    }
    if (consumed) *consumed = taken;
    if (status != 0) throw ToskException(status, logger_);
    produced_ = reported;
    return reported;
}

// The first call offers no buffer and so only asks for the size; waiting output shows as the
// too-small status, and the second call fetches it into output_. The returned pointer belongs to
// the reader and holds until the next read.
const unsigned char* ToskQLNReader::ReadFinal(uint32_t* length)
{
    uint32_t taken = 0, reported = 0;
    int status = TnQLNReadFinal(handle_, nullptr, 0, &taken, nullptr, 0, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        if (outputSize_ < reported) Resize(lib_->LibCtx(), &output_, &outputSize_, reported, logger_);
        status = TnQLNReadFinal(handle_, nullptr, 0, &taken, output_, outputSize_, &reported);
    }
    if (status != 0) throw ToskException(status, logger_);
    produced_ = reported;
    *length = reported;
    return reported ? output_ : nullptr;
}

// Ends a read whose content is not wanted. There is no place for data or counts, so a report of
// waiting output is thrown like any other nonzero status.
void ToskQLNReader::ReadFinalNoOutput()
{
    const int status = TnQLNReadFinal(handle_, nullptr, 0, nullptr, nullptr, 0, nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskQLNReader::SelectBody()
{
    entry_.entry = TN_QLN_ENTRY_BODY;
    // entry_ is a member, so the address passed here stays valid after the method returns.
    const int status = Set(TnQLNParamCurrentEntry, &entry_);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskQLNReader::SelectAttachment(uint32_t index)
{
    entry_ = TnQLNCurrentEntry{TN_QLN_ENTRY_ATTACHMENT, index};
    const int status = Set(TnQLNParamCurrentEntry, &entry_);
    if (status != 0) throw ToskException(status, logger_);
}

uint32_t ToskQLNReader::AttachmentCount()
{
    uint32_t count = 0;
    const int status = Get(TnQLNParamAttachmentCount, &count);
    if (status != 0) throw ToskException(status, logger_);
    return count;
}

// Loads names and districts on first use and returns a copy of the names. Both vectors grow
// together, so one index fits both. An empty cache counts as not loaded, so a page without
// recipients is asked again each time.
std::vector<std::string> ToskQLNReader::RecipientNames()
{
    if (recipientNames_.empty()) {
        TnIdentityList* list = nullptr;
        const int status = Get(TnQLNParamRecipientList, &list);
        if (status != 0) throw ToskException(status, logger_);
        for (uint32_t i = 0; i < ToskIdentityList::Count(list); ++i) {
            TnIdentityObject* identity = ToskIdentityList::Identity(list, i);
            if (!identity) continue;
            recipientNames_.push_back(ToskIdentity::CommonNameFromIdentityObject(identity));
            recipientDistricts_.push_back(ToskIdentity::DistrictNameFromIdentityObject(identity));
        }
    }
    return recipientNames_;
}

// Copies the addresses into strings of their own. Null entries are skipped, so a count of 3 with a
// null second address gives 2 strings; a null list gives none.
std::vector<std::string> ToskQLNReader::EmailList(TnParamFunction param)
{
    TnQLNEmailRecipientList* list = nullptr;
    const int status = Get(param, &list);
    if (status != 0) throw ToskException(status, logger_);
    std::vector<std::string> out;
    for (uint32_t i = 0; list && i < list->count; ++i)
        if (list->addresses && list->addresses[i]) out.emplace_back(list->addresses[i]);
    return out;
}

std::vector<std::string> ToskQLNReader::PrimaryRecipients()
{
    return EmailList(TnQLNParamPrimaryEmailRecipientList);
}

std::vector<std::string> ToskQLNReader::CCRecipients()
{
    return EmailList(TnQLNParamCCEmailRecipientList);
}

// Does not throw, unlike the getters built on GetStringParam: a failed call and a missing subject
// both give an empty string. The && binds tighter than the ?:, so text is tested before it is
// used.
std::string ToskQLNReader::Subject()
{
    const char* text = nullptr;
    return Get(TnQLNParamSubjectLine, &text) == 0 && text ? text : "";
}

std::string ToskQLNReader::ContentType()
{
    return GetStringParam(TnQLNParamContentType);
}

std::string ToskQLNReader::Charset()
{
    return GetStringParam(TnQLNParamCharacterSet);
}

std::string ToskQLNReader::OriginalCharset()
{
    return GetStringParam(TnQLNParamOriginalCharacterSet);
}

std::string ToskQLNReader::FileName()
{
    return GetStringParam(TnQLNParamFileName);
}

bool ToskQLNReader::ContentIntact()
{
    uint64_t intact = 0;
    const int status = Get(TnQLNParamContentIntact, &intact);
    // Content that is not signed, or a reader that cannot tell, proves nothing about it.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE || status == TN_ERROR_INVALID_GET) return false;
    if (status != 0) throw ToskException(status, logger_);
    return intact == 1;
}
