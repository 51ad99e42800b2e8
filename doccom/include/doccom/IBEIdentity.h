// The identity objects: CIBEIdentity wraps one object-layer identity; CIBEIdentityRequest asks, on
// a thread of its own, for the current identity of an address and makes its keys local, and the
// caller polls its state. The identity registry lets any object of the server find the identity
// behind an IIBEIdentity.
#pragma once

#include <memory>
#include <string>

#include "doccom/KrCOM3Lib.h"
#include "doccom/KrWorkerThread.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class IdentityRequestWorker;

// Identity registry: Id -> the identity, held weakly. Registering replaces an older entry and
// drops the entries whose identity is gone; a lookup never adds one.
void RegisterIdentity(const std::shared_ptr<ToskIdentity>& identity, LONG id);
std::shared_ptr<ToskIdentity> LookupIdentity(LONG id);

// A new IBEIdentity holding the identity (registered), or null when the identity has no encoding.
IIBEIdentity* IBEIdentityFromToskIdentity(const std::shared_ptr<ToskIdentity>& identity);
// A new IBEIdentity (made through COM by its class) with the Base64 encoding put in, or null when
// it then has no address.
IIBEIdentity* IBEIdentityFromEncoding(const std::u16string& encoding);
// The identity behind an IBEIdentity (its Id looked up), or empty. Releases `identity`.
std::shared_ptr<ToskIdentity> IdentityFromIBEIdentity(IIBEIdentity* identity);

class CIBEIdentity final : public platform::com::Object<CIBEIdentity, IIBEIdentity> {
public:
    CIBEIdentity();
    PLATFORM_DISPATCH_FROM_TABLE(CIBEIdentity, Table())
    static const platform::com::DispatchTable<CIBEIdentity>& Table();

    // Holds the identity and registers it under this object's Id.
    void SetToskIdentity(std::shared_ptr<ToskIdentity> identity);

    STDMETHODIMP get_EmailAddress(BSTR* pVal) override;
    STDMETHODIMP put_EmailAddress(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_DistrictDomain(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_DistrictDomain(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_DistrictName(BSTR* pVal) override;
    STDMETHODIMP put_DistrictName(BSTR) override { return S_OK; }
    STDMETHODIMP get_Encoding(BSTR* pVal) override;
    STDMETHODIMP put_Encoding(BSTR newVal) override;
    STDMETHODIMP get_Id(LONG* pVal) override;
    STDMETHODIMP get_RawEncoding(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RawEncoding(VARIANT) override { return E_NOTIMPL; }

private:
    std::shared_ptr<ToskIdentity> identity_;
    const LONG id_;
};

class CIBEIdentityRequest final : public platform::com::Object<CIBEIdentityRequest, IIBEIdentityRequest> {
public:
    // How long a stop waits for the worker; tests may shorten it.
    static constexpr DWORD kStopWaitMs = 10000;

    CIBEIdentityRequest();
    ~CIBEIdentityRequest() override;
    PLATFORM_DISPATCH_FROM_TABLE(CIBEIdentityRequest, Table())
    static const platform::com::DispatchTable<CIBEIdentityRequest>& Table();

    STDMETHODIMP get_IBEStorageDisp(IDispatch** pVal) override;
    STDMETHODIMP put_IBEStorageDisp(IDispatch* newVal) override;
    STDMETHODIMP get_ReadyState(IBEIdentityRequestState* pVal) override;
    STDMETHODIMP BeginCurrentWeekRequest(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                         IBEIdentityRequestState* ReadyState) override;
    STDMETHODIMP EndRequest(IDispatch** IBEIdentityDisp) override;
    STDMETHODIMP get_ParentHWNDForAuthDialogs(LONGLONG* pVal) override;
    STDMETHODIMP put_ParentHWNDForAuthDialogs(LONGLONG newVal) override;
    STDMETHODIMP get_RequestRedirectURL(BSTR* pVal) override;
    STDMETHODIMP ResetRequest() override;
    STDMETHODIMP SetCredentials(BSTR UserName, BSTR Password) override;
    STDMETHODIMP get_ErrorCode(ErrorCode* pVal) override;

private:
    void UpdateState();
    void StopWorker();
    void WipeCredentials();

    platform::com::ComPtr<IIBEStorage> storage_;
    HWND parentWindow_ = nullptr;
    std::u16string userName_;
    std::u16string password_;
    IBEIdentityRequestState readyState_ = irsNeedParameters;
    ErrorCode errorCode_ = errNone;
    std::shared_ptr<IdentityRequestWorker> worker_;
    platform::com::ComPtr<IIBEIdentity> result_;
    std::u16string redirectUrl_;
};

// The request's work: one run of the identity manager on a worker thread. Start, Stop and the
// queries are called from the request's thread; the worker thread publishes its outcome flags
// only after the data they describe (release), and the queries read them with acquire. The run
// owns what it uses together with this object, so a run that outlives a Stop that gave up
// waiting finishes on its own and touches nothing that was freed.
class IdentityRequestWorker {
public:
    explicit IdentityRequestWorker(DWORD stopWaitMs = CIBEIdentityRequest::kStopWaitMs);
    ~IdentityRequestWorker();
    IdentityRequestWorker(const IdentityRequestWorker&) = delete;
    IdentityRequestWorker& operator=(const IdentityRequestWorker&) = delete;

    // Ignored while running. Throws std::exception when the worker thread cannot be started.
    void Start(std::shared_ptr<KrStored> store, std::u16string address, bool useLocalDistrict, HWND parentWindow,
               std::u16string userName, std::u16string password);
    // Ends the worker thread, waiting at most the stop wait, and lets the store go.
    void Stop();

    bool Failed() const;
    bool Finished() const;
    bool NeedsPassword() const;
    bool HasRedirect() const;
    std::shared_ptr<ToskIdentity> Identity() const;
    std::u16string RedirectUrl() const;

private:
    class Run;

    KrSignalledRun thread_;
    std::shared_ptr<Run> run_;
};
