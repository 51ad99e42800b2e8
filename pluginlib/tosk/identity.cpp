/*
 * Wraps the toolkit's identity, district, key, certificate and identity list objects in classes
 * that destroy their handle when they go. Static readers work on raw toolkit objects, and the
 * member functions mostly pass their own handle to them. Absent values generally come back as
 * empty text, null or 0, while other failures become ToskException through Check. Keys and
 * certificates build their identity from its encoding on first use and keep it. The slate sorts an
 * identity list and keeps its entries by position for later selection.
 */
#include "pluginlib/ToskIdentity.h"

#include <stdexcept>
#include <vector>

#include "baselib/KrLogging.h"
#include "ibe/identity/idobj.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "providers/transport/secure/keydownload.h"
#include "tn/ibe.h"
#include "tn/status.h"
#include "tn/time.h"
#include "tosktrace.h"

namespace {

// The signer flags are the recipient flags plus the determine flag.
constexpr uint32_t kSignerFlags = TN_IDENTITY_ENCODING_DETERMINE_FLAG | TN_IDENTITY_ENCODING_DEFAULT;
constexpr uint32_t kRecipientFlags = TN_IDENTITY_ENCODING_DEFAULT;
// Size of the first encoding attempt; a longer encoding costs a second toolkit call.
constexpr uint32_t kScratchSize = 128;

LONG ClassLogger(const char* name)
{
    return KrLoggingManager::Module().GetLogger(name);
}

// The logger is looked up only on failure. Building the exception may itself log and collect the
// error stack, so callers filter out expected statuses before coming here.
void Check(int status, const char* loggerName)
{
    if (status != 0) throw ToskException(status, ClassLogger(loggerName));
}

std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Copies by length, so NUL bytes inside an encoding survive. Null data gives an empty string
// whatever the length says.
std::string Bytes(const unsigned char* data, uint32_t length)
{
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// The identity a key or certificate belongs to, built once from its encoding.
std::shared_ptr<ToskIdentity> OwnIdentity(ToskLib& lib, const std::string& encoding,
                                          std::shared_ptr<ToskIdentity>& held)
{
    // An empty encoding leaves held null, so the next call tries again; once built, the identity
    // is reused and the encoding passed in no longer matters.
    if (!held && !encoding.empty()) held = lib.NewIdentityFromEncoding(encoding);
    return held;
}

void LogUnknown(const KrScopeLogger& trace)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsErrorEnabled(trace.Logger())) log.Error(trace.Logger(), "Unknown exception");
}

}  // namespace

// ---- ToskDistrict ----

ToskDistrict::ToskDistrict(TnDistrictObject* handle, const std::shared_ptr<ToskLib>& lib) : handle_(handle), lib_(lib)
{
    KrScopeLogger trace("KrPluginLib", "ToskDistrict::ToskDistrict");
}

ToskDistrict::~ToskDistrict()
{
    TnDestroyDistrictObject(&handle_);
}

std::string ToskDistrict::QualifiedName() const
{
    return QualifiedNameFromDistrictObject(handle_);
}

void ToskDistrict::SetQualifiedName(const std::string& name)
{
    KrScopeLogger trace("KrPluginLib", "ToskDistrict::SetQualifiedName");
    // The toolkit takes settings as void*, hence the const_cast on the name.
    Check(TnSetDistrictParam(handle_, TnDistrictParamQualifiedName, const_cast<char*>(name.c_str())),
          "KrPluginLib.ToskDistrict");
}

// Unlike DistrictText, this throws for every nonzero status, including one that only says the
// value is unavailable.
void ToskDistrict::GetParamFromDistrictObject(TnParamFunction param, void* out, TnDistrictObject* district)
{
    KrScopeLogger trace("KrPluginLib", "ToskDistrict::GetParamFromDistrictObject");
    Check(TnGetDistrictParam(district, param, out), "KrPluginLib.ToskDistrict");
}

namespace {

// Gives empty text for a null district, an unavailable value or a null string, so callers can pass
// on a district lookup that found nothing. The text is copied before returning, so the result does
// not depend on the district's lifetime.
std::string DistrictText(TnDistrictObject* district, TnParamFunction param)
{
    if (!district) return {};
    const char* text = nullptr;
    const int status = TnGetDistrictParam(district, param, &text);
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE) return {};
    Check(status, "KrPluginLib.ToskDistrict");
    return Text(text);
}

}  // namespace

std::string ToskDistrict::QualifiedNameFromDistrictObject(TnDistrictObject* district)
{
    KrScopeLogger trace("KrPluginLib", "ToskDistrict::QualifiedNameFromDistrictObject");
    return DistrictText(district, TnDistrictParamQualifiedName);
}

std::string ToskDistrict::DomainNameFromDistrictObject(TnDistrictObject* district)
{
    return DistrictText(district, TnDistrictParamDomainName);
}

// ---- ToskIdentity ----

ToskIdentity::ToskIdentity(TnIdentityObject* handle, const std::shared_ptr<ToskLib>& lib) : handle_(handle), lib_(lib)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::ToskIdentity");
    logger_ = ClassLogger("KrPluginLib.ToskIdentity");
}

// The body runs before the members are released, so lib_ still holds the library while the toolkit
// destroys the object.
ToskIdentity::~ToskIdentity()
{
    TnDestroyIdentityObject(&handle_);
}

std::string ToskIdentity::Encoding() const
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::Encoding");
    return EncodingFromIdentityObject(handle_);
}

// Reads the encoding already stored in the object and does not start one; an identity without an
// encoding gives an empty string.
std::string ToskIdentity::EncodingFromIdentityObject(TnIdentityObject* identity)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::EncodingFromIdentityObject");
    if (!identity || !identity->encoding) return {};
    return Bytes(identity->encoding, identity->encodingLength);
}

void ToskIdentity::GetParamFromIdentityObject(TnParamFunction param, void* out, TnIdentityObject* identity)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::GetParamFromIdentityObject");
    Check(TnGetIdentityParam(identity, param, out), "KrPluginLib.ToskIdentity");
}

std::string ToskIdentity::CommonNameFromIdentityObject(TnIdentityObject* identity)
{
    if (!identity) return {};
    TnIdentityCommonName* name = nullptr;
    const int status = TnGetIdentityParam(identity, TnIdentityParamCommonName, &name);
    // A success without a usable name is treated like an unavailable one. After the Check below,
    // both name and name->name are known to be non-null.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE || (status == 0 && (!name || !name->name))) return {};
    Check(status, "KrPluginLib.ToskIdentity");
    // The length comes from the toolkit, so the copy does not rely on a terminator.
    return std::string(name->name, name->length);
}

// Returns null for a null identity or one without a district. The callers here only read through
// the pointer and do not destroy it, so do not wrap it in a ToskDistrict, whose destructor would.
TnDistrictObject* ToskIdentity::DistrictObjectFromIdentityObject(TnIdentityObject* identity)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::DistrictObjectFromIdentityObject");
    if (!identity) return nullptr;
    TnDistrictObject* district = nullptr;
    const int status = TnGetIdentityParam(identity, TnIdentityParamDistrict, &district);
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE) return nullptr;
    Check(status, "KrPluginLib.ToskIdentity");
    return district;
}

std::string ToskIdentity::DistrictNameFromIdentityObject(TnIdentityObject* identity)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::DistrictNameFromIdentityObject");
    // A null district needs no test here, because the district readers turn it into empty text.
    return ToskDistrict::QualifiedNameFromDistrictObject(DistrictObjectFromIdentityObject(identity));
}

std::string ToskIdentity::DistrictDomainName(TnIdentityObject* identity)
{
    return ToskDistrict::DomainNameFromDistrictObject(DistrictObjectFromIdentityObject(identity));
}

// Returns 0 for a null identity or a missing time, so a caller cannot tell these cases from a
// start time of exactly 0.
int64_t ToskIdentity::StartTimeFromIdentityObject(TnIdentityObject* identity)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::StartTimeFromIdentityObject");
    if (!identity) return 0;
    TnTime* time = nullptr;
    const int status = TnGetIdentityParam(identity, TnIdentityParamTime, &time);
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE || (status == 0 && !time)) return 0;
    Check(status, "KrPluginLib.ToskIdentity");
    return UnixTimeFromTnTime(*time);
}

std::string ToskIdentity::DistrictName() const
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::DistrictName");
    return DistrictNameFromIdentityObject(handle_);
}

int64_t ToskIdentity::StartTime() const
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::StartTime");
    return StartTimeFromIdentityObject(handle_);
}

// The type behind info must match param: here an email record goes with TnIdentityParam822Email
// and a district handle with TnIdentityParamDistrict. The void pointer hides a mismatch from the
// compiler.
void ToskIdentity::SetParam(void* info, TnParamFunction param)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::SetParam");
    const int status = TnSetIdentityParam(handle_, param, info);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskIdentity::SetEmail(const std::string& account)
{
    // The time is read first, so a failure here leaves the stored email and its address pointer as
    // they were.
    const int status = TnGetTime(lib_->LibCtx(), &emailInfo_.time);
    if (status != 0) throw ToskException(status, logger_);
    email_ = account;
    // The address points into email_, so it must be taken after the assignment, which may move the
    // text. Changing email_ elsewhere would leave this pointer stale.
    emailInfo_.address = email_.c_str();
    SetParam(&emailInfo_, TnIdentityParam822Email);
}

// Works like SetEmail, but the time comes from the caller instead of the toolkit's clock. Both
// fill the same emailInfo_ and email_, so the later call replaces the earlier one's values.
void ToskIdentity::SetAccountNameWithCustomTime(const std::string& account, int64_t unixTime)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::SetAccountNameWithCustomTime");
    emailInfo_.time = ToskLib::TnTimeFromLocalUnixTime(unixTime);
    email_ = account;
    emailInfo_.address = email_.c_str();
    SetParam(&emailInfo_, TnIdentityParam822Email);
}

// An identity takes a district only once; a second call throws std::logic_error before touching
// anything. The district is named before it is handed to the identity, and district_ keeps it
// alive afterwards.
void ToskIdentity::SetDistrictName(const std::string& qualifiedName)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::SetDistrictName");
    if (district_) throw std::logic_error("the identity already has a district");
    district_ = lib_->NewDistrict();
    if (!district_) throw ToskException(TN_ERROR_GENERAL, logger_);
    district_->SetQualifiedName(qualifiedName);
    SetParam(district_->Handle(), TnIdentityParamDistrict);
}

std::string ToskIdentity::AuthRedirectUrl() const
{
    // The release function serves as a type tag: only when it is the asynchronous transport's may
    // downloadRecord be cast to TarnTransportAsync. In any other state there is no redirect
    // address, and the result is empty.
    if (!handle_ || handle_->downloadRelease != TarnReleaseTransportAsync || !handle_->downloadRecord) return {};
    return Text(static_cast<const TarnTransportAsync*>(handle_->downloadRecord)->location);
}

namespace {

// Encodes with the 128-byte scratch buffer and, when that is too small, once more at the size the
// toolkit asked for (with secondFlags).
int EncodeTwice(TnIdentityObject* identity, TnTransportCtx* transport, uint32_t firstFlags, uint32_t secondFlags,
                TnStorageCtx* storage = nullptr)
{
    // The encoded bytes are dropped on return; what callers keep is the effect of the call on the
    // identity object.
    std::vector<unsigned char> buffer(kScratchSize);
    uint32_t length = 0;
    int status = TnEncodeIdentity(identity, firstFlags, nullptr, storage, transport, buffer.data(),
                                  static_cast<uint32_t>(buffer.size()), &length);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        // The first call left the needed size in length. For a 300-byte encoding, the try with 128
        // bytes reports a small buffer and 300, and the second call gets 300 bytes. There is no
        // third try: the second status is final.
        buffer.resize(length);
        status = TnEncodeIdentity(identity, secondFlags, nullptr, storage, transport, buffer.data(),
                                  static_cast<uint32_t>(buffer.size()), &length);
    }
    return status;
}

}  // namespace

void ToskIdentity::Encode(const std::shared_ptr<ToskTransport>& transport)
{
    const int status = EncodeTwice(handle_, transport ? transport->Handle() : nullptr, kSignerFlags, kSignerFlags);
    // Dumped before the status is tested, so that a failed encoding leaves its download traces as
    // well.
    ToskDumpDownloadTraces(transport);
    if (status != 0) throw ToskException(status, logger_);
}

// A null transport is allowed, as in Encode, and is passed to the toolkit as null.
void ToskIdentity::EncodeForEncryption(const std::shared_ptr<ToskTransport>& transport)
{
    const int status = EncodeTwice(handle_, transport ? transport->Handle() : nullptr, kRecipientFlags, kSignerFlags);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskIdentity::EncodeIdentityFromStorageWithLocalDistrict(TnStorageCtx* storage)
{
    KrScopeLogger trace("KrPluginLib", "ToskIdentity::EncodeIdentityFromStorageWithLocalDistrict");
    // The encoding itself is not wanted, only the district it settles; an encoding longer than the
    // scratch buffer is no failure, so it is asked for once more at its own size.
    constexpr uint32_t kLocalFlags = TN_IDENTITY_ENCODING_DETERMINE_FLAG | TN_IDENTITY_ENCODING_DEFAULT;
    // No transport is passed, only the storage context, and both attempts use the same flags.
    Check(EncodeTwice(handle_, nullptr, kLocalFlags, kLocalFlags, storage), "KrPluginLib.ToskIdentity");
}

// ---- ToskKey ----

ToskKey::ToskKey(TnKeyObject* handle, const std::shared_ptr<ToskLib>& lib) : handle_(handle), lib_(lib) {}

ToskKey::~ToskKey()
{
    TnDestroyKeyObject(&handle_);
}

// Reads only the BF type 1 IBE private form of a key. The out argument must be the address of a
// TnBFType1IBEPrivateKeyInfo pointer, as in IdentityEncoding.
void ToskKey::GetParamFromKeyObject(void* out, TnKeyObject* key)
{
    KrScopeLogger trace("KrPluginLib", "ToskKey::GetParamFromKeyObject");
    Check(TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, out), "KrPluginLib.ToskKey");
}

// Turns any failure into an empty string, which Identity then takes as no identity. Check has
// already built its exception by that point, so a reportable status may still appear in the log.
std::string ToskKey::IdentityEncoding() const
{
    KrScopeLogger trace("KrPluginLib", "ToskKey::IdentityEncoding");
    try {
        TnBFType1IBEPrivateKeyInfo* info = nullptr;
        GetParam(&info);
        if (!info) return {};
        return Bytes(info->identity.data, info->identity.len);
    } catch (...) {
        return {};
    }
}

// Not const, because the first successful call stores the identity in identity_. Returns null when
// the key yields no encoding; the two name functions below turn that into empty text.
std::shared_ptr<ToskIdentity> ToskKey::Identity()
{
    KrScopeLogger trace("KrPluginLib", "ToskKey::Identity");
    return OwnIdentity(*lib_, IdentityEncoding(), identity_);
}

std::string ToskKey::IdentityCommonName()
{
    std::shared_ptr<ToskIdentity> identity = Identity();
    return identity ? identity->CommonName() : std::string();
}

std::string ToskKey::IdentityDistrictName()
{
    std::shared_ptr<ToskIdentity> identity = Identity();
    return identity ? identity->DistrictName() : std::string();
}

// ---- ToskCert ----

ToskCert::ToskCert(TnCertObject* handle, const std::shared_ptr<ToskLib>& lib) : handle_(handle), lib_(lib)
{
    KrScopeLogger trace("KrPluginLib", "ToskCert::ToskCert");
}

ToskCert::~ToskCert()
{
    TnDestroyCertObject(&handle_);
}

void ToskCert::GetCertParam(TnCertObject* cert, TnParamFunction param, void* out)
{
    Check(TnGetCertParam(cert, param, out), "KrPluginLib.ToskCert");
}

// Like the key's version, it answers a failure with an empty string, but it also logs an error
// line. A null item without a failure gives the empty string and no log line.
std::string ToskCert::IdentityEncoding() const
{
    KrScopeLogger trace("KrPluginLib", "ToskCert::IdentityEncoding");
    try {
        TnItem* item = nullptr;
        GetCertParam(handle_, TnCertParamSubjectEncodedID, &item);
        return item ? Bytes(item->data, item->len) : std::string();
    } catch (...) {
        LogUnknown(trace);
        return {};
    }
}

// Shares the build-once rule of ToskKey::Identity, including the null result for a certificate
// without a subject encoding.
std::shared_ptr<ToskIdentity> ToskCert::Identity()
{
    KrScopeLogger trace("KrPluginLib", "ToskCert::Identity");
    return OwnIdentity(*lib_, IdentityEncoding(), identity_);
}

namespace {

// Tests the status directly instead of using Check, so a missing field builds no ToskException and
// logs no error stack. Every failure reads as empty text, which callers cannot tell from an empty
// field.
std::string CertText(TnCertObject* cert, TnParamFunction param)
{
    try {
        TnCertText* text = nullptr;
        if (TnGetCertParam(cert, param, &text) != 0 || !text || !text->text) return {};
        return std::string(text->text, text->length);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string ToskCert::SubjectCommonName() const
{
    return CertText(handle_, TnCertParamSubjectCommonName);
}

std::string ToskCert::DistrictName() const
{
    return CertText(handle_, TnCertParamDistrictName);
}

// ---- ToskIdentityList ----

ToskIdentityList::ToskIdentityList(TnIdentityList* handle, const std::shared_ptr<ToskLib>& lib)
    : handle_(handle), lib_(lib)
{
    logger_ = ClassLogger("KrPluginLib.ToskIdentityList");
}

// The list is destroyed here before members_ releases its identities, so their handles outlast the
// list that was given them.
ToskIdentityList::~ToskIdentityList()
{
    TnDestroyIdentityList(&handle_);
}

void ToskIdentityList::Add(const std::shared_ptr<ToskIdentity>& identity)
{
    uint32_t index = 0;
    const int status = TnAddIdObjectToIdentityList(handle_, identity ? identity->Handle() : nullptr, &index);
    if (status != 0) throw ToskException(status, logger_);
    // Reached only after the toolkit accepted the entry. Holding the shared_ptr keeps the
    // identity's handle from being destroyed while this list object exists.
    members_.push_back(identity);
}

// Returns the number of positions to walk, not the number of active identities: with a highest
// index of 4 the result is 5, for indexes 0 to 4, even if some of them are empty. Callers must
// therefore expect null from Identity.
uint32_t ToskIdentityList::Count(TnIdentityList* list)
{
    uint32_t active = 0;
    uint32_t highest = 0;
    Check(TnGetIdentityListCount(list, &active, &highest), "KrPluginLib.ToskIdentityList");
    return highest + 1;
}

TnIdentityObject* ToskIdentityList::Identity(TnIdentityList* list, uint32_t index)
{
    TnIdentityObject* identity = nullptr;
    const int status = TnGetIdentityListIdentity(list, index, &identity);
    // An empty position is normal in a list with gaps, so it gives null and not an exception.
    if (status == TN_ERROR_NO_ID_AT_INDEX) return nullptr;
    Check(status, "KrPluginLib.ToskIdentityList");
    return identity;
}

// ---- ToskIdentitySlate ----

ToskIdentitySlate::ToskIdentitySlate()
{
    logger_ = ClassLogger("KrPluginLib.ToskIdentitySlate");
}

// Sorts the caller's own list in place, then copies its identity pointers. The slate holds raw
// pointers only, so the list must stay alive and unchanged while the slate is used.
void ToskIdentitySlate::SetIdentityList(TnIdentityList* list)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    auto info = [&](const char16_t* text) {
        if (log.IsInfoEnabled(logger_)) log.InfoW(logger_, text);
    };
    auto debug = [&](const char16_t* text) {
        if (log.IsDebugEnabled(logger_)) log.DebugW(logger_, text);
    };
    info(u"SetIdentityList: Entering & Sorting IdentityList using TnIdentityListSortImplAlphaCommonName ...");
    // Sorting has to come before the entries are read, since it changes which identity stands at
    // which index. If it fails, the exception leaves list_, entries_ and indexOf_ as they were.
    const int status = TnSortIdentityList(list, TnIdentityListSortImplAlphaCommonName, nullptr);
    if (status != 0) {
        if (log.IsErrorEnabled(logger_))
            log.ErrorW(logger_, u"SetIdentityList: Sorting failed. Creatign ToskException");
        throw ToskException(status, logger_);
    }
    debug(u"SetIdentityList: Sorted Identity List");
    list_ = list;
    debug(u"SetIdentityList: Stored the sorted list");
    entries_.clear();
    indexOf_.clear();
    const uint32_t count = ToskIdentityList::Count(list);
    debug(u"SetIdentityList: Update Active Identities list");
    for (uint32_t index = 0; index < count; ++index) {
        TnIdentityObject* identity = ToskIdentityList::Identity(list, index);
        // Null entries are stored too, so that a position in entries_ equals the index in the
        // sorted list. Skipping them would shift all later positions.
        entries_.push_back(identity);
        indexOf_[identity] = index;
    }
    info(u"SetIdentityList: Leaving...");
}

// Goes from the chosen position to its identity and from there to the list index. Both lookups use
// at(), so a choice outside the entries, or any choice before a list is set, throws
// std::out_of_range.
uint32_t ToskIdentitySlate::ChosenListIndex() const
{
    return indexOf_.at(entries_.at(chosen_));
}

// An index past the end gives an empty string, and so does a null entry, which
// EncodingFromIdentityObject accepts.
std::string ToskIdentitySlate::EncodingAt(uint32_t index) const
{
    if (index >= entries_.size()) return {};
    return ToskIdentity::EncodingFromIdentityObject(entries_[index]);
}
