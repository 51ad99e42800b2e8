// The mail client's account manager: the accounts of the profile its caller's helper names.
#include <cstring>

#include "mail_internal.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"
#include "platform/olkaccount.h"

namespace {

using platform::com::ComPtr;
using platform::mail::AccountSetup;

// One account as a COM object. It holds its own copy of the setup, so it stays valid after the
// enumerator or manager that made it is released.
class Account : public platform::com::Object<Account, IOlkAccount> {
public:
    explicit Account(AccountSetup setup) : setup_(std::move(setup)) {}
    STDMETHODIMP GetProp(DWORD property, ACCT_VARIANT* value) override
    {
        // Past this check the variant is cleared before anything else, so a property that is not
        // found leaves the caller with an empty value rather than old contents.
        if (!value) return E_INVALIDARG;
        *value = ACCT_VARIANT{};
        switch (property) {
            case PROP_ACCT_ID:
                value->dwType = PT_LONG;
                value->Val.dw = static_cast<DWORD>(setup_.id);
                return S_OK;
            case PROP_MAPI_SERVICE_UID: {
                // An account without a service identifier reports not found instead of handing out
                // an empty binary value.
                if (setup_.serviceUid.empty()) return E_ACCT_NOT_FOUND;
                value->dwType = PT_BINARY;
                value->Val.bin.cb = static_cast<DWORD>(setup_.serviceUid.size());
                // The caller owns this array and returns it through FreeMemory, whose delete[] on
                // BYTE matches this new[].
                value->Val.bin.pb = new BYTE[setup_.serviceUid.size()];
                std::memcpy(value->Val.bin.pb, setup_.serviceUid.data(), setup_.serviceUid.size());
                return S_OK;
            }
            case PROP_SMTP_ADDRESS: {
                if (setup_.smtpAddress.empty()) return E_ACCT_NOT_FOUND;
                value->dwType = PT_UNICODE;
                auto* text = new char16_t[setup_.smtpAddress.size() + 1];
                // The copy takes the terminating NUL with it and counts bytes, not characters: an
                // address of 5 units copies 6 units, or 12 bytes.
                std::memcpy(text, setup_.smtpAddress.c_str(), (setup_.smtpAddress.size() + 1) * sizeof(char16_t));
                value->Val.pwsz = text;
                return S_OK;
            }
            default:
                return E_ACCT_NOT_FOUND;
        }
    }
    STDMETHODIMP FreeMemory(BYTE* memory) override
    {
        delete[] memory;
        return S_OK;
    }

private:
    AccountSetup setup_;
};

// Walks a private copy of the chosen accounts with a single position, next_, which stays between 0
// and the number of accounts.
class AccountEnum : public platform::com::Object<AccountEnum, IOlkEnum> {
public:
    explicit AccountEnum(std::vector<AccountSetup> accounts) : accounts_(std::move(accounts)) {}
    STDMETHODIMP GetCount(DWORD* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = static_cast<DWORD>(accounts_.size());
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    STDMETHODIMP GetNext(LPUNKNOWN* account) override
    {
        if (!account) return E_INVALIDARG;
        *account = nullptr;
        // The end of the list is S_FALSE with a null pointer. That is a success code, so a loop
        // that tests with SUCCEEDED would not stop here.
        if (next_ >= accounts_.size()) return S_FALSE;
        // The position moves on before the object is created, so a failed creation still uses up
        // that account. The caller receives IUnknown and asks it for IOlkAccount.
        return Account::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(account), accounts_[next_++]);
    }
    STDMETHODIMP Skip(DWORD count) override
    {
        // Clamped to the end: with 3 accounts and next_ at 1, Skip(5) gives min(3, 6) = 3, and the
        // next GetNext returns S_FALSE.
        next_ = std::min(accounts_.size(), next_ + count);
        return S_OK;
    }

private:
    std::vector<AccountSetup> accounts_;
    std::size_t next_ = 0;
};

// Init must succeed first: it loads the profile's accounts and sets ready_, without which both
// lookups return E_UNEXPECTED.
class AccountManager : public platform::com::Object<AccountManager, IOlkAccountManager> {
public:
    STDMETHODIMP Init(IOlkAccountHelper* helper, DWORD) override
    {
        if (!helper) return E_INVALIDARG;
        char16_t name[256] = {};
        // The count goes in as the buffer's capacity and is read back as the name's length, so the
        // profile name is built from that many units rather than up to a NUL.
        DWORD count = 256;
        if (helper->GetIdentity(name, &count) != S_OK) return E_FAIL;
        accounts_ = platform::mail::ProfileAccounts(platform::U8(std::u16string(name, count)));
        ready_ = true;
        return S_OK;
    }
    STDMETHODIMP EnumerateAccounts(const CLSID*, const CLSID* type, DWORD, IOlkEnum** accounts) override
    {
        if (!accounts) return E_INVALIDARG;
        *accounts = nullptr;
        if (!ready_) return E_UNEXPECTED;
        std::vector<AccountSetup> chosen;
        for (const AccountSetup& a : accounts_) {
            // No type selects every account, and the IMAP class selects those marked imap. Any
            // other class matches nothing and yields an empty enumerator, not an error.
            if (!type || (*type == CLSID_OlkIMAP4Account && a.imap)) chosen.push_back(a);
        }
        return AccountEnum::CreateInstance(nullptr, IID_IOlkEnum, reinterpret_cast<void**>(accounts),
                                           std::move(chosen));
    }
    STDMETHODIMP FindAccount(DWORD property, ACCT_VARIANT* value, IOlkAccount** account) override
    {
        if (!value || !account) return E_INVALIDARG;
        *account = nullptr;
        if (!ready_) return E_UNEXPECTED;
        for (const AccountSetup& a : accounts_) {
            bool match = false;
            // The variant's type must fit the property. An identifier passed as text, for
            // instance, matches no account and ends in E_ACCT_NOT_FOUND.
            if (property == PROP_ACCT_ID && value->dwType == PT_LONG) {
                match = static_cast<DWORD>(a.id) == value->Val.dw;
            } else if (property == PROP_SMTP_ADDRESS && value->dwType == PT_UNICODE && value->Val.pwsz) {
                // An exact comparison, so letter case counts. When several accounts match, the
                // first in profile order is returned.
                match = a.smtpAddress == value->Val.pwsz;
            }
            if (match) return Account::CreateInstance(nullptr, IID_IOlkAccount, reinterpret_cast<void**>(account), a);
        }
        return E_ACCT_NOT_FOUND;
    }

private:
    std::vector<AccountSetup> accounts_;
    bool ready_ = false;
};

class AccountManagerFactory : public platform::com::Object<AccountManagerFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Aggregation is refused, as the manager is created without an outer object.
        if (outer) return CLASS_E_NOAGGREGATION;
        return AccountManager::CreateInstance(nullptr, iid, object);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::mail {

HRESULT RegisterAccountManager(DWORD* cookie)
{
    if (!cookie) return E_INVALIDARG;
    ComPtr<IClassFactory> factory;
    // The base class is named in full because the factory's own CreateInstance, the IClassFactory
    // method, hides the static one that builds the object.
    HRESULT hr = platform::com::Object<AccountManagerFactory, IClassFactory>::CreateInstance(
        nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // The registration holds its own reference, so the local pointer may release the factory on
    // return. The cookie is what RevokeAccountManager needs to end the registration.
    return CoRegisterClassObject(CLSID_OlkAccountManager, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                 cookie);
}

HRESULT RevokeAccountManager(DWORD cookie)
{
    return CoRevokeClassObject(cookie);
}

}  // namespace platform::mail
