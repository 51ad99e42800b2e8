// Senders and address-book lookups: a message's sender, the profile's own user and account, and
// the SMTP addresses of directory entries (their own, their proxies, or found by display name in
// the global address list).
#include <cstdio>
#include <cstring>

#include "KrMapiInternal.h"
#include "MapiBlock.h"
#include "baselib/KrBase.h"
#include "outlook/OutlookMessage.h"
#include "outlook/OutlookSession.h"
#include "platform/com_ptr.h"
#include "platform/olkaccount.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using outlook::RowSet;
using platform::com::ComPtr;
using namespace outlook::krmapi;

namespace {

// Works out SMTP addresses for a message's sender, for directory entries and for display names.
// Sender lookups start from properties on the message and turn entry ids into address-book
// objects; a directory object is then read for its own SMTP address and its proxies, and when both
// give nothing its display name is searched in the global address list. Results come back through
// a primary address and an optional list that is appended to. The session, the address book, the
// open address-list tables and the entry-id cache are members shared by these methods, and the
// address-list members are rebuilt on each display-name search.
constexpr ULONG PR_SENDER_ADDRTYPE_A = PROP_TAG(PT_STRING8, 0x0C1E);
constexpr ULONG PR_SENDER_EMAIL_ADDRESS_A = PROP_TAG(PT_STRING8, 0x0C1F);
constexpr ULONG PR_SENDER_ENTRYID = PROP_TAG(PT_BINARY, 0x0C19);
constexpr ULONG PR_SENT_REPRESENTING_ENTRYID = PROP_TAG(PT_BINARY, 0x0041);
// This is an id inside the PSETID_Common set, not a property tag. SMTPAddressFromAccount passes it
// as a named property, because the tag that stands for it has to be looked up through the object
// being read.
constexpr LONG kAccountStampId = 0x8581;
// Lets the table put off the column change until rows are asked for.
constexpr ULONG TBL_BATCH = 0x00000002;

// Compares as many characters as the prefix has. A text shorter than the prefix fails, since its
// terminating zero differs from the prefix character at that place.
bool StartsWithIgnoringCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Folds A to Z and leaves other characters as they are, so names that differ in the case of an
// accented letter do not compare equal.
std::u16string Lowered(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Senders
// ---------------------------------------------------------------------------------------------

std::string KrMapi::GetOutlookSenderForEncryption(IMessage* message)
{
    // Four sources are tried in order, each one when those before it left the address empty: the
    // sender on the message, the saved sender, the account stamp, and the profile's own user. The
    // first address found wins, so changing the order changes which identity is used for
    // encryption.
    OlScope scope(Log(), "GetOutlookSenderForEncryption");
    if (!message) {
        Log()(OlLog::kError, "GetOutlookSenderForEncryption: Incoming message null. Returning.");
        return {};
    }
    std::string primary;
    // The return value is not needed here, because an empty address is what sends the search on to
    // the next source.
    GetSenderSMTPAddressesFromIMessage(message, primary, nullptr);
    if (primary.empty()) primary = OutlookMessage::SavedSenderSMTPAddress(message);
    if (primary.empty()) primary = SMTPAddressFromAccount(message);
    if (primary.empty()) {
        ComPtr<IMailUser> user;
        try {
            // CurrentMailUser hands over a reference that the caller must release; Attach takes it
            // over without adding another.
            user.Attach(CurrentMailUser());
            // The id bytes must outlive the lookup below, which receives a pointer into them.
            Bytes id;
            ULONG cb = 0;
            if (GetEntryIDFromMailUser(user.Get(), id, cb))
                GetAllSMTPAddressesForAnAddrBookEntry(cb, reinterpret_cast<LPENTRYID>(id.data()), nullptr, primary);
        } catch (...) {
            // The profile's user is the last resort, so an exception here ends as an empty result
            // for the caller rather than as a failed call.
            Log()(OlLog::kWarn, "GetOutlookSenderForEncryption: Exception caught and ignored");
        }
    }
    if (primary.empty())
        Log()(OlLog::kError, "GetOutlookSenderForEncryption: Unable to get sender's SMTP address. Exiting");
    return primary;
}

// Fills the primary address and, if a list is given, appends to it. An address of type SMTP is
// taken straight from the message. Otherwise the represented sender's entry id is tried before the
// actual sender's, so a message sent on behalf of someone resolves to that person first.
bool KrMapi::GetSenderSMTPAddressesFromIMessage(IMessage* message, std::string& primary, AddressList* all)
{
    OlScope scope(Log(), "GetSenderSMTPAddressesFromIMessage");
    primary.clear();
    if (!message) return false;
    const std::string type = OutlookMessage::StringPropertyFromMessage(message, PR_SENDER_ADDRTYPE_A);
    if (SameTextIgnoringCase(type, "SMTP")) {
        primary = OutlookMessage::StringPropertyFromMessage(message, PR_SENDER_EMAIL_ADDRESS_A);
        // A sender typed SMTP without an address ends the lookup here; the entry ids are not
        // tried.
        if (primary.empty()) return false;
        if (all) all->push_back(primary);
        return true;
    }
    if (GetRepresentedSender(message, all, primary) == S_OK) return true;
    MapiBlock<SPropValue> sender;
    if (FAILED(HrGetOneProp(message, PR_SENDER_ENTRYID, &sender)) || !sender.get()) return false;
    // The copy gives the lookup a writable buffer, which LPENTRYID needs, with its length taken
    // from the same bytes.
    Bytes id = EntryBytes(sender->Value.bin);
    GetAllSMTPAddressesForAnAddrBookEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), all,
                                          primary);
    // What was found is the answer: the read path would otherwise drop a directory sender.
    return !primary.empty();
}

// S_OK means that the represented sender's entry id could be read. Whether the directory gave an
// address for it shows in the primary address, which GetOutlookSenderForEncryption tests for
// itself.
HRESULT KrMapi::GetRepresentedSender(IMessage* message, AddressList* all, std::string& primary)
{
    MapiBlock<SPropValue> represented;
    if (!message || FAILED(HrGetOneProp(message, PR_SENT_REPRESENTING_ENTRYID, &represented)) || !represented.get())
        return E_FAIL;
    Bytes id = EntryBytes(represented->Value.bin);
    GetAllSMTPAddressesForAnAddrBookEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), all,
                                          primary);
    return S_OK;
}

// Opens the identity the session reports and returns it as a mail user, or null when there is no
// session, no identity, or an object of another type. The caller owns the returned reference.
IMailUser* KrMapi::CurrentMailUser()
{
    if (!session_) return nullptr;
    ULONG cb = 0;
    MapiBlock<ENTRYID> id;
    if (FAILED(session_->QueryIdentity(&cb, &id)) || !id.get()) return nullptr;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (FAILED(session_->OpenEntry(cb, id.get(), nullptr, 0, &type, &object)) || !object) return nullptr;
    IMailUser* user = nullptr;
    // The object type is checked before the interface is asked for, so an identity that is, say, a
    // distribution list is refused.
    if (type != MAPI_MAILUSER || FAILED(object->QueryInterface(IID_IMailUser, reinterpret_cast<void**>(&user)))) {
        Log()(OlLog::kError, "CurrentMailUser: Invalid Identity found. Not a mail user...");
        return nullptr;
    }
    return user;
}

// Reads the account stamp on the message. If the stamp itself contains an address, that is
// returned; otherwise its leading hexadecimal account id is looked up in Outlook's account
// manager. An empty string means that neither way worked.
std::string KrMapi::SMTPAddressFromAccount(IMessage* message)
{
    OlScope scope(Log(), "SMTPAddressFromAccount");
    MAPINAMEID name{};
    // The name structure keeps a pointer to this local, so it has to stay alive until both
    // property reads are done.
    GUID set = PSETID_Common;
    name.lpguid = &set;
    name.ulKind = MNID_ID;
    name.Kind.lID = kAccountStampId;
    std::string stamp = OutlookMessage::NamedPropertyStringFromMessage(message, &name, PT_STRING8);
    // The same named property is asked for a second time as Unicode, for a stamp that was not
    // readable as 8-bit text.
    if (stamp.empty()) stamp = OutlookMessage::NamedPropertyStringFromMessage(message, &name, PT_UNICODE);
    if (stamp.empty()) {
        Log()(OlLog::kInfo, "SMTPAddressFromAccount: Named Property not found");
        return {};
    }
    // Eight hexadecimal digits of the account id, a separator, and the account's address.
    const std::string rest = stamp.size() > 9 ? stamp.substr(9) : std::string();
    if (rest.find('@') != std::string::npos) return rest;
    unsigned int parsed = 0;
    // The scan stops at the first character that is not a hexadecimal digit, so "0000001F" gives
    // 31. Zero and values from 80000000 up, which are not positive as an int, are refused.
    if (std::sscanf(stamp.c_str(), "%x", &parsed) != 1 || static_cast<int>(parsed) <= 0) {
        Log()(OlLog::kError, "SMTPAddressFromAccount: Named 8581 prop AccountID is not present.");
        return {};
    }
    std::string address;
    IOlkAccountHelper* helper = OutlookSession::NewAccountHelper(session_);
    {
        // The inner block releases the account and the manager before the helper is released
        // below, since the manager was initialised with that helper.
        ComPtr<IOlkAccountManager> manager;
        ComPtr<IOlkAccount> account;
        ACCT_VARIANT id{};
        id.dwType = PT_LONG;
        id.Val.dw = parsed;
        if (FAILED(CoCreateInstance(CLSID_OlkAccountManager, nullptr, CLSCTX_ALL, IID_IOlkAccountManager,
                                    reinterpret_cast<void**>(&manager))) ||
            !manager) {
            Log()(OlLog::kError, "SMTPAddressFromAccount: Failed to create the account manager.");
        } else if (manager->Init(helper, ACCT_INIT_NOSYNCH_MAPI_ACCTS) != S_OK) {
            Log()(OlLog::kError, "SMTPAddressFromAccount: Init of the account manager failed.");
        } else if (FAILED(manager->FindAccount(PROP_ACCT_ID, &id, &account)) || !account) {
            Log()(OlLog::kError, "SMTPAddressFromAccount: FindAccount failed.");
        } else {
            ACCT_VARIANT value{};
            // The variant is a union, so its type is checked before the string pointer is read.
            if (account->GetProp(PROP_SMTP_ADDRESS, &value) == S_OK && value.dwType == PT_UNICODE && value.Val.pwsz) {
                address = KrBase::AStringFromW(value.Val.pwsz);
                // The string was allocated by the account object and goes back through it, after
                // the text has been converted.
                account->FreeMemory(reinterpret_cast<BYTE*>(value.Val.pwsz));
            }
            if (address.empty()) Log()(OlLog::kError, "SMTPAddressFromAccount: Account's SMTP was empty.");
        }
    }
    helper->Release();
    return address;
}

// ---------------------------------------------------------------------------------------------
// Address-book entries
// ---------------------------------------------------------------------------------------------

IMAPIProp* KrMapi::GetMailUserFromEntryID(ULONG cb, LPENTRYID entryId)
{
    // A null pointer or zero length must stop here: OpenEntry with an empty id opens the address
    // book's root container instead of a person.
    if (!addressBook_ || !entryId || !cb) return nullptr;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (FAILED(addressBook_->OpenEntry(cb, entryId, nullptr, 0, &type, &object)) || !object) return nullptr;
    // Distribution lists are accepted beside mail users, as they can carry addresses of their own.
    // Anything else gives null. The caller owns the reference returned below.
    if (type != MAPI_MAILUSER && type != MAPI_DISTLIST) return nullptr;
    IMAPIProp* entry = nullptr;
    if (FAILED(object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&entry)))) return nullptr;
    return entry;
}

void KrMapi::RememberEntryId(const std::string& address, ULONG cb, LPENTRYID entryId)
{
    if (address.empty()) return;
    std::string key = address;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(entryId);
    entryIdCache_.emplace(std::move(key), Bytes(bytes, bytes + cb));
}

bool KrMapi::GetAllSMTPAddressesForAnAddrBookEntry(ULONG cb, LPENTRYID entryId, AddressList* all, std::string& primary)
{
    primary.clear();
    if (!addressBook_) return false;
    ComPtr<IMAPIProp> entry;
    entry.Attach(GetMailUserFromEntryID(cb, entryId));
    if (!entry) return false;
    // The caller's list may already hold addresses of other entries. Remembering the old size ties
    // just the new ones to this entry id: with 2 there before and 3 added, positions 2 to 4 are
    // cached.
    const std::size_t before = all ? all->size() : 0;
    const bool found = GetAllSMTPAddressesFromMailUser(entry.Get(), all, primary);
    // The cache is filled only while adRuleSetup_ is set. Without a list there is just the primary
    // address to remember.
    if (found && adRuleSetup_) {
        if (all) {
            for (std::size_t i = before; i < all->size(); ++i) RememberEntryId((*all)[i], cb, entryId);
        } else {
            RememberEntryId(primary, cb, entryId);
        }
    }
    return found;
}

// Handles two address types: SMTP, whose address is read directly, and EX, a directory entry. For
// EX the SMTP property and the proxy addresses are both read, and the global address list is
// searched when neither gives an address. Any other type, or none, returns false.
bool KrMapi::GetAllSMTPAddressesFromMailUser(IMAPIProp* user, AddressList* all, std::string& primary)
{
    primary.clear();
    if (!user) return false;
    const std::string type = OutlookMessage::StringPropertyFromMessage(user, PR_ADDRTYPE_A);
    if (type.empty()) return false;
    if (SameTextIgnoringCase(type, "SMTP")) {
        primary = OutlookMessage::StringPropertyFromMessage(user, PR_EMAIL_ADDRESS_A);
        if (all) all->push_back(primary);
        // An address was found whether or not a list was asked for.
        return !primary.empty();
    }
    if (!SameTextIgnoringCase(type, "EX")) return false;
    bool found = false;
    primary = Get_PR_SMTP_ADDRESS_PropertyFromIMailUser(user);
    if (!primary.empty()) {
        found = true;
        if (all) all->push_back(primary);
    }
    std::string proxy;
    // A primary address from the proxies replaces the one from the SMTP property. Both sources
    // append to the list without comparing entries, so the same address can appear in it twice.
    if (GetProxyAddressesFromIMailUser(user, all, proxy) && !proxy.empty()) {
        primary = proxy;
        found = true;
    }
    if (found) return true;
    Log()(OlLog::kInfo, "GetAllSMTPAddressesFromMailUser: unable to get ProxyAddresses ... will try GAL now");
    MapiBlock<SPropValue> name;
    std::u16string displayName;
    // The type of the returned tag is checked because a property that cannot be read may come back
    // as an error value, whose union holds no string.
    if (SUCCEEDED(HrGetOneProp(user, PR_DISPLAY_NAME_W, &name)) && name.get() &&
        PROP_TYPE(name->ulPropTag) == PT_UNICODE && name->Value.lpszW) {
        displayName = name->Value.lpszW;
    }
    std::string fromGal;
    // This search reads the proxies of the entry it finds and does not call back into this method,
    // so the fallback cannot loop.
    const bool result = GetSMTPAddressesForDisplayNameUsingGAL(displayName, all, fromGal);
    if (primary.empty()) primary = fromGal;
    return result;
}

std::string KrMapi::Get_PR_SMTP_ADDRESS_PropertyFromIMailUser(IMAPIProp* user)
{
    return user ? OutlookMessage::StringPropertyFromMessage(user, PR_SMTP_ADDRESS_A) : std::string();
}

bool KrMapi::GetProxyAddressesFromIMailUser(IMAPIProp* user, AddressList* all, std::string& primary)
{
    primary.clear();
    if (!user) return false;
    SizedSPropTagArray(1, tags) = {1, {PR_EMS_AB_PROXY_ADDRESSES_A}};
    ULONG count = 0;
    MapiBlock<SPropValue> values;
    HRESULT hr = user->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    // GetProps can succeed with a warning and put an error value in place of a missing property,
    // so the warning and the returned tag are both checked before the array is read.
    if (FAILED(hr) || (hr & MAPI_W_ERRORS_RETURNED) || !values.get() || count == 0 ||
        values->ulPropTag != PR_EMS_AB_PROXY_ADDRESSES_A) {
        Log()(OlLog::kInfo,
              "GetProxyAddressesFromIMailUser]: Failed to read PR_EMS_AB_PROXY_ADDRESSES property of MailUser.");
        return false;
    }
    bool found = false;
    std::string last;
    const SLPSTRArray& proxies = values->Value.MVszA;
    for (ULONG i = 0; i < proxies.cValues; ++i) {
        const char* value = proxies.lppszA[i];
        if (!value || !StartsWithIgnoringCase(value, "smtp:")) continue;
        // Skips the five characters of the prefix, which the test above has shown to be there.
        const std::string address = value + 5;
        found = true;
        last = address;
        if (all) all->push_back(address);
        if (std::strncmp(value, "SMTP:", 5) == 0) {
            primary = address;
            // Without a list the primary address is all that is wanted. With a list the loop goes
            // on to collect the remaining addresses.
            if (!all) break;
        }
    }
    if (primary.empty() && found) {
        Log()(OlLog::kDebug,
              "GetProxyAddressesFromIMailUser: did not find explicit primaryaddress ... using one of smtp "
              "as primary");
        // With no upper-case prefix among the values, the last SMTP proxy read stands in as
        // primary.
        primary = last;
    }
    return found;
}

// On return the count and the byte buffer agree, and both are empty on failure, so the pair can be
// passed on to an entry-id lookup.
bool KrMapi::GetEntryIDFromMailUser(IMAPIProp* user, Bytes& entryId, ULONG& cb)
{
    entryId.clear();
    cb = 0;
    if (!user) return false;
    entryId = OutlookMessage::BinaryProperty(user, PR_ENTRYID);
    cb = static_cast<ULONG>(entryId.size());
    return !entryId.empty();
}

// ---------------------------------------------------------------------------------------------
// The global address list
// ---------------------------------------------------------------------------------------------

IMAPITable* KrMapi::GetContentTableOfGALFromAddressBook()
{
    // The calls below write into member pointers, so what an earlier search left there has to go
    // first. The returned table is also the member galContents_: callers must not release it, and
    // the next call replaces it.
    CleanupGALData();
    if (!addressBook_) return nullptr;
    ULONG type = 0;
    // An empty entry id opens the root container, whose hierarchy table lists the address lists
    // below it.
    if (FAILED(addressBook_->OpenEntry(0, nullptr, &IID_IABContainer, MAPI_MODIFY, &type,
                                       reinterpret_cast<IUnknown**>(&galRoot_))) ||
        !galRoot_ || type != MAPI_ABCONT) {
        return nullptr;
    }
    if (FAILED(galRoot_->GetHierarchyTable(0, &galHierarchy_)) || !galHierarchy_) return nullptr;
    SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_TYPE, PR_ENTRYID, PR_EMAIL_ADDRESS_A}};
    SPropValue global{};
    global.ulPropTag = PR_DISPLAY_TYPE;
    global.Value.l = static_cast<LONG>(DT_GLOBAL);
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    // Keeps the hierarchy rows whose display type is the global address list; the first such row
    // is used.
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_DISPLAY_TYPE, &global};
    RowSet rows;
    // The order of the columns matters: the entry id is second, and both the tag test and the read
    // below use index 1.
    if (FAILED(HrQueryAllRows(galHierarchy_, reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0,
                              &rows)) ||
        !rows.get() || rows->cRows == 0 || !HasTag(rows->aRow[0], 1, PR_ENTRYID)) {
        return nullptr;
    }
    // This refers to memory owned by the row set, which therefore has to live until OpenEntry has
    // returned.
    const SBinary& id = rows->aRow[0].lpProps[1].Value.bin;
    ComPtr<IUnknown> object;
    if (FAILED(addressBook_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY, &type,
                                       &object)) ||
        !object || FAILED(object->QueryInterface(IID_IMAPIContainer, reinterpret_cast<void**>(&gal_)))) {
        return nullptr;
    }
    if (FAILED(gal_->GetContentsTable(0, &galContents_))) galContents_ = nullptr;
    return galContents_;
}

// Asks the address list for candidates by ambiguous name resolution, then accepts the first row
// whose display name equals the wanted one apart from the case of A to Z. A search for "Ann Lee"
// may bring back "Ann Leeds" as well, and the comparison drops it.
bool KrMapi::GetEntryIDForDisplayNameUsingGAL(const std::u16string& displayName, ULONG& cb, Bytes& entryId)
{
    cb = 0;
    entryId.clear();
    if (displayName.empty()) return false;
    IMAPITable* table = GetContentTableOfGALFromAddressBook();
    if (!table) return false;
    SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
    // The property value takes a non-const pointer, so it gets a local copy that lives through the
    // query.
    std::u16string text = displayName;
    SPropValue anr{};
    anr.ulPropTag = PR_ANR_W;
    anr.Value.lpszW = text.data();
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_ANR_W, &anr};
    RowSet rows;
    if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0, &rows)) ||
        !rows.get()) {
        // A provider may refuse the name restriction. The whole table is then read and the
        // comparison below does all the filtering, which can be slow on a large directory. A
        // restricted query that succeeds with no rows does not lead here.
        Log()(OlLog::kInfo, "GetEntryIDForDisplayNameUsingGAL: Trying again without sRes.");
        RowSet unrestricted;
        if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                  &unrestricted)) ||
            !unrestricted.get()) {
            return false;
        }
        // RowSet cannot be copied, and its address operator yields the inner pointer. This swaps
        // the two raw pointers, so each destructor still frees one row set.
        std::swap(*&rows, *&unrestricted);
    }
    const std::u16string wanted = Lowered(displayName);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // The indexes follow the column order set above: name first, entry id second. A row
        // lacking either is skipped.
        if (!HasTag(row, 0, PR_DISPLAY_NAME_W) || !HasTag(row, 1, PR_ENTRYID) || !row.lpProps[0].Value.lpszW) continue;
        if (Lowered(row.lpProps[0].Value.lpszW) != wanted) continue;
        entryId = EntryBytes(row.lpProps[1].Value.bin);
        cb = static_cast<ULONG>(entryId.size());
        return !entryId.empty();
    }
    Log()(OlLog::kInfo, "GetEntryIDForDisplayNameUsingGAL: No Match found.");
    return false;
}

bool KrMapi::GetSMTPAddressesForDisplayNameUsingGAL(const std::u16string& displayName, AddressList* all,
                                                    std::string& primary)
{
    primary.clear();
    if (displayName.empty()) return false;
    Bytes id;
    ULONG cb = 0;
    if (!GetEntryIDForDisplayNameUsingGAL(displayName, cb, id)) return false;
    ComPtr<IMAPIProp> entry;
    entry.Attach(GetMailUserFromEntryID(cb, reinterpret_cast<LPENTRYID>(id.data())));
    // When the entry could not be opened the pointer is null, and this call then returns false
    // with an empty primary address.
    return GetProxyAddressesFromIMailUser(entry.Get(), all, primary);
}
