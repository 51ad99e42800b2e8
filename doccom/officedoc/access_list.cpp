#include "doccom/IBEDocAccessList.h"

#include <new>
#include <utility>

#include "../comobjects/DispatchMembers.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocRights.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

HRESULT CopyOut(const Bstr& text, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    *out = text.Get() ? SysAllocStringLen(text.Get(), text.Length()) : nullptr;
    return (text.Get() && !*out) ? E_OUTOFMEMORY : S_OK;
}

HRESULT CopyIn(BSTR text, Bstr& into)
{
    Bstr copy;
    if (text) {
        copy.Attach(SysAllocStringLen(text, SysStringLen(text)));
        if (!copy.Get()) return E_OUTOFMEMORY;
    }
    into = std::move(copy);
    return S_OK;
}

ComPtr<IIBEDocUser> AsDocUser(IDispatch* object)
{
    ComPtr<IIBEDocUser> user;
    if (object) object->QueryInterface(IID_IIBEDocUser, reinterpret_cast<void**>(&user));
    return user;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session table
// ---------------------------------------------------------------------------------------------
DocumentSessionTable& DocumentSessionTable::Instance()
{
    static DocumentSessionTable table;
    return table;
}

void DocumentSessionTable::Register(LONG id, std::shared_ptr<KrDocHeader> header)
{
    std::lock_guard<std::mutex> lock(mutex_);
    headers_[id] = std::move(header);
}

std::shared_ptr<KrDocHeader> DocumentSessionTable::Lookup(LONG id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = headers_.find(id);
    return it == headers_.end() ? nullptr : it->second;
}

void DocumentSessionTable::Erase(LONG id)
{
    std::shared_ptr<KrDocHeader> going;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = headers_.find(id);
    if (it == headers_.end()) return;
    going = std::move(it->second);
    headers_.erase(it);
}

std::size_t DocumentSessionTable::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_.size();
}

// ---------------------------------------------------------------------------------------------
// Document user
// ---------------------------------------------------------------------------------------------
CIBEDocUser::CIBEDocUser(platform::com::ServerModule* module) : Object(module), userType_(dutInvalid) {}

const platform::com::DispatchTable<CIBEDocUser>& CIBEDocUser::Members()
{
    using T = CIBEDocUser;
    static const platform::com::DispatchTable<T> table{
        krcom3::Property<T, VT_DISPATCH>(u"IBEIdentity", 1, &T::get_IBEIdentity, &T::put_IBEIdentity),
        krcom3::Property<T, VT_I4>(u"UserType", 2, &T::get_UserType, &T::put_UserType),
        krcom3::Getter<T, VT_BSTR>(u"UserEmail", 3, &T::get_UserEmail),
        krcom3::Property<T, VT_BSTR>(u"OwnerKey", 4, &T::get_OwnerKey, &T::put_OwnerKey),
        krcom3::Property<T, VT_BSTR>(u"ContentKey", 5, &T::get_ContentKey, &T::put_ContentKey),
        {u"Clone", 6, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             IDispatch* clone = nullptr;
             HRESULT hr = self.Clone(&clone);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(clone, result);
             return hr;
         }},
        krcom3::Property<T, VT_BSTR>(u"B64P7", 7, &T::get_B64P7, &T::put_B64P7),
    };
    return table;
}

STDMETHODIMP CIBEDocUser::get_IBEIdentity(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = identity_.Get();
    if (*pVal) (*pVal)->AddRef();
    return S_OK;
}

STDMETHODIMP CIBEDocUser::put_IBEIdentity(IDispatch* newVal)
{
    if (!newVal) return E_INVALIDARG;
    ComPtr<IIBEIdentity> identity;
    newVal->QueryInterface(IID_IIBEIdentity, reinterpret_cast<void**>(&identity));
    identity_ = std::move(identity);
    return S_OK;
}

STDMETHODIMP CIBEDocUser::get_UserType(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = userType_;
    return S_OK;
}

STDMETHODIMP CIBEDocUser::put_UserType(LONG newVal)
{
    userType_ = newVal;
    return S_OK;
}

STDMETHODIMP CIBEDocUser::get_UserEmail(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    if (!identity_) return E_FAIL;
    return identity_->get_EmailAddress(pVal);
}

STDMETHODIMP CIBEDocUser::get_OwnerKey(BSTR* pVal)
{
    return CopyOut(ownerKey_, pVal);
}
STDMETHODIMP CIBEDocUser::put_OwnerKey(BSTR newVal)
{
    return CopyIn(newVal, ownerKey_);
}
STDMETHODIMP CIBEDocUser::get_ContentKey(BSTR* pVal)
{
    return CopyOut(contentKey_, pVal);
}
STDMETHODIMP CIBEDocUser::put_ContentKey(BSTR newVal)
{
    return CopyIn(newVal, contentKey_);
}
STDMETHODIMP CIBEDocUser::get_B64P7(BSTR* pVal)
{
    return CopyOut(envelope_, pVal);
}
STDMETHODIMP CIBEDocUser::put_B64P7(BSTR newVal)
{
    return CopyIn(newVal, envelope_);
}

STDMETHODIMP CIBEDocUser::Clone(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    ComPtr<IIBEDocUser> clone;
    if (FAILED(CoCreateInstance(CLSID_IBEDocUser, nullptr, CLSCTX_INPROC_SERVER, IID_IIBEDocUser,
                                reinterpret_cast<void**>(&clone))) ||
        !clone) {
        return E_FAIL;
    }
    if (identity_) clone->put_IBEIdentity(identity_.Get());
    clone->put_UserType(userType_);
    if (FAILED(clone->put_OwnerKey(ownerKey_.Get())) || FAILED(clone->put_ContentKey(contentKey_.Get())) ||
        FAILED(clone->put_B64P7(envelope_.Get()))) {
        return E_FAIL;
    }
    return clone->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
}

// ---------------------------------------------------------------------------------------------
// Document access list
// ---------------------------------------------------------------------------------------------
CIBEDocAccessList::CIBEDocAccessList(platform::com::ServerModule* module)
    : Object(module), headerId_(DocumentSessionTable::Instance().NextHeaderId())
{
}

CIBEDocAccessList::~CIBEDocAccessList()
{
    if (headerId_ >= 0) {
        DocumentSessionTable::Instance().Erase(headerId_);
        headerId_ = -1;
    }
}

HRESULT CIBEDocAccessList::CreateInstance(CIBEDocAccessList** out)
{
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) CIBEDocAccessList();
    return *out ? S_OK : E_OUTOFMEMORY;
}

const platform::com::DispatchTable<CIBEDocAccessList>& CIBEDocAccessList::Members()
{
    using T = CIBEDocAccessList;
    auto argument = [](DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* value) {
        VariantInit(value);
        return platform::com::GetArgument(params, index, vt, value);
    };
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_I4>(u"UserCount", 1, &T::get_UserCount),
        {u"UserItem", 2, DISPATCH_PROPERTYGET,
         [argument](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT index;
             if (HRESULT hr = argument(params, 0, VT_I4, &index); FAILED(hr)) return hr;
             IDispatch* user = nullptr;
             HRESULT hr = self.get_UserItem(index.lVal, &user);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(user, result);
             return hr;
         }},
        {u"AddUser", 3, DISPATCH_METHOD,
         [argument](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT user;
             if (HRESULT hr = argument(params, 0, VT_DISPATCH, &user); FAILED(hr)) return hr;
             LONG index = 0;
             HRESULT hr = self.AddUser(user.pdispVal, &index);
             VariantClear(&user);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(index, result);
             return hr;
         }},
        {u"RemoveUser", 4, DISPATCH_METHOD,
         [argument](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT index;
             if (HRESULT hr = argument(params, 0, VT_I4, &index); FAILED(hr)) return hr;
             return self.RemoveUser(index.lVal);
         }},
        {u"UserIndex", 5, DISPATCH_PROPERTYGET,
         [argument](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT item;
             if (HRESULT hr = argument(params, 0, VT_DISPATCH, &item); FAILED(hr)) return hr;
             LONG index = 0;
             HRESULT hr = self.get_UserIndex(item.pdispVal, &index);
             VariantClear(&item);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(index, result);
             return hr;
         }},
        krcom3::Property<T, VT_BSTR>(u"Encoding", 6, &T::get_Encoding, &T::put_Encoding),
        {u"Clone", 7, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             IDispatch* clone = nullptr;
             HRESULT hr = self.Clone(&clone);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(clone, result);
             return hr;
         }},
        krcom3::Property<T, VT_BSTR>(u"OwnerKey", 8, &T::get_OwnerKey, &T::put_OwnerKey),
        krcom3::Property<T, VT_BSTR>(u"ContentKey", 9, &T::get_ContentKey, &T::put_ContentKey),
        krcom3::Getter<T, VT_I4>(u"UserType", 10, &T::get_UserType),
        krcom3::Getter<T, VT_I4>(u"DocHeaderID", 11, &T::get_DocHeaderID),
    };
    return table;
}

STDMETHODIMP CIBEDocAccessList::get_UserCount(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = static_cast<LONG>(users_.size());
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::get_UserItem(LONG Index, IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    if (Index < 1 || static_cast<std::size_t>(Index) > users_.size()) return E_INVALIDARG;
    if (FAILED(users_[Index - 1]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal))) || !*pVal) {
        return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::AddUser(IDispatch* User, LONG* NewIndex)
{
    ComPtr<IIBEDocUser> user = AsDocUser(User);
    if (!user) return E_INVALIDARG;
    users_.push_back(std::move(user));
    if (NewIndex) *NewIndex = static_cast<LONG>(users_.size());
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::RemoveUser(LONG Index)
{
    if (Index >= 1 && static_cast<std::size_t>(Index) <= users_.size()) users_.erase(users_.begin() + (Index - 1));
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::get_UserIndex(IDispatch* Item, LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    ComPtr<IIBEDocUser> user = AsDocUser(Item);
    if (!user) return E_INVALIDARG;
    *pVal = 0;
    for (std::size_t i = 0; i < users_.size(); ++i) {
        if (users_[i].Get() == user.Get()) {
            *pVal = static_cast<LONG>(i + 1);
            break;
        }
    }
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::get_Encoding(BSTR* pVal)
{
    return CopyOut(encoding_, pVal);
}
STDMETHODIMP CIBEDocAccessList::put_Encoding(BSTR newVal)
{
    return CopyIn(newVal, encoding_);
}
STDMETHODIMP CIBEDocAccessList::get_ContentKey(BSTR* pVal)
{
    return CopyOut(contentKey_, pVal);
}
STDMETHODIMP CIBEDocAccessList::put_ContentKey(BSTR newVal)
{
    return CopyIn(newVal, contentKey_);
}

STDMETHODIMP CIBEDocAccessList::get_UserType(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    std::shared_ptr<KrDocHeader> header = DocumentSessionTable::Instance().Lookup(headerId_);
    *pVal = (header && header->CurrentItem()) ? DocUserTypeFromRights(header->CurrentItem()->Rights()) : dutViewer;
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::get_DocHeaderID(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = headerId_;
    return S_OK;
}

STDMETHODIMP CIBEDocAccessList::Clone(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    CIBEDocAccessList* made = nullptr;
    if (FAILED(CreateInstance(&made))) return E_FAIL;
    ComPtr<IIBEDocAccessList> clone(made);
    if (FAILED(clone->put_Encoding(encoding_.Get())) || FAILED(clone->put_ContentKey(contentKey_.Get()))) {
        return E_FAIL;
    }
    // A list without a session gives a clone without one.
    if (std::shared_ptr<KrDocHeader> header = DocumentSessionTable::Instance().Lookup(headerId_)) {
        try {
            DocumentSessionTable::Instance().Register(made->headerId_, KrDocHeader::Clone(header));
        } catch (...) {
            return E_FAIL;
        }
    }
    for (const ComPtr<IIBEDocUser>& user : users_) {
        ComPtr<IDispatch> userClone;
        if (FAILED(user->Clone(&userClone)) || !userClone) return E_FAIL;
        LONG index = 0;
        if (FAILED(clone->AddUser(userClone.Get(), &index)) || index < 1) return E_FAIL;
    }
    return clone->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
}
