// The COM path to a protected Office document's access header: the header writer turns a document
// access list into a new header under fresh keys; the header reader fills an access list from a
// header and unlocks one of its users on a worker thread.
#pragma once

#include <memory>
#include <string>

#include "doccom/IBEDocAccessList.h"

struct IIBEDocHeaderWriter : IDispatch {
    STDMETHOD(get_OwnerIdentity)(IDispatch** pVal) PURE;
    STDMETHOD(put_OwnerIdentity)(IDispatch* newVal) PURE;
    STDMETHOD(AddNonOwnerIdentity)(IDispatch* identity) PURE;
    STDMETHOD(WriteDocHeader)(BSTR* DocHeader) PURE;
    STDMETHOD(get_NonOwnerIdentityCount)(LONG* pVal) PURE;
    STDMETHOD(put_NonOwnerIdentityCount)(LONG newVal) PURE;
    STDMETHOD(get_AccessListDisp)(IDispatch** pVal) PURE;
    STDMETHOD(put_AccessListDisp)(IDispatch* newVal) PURE;

protected:
    ~IIBEDocHeaderWriter() = default;
};
PLATFORM_DEFINE_IID(IIBEDocHeaderWriter, IDispatch, "{D2306418-A6C5-4BE3-9D45-9F146F84AD15}");

// Writes a new header for the users of an access list. The keys are 32 random bytes each from the
// shared library's generator; the access key leaves the object only inside the owners' envelopes.
// Any failure gives E_FAIL and leaves the list as it was.
class CIBEDocHeaderWriter final : public platform::com::Object<CIBEDocHeaderWriter, IIBEDocHeaderWriter> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocHeaderWriter, Members())

public:
    explicit CIBEDocHeaderWriter(platform::com::ServerModule* module = nullptr);

    STDMETHODIMP get_OwnerIdentity(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP put_OwnerIdentity(IDispatch*) override { return E_NOTIMPL; }
    STDMETHODIMP AddNonOwnerIdentity(IDispatch*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDocHeader(BSTR* DocHeader) override;
    STDMETHODIMP get_NonOwnerIdentityCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_NonOwnerIdentityCount(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_AccessListDisp(IDispatch** pVal) override;
    STDMETHODIMP put_AccessListDisp(IDispatch* newVal) override;

    // The header text for the list under the keys (raw bytes), or empty when any user's block
    // cannot be built.
    std::u16string BuildHeader(IIBEDocAccessList* list, const std::string& contentKey,
                               const std::string& accessKey) const;
    // The three lines of the user's block, or empty.
    std::u16string BuildAblock(IIBEDocUser* user, const std::string& contentKey, const std::string& accessKey) const;

private:
    static const platform::com::DispatchTable<CIBEDocHeaderWriter>& Members();

    platform::com::ComPtr<IIBEDocAccessList> list_;
};

// The access list of an IDispatch, or null when it has none; the shared put of both header objects.
HRESULT AccessListFromDispatch(IDispatch* object, platform::com::ComPtr<IIBEDocAccessList>& into);
// The list as IDispatch with a reference added (null when none).
HRESULT AccessListToDispatch(const platform::com::ComPtr<IIBEDocAccessList>& list, IDispatch** out);
