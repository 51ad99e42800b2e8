/*
 * Answers COM callers' questions about an encryption key store: its password state, its primary
 * address, week identities and whether a decryption key is at hand. COrvantaIBEStorage opens a
 * KrStored on first need through Store(), takes an Id and registers the store weakly under it, so
 * that StorageFromIBEStorage can get from an interface pointer back to the store. CIBEStorage
 * opens no store and keeps a lock, a key flag and an address in its own fields. The remaining
 * classes add little more than constructors and dispatch tables. The Id counter, the registry and
 * the store opener are shared by the whole process.
 */
#include "doccom/IBEStorage.h"

#include <atomic>
#include <ctime>
#include <exception>

#include "DispatchMembers.h"
#include "WeakRegistry.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/KrCOM3Module.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"

using platform::com::BstrView;
using platform::com::ComPtr;

namespace {

// Real Ids start at 0, so a negative value can stand for "none yet"; the tests on id_ use the same
// rule.
constexpr LONG kNoId = -1;

std::atomic<LONG> g_nextObjectId{0};
// Null means that no opener was set, and Store() then opens the local key store.
std::atomic<COrvantaIBEStorage::StoreOpener> g_storeOpener{nullptr};

// The registry is a function-local static, so it is built on first use, once, even when several
// threads arrive together.
krcom3::WeakRegistry<KrStored>& Stores()
{
    static krcom3::WeakRegistry<KrStored> registry;
    return registry;
}

platform::com::ServerModule* Module()
{
    return &CKrCOM3Module::Instance().Objects();
}

// VARIANT_TRUE is -1, not 1, so a C++ bool must not be cast straight to VARIANT_BOOL: a caller
// comparing with VARIANT_TRUE would take 1 for something else.
VARIANT_BOOL Bool(bool value)
{
    return value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The length is passed explicitly, so the view needs no terminator. The result belongs to whoever
// receives it, to be freed with SysFreeString.
BSTR ToBstr(std::u16string_view text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace

LONG NextKrCOM3ObjectId()
{
    // fetch_add returns the value before the addition, so the first Ids are 0, 1, 2. Relaxed order
    // is enough because the counter publishes no other data; the Ids need only differ.
    return g_nextObjectId.fetch_add(1, std::memory_order_relaxed);
}

// The registry keeps a weak pointer, so registering does not keep the store open; its owner must
// hold on to it for as long as the Id should resolve.
void RegisterStorage(const std::shared_ptr<KrStored>& store, LONG id)
{
    Stores().Register(store, id);
}

std::shared_ptr<KrStored> LookupStorage(LONG id)
{
    return Stores().Lookup(id);
}

std::shared_ptr<KrStored> StorageFromIBEStorage(IIBEStorage* storage)
{
    if (!storage) return {};
    ComPtr<IIBEStorage> held;
    held.Attach(storage);
    LONG id = kNoId;
    // On a COrvantaIBEStorage, get_Id opens and registers the store before it answers, so the
    // lookup below can succeed even if nothing has used the object yet. A failed call or a
    // negative Id gives an empty pointer.
    if (FAILED(held->get_Id(&id)) || id < 0) return {};
    return LookupStorage(id);
}

// ---------------------------------------------------------------------------------------------
// COrvantaIBEStorage
// ---------------------------------------------------------------------------------------------
COrvantaIBEStorage::COrvantaIBEStorage() : Object(Module()) {}

COrvantaIBEStorage::~COrvantaIBEStorage() = default;

void COrvantaIBEStorage::SetStoreOpener(StoreOpener opener)
{
    // Takes effect for stores opened from now on; an object that already holds a store keeps it.
    g_storeOpener.store(opener);
}

const platform::com::DispatchTable<COrvantaIBEStorage>& COrvantaIBEStorage::Table()
{
    using T = COrvantaIBEStorage;
    // Built once and shared by all instances. The numbers are dispatch ids, which clients may have
    // compiled in, so an existing member must keep its own.
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_BOOL>(u"HasPasswordLock", 1, &T::get_HasPasswordLock),
        krcom3::Getter<T, VT_BOOL>(u"HasPasswordKey", 3, &T::get_HasPasswordKey),
        krcom3::Getter<T, VT_BSTR>(u"PrimaryEmailAddress", 7, &T::get_PrimaryEmailAddress),
        krcom3::Getter<T, VT_I4>(u"Id", 16, &T::get_Id),
    };
    return table;
}

void COrvantaIBEStorage::AssignId()
{
    // An Id once given stays. If get_Id handed out 5 while the store could not be opened, a later
    // successful open registers the store under 5, and the Id the caller already holds begins to
    // resolve.
    if (id_ < 0) id_ = NextKrCOM3ObjectId();
    if (store_) RegisterStorage(store_, id_);
}

// Opens the store on first call and returns the same one afterwards. A failed open leaves store_
// empty, so the next call tries again; callers must expect an empty result or an exception.
std::shared_ptr<KrStored> COrvantaIBEStorage::Store()
{
    if (!store_) {
        // The store lives with this object; the library is the process's shared one.
        StoreOpener opener = g_storeOpener.load();
        store_ = opener ? opener() : GlobalTools::OpenLocalKeyStore(GetSharedToskLib(u""));
        if (store_) AssignId();
    }
    return store_;
}

STDMETHODIMP COrvantaIBEStorage::get_HasPasswordLock(VARIANT_BOOL* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return WithStore([&](KrStored& store) { *pVal = Bool(store.GetHasPasshash()); });
}

STDMETHODIMP COrvantaIBEStorage::ChangePasswordLock(BSTR, BSTR, VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

STDMETHODIMP COrvantaIBEStorage::get_HasPasswordKey(VARIANT_BOOL* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return WithStore([&](KrStored& store) { *pVal = Bool(store.GetHasPasskey()); });
}

STDMETHODIMP COrvantaIBEStorage::SetPasswordKey(BSTR Password, VARIANT_BOOL* PasswordSet)
{
    // Arguments are checked before the result is written, and the result is preset to false so
    // that a failure further on does not leave it undefined.
    if (!Password || !PasswordSet) return E_INVALIDARG;
    *PasswordSet = VARIANT_FALSE;
    return WithStore(
        [&](KrStored& store) { *PasswordSet = Bool(store.SetPasskey(std::u16string(BstrView(Password)))); });
}

STDMETHODIMP COrvantaIBEStorage::CreateIBEEnrollment(BSTR, BSTR, BSTR, IDispatch**)
{
    return E_NOTIMPL;
}

STDMETHODIMP COrvantaIBEStorage::SetPrimaryEnrollment(IDispatch*)
{
    return E_NOTIMPL;
}

STDMETHODIMP COrvantaIBEStorage::get_PrimaryEmailAddress(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return WithStore([&](KrStored& store) {
        std::u16string account, district;
        // The default enrollment's name holds both account and district; just the account part is
        // handed out as the address.
        KrBase::SplitAccountAndDistrict(store.GetDefaultEnrollmentName(), account, district);
        *pVal = ToBstr(account);
    });
}

STDMETHODIMP COrvantaIBEStorage::put_PrimaryEmailAddress(BSTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP COrvantaIBEStorage::get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(BSTR EmailAddress,
                                                                                   VARIANT_BOOL* pVal)
{
    if (!EmailAddress || !pVal) return E_INVALIDARG;
    const std::u16string address(BstrView(EmailAddress));
    if (!KrBase::LooksLikeEmailAddress(address)) return E_INVALIDARG;
    return WithStore(
        [&](KrStored& store) {
            // The answer needs a chain: policy, local domain, current district of that domain,
            // enrollment of the address in that district, key for the present time. A missing link
            // is no error but leaves the answer false.
            bool have = false;
            std::u16string district;
            if (std::shared_ptr<KrStored::Policy> policy = store.FindPolicy(false)) {
                const std::u16string domain = policy->LocalDomain();
                if (!domain.empty()) district = store.FindCurrentDistrictNameForDomain(domain);
            }
            if (!district.empty()) {
                if (KrStored::EnrollmentPtr enrollment = store.FindEnrollment(address, district)) {
                    have = enrollment->HasDecryptionKeyForTime(static_cast<int64_t>(std::time(nullptr)));
                }
            }
            *pVal = Bool(have);
        },
        E_ABORT);
}

STDMETHODIMP COrvantaIBEStorage::get_LocalDomain(BSTR*)
{
    return S_OK;
}

STDMETHODIMP COrvantaIBEStorage::put_LocalDomain(BSTR)
{
    return S_OK;
}

STDMETHODIMP COrvantaIBEStorage::get_StoredIBEDistrictWithParamsForEmailAddress(BSTR, VARIANT_BOOL, IDispatch**)
{
    return S_OK;
}

STDMETHODIMP COrvantaIBEStorage::put_StoredIBEDistrictWithParamsForEmailAddress(BSTR, VARIANT_BOOL, IDispatch*)
{
    return S_OK;
}

STDMETHODIMP COrvantaIBEStorage::get_CurrentWeekIBEIdentityForEmailAddress(BSTR EmailAddress,
                                                                           VARIANT_BOOL UseLocalDistrict,
                                                                           IDispatch** pVal)
{
    if (!EmailAddress || !pVal) return E_INVALIDARG;
    *pVal = nullptr;
    // Any value other than VARIANT_TRUE, a plain 1 included, takes this exit: success with a null
    // identity.
    if (UseLocalDistrict != VARIANT_TRUE) return S_OK;
    try {
        std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
        std::shared_ptr<ToskIdentity> identity = library ? library->NewIdentity() : nullptr;
        std::shared_ptr<KrStored> store = Store();
        // Both are needed: the identity receives the address and the encoding, the store supplies
        // the context the encoding is made from.
        if (!identity || !store) return E_FAIL;
        identity->SetEmail(KrBase::UTF8StringFromW(std::u16string(BstrView(EmailAddress))));
        // The inner try lets a ToskException pass without failing the call. Other exceptions reach
        // the outer handler and become E_FAIL, so none crosses the COM boundary.
        try {
            identity->EncodeIdentityFromStorageWithLocalDistrict(store->GetTnStorageCtx());
        } catch (const ToskException&) {
            // Without a local district the identity has no encoding, which answers null below.
        }
        *pVal = IBEIdentityFromToskIdentity(identity);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP COrvantaIBEStorage::put_CurrentWeekIBEIdentityForEmailAddress(BSTR, VARIANT_BOOL, IDispatch*)
{
    return S_OK;
}

STDMETHODIMP COrvantaIBEStorage::HasStoredIBEDistrictWithParamsForIBEIdentity(IDispatch* IBEIdentity,
                                                                              VARIANT_BOOL* Result)
{
    if (!IBEIdentity || !Result) return E_INVALIDARG;
    *Result = VARIANT_FALSE;
    ComPtr<IIBEIdentity> identity;
    if (FAILED(IBEIdentity->QueryInterface(IID_PPV_ARGS(&identity)))) return E_INVALIDARG;
    platform::com::Bstr district;
    // An identity without a district name cannot be looked up, so it counts as a bad argument and
    // not as "not found", which would be S_OK with false.
    if (FAILED(identity->get_DistrictName(&district)) || district.Length() == 0) return E_INVALIDARG;
    return WithStore([&](KrStored& store) {
        *Result = Bool(store.FindDistrict(KrBase::UTF8StringFromW(district.Str())) != nullptr);
    });
}

STDMETHODIMP COrvantaIBEStorage::get_Id(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    // The store is opened with the Id, so that whoever resolves the Id finds it.
    try {
        Store();
    } catch (...) {
        // A store that cannot be opened leaves the Id unresolvable, as a failed open does anywhere.
    }
    // Reached with no Id when the open failed or gave no store. The caller still gets a stable
    // number, which AssignId will reuse.
    if (id_ < 0) id_ = NextKrCOM3ObjectId();
    *pVal = id_;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CIBEStorage
// ---------------------------------------------------------------------------------------------
CIBEStorage::CIBEStorage() : Object(Module()) {}

CIBEStorage::~CIBEStorage()
{
    // SysFreeString accepts null, so fields that were never set need no test.
    SysFreeString(passwordLock_);
    SysFreeString(primaryEmailAddress_);
}

const platform::com::DispatchTable<CIBEStorage>& CIBEStorage::Table()
{
    using T = CIBEStorage;
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_BOOL>(u"HasPasswordLock", 1, &T::get_HasPasswordLock),
        krcom3::Getter<T, VT_BOOL>(u"HasPasswordKey", 3, &T::get_HasPasswordKey),
        krcom3::Property<T, VT_BSTR>(u"PrimaryEmailAddress", 7, &T::get_PrimaryEmailAddress,
                                     &T::put_PrimaryEmailAddress),
    };
    return table;
}

STDMETHODIMP CIBEStorage::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IID_IIBEStorage ? S_OK : S_FALSE;
}

STDMETHODIMP CIBEStorage::get_HasPasswordLock(VARIANT_BOOL* pVal)
{
    // SysStringLen gives 0 for null as well as for an empty string, so both mean "no lock"
    // throughout this class.
    if (!pVal) return E_INVALIDARG;
    *pVal = Bool(SysStringLen(passwordLock_) != 0);
    return S_OK;
}

STDMETHODIMP CIBEStorage::ChangePasswordLock(BSTR OldPassword, BSTR NewPassword, VARIANT_BOOL* Changed)
{
    if (!OldPassword || !NewPassword || !Changed) return E_INVALIDARG;
    *Changed = VARIANT_FALSE;
    // The old password matters only while a lock exists; the first lock can be set with any
    // non-null OldPassword. A mismatch is reported through Changed, with S_OK.
    if (SysStringLen(passwordLock_) != 0 &&
        VarBstrCmp(OldPassword, passwordLock_, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) {
        return S_OK;
    }
    // The copy is made before the old lock is freed, so running out of memory leaves the old lock
    // in force. An empty NewPassword stores an empty lock, which removes the protection.
    BSTR lock = SysAllocStringLen(NewPassword, SysStringLen(NewPassword));
    if (!lock) return E_OUTOFMEMORY;
    SysFreeString(passwordLock_);
    passwordLock_ = lock;
    // Whoever sets the lock has just supplied the password, so the key counts as set without a
    // call to SetPasswordKey.
    passwordKeySet_ = true;
    *Changed = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CIBEStorage::get_HasPasswordKey(VARIANT_BOOL* pVal)
{
    // Without a lock nothing needs unlocking, so the answer is true even though passwordKeySet_
    // may be false.
    if (!pVal) return E_INVALIDARG;
    *pVal = Bool(SysStringLen(passwordLock_) == 0 || passwordKeySet_);
    return S_OK;
}

STDMETHODIMP CIBEStorage::SetPasswordKey(BSTR Password, VARIANT_BOOL* PasswordSet)
{
    // Password is not checked for null, because a null one has length 0 and clears the key like an
    // empty one.
    if (!PasswordSet) return E_INVALIDARG;
    *PasswordSet = VARIANT_FALSE;
    // With no lock there is nothing to match, so PasswordSet stays false although HasPasswordKey
    // answers true.
    if (SysStringLen(passwordLock_) == 0) {
        passwordKeySet_ = false;
        return S_OK;
    }
    if (SysStringLen(Password) == 0) {
        // The key is cleared, so the password is not set: reporting true here would tell the
        // caller the store is unlocked while HasPasswordKey says it is not.
        passwordKeySet_ = false;
        return S_OK;
    }
    if (VarBstrCmp(Password, passwordLock_, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
        passwordKeySet_ = true;
        *PasswordSet = VARIANT_TRUE;
    }
    return S_OK;
}

STDMETHODIMP CIBEStorage::get_PrimaryEmailAddress(BSTR* pVal)
{
    // The caller receives its own copy to free, or null if no address was ever put.
    if (!pVal) return E_INVALIDARG;
    *pVal =
        primaryEmailAddress_ ? SysAllocStringLen(primaryEmailAddress_, SysStringLen(primaryEmailAddress_)) : nullptr;
    return S_OK;
}

STDMETHODIMP CIBEStorage::put_PrimaryEmailAddress(BSTR newVal)
{
    if (!newVal) return E_INVALIDARG;
    // Copying first keeps the old address if the allocation fails.
    BSTR copy = SysAllocStringLen(newVal, SysStringLen(newVal));
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(primaryEmailAddress_);
    primaryEmailAddress_ = copy;
    return S_OK;
}

STDMETHODIMP CIBEStorage::get_CurrentWeekIBEIdentityForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                                                    IDispatch** pVal)
{
    if (!EmailAddress) return E_INVALIDARG;
    if (UseLocalDistrict != VARIANT_TRUE) return E_NOTIMPL;
    return pVal ? E_NOTIMPL : E_INVALIDARG;
}

// ---------------------------------------------------------------------------------------------
// The empty classes
// ---------------------------------------------------------------------------------------------
CIBEWeek::CIBEWeek() : Object(Module()) {}
CStoredIBEWeek::CStoredIBEWeek() : Object(Module()) {}
CStoredIBEEnrollment::CStoredIBEEnrollment() : Object(Module()) {}
CStoredIBEDistrict::CStoredIBEDistrict() : Object(Module()) {}
CIBEStorageItem::CIBEStorageItem() : Object(Module()) {}

const platform::com::DispatchTable<CIBEWeek>& CIBEWeek::Table()
{
    static const platform::com::DispatchTable<CIBEWeek> table{};
    return table;
}

const platform::com::DispatchTable<CStoredIBEWeek>& CStoredIBEWeek::Table()
{
    static const platform::com::DispatchTable<CStoredIBEWeek> table{};
    return table;
}

const platform::com::DispatchTable<CStoredIBEEnrollment>& CStoredIBEEnrollment::Table()
{
    using T = CStoredIBEEnrollment;
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_DISPATCH>(u"CurrentIBEWeekWithDecryptKey", 1, &T::get_CurrentIBEWeekWithDecryptKey),
        krcom3::Getter<T, VT_DISPATCH>(u"RecentIBEWeekWithDecryptKey", 2, &T::get_RecentIBEWeekWithDecryptKey),
    };
    return table;
}

const platform::com::DispatchTable<CStoredIBEDistrict>& CStoredIBEDistrict::Table()
{
    using T = CStoredIBEDistrict;
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_BSTR>(u"Domain", 1, &T::get_Domain),
    };
    return table;
}

// Save is entered by hand as a method, since it has no property value: the lambda ignores the
// arguments and the result variant and passes on the HRESULT of Save().
const platform::com::DispatchTable<CIBEStorageItem>& CIBEStorageItem::Table()
{
    using T = CIBEStorageItem;
    static const platform::com::DispatchTable<T> table{
        {u"Save", 1, DISPATCH_METHOD, [](T& self, WORD, DISPPARAMS*, VARIANT*) { return self.Save(); }},
    };
    return table;
}
