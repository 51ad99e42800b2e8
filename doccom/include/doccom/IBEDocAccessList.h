// The users of a protected Office document as the Office add-in and scripts see them: the document
// user (one user's identity, type, keys and access-block envelope) and the document access list
// (the users of one document with its header text and content key), plus the process-wide session
// table that ties an access list's id to the document header it was made from.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "doccom/KrCOM3Lib.h"

class KrDocHeader;

struct IIBEDocUser : IDispatch {
    STDMETHOD(get_IBEIdentity)(IDispatch** pVal) PURE;
    STDMETHOD(put_IBEIdentity)(IDispatch* newVal) PURE;
    STDMETHOD(get_UserType)(LONG* pVal) PURE;
    STDMETHOD(put_UserType)(LONG newVal) PURE;
    STDMETHOD(get_UserEmail)(BSTR* pVal) PURE;
    STDMETHOD(get_OwnerKey)(BSTR* pVal) PURE;
    STDMETHOD(put_OwnerKey)(BSTR newVal) PURE;
    STDMETHOD(get_ContentKey)(BSTR* pVal) PURE;
    STDMETHOD(put_ContentKey)(BSTR newVal) PURE;
    STDMETHOD(Clone)(IDispatch** pVal) PURE;
    STDMETHOD(get_B64P7)(BSTR* pVal) PURE;
    STDMETHOD(put_B64P7)(BSTR newVal) PURE;

protected:
    ~IIBEDocUser() = default;
};
PLATFORM_DEFINE_IID(IIBEDocUser, IDispatch, "{7C0FB706-0530-426F-A43F-9101A6938122}");

struct IIBEDocAccessList : IDispatch {
    STDMETHOD(get_UserCount)(LONG* pVal) PURE;
    STDMETHOD(get_UserItem)(LONG Index, IDispatch** pVal) PURE;
    STDMETHOD(AddUser)(IDispatch* User, LONG* NewIndex) PURE;
    STDMETHOD(RemoveUser)(LONG Index) PURE;
    STDMETHOD(get_UserIndex)(IDispatch* Item, LONG* pVal) PURE;
    STDMETHOD(get_Encoding)(BSTR* pVal) PURE;
    STDMETHOD(put_Encoding)(BSTR newVal) PURE;
    STDMETHOD(Clone)(IDispatch** pVal) PURE;
    STDMETHOD(get_OwnerKey)(BSTR* pVal) PURE;
    STDMETHOD(put_OwnerKey)(BSTR newVal) PURE;
    STDMETHOD(get_ContentKey)(BSTR* pVal) PURE;
    STDMETHOD(put_ContentKey)(BSTR newVal) PURE;
    STDMETHOD(get_UserType)(LONG* pVal) PURE;
    STDMETHOD(get_DocHeaderID)(LONG* pVal) PURE;

protected:
    ~IIBEDocAccessList() = default;
};
PLATFORM_DEFINE_IID(IIBEDocAccessList, IDispatch, "{340D3AB7-C8CA-4F4F-8483-B1311D82723F}");

// The document session table: header id -> the document header of that session, one per process.
// The manager registers a header under the id of the access list it returns; the list copies the
// entry when it is cloned and erases it when it goes. Lookups never add an entry, so the table
// holds no more than the live sessions.
class DocumentSessionTable {
public:
    static DocumentSessionTable& Instance();

    // The next header id (0, 1, 2 ...), never the same twice whatever thread asks.
    LONG NextHeaderId() { return nextId_.fetch_add(1); }

    void Register(LONG id, std::shared_ptr<KrDocHeader> header);
    // The header of the id, or empty.
    std::shared_ptr<KrDocHeader> Lookup(LONG id) const;
    void Erase(LONG id);
    std::size_t Size() const;

private:
    DocumentSessionTable() = default;

    std::atomic<LONG> nextId_{0};
    mutable std::mutex mutex_;
    std::map<LONG, std::shared_ptr<KrDocHeader>> headers_;
};

class CIBEDocUser final : public platform::com::Object<CIBEDocUser, IIBEDocUser> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocUser, Members())

public:
    explicit CIBEDocUser(platform::com::ServerModule* module = nullptr);

    STDMETHODIMP get_IBEIdentity(IDispatch** pVal) override;
    STDMETHODIMP put_IBEIdentity(IDispatch* newVal) override;
    STDMETHODIMP get_UserType(LONG* pVal) override;
    STDMETHODIMP put_UserType(LONG newVal) override;
    STDMETHODIMP get_UserEmail(BSTR* pVal) override;
    STDMETHODIMP get_OwnerKey(BSTR* pVal) override;
    STDMETHODIMP put_OwnerKey(BSTR newVal) override;
    STDMETHODIMP get_ContentKey(BSTR* pVal) override;
    STDMETHODIMP put_ContentKey(BSTR newVal) override;
    STDMETHODIMP Clone(IDispatch** pVal) override;
    STDMETHODIMP get_B64P7(BSTR* pVal) override;
    STDMETHODIMP put_B64P7(BSTR newVal) override;

private:
    static const platform::com::DispatchTable<CIBEDocUser>& Members();

    LONG userType_;
    platform::com::ComPtr<IIBEIdentity> identity_;
    platform::com::Bstr ownerKey_;
    platform::com::Bstr contentKey_;
    platform::com::Bstr envelope_;
};

class CIBEDocAccessList final : public platform::com::Object<CIBEDocAccessList, IIBEDocAccessList> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocAccessList, Members())

public:
    // Made through the class factory or CreateInstance, each with a fresh header id.
    explicit CIBEDocAccessList(platform::com::ServerModule* module = nullptr);
    ~CIBEDocAccessList() override;

    // A new list with a reference count of 0 (the caller's first reference owns it), or
    // E_OUTOFMEMORY.
    static HRESULT CreateInstance(CIBEDocAccessList** out);
    using Object::CreateInstance;

    STDMETHODIMP get_UserCount(LONG* pVal) override;
    STDMETHODIMP get_UserItem(LONG Index, IDispatch** pVal) override;
    STDMETHODIMP AddUser(IDispatch* User, LONG* NewIndex) override;
    STDMETHODIMP RemoveUser(LONG Index) override;
    STDMETHODIMP get_UserIndex(IDispatch* Item, LONG* pVal) override;
    STDMETHODIMP get_Encoding(BSTR* pVal) override;
    STDMETHODIMP put_Encoding(BSTR newVal) override;
    STDMETHODIMP Clone(IDispatch** pVal) override;
    STDMETHODIMP get_OwnerKey(BSTR*) override { return S_OK; }
    STDMETHODIMP put_OwnerKey(BSTR) override { return S_OK; }
    STDMETHODIMP get_ContentKey(BSTR* pVal) override;
    STDMETHODIMP put_ContentKey(BSTR newVal) override;
    STDMETHODIMP get_UserType(LONG* pVal) override;
    STDMETHODIMP get_DocHeaderID(LONG* pVal) override;

private:
    static const platform::com::DispatchTable<CIBEDocAccessList>& Members();

    std::vector<platform::com::ComPtr<IIBEDocUser>> users_;
    platform::com::Bstr encoding_;
    platform::com::Bstr contentKey_;
    LONG headerId_;
};
