#include "outlook/OutlookSession.h"

#include <atomic>
#include <cstring>

#include "OlLog.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/olkaccount.h"

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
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
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP PlaceHolder1(LPVOID) override { return S_OK; }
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
            value = nullptr;
            if (identity.empty() && SUCCEEDED(HrGetOneProp(section, PR_PROFILE_NAME_A, &value)) && value->Value.lpszA) {
                std::string narrow = value->Value.lpszA;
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
        if (*count >= identity.size() + 1) {
            std::memcpy(buffer, identity.c_str(), (identity.size() + 1) * sizeof(char16_t));
            *count = static_cast<DWORD>(identity.size());
            return S_OK;
        }
        std::memcpy(buffer, identity.data(), (*count - 1) * sizeof(char16_t));
        buffer[*count - 1] = u'\0';
        *count = *count - 1;
        return E_OUTOFMEMORY;
    }
    STDMETHODIMP GetMapiSession(LPUNKNOWN* session) override
    {
        if (!session) return E_POINTER;
        *session = session_;
        if (session_) session_->AddRef();
        return S_OK;
    }
    STDMETHODIMP HandsOffSession() override { return E_NOTIMPL; }

private:
    ~MyAccountHelper() = default;

    std::atomic<ULONG> refs_{1};
    IMAPISession* session_;  // not counted: the helper does not keep the session alive
};

}  // namespace

OutlookSession::Bytes OutlookSession::ServiceUIDForStore(const Bytes& recordKey, IMAPISession* session)
{
    OlScope scope(Log(), "ServiceUIDForStore");
    if (!session) return {};
    ComPtr<IMAPITable> table;
    if (HRESULT hr = session->GetMsgStoresTable(0, &table); FAILED(hr) || !table) {
        Log()(OlLog::kError, FormatString("ServiceUIDForStore: Error from GetMsgStoresTable = %d", hr));
        return {};
    }
    Bytes key = recordKey;
    SPropValue value{};
    value.ulPropTag = PR_RECORD_KEY;
    value.Value.bin.cb = static_cast<ULONG>(key.size());
    value.Value.bin.lpb = key.data();
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_RECORD_KEY, &value};
    HRESULT hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
    if (hr != S_OK && hr != MAPI_W_POSITION_CHANGED) return {};
    LPSRowSet rows = nullptr;
    Bytes uid;
    if (SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows && rows->cRows) {
        const SRow& row = rows->aRow[0];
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

bool OutlookSession::ServiceIsIMAP(IMAPISession* session, const Bytes& serviceUid)
{
    OlScope scope(Log(), "ServiceIsIMAP");
    auto* helper = new MyAccountHelper(session);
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
                if (FAILED(next.As(&account)) || !account) continue;
                ACCT_VARIANT value{};
                if (account->GetProp(PROP_MAPI_SERVICE_UID, &value) == S_OK && value.dwType == PT_BINARY) {
                    match =
                        value.Val.bin.pb && Bytes(value.Val.bin.pb, value.Val.bin.pb + value.Val.bin.cb) == serviceUid;
                    account->FreeMemory(value.Val.bin.pb);
                }
            }
        }
    } else {
        Log()(OlLog::kError, "ServiceIsIMAP: Failed to create the account manager.");
    }
    manager = nullptr;
    helper->Release();
    return match;
}
