/*
 * Finds and opens MAPI stores and messages through a session, and tells whether a MAPI service
 * belongs to an IMAP account. Store lookup runs in layers: entry IDs are read from the message
 * stores table, each is opened as a store, and the set is then narrowed by provider. The IMAP
 * check instead goes through the account manager, which calls back into a small COM helper for the
 * session and profile name. Failures mostly surface as empty or null results, some of them logged.
 * Returned stores, messages and helpers carry references the caller must release.
 */
#include "outlook/OutlookSession.h"

#include <atomic>
#include <cstring>

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/olkaccount.h"

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    // Built on the first call, so it does not depend on the initialization order of globals in
    // other source files.
    static const OlLog log("KROL.OutlookSession");
    return log;
}

// The profile section that holds the profile's name.
constexpr MAPIUID kProfileSection = {
    {0x85, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// What the mail client's account manager asks of its caller: the session and the profile's name.
class MyAccountHelper final : public IOlkAccountHelper {
public:
    explicit MyAccountHelper(IMAPISession* session) : session_(session) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IOlkAccountHelper) return E_NOINTERFACE;
        *out = static_cast<IOlkAccountHelper*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because refs_ no longer exists once the object has deleted
        // itself.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP PlaceHolder1(LPVOID) override { return S_OK; }
    // On entry count is the buffer's capacity in characters, terminator included; on return it is
    // the length written without the terminator. If no profile name can be read, the identity is
    // empty, and a buffer of at least one character still gets S_OK.
    STDMETHODIMP GetIdentity(LPWSTR buffer, DWORD* count) override
    {
        if (!count) return E_INVALIDARG;
        std::u16string identity;
        IProfSect* section = nullptr;
        MAPIUID uid = kProfileSection;
        if (session_ && SUCCEEDED(session_->OpenProfileSection(&uid, nullptr, 0, &section)) && section) {
            LPSPropValue value = nullptr;
            if (SUCCEEDED(HrGetOneProp(section, PR_PROFILE_NAME_W, &value)) && value->Value.lpszW) {
                identity = value->Value.lpszW;
            }
            MAPIFreeBuffer(value);
            // Cleared because the next lookup is skipped when the wide name was found; the second
            // MAPIFreeBuffer would otherwise free the same block again.
            value = nullptr;
            if (identity.empty() && SUCCEEDED(HrGetOneProp(section, PR_PROFILE_NAME_A, &value)) && value->Value.lpszA) {
                std::string narrow = value->Value.lpszA;
                // The first call only measures. The length passed in excludes the terminator, so n
                // does too, and the u16string supplies its own.
                int n =
                    MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
                if (n > 0) {
                    identity.resize(static_cast<std::size_t>(n));
                    MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), static_cast<int>(narrow.size()),
                                        identity.data(), n);
                }
            }
            MAPIFreeBuffer(value);
            section->Release();
        }
        if (!buffer || *count == 0) {
            *count = 0;
            return E_OUTOFMEMORY;
        }
        // The extra one is for the terminator: the name "Work" needs a count of 5 and leaves 4 in
        // it.
        if (*count >= identity.size() + 1) {
            std::memcpy(buffer, identity.c_str(), (identity.size() + 1) * sizeof(char16_t));
            *count = static_cast<DWORD>(identity.size());
            return S_OK;
        }
        // Too small a buffer gets a terminated prefix along with the error. With "Work" and a
        // count of 3, two characters are copied, the terminator goes to index 2 and count becomes
        // 2.
        std::memcpy(buffer, identity.data(), (*count - 1) * sizeof(char16_t));
        buffer[*count - 1] = u'\0';
        *count = *count - 1;
        return E_OUTOFMEMORY;
    }
    STDMETHODIMP GetMapiSession(LPUNKNOWN* session) override
    {
        if (!session) return E_POINTER;
        *session = session_;
        // The caller receives a counted reference, unlike the borrowed one held here. A null
        // session is passed on as null with S_OK.
        if (session_) session_->AddRef();
        return S_OK;
    }
    STDMETHODIMP HandsOffSession() override { return E_NOTIMPL; }

private:
    // Private, so the object can only be destroyed through Release and cannot be placed on the
    // stack.
    ~MyAccountHelper() = default;

    // Starts at one, which is the reference that belongs to whoever created the helper.
    std::atomic<ULONG> refs_{1};
    IMAPISession* session_;  // not counted: the helper does not keep the session alive
};

// The explicit length of 16 matters because both values contain zero bytes; built from the bare
// literal, this one would stop after 11 bytes and the next after 8.
const std::string kPrivateMailbox("\x54\x94\xA1\xC0\x29\x7F\x10\x1B\xA5\x87\x08\x00\x2B\x2A\x25\x17", 16);
const std::string kPersonalFolders("\x4E\x49\x54\x41\xF9\xBF\xB8\x01\x00\xAA\x00\x37\xD9\x6E\x00\x00", 16);

}  // namespace

// The caller owns the single initial reference and must keep the session alive for as long as the
// helper may be used.
IOlkAccountHelper* OutlookSession::NewAccountHelper(IMAPISession* session)
{
    return new MyAccountHelper(session);
}

IMAPISession* OutlookSession::session()
{
    return gKrMapi ? gKrMapi->Session() : nullptr;
}

// Returns null for an empty entry ID, a null session, a failed open or an object that is not a
// message. Otherwise the caller must release the result.
IMessage* OutlookSession::editableMessage(const Bytes& entryId, IMAPISession* session)
{
    std::string id = KrBase::StringFromVector(std::vector<char>(entryId.begin(), entryId.end()));
    if (id.empty() || !session) return nullptr;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, MAPI_MODIFY,
                           &type, &object) != S_OK ||
        type != MAPI_MESSAGE || !object) {
        return nullptr;
    }
    // QueryInterface adds a reference for the caller, so the message outlives the ComPtr that
    // drops its own on return.
    IMessage* message = nullptr;
    if (FAILED(object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&message)))) return nullptr;
    return message;
}

std::set<std::string> OutlookSession::StoreEids(IMAPISession* session)
{
    std::set<std::string> ids;
    if (!session) return ids;
    ComPtr<IMAPITable> table;
    if (HRESULT hr = session->GetMsgStoresTable(0, &table); FAILED(hr) || !table) {
        Log()(OlLog::kError, FormatString("StoreEids: Error from GetMsgStoresTable = %d", hr));
        return ids;
    }
    // The column order fixes the layout of each row: the entry ID is expected at index 0 below.
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
    outlook::RowSet rows;
    if (HRESULT hr =
            HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows);
        FAILED(hr) || !rows.get()) {
        Log()(OlLog::kError, FormatString("StoreEids: Error from HrQueryAllRows = %d", hr));
        return ids;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (row.cValues != 2) {
            Log()(OlLog::kError, FormatString("StoreEids: Invalid row.cValues = %d", static_cast<int>(row.cValues)));
            continue;
        }
        // MAPI reports a column it cannot supply with an error type in the tag, so this test also
        // keeps an error code from being read as binary data.
        if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
            Log()(OlLog::kError,
                  FormatString("StoreEids: Invalid ulPropTag = %d", static_cast<int>(row.lpProps[0].ulPropTag)));
            continue;
        }
        const SBinary& bin = row.lpProps[0].Value.bin;
        if (bin.cb && bin.lpb) ids.emplace(reinterpret_cast<const char*>(bin.lpb), bin.cb);
    }
    return ids;
}

// Each pointer in the set holds one reference, to be given back through ReleaseStores. A store
// that fails to open is logged and left out, without stopping the rest.
OutlookSession::StoreSet OutlookSession::AllStores(IMAPISession* session)
{
    StoreSet stores;
    if (!session) return stores;
    // Iterates by copy because set elements are const, while the entry ID parameter needs a
    // mutable pointer.
    for (std::string id : StoreEids(session)) {
        IMsgStore* store = nullptr;
        HRESULT hr = session->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                           nullptr, MDB_NO_DIALOG | MDB_WRITE, &store);
        if (SUCCEEDED(hr) && store) {
            // If the same pointer is already in the set, the reference just obtained is surplus
            // and is dropped, keeping one per element.
            if (!stores.insert(store).second) store->Release();
        } else {
            Log()(OlLog::kError, FormatString("AllStores: Error from OpenMsgStores = %d", hr));
        }
    }
    return stores;
}

OutlookSession::StoreSet OutlookSession::PrivateStores(IMAPISession* session)
{
    StoreSet stores;
    if (!session) {
        Log()(OlLog::kError, "PrivateStores: NULL session");
        return stores;
    }
    StoreSet all = AllStores(session);
    for (IMsgStore* store : all) {
        if (IsPrivateStore(store)) {
            // The result needs its own reference, since ReleaseStores below gives back every one
            // held by the full set.
            store->AddRef();
            stores.insert(store);
        }
    }
    ReleaseStores(all);
    return stores;
}

// Compares the store's provider UID, byte for byte, with the two known values; a missing or
// different one gives false.
bool OutlookSession::IsPrivateStore(IMsgStore* store)
{
    if (!store) return false;
    Bytes provider = OutlookMessage::BinaryProperty(store, PR_MDB_PROVIDER);
    std::string bytes(provider.begin(), provider.end());
    return bytes == kPrivateMailbox || bytes == kPersonalFolders;
}

void OutlookSession::ReleaseStores(StoreSet& stores)
{
    for (IMsgStore* store : stores) store->Release();
    stores.clear();
}

bool IsOutlook12OrLater()
{
    return gGlobals.m_versionLevel >= 8;
}

// Finds the stores table row whose record key equals the given one and returns its service UID, or
// an empty value if there is no such row or column.
OutlookSession::Bytes OutlookSession::ServiceUIDForStore(const Bytes& recordKey, IMAPISession* session)
{
    OlScope scope(Log(), "ServiceUIDForStore");
    if (!session) return {};
    ComPtr<IMAPITable> table;
    if (HRESULT hr = session->GetMsgStoresTable(0, &table); FAILED(hr) || !table) {
        Log()(OlLog::kError, FormatString("ServiceUIDForStore: Error from GetMsgStoresTable = %d", hr));
        return {};
    }
    // Copied because the MAPI structure takes a non-const pointer; the copy must live until
    // FindRow has returned.
    Bytes key = recordKey;
    SPropValue value{};
    value.ulPropTag = PR_RECORD_KEY;
    value.Value.bin.cb = static_cast<ULONG>(key.size());
    value.Value.bin.lpb = key.data();
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_RECORD_KEY, &value};
    // A match leaves the table cursor on the found row, which is why QueryRows can then read just
    // one row to get it.
    HRESULT hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
    if (hr != S_OK && hr != MAPI_W_POSITION_CHANGED) return {};
    LPSRowSet rows = nullptr;
    Bytes uid;
    if (SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows && rows->cRows) {
        const SRow& row = rows->aRow[0];
        // No column set was chosen for this table, so the property is searched for by tag rather
        // than by position.
        for (ULONG i = 0; i < row.cValues; ++i) {
            if (row.lpProps[i].ulPropTag != PR_SERVICE_UID) continue;
            const SBinary& bin = row.lpProps[i].Value.bin;
            if (bin.lpb) uid.assign(bin.lpb, bin.lpb + bin.cb);
            break;
        }
    }
    FreeProws(rows);
    return uid;
}

// Walks the IMAP accounts until one has the given service UID. Any failure along the way yields
// false.
bool OutlookSession::ServiceIsIMAP(IMAPISession* session, const Bytes& serviceUid)
{
    OlScope scope(Log(), "ServiceIsIMAP");
    IOlkAccountHelper* helper = NewAccountHelper(session);
    bool match = false;
    ComPtr<IOlkAccountManager> manager;
    if (SUCCEEDED(CoCreateInstance(CLSID_OlkAccountManager, nullptr, CLSCTX_ALL, IID_IOlkAccountManager,
                                   reinterpret_cast<void**>(&manager))) &&
        manager) {
        ComPtr<IOlkEnum> accounts;
        if (manager->Init(helper, ACCT_INIT_NOSYNCH_MAPI_ACCTS) == S_OK &&
            SUCCEEDED(manager->EnumerateAccounts(nullptr, &CLSID_OlkIMAP4Account, 0, &accounts)) && accounts) {
            while (!match) {
                ComPtr<IUnknown> next;
                if (accounts->GetNext(&next) != S_OK || !next) break;
                ComPtr<IOlkAccount> account;
                // An entry without the account interface is skipped, whereas a failed GetNext ends
                // the walk.
                if (FAILED(next.As(&account)) || !account) continue;
                ACCT_VARIANT value{};
                if (account->GetProp(PROP_MAPI_SERVICE_UID, &value) == S_OK && value.dwType == PT_BINARY) {
                    // The bytes are compared through a temporary copy before the account frees the
                    // buffer it allocated.
                    match =
                        value.Val.bin.pb && Bytes(value.Val.bin.pb, value.Val.bin.pb + value.Val.bin.cb) == serviceUid;
                    account->FreeMemory(value.Val.bin.pb);
                }
            }
        }
    } else {
        Log()(OlLog::kError, "ServiceIsIMAP: Failed to create the account manager.");
    }
    // The manager was given the helper in Init, so it is let go first, before this function drops
    // its own helper reference.
    manager = nullptr;
    helper->Release();
    return match;
}
