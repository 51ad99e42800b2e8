// The key-storage objects: COrvantaIBEStorage over the per-user store, CIBEStorage that keeps a
// password lock in memory only, the empty classes of the storage family, and the process-wide
// store registry through which any object of the server finds the store behind an IIBEStorage.
#pragma once

#include <memory>
#include <string>

#include "doccom/KrCOM3Lib.h"

class KrStored;

// The next value of the server's object counter (0, 1, 2 ...), shared by identities and storage
// objects; never the same value twice, whatever thread asks.
LONG NextKrCOM3ObjectId();

// Store registry: Id -> the store, held weakly. Registering replaces an older entry and drops the
// entries whose store is gone; a lookup never adds one.
void RegisterStorage(const std::shared_ptr<KrStored>& store, LONG id);
std::shared_ptr<KrStored> LookupStorage(LONG id);
// The store behind a storage object (its Id looked up), or empty. Releases `storage`.
std::shared_ptr<KrStored> StorageFromIBEStorage(IIBEStorage* storage);

class COrvantaIBEStorage final : public platform::com::Object<COrvantaIBEStorage, IOrvantaIBEStorage, IIBEStorage> {
public:
    COrvantaIBEStorage();
    ~COrvantaIBEStorage() override;

    // What the objects open as their store: the local store over the process's shared library
    // unless a test puts another opener in place (null: back to the local store).
    using StoreOpener = std::shared_ptr<KrStored> (*)();
    static void SetStoreOpener(StoreOpener opener);

    PLATFORM_DISPATCH_FROM_TABLE(COrvantaIBEStorage, Table())
    static const platform::com::DispatchTable<COrvantaIBEStorage>& Table();

    STDMETHODIMP get_HasPasswordLock(VARIANT_BOOL* pVal) override;
    STDMETHODIMP ChangePasswordLock(BSTR OldPassword, BSTR NewPassword, VARIANT_BOOL* Changed) override;
    STDMETHODIMP get_HasPasswordKey(VARIANT_BOOL* pVal) override;
    STDMETHODIMP SetPasswordKey(BSTR Password, VARIANT_BOOL* PasswordSet) override;
    STDMETHODIMP CreateIBEEnrollment(BSTR EmailAddress, BSTR DistrictName, BSTR DistrictParameters,
                                     IDispatch** NewEnrollment) override;
    STDMETHODIMP SetPrimaryEnrollment(IDispatch* NewPrimaryEnrollment) override;
    STDMETHODIMP get_PrimaryEmailAddress(BSTR* pVal) override;
    STDMETHODIMP put_PrimaryEmailAddress(BSTR newVal) override;
    STDMETHODIMP get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(BSTR EmailAddress, VARIANT_BOOL* pVal) override;
    STDMETHODIMP get_LocalDomain(BSTR* pVal) override;
    STDMETHODIMP put_LocalDomain(BSTR newVal) override;
    STDMETHODIMP get_StoredIBEDistrictWithParamsForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDomain,
                                                                IDispatch** pVal) override;
    STDMETHODIMP put_StoredIBEDistrictWithParamsForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDomain,
                                                                IDispatch* newVal) override;
    STDMETHODIMP get_CurrentWeekIBEIdentityForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                                           IDispatch** pVal) override;
    STDMETHODIMP put_CurrentWeekIBEIdentityForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                                           IDispatch* newVal) override;
    STDMETHODIMP HasStoredIBEDistrictWithParamsForIBEIdentity(IDispatch* IBEIdentity, VARIANT_BOOL* Result) override;
    STDMETHODIMP get_Id(LONG* pVal) override;

private:
    // The store, opened and registered under this object's Id at the first call that needs it;
    // empty when it cannot be opened.
    std::shared_ptr<KrStored> Store();
    // Takes the Id when the object has none; the store, when open, is registered under it.
    void AssignId();
    // Runs `use` on the store: S_OK after it, `failure` when the store cannot be had or throws.
    template <class Use>
    HRESULT WithStore(Use use, HRESULT failure = E_FAIL)
    {
        try {
            std::shared_ptr<KrStored> store = Store();
            if (!store) return failure;
            use(*store);
            return S_OK;
        } catch (...) {
            return failure;
        }
    }

    std::shared_ptr<KrStored> store_;
    LONG id_ = -1;
};

class CIBEStorage final : public platform::com::Object<CIBEStorage, IIBEStorage, ISupportErrorInfo> {
public:
    CIBEStorage();
    ~CIBEStorage() override;

    PLATFORM_DISPATCH_FROM_TABLE(CIBEStorage, Table())
    static const platform::com::DispatchTable<CIBEStorage>& Table();
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

    STDMETHODIMP get_HasPasswordLock(VARIANT_BOOL* pVal) override;
    STDMETHODIMP ChangePasswordLock(BSTR OldPassword, BSTR NewPassword, VARIANT_BOOL* Changed) override;
    STDMETHODIMP get_HasPasswordKey(VARIANT_BOOL* pVal) override;
    STDMETHODIMP SetPasswordKey(BSTR Password, VARIANT_BOOL* PasswordSet) override;
    STDMETHODIMP CreateIBEEnrollment(BSTR, BSTR, BSTR, IDispatch**) override { return S_OK; }
    STDMETHODIMP SetPrimaryEnrollment(IDispatch*) override { return S_OK; }
    STDMETHODIMP get_PrimaryEmailAddress(BSTR* pVal) override;
    STDMETHODIMP put_PrimaryEmailAddress(BSTR newVal) override;
    STDMETHODIMP get_HaveCurrentWeekDecryptKeyForLocalEmailAddress(BSTR, VARIANT_BOOL*) override { return S_OK; }
    STDMETHODIMP get_LocalDomain(BSTR*) override { return S_OK; }
    STDMETHODIMP put_LocalDomain(BSTR) override { return S_OK; }
    STDMETHODIMP get_StoredIBEDistrictWithParamsForEmailAddress(BSTR, VARIANT_BOOL, IDispatch**) override
    {
        return S_OK;
    }
    STDMETHODIMP put_StoredIBEDistrictWithParamsForEmailAddress(BSTR, VARIANT_BOOL, IDispatch*) override
    {
        return S_OK;
    }
    STDMETHODIMP get_CurrentWeekIBEIdentityForEmailAddress(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                                           IDispatch** pVal) override;
    STDMETHODIMP put_CurrentWeekIBEIdentityForEmailAddress(BSTR, VARIANT_BOOL, IDispatch*) override { return S_OK; }
    STDMETHODIMP HasStoredIBEDistrictWithParamsForIBEIdentity(IDispatch*, VARIANT_BOOL*) override { return S_OK; }
    // Never written: no other object can resolve this storage to a store.
    STDMETHODIMP get_Id(LONG*) override { return S_OK; }

private:
    BSTR passwordLock_ = nullptr;
    bool passwordKeySet_ = true;
    BSTR primaryEmailAddress_ = nullptr;
};

// The empty classes of the storage family.
class CIBEWeek final : public platform::com::Object<CIBEWeek, IIBEWeek> {
public:
    CIBEWeek();
    PLATFORM_DISPATCH_FROM_TABLE(CIBEWeek, Table())
    static const platform::com::DispatchTable<CIBEWeek>& Table();
};

class CStoredIBEWeek final : public platform::com::Object<CStoredIBEWeek, IStoredIBEWeek> {
public:
    CStoredIBEWeek();
    PLATFORM_DISPATCH_FROM_TABLE(CStoredIBEWeek, Table())
    static const platform::com::DispatchTable<CStoredIBEWeek>& Table();
};

class CStoredIBEEnrollment final : public platform::com::Object<CStoredIBEEnrollment, IStoredIBEEnrollment> {
public:
    CStoredIBEEnrollment();
    PLATFORM_DISPATCH_FROM_TABLE(CStoredIBEEnrollment, Table())
    static const platform::com::DispatchTable<CStoredIBEEnrollment>& Table();
    STDMETHODIMP get_CurrentIBEWeekWithDecryptKey(IDispatch**) override { return S_OK; }
    STDMETHODIMP get_RecentIBEWeekWithDecryptKey(IDispatch**) override { return S_OK; }
};

class CStoredIBEDistrict final : public platform::com::Object<CStoredIBEDistrict, IStoredIBEDistrict> {
public:
    CStoredIBEDistrict();
    PLATFORM_DISPATCH_FROM_TABLE(CStoredIBEDistrict, Table())
    static const platform::com::DispatchTable<CStoredIBEDistrict>& Table();
    STDMETHODIMP get_Domain(BSTR*) override { return S_OK; }
};

class CIBEStorageItem final : public platform::com::Object<CIBEStorageItem, IIBEStorageItem> {
public:
    CIBEStorageItem();
    PLATFORM_DISPATCH_FROM_TABLE(CIBEStorageItem, Table())
    static const platform::com::DispatchTable<CIBEStorageItem>& Table();
    STDMETHODIMP Save() override { return S_OK; }
};
