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

class UnlockWorkerThread;

enum IBEDocHeaderReaderUnlockState {
    dhrUnlockNeedParameters = 0,
    dhrUnlockReady = 1,
    dhrUnlockBusy = 2,
    dhrUnlockCancelled = 3,
    dhrUnlockFailed = 4,
    dhrUnlockFailedWithRedirect = 5,
    dhrUnlockDone = 6,
};

struct IIBEDocHeaderReader : IDispatch {
    STDMETHOD(ReadDocHeader)(BSTR DocHeader) PURE;
    STDMETHOD(get_OwnerIdentity)(IDispatch** pVal) PURE;
    STDMETHOD(put_OwnerIdentity)(IDispatch* newVal) PURE;
    STDMETHOD(get_NonOwnerIdentityCount)(LONG* pVal) PURE;
    STDMETHOD(get_NonOwnerIdentityAtIndex)(LONG Index, IDispatch** pVal) PURE;
    STDMETHOD(GetDocHeader)(BSTR* DocHeader) PURE;
    STDMETHOD(get_UnlockState)(IBEDocHeaderReaderUnlockState* pVal) PURE;
    STDMETHOD(get_IBEStorage)(IDispatch** pVal) PURE;
    STDMETHOD(put_IBEStorage)(IDispatch* newVal) PURE;
    STDMETHOD(get_UnlockIBEIdentity)(IDispatch** pVal) PURE;
    STDMETHOD(put_UnlockIBEIdentity)(IDispatch* newVal) PURE;
    STDMETHOD(BeginUnlockWithHwnd)(LONGLONG HwndParent) PURE;
    STDMETHOD(EndUnlock)() PURE;
    STDMETHOD(get_UnlockRedirectURL)(BSTR* pVal) PURE;
    STDMETHOD(ResetUnlock)() PURE;
    STDMETHOD(get_AccessListDisp)(IDispatch** pVal) PURE;
    STDMETHOD(put_AccessListDisp)(IDispatch* newVal) PURE;
    STDMETHOD(get_UnlockDocUserDisp)(IDispatch** pVal) PURE;
    STDMETHOD(put_UnlockDocUserDisp)(IDispatch* newVal) PURE;
    STDMETHOD(get_UnlockErrorCode)(ErrorCode* pVal) PURE;
    STDMETHOD(SetCredentials)(BSTR UserName, BSTR Password) PURE;

protected:
    ~IIBEDocHeaderReader() = default;
};
PLATFORM_DEFINE_IID(IIBEDocHeaderReader, IDispatch, "{93F03BF2-CD37-4415-A530-7569AC9A08EA}");

// Fills an access list from a header, and unlocks one of its users: a worker makes that user's key
// local, after which (inside get_UnlockState, on the caller's thread) the user's block is opened,
// the content key handed to the list and, for an owner, every other user's block opened with the
// access key. An owner's unlock succeeds when another user's block does not open: that user is
// logged and keeps no key. Nothing of the list or its users changes unless the unlock succeeds.
// The key-server password is wiped when a run ends, on ResetUnlock and when the object goes.
class CIBEDocHeaderReader final : public platform::com::Object<CIBEDocHeaderReader, IIBEDocHeaderReader> {
    PLATFORM_DISPATCH_FROM_TABLE(CIBEDocHeaderReader, Members())

public:
    explicit CIBEDocHeaderReader(platform::com::ServerModule* module = nullptr);
    ~CIBEDocHeaderReader() override;

    STDMETHODIMP ReadDocHeader(BSTR DocHeader) override;
    STDMETHODIMP get_OwnerIdentity(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP put_OwnerIdentity(IDispatch*) override { return E_NOTIMPL; }
    STDMETHODIMP get_NonOwnerIdentityCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_NonOwnerIdentityAtIndex(LONG, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDocHeader(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_UnlockState(IBEDocHeaderReaderUnlockState* pVal) override;
    STDMETHODIMP get_IBEStorage(IDispatch** pVal) override;
    STDMETHODIMP put_IBEStorage(IDispatch* newVal) override;
    STDMETHODIMP get_UnlockIBEIdentity(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP put_UnlockIBEIdentity(IDispatch*) override { return E_NOTIMPL; }
    STDMETHODIMP BeginUnlockWithHwnd(LONGLONG HwndParent) override;
    STDMETHODIMP EndUnlock() override;
    STDMETHODIMP get_UnlockRedirectURL(BSTR* pVal) override;
    STDMETHODIMP ResetUnlock() override;
    STDMETHODIMP get_AccessListDisp(IDispatch** pVal) override;
    STDMETHODIMP put_AccessListDisp(IDispatch* newVal) override;
    STDMETHODIMP get_UnlockDocUserDisp(IDispatch** pVal) override;
    STDMETHODIMP put_UnlockDocUserDisp(IDispatch* newVal) override;
    STDMETHODIMP get_UnlockErrorCode(ErrorCode* pVal) override;
    STDMETHODIMP SetCredentials(BSTR UserName, BSTR Password) override;

    // How long the worker is waited for when the object goes (tests shorten it).
    void SetStopWait(DWORD milliseconds) { stopWaitMs_ = milliseconds; }

private:
    static const platform::com::DispatchTable<CIBEDocHeaderReader>& Members();

    void UpdateUnlockState();
    bool UnlockUsers();
    void StopWorker();
    void WipePassword();

    platform::com::ComPtr<IIBEDocAccessList> list_;
    IBEDocHeaderReaderUnlockState state_ = dhrUnlockNeedParameters;
    ErrorCode error_ = errNone;
    platform::com::ComPtr<IIBEDocUser> unlockUser_;
    platform::com::ComPtr<IIBEStorage> storage_;
    std::shared_ptr<UnlockWorkerThread> worker_;
    std::u16string redirectUrl_;
    std::u16string userName_, password_;
    DWORD stopWaitMs_;
};
