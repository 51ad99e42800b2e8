// The session, recipient resolution, blind-copy and attachment counts, the signature dialog and
// the extended library.
#include "outlook/KrMapi.h"

#include <cstring>

#include "KrMapiInternal.h"
#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "outlook/StoreEncrypted.h"
#include "platform/com_ptr.h"

// May be null, so code that uses it tests the pointer first.
KrMapi* gKrMapi = nullptr;

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using outlook::RowSet;
using platform::com::ComPtr;

namespace outlook::krmapi {

const OlLog& Log()
{
    static const OlLog log("KROL.KrMapi");
    return log;
}

// Tells whether a column really holds the wanted property. MAPI fills the place of a missing one
// with an error tag, and reading Value without this test would take an error code for a string or
// a pointer.
bool HasTag(const SRow& row, ULONG index, ULONG tag)
{
    return index < row.cValues && row.lpProps[index].ulPropTag == tag;
}

bool SameTextIgnoringCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

KrMapi::Bytes EntryBytes(const SBinary& bin)
{
    if (!bin.lpb) return {};
    return KrMapi::Bytes(bin.lpb, bin.lpb + bin.cb);
}

// An entry id starts with 4 flag bytes followed by the 16-byte provider id, hence the offset 4 and
// the minimum of 20 bytes.
bool CarriesProvider(const SBinary& entryId, const unsigned char (&provider)[16])
{
    return entryId.lpb && entryId.cb >= 20 && std::memcmp(entryId.lpb + 4, provider, 16) == 0;
}

std::string TrimAddress(const std::string& address)
{
    // Full stops are trimmed at the end only: " abc. " becomes "abc", while ".abc" keeps its dot.
    // Text made up of nothing but these characters gives an empty string.
    std::size_t end = address.find_last_not_of(" \n\r.");
    if (end == std::string::npos) return {};
    std::size_t begin = address.find_first_not_of(" \n\r");
    return address.substr(begin, end + 1 - begin);
}

}  // namespace outlook::krmapi

using namespace outlook::krmapi;

namespace {

// The recipient-row columns, in this order.
enum Column : ULONG { kAddrType, kEmail, kEntryId, kDisplayName, kRecipientType, kObjectType, kColumns };
// The order must match Column: rows come back in the order of the tags asked for, and Text() uses
// the same index for both.
constexpr ULONG kRecipientColumnTags[kColumns] = {PR_ADDRTYPE_A,     PR_EMAIL_ADDRESS_A, PR_ENTRYID,
                                                  PR_DISPLAY_NAME_A, PR_RECIPIENT_TYPE,  PR_OBJECT_TYPE};

// Laid out like MAPI's SPropTagArray, a count followed by the tags, because get() passes the
// object off as one. A field added before or between these two would break the query.
struct RecipientColumns {
    ULONG cValues = kColumns;
    ULONG aulPropTag[kColumns];
    RecipientColumns() { std::memcpy(aulPropTag, kRecipientColumnTags, sizeof aulPropTag); }
    LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(this); }
};

std::string Text(const SRow& row, ULONG column)
{
    return HasTag(row, column, kRecipientColumnTags[column]) && row.lpProps[column].Value.lpszA
               ? row.lpProps[column].Value.lpszA
               : std::string();
}

}  // namespace

// Lists entered while one recipient row is expanded: those still open (on the current path) and
// those whose members are already in the result.
struct KrMapi::Expansion {
    EntrySet open;
    EntrySet done;
    // Counts the lists now open. RecipientFromEXEntry starts from it as well, so chains of
    // original entries share the same limit.
    int depth = 0;
};

KrMapi::~KrMapi()
{
    // Cleans up only if StartUp acquired something and nobody has called CleanUp yet.
    if (!cleaned_ && (initialized_ || session_ || addressBook_)) CleanUp();
}

// Brings up MAPI, the session, the address book, the store watcher and the list cache, in that
// order, since the later ones need the session. It takes over the caller's reference to the
// session, also on failure; with null it logs on itself and may show a dialog.
HRESULT KrMapi::StartUp(IMAPISession* session)
{
    OlScope scope(Log(), "StartUp");
    if (HRESULT hr = MAPIInitialize(nullptr); FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StartUp: Error from MAPIInitialize = %d", hr));
        // CleanUp is not called on this path and session_ is not set yet, so the reference taken
        // over has to be given back here.
        if (session) session->Release();
        return E_FAIL;
    }
    initialized_ = true;
    if (session) {
        session_ = session;
    } else if (HRESULT hr = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_LOGON_UI, &session_); FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StartUp: Error from MAPILogonEx = %d", hr));
        CleanUp();
        return E_FAIL;
    }
    if (RestoreManagerStartUp()) RestoreManagerStartUp()(session_);
    if (HRESULT hr = session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &addressBook_); FAILED(hr)) {
        Log()(OlLog::kError, FormatString("StartUp: Error in OpenAddressBook = %d", hr));
        CleanUp();
        return E_FAIL;
    }
    if (!StoreEncrypted::Instance()) StoreEncrypted::SetInstance(new StoreEncrypted(session_));
    // The cached lists are optional: an exception here is logged and StartUp still succeeds.
    try {
        CacheDistributionLists();
    } catch (...) {
        Log()(OlLog::kError, "StartUp: Exception in CacheDistributionLists.");
    }
    LoadExtendedMapi();
    return S_OK;
}

HRESULT KrMapi::CleanUp()
{
    OlScope scope(Log(), "CleanUp");
    if (cleaned_) {
        Log()(OlLog::kInfo, "CleanUp: Already cleaned.  Return S_OK.");
        return S_OK;
    }
    // Set before the work, so that a call made during the teardown returns at once.
    cleaned_ = true;
    CleanupGALData();
    // Teardown runs against the order of StartUp: the address book, the store watcher and the
    // restore hook go before the session, and MAPIUninitialize follows once these objects are
    // released.
    if (addressBook_) addressBook_->Release();
    addressBook_ = nullptr;
    if (StoreEncrypted* watcher = StoreEncrypted::Instance()) {
        watcher->unlink();
        // The instance is unset before the delete, so that nobody can fetch a watcher that is
        // being destroyed.
        StoreEncrypted::SetInstance(nullptr);
        delete watcher;
    }
    if (RestoreManagerCleanUp()) RestoreManagerCleanUp()();
    if (session_) session_->Release();
    session_ = nullptr;
    if (initialized_) MAPIUninitialize();
    initialized_ = false;
    offlineCache_.clear();
    CleanupSenderRecipientEntryIDContext();
    return S_OK;
}

// Releases from the contents table up to the root and then nulls the pointers, so a second call
// does nothing.
void KrMapi::CleanupGALData()
{
    if (galContents_) galContents_->Release();
    if (gal_) gal_->Release();
    if (galHierarchy_) galHierarchy_->Release();
    if (galRoot_) galRoot_->Release();
    galContents_ = nullptr;
    gal_ = nullptr;
    galHierarchy_ = nullptr;
    galRoot_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Recipients
// ---------------------------------------------------------------------------------------------

HRESULT KrMapi::GetRecipients(IMAPITable* recipientTable, RecipientArray& out)
{
    OlScope scope(Log(), "GetRecipients");
    RecipientColumns columns;
    RowSet rows;
    HRESULT hr =
        recipientTable ? HrQueryAllRows(recipientTable, columns.get(), nullptr, nullptr, 0, &rows) : E_INVALIDARG;
    if (FAILED(hr) || !rows.get()) {
        Log()(OlLog::kError, "GetRecipients: Unable to receive rows from recipient table.");
        Log()(OlLog::kError, FormatString("GetRecipients: Exiting - error %d.", hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (!HasTag(row, kRecipientType, PR_RECIPIENT_TYPE)) continue;
        // Made anew for each row. The same list in To and in Cc is therefore expanded twice, and
        // its members appear under both types.
        Expansion expansion;
        AddressSet addresses = RecipientsFromXXXRow(row, expansion);
        if (addresses.empty()) throw UnresolvedRecipientException();
        for (const std::string& address : addresses) {
            // An empty string is the marker for a list that yielded no address; inside another
            // list it is tolerated, but as a recipient of its own it counts as unresolved.
            if (address.empty() || !ValidEmail(address)) throw UnresolvedRecipientException();
            out.push_back({address, static_cast<ULONG>(row.lpProps[kRecipientType].Value.l)});
        }
    }
    return S_OK;
}

// Chooses the way to resolve a row by its address type, or by the provider in its entry id when it
// has no type. An empty set means unresolved, though some of the helpers throw instead, so callers
// must be ready for both.
KrMapi::AddressSet KrMapi::RecipientsFromXXXRow(const SRow& row, Expansion& expansion)
{
    // The query asks for six columns, and the code below indexes them by position.
    if (row.cValues != kColumns) return {};
    enum { kEx, kSmtp, kList } kind;
    if (HasTag(row, kAddrType, PR_ADDRTYPE_A)) {
        const std::string type = Text(row, kAddrType);
        if (SameTextIgnoringCase(type, "EX")) {
            if (HasTag(row, kObjectType, PR_OBJECT_TYPE)) {
                const auto objectType = static_cast<ULONG>(row.lpProps[kObjectType].Value.l);
                // A directory list passes as well as a user: it is resolved to its own address,
                // not expanded into members. Only the MAPIPDL type leads to expansion.
                if (objectType != MAPI_MAILUSER && objectType != MAPI_DISTLIST) return {};
            }
            kind = kEx;
        } else if (SameTextIgnoringCase(type, "SMTP")) {
            kind = kSmtp;
        } else if (SameTextIgnoringCase(type, "MAPIPDL")) {
            kind = kList;
        } else {
            return {};
        }
    } else {
        kind = HasTag(row, kEntryId, PR_ENTRYID) && CarriesProvider(row.lpProps[kEntryId].Value.bin, kMuidEmsab)
                   ? kEx
                   : kSmtp;
    }
    switch (kind) {
        case kEx:
            return {RecipientFromEXRow(row, expansion)};
        case kSmtp:
            return {RecipientFromSMTPRow(row)};
        default:
            return RecipientsFromDistroRow(row, expansion);
    }
}

std::string KrMapi::RecipientFromEXRow(const SRow& row, Expansion& expansion)
{
    if (!HasTag(row, kEntryId, PR_ENTRYID)) throw UnresolvedRecipientException();
    const SBinary& id = row.lpProps[kEntryId].Value.bin;
    std::string address = RecipientFromEXEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), expansion.depth);
    if (address.empty()) throw UnresolvedRecipientException();
    return address;
}

// Looks up the primary SMTP address of a directory entry. If there is none, it follows the
// original entry id and tries again with depth one higher, until kMaxNesting stops a chain that
// does not end.
std::string KrMapi::RecipientFromEXEntry(ULONG cb, LPENTRYID entryId, int depth)
{
    ComPtr<IMAPIProp> user;
    user.Attach(GetMailUserFromEntryID(cb, entryId));
    if (!user) throw UnresolvedRecipientException();
    std::string primary;
    GetAllSMTPAddressesForAnAddrBookEntry(cb, entryId, nullptr, primary);
    if (primary.empty()) {
        // A directory entry that stands for another one (a contact's original entry).
        MapiBlock<SPropValue> original;
        if (FAILED(HrGetOneProp(user.Get(), PR_ORIGINAL_ENTRYID, &original)) || !original.get() ||
            depth >= kMaxNesting) {
            Log()(OlLog::kError, "RecipientFromEXEntry: original entry not found. unresolved. returning.");
            throw UnresolvedRecipientException();
        }
        primary = RecipientFromEXEntry(original->Value.bin.cb, reinterpret_cast<LPENTRYID>(original->Value.bin.lpb),
                                       depth + 1);
    }
    return TrimAddress(primary);
}

std::string KrMapi::RecipientFromSMTPRow(const SRow& row)
{
    std::string address;
    // When the row has an e-mail column, that column decides; a blank value there throws and does
    // not fall back to the entry id.
    if (HasTag(row, kEmail, PR_EMAIL_ADDRESS_A)) {
        address = TrimAddress(Text(row, kEmail));
    } else if (!HasTag(row, kEntryId, PR_ENTRYID)) {
        Log()(OlLog::kError, "RecipientFromSMTPRow: not valid SMTP row. returning");
    } else if (CarriesProvider(row.lpProps[kEntryId].Value.bin, kOneOffUid)) {
        address = RecipientFromOneOffRow(row);
    }
    if (address.empty()) throw UnresolvedRecipientException();
    return address;
}

// Opens the one-off entry to read the address from it. Failures give an empty string, which
// RecipientFromSMTPRow turns into the exception.
std::string KrMapi::RecipientFromOneOffRow(const SRow& row)
{
    const SBinary& id = row.lpProps[kEntryId].Value.bin;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (!addressBook_ ||
        FAILED(addressBook_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, &object)) ||
        !object || (type != MAPI_MAILUSER && type != MAPI_DISTLIST)) {
        Log()(OlLog::kError, "RecipientFromOneOffRow: unable to open Off entry not valid.");
        return {};
    }
    ComPtr<IMAPIProp> entry;
    if (FAILED(object.As(&entry))) return {};
    // Unlike the row's own type, the entry's is compared exactly.
    if (OutlookMessage::StringPropertyFromMessage(entry.Get(), PR_ADDRTYPE_A) != "SMTP") return {};
    return TrimAddress(OutlookMessage::StringPropertyFromMessage(entry.Get(), PR_EMAIL_ADDRESS_A));
}

// Expands a personal distribution list recursively and has three kinds of result: an empty set for
// unresolved, a set holding only an empty string for resolved with nothing to add, and otherwise
// the members' addresses without duplicates.
KrMapi::AddressSet KrMapi::RecipientsFromDistroRow(const SRow& row, Expansion& expansion)
{
    if (!HasTag(row, kEntryId, PR_ENTRYID) || !addressBook_) return {};
    const SBinary& id = row.lpProps[kEntryId].Value.bin;
    // Built with an explicit length because entry ids are binary and may contain zero bytes.
    const std::string key(reinterpret_cast<const char*>(id.lpb), id.lpb ? id.cb : 0);
    // Lists that contain each other, or nest beyond reason, cannot be expanded.
    if (expansion.open.count(key) || expansion.depth >= kMaxNesting) {
        Log()(OlLog::kError, "RecipientsFromDistroRow: list reached again or nested too deep. unresolved.");
        return {};
    }
    // A list already expanded for this row adds nothing new.
    if (expansion.done.count(key)) return {std::string()};
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (FAILED(addressBook_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, &object)) ||
        type != MAPI_DISTLIST) {
        return {};
    }
    ComPtr<IMAPITable> table;
    {
        ComPtr<IMAPIContainer> list;
        if (FAILED(object.As(&list)) || FAILED(list->GetContentsTable(0, &table)) || !table) return {};
    }
    // The list, its table and this object are let go before the recursion, so nested lists do not
    // keep MAPI objects open at each level.
    object = nullptr;
    RecipientColumns columns;
    RowSet members;
    if (FAILED(HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &members)) || !members.get()) return {};
    table = nullptr;
    // An exception below skips the matching erase and decrement. That does no harm in
    // GetRecipients, which makes a new Expansion per row and lets the exception end its run.
    expansion.open.insert(key);
    ++expansion.depth;
    AddressSet result;
    for (ULONG i = 0; i < members->cRows; ++i) {
        const SRow& member = members->aRow[i];
        AddressSet addresses = RecipientsFromXXXRow(member, expansion);
        // One unresolved member fails the whole list, so that nobody on it is left out silently.
        if (addresses.empty()) {
            Log()(OlLog::kError, FormatString("RecipientsFromDistroRow: unable to resolve member %s. unresolved.",
                                              Text(member, kDisplayName).c_str()));
            throw UnresolvedRecipientException();
        }
        result.insert(addresses.begin(), addresses.end());
    }
    --expansion.depth;
    expansion.open.erase(key);
    expansion.done.insert(key);
    // A list met again later gives the empty marker, which the union does not keep.
    result.erase(std::string());
    // Suppose A holds B and C, and C holds only B. B's second visit returns the marker, which is
    // erased from C's result and put back here, so that A does not take C for unresolved; A's own
    // union then drops it.
    if (result.empty()) result.insert(std::string());
    return result;
}

HRESULT KrMapi::GetBCCRecipientsCount(IMAPITable* recipientTable, int* count)
{
    OlScope scope(Log(), "GetBCCRecipientsCount");
    SizedSPropTagArray(1, columns) = {1, {PR_RECIPIENT_TYPE}};
    RowSet rows;
    HRESULT hr = recipientTable ? HrQueryAllRows(recipientTable, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                                 nullptr, 0, &rows)
                                : E_INVALIDARG;
    if (FAILED(hr) || !rows.get()) {
        Log()(OlLog::kError, "GetBCCRecipientsCount: Unable to receive rows from recipient table.");
        return FAILED(hr) ? hr : E_FAIL;
    }
    int bcc = 0;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (!HasTag(row, 0, PR_RECIPIENT_TYPE)) {
            Log()(OlLog::kWarn, "GetBCCRecipientsCount: Queried row is not a valid recipient type");
            continue;
        }
        if (row.lpProps[0].Value.l == MAPI_BCC) ++bcc;
    }
    // Written only on success; after an error the caller's value is unchanged.
    if (count) *count = bcc;
    return S_OK;
}

// Counts the attachments whose content is not stored by value by running two queries, one for all
// rows and one for those by value: 5 rows of which 3 are by value give 2. On any error the count
// stays 0, so the result code has to be checked too.
HRESULT KrMapi::CheckAttachments(IMessage* message, int* count)
{
    OlScope scope(Log(), "CheckAttachments");
    if (count) *count = 0;
    if (!message) return E_INVALIDARG;
    ComPtr<IMAPITable> table;
    if (HRESULT hr = message->GetAttachmentTable(0, &table); FAILED(hr) || !table) return FAILED(hr) ? hr : E_FAIL;
    SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
    RowSet all;
    if (HRESULT hr =
            HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &all);
        FAILED(hr) || !all.get()) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (all->cRows == 0) return S_OK;
    // The restriction only points to this value, so it has to live until the query has run.
    SPropValue byValue{};
    byValue.ulPropTag = PR_ATTACH_METHOD;
    byValue.Value.l = ATTACH_BY_VALUE;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_ATTACH_METHOD, &byValue};
    RowSet carried;
    if (HRESULT hr = HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0,
                                    &carried);
        FAILED(hr) || !carried.get()) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The counts are unsigned and come from separate queries; if the second were larger, the plain
    // difference would wrap to a huge number.
    if (count) *count = all->cRows > carried->cRows ? static_cast<int>(all->cRows - carried->cRows) : 0;
    return S_OK;
}

// A hook kept in a function-local static, so it exists whenever it is first asked for. It has to
// be set before StartUp runs, which skips it when empty and otherwise passes it the open session.
// Its counterpart below runs while the session is still held.
std::function<void(IMAPISession*)>& KrMapi::RestoreManagerStartUp()
{
    static std::function<void(IMAPISession*)> start;
    return start;
}

std::function<void()>& KrMapi::RestoreManagerCleanUp()
{
    static std::function<void()> end;
    return end;
}

std::function<HRESULT(const SignatureDialogInfo&)>& KrMapi::SignatureDialog()
{
    static std::function<HRESULT(const SignatureDialogInfo&)> dialog;
    return dialog;
}

HRESULT KrMapi::DisplaySignatureInfo()
{
    OlScope scope(Log(), "DisplaySignatureInfo");
    // A copy, so the id stays the same here even if the selection changes meanwhile.
    Bytes selected = gGlobals.SelectedEntryId();
    ComPtr<IMessage> message;
    ULONG type = 0;
    if (selected.empty() || !session_ ||
        FAILED(session_->OpenEntry(static_cast<ULONG>(selected.size()), reinterpret_cast<LPENTRYID>(selected.data()),
                                   &IID_IMessage, MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message))) ||
        !message) {
        return E_INVALIDARG;
    }
    OutlookMessage holder(message.Get());
    if (FAILED(holder.result())) return E_FAIL;
    ::SignerInfo signer = holder.SignerInfo();
    SignatureDialogInfo info;
    info.signer = signer.signer();
    info.district = signer.district();
    info.message = signer.message();
    info.valid = signer.valid();
    info.subject = OutlookMessage::StringPropertyFromMessage(message.Get(), PR_SUBJECT_A);
    // With no dialog registered the call still reports success.
    return SignatureDialog() ? SignatureDialog()(info) : S_OK;
}

// ---------------------------------------------------------------------------------------------
// The extended library
// ---------------------------------------------------------------------------------------------

void KrMapi::LoadExtendedMapi()
{
    try {
        // Only the system's own copies: a library of that name anywhere on the search path could
        // run code in the mail client.
        char16_t folder[4096];
        const UINT n = GetSystemDirectoryW(folder, 4096);
        // 0 means the call failed, and 4096 or more that the buffer was too small; both give an
        // empty name, and nothing is loaded.
        const std::u16string system = n > 0 && n < 4096 ? std::u16string(folder, n) : std::u16string();
        if (system.empty()) return;
        if (!mapi32_) mapi32_ = KrBase::LoadLibraryFromFolder(u"mapi32.dll", system);
        if (mapi32_ && !fGetComponentPath_) {
            fGetComponentPath_ = reinterpret_cast<LPFGETCOMPONENTPATH>(GetProcAddress(mapi32_, "FGetComponentPath"));
        }
        // The stub library is tried only when mapi32.dll could not be loaded or lacks the
        // function.
        if (!fGetComponentPath_) {
            if (!mapiStub_) mapiStub_ = KrBase::LoadLibraryFromFolder(u"mapistub.dll", system);
            if (mapiStub_) {
                fGetComponentPath_ =
                    reinterpret_cast<LPFGETCOMPONENTPATH>(GetProcAddress(mapiStub_, "FGetComponentPath"));
            }
        }
        if (!extendedMapi_ && fGetComponentPath_) {
            // Zeroed beforehand, so a call that writes nothing leaves an empty path and no library
            // is loaded.
            char path[260] = {};
            char component[] = MSMAPI_COMPONENT_ID;
            fGetComponentPath_(component, nullptr, path, sizeof path, TRUE);
            path[sizeof path - 1] = '\0';
            if (path[0]) extendedMapi_ = LoadLibraryA(path);
        }
        if (!extendedMapi_) return;
        if (!wrapCompressedRtfStreamEx_) {
            wrapCompressedRtfStreamEx_ = reinterpret_cast<LPWRAPCOMPRESSEDRTFSTREAMEX>(
                GetProcAddress(extendedMapi_, "WrapCompressedRTFStreamEx"));
        }
    } catch (...) {
        Log()(OlLog::kWarn, "LoadExtendedMapi: Exception when loading Extended MAPI and its fuctions.");
    }
}
