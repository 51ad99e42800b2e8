/*
 * Offers identities to COM callers and fetches them from a key server in the background. An
 * identity object registers its native identity under its number, which lets native code in the
 * process get back from an interface pointer to the native object. A request becomes ready once it
 * has a storage, then hands its work to a worker with a thread of its own. The caller polls the
 * ready state, and it is this polling that moves the request on, as the thread never touches the
 * COM object. Ending the request delivers the identity or cancels the run, and a reset is needed
 * before the next one.
 */
#include "doccom/IBEIdentity.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "DispatchMembers.h"
#include "WeakRegistry.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrKeyServerRun.h"
#include "doccom/KrUserHwndImpl.h"
#include "doccom/KrWipe.h"
#include "doccom/KrWorkerThread.h"
#include "doccom/ToskIdentityController.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"

using platform::com::BstrView;
using platform::com::ComPtr;

namespace {

// Below zero, so that IdentityFromIBEIdentity can tell it from the number of a real object.
constexpr LONG kNoId = -1;

// One registry for the whole process, built at first use, behind both RegisterIdentity and
// LookupIdentity.
krcom3::WeakRegistry<ToskIdentity>& Identities()
{
    static krcom3::WeakRegistry<ToskIdentity> registry;
    return registry;
}

platform::com::ServerModule* Module()
{
    return &CKrCOM3Module::Instance().Objects();
}

// Allocates by length rather than up to a NUL. The caller owns the string and frees it with
// SysFreeString.
BSTR Utf8ToBstr(const std::string& text)
{
    const std::u16string wide = KrBase::WStringFromUTF8(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace

void RegisterIdentity(const std::shared_ptr<ToskIdentity>& identity, LONG id)
{
    Identities().Register(identity, id);
}

std::shared_ptr<ToskIdentity> LookupIdentity(LONG id)
{
    return Identities().Lookup(id);
}

// Wraps a native identity in a new COM object and returns a reference the caller must release. An
// identity that is missing or has an empty encoding gives null, which UpdateState turns into a
// failed request.
IIBEIdentity* IBEIdentityFromToskIdentity(const std::shared_ptr<ToskIdentity>& identity)
{
    if (!identity || identity->Encoding().empty()) return nullptr;
    ComPtr<IIBEIdentity> made;
    CIBEIdentity* object = nullptr;
    // Created through the class itself, not through CoCreateInstance, so that the pointer is known
    // to be a CIBEIdentity. The cast below depends on that, and SetToskIdentity is reached through
    // the class, not the interface.
    if (FAILED(CIBEIdentity::CreateInstance(nullptr, IID_IIBEIdentity, reinterpret_cast<void**>(&made)))) {
        return nullptr;
    }
    object = static_cast<CIBEIdentity*>(made.Get());
    object->SetToskIdentity(identity);
    return made.Detach();
}

// Builds an identity object from its Base64 text, or returns null when the text holds no identity.
// The caller owns the returned reference.
IIBEIdentity* IBEIdentityFromEncoding(const std::u16string& encoding)
{
    ComPtr<IIBEIdentity> made;
    if (FAILED(CoCreateInstance(CLSID_IBEIdentity, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made)))) {
        return nullptr;
    }
    platform::com::Bstr text(encoding);
    if (FAILED(made->put_Encoding(text.Get()))) return nullptr;
    platform::com::Bstr address;
    // put_Encoding succeeds even for bytes that are no identity and just leaves the object without
    // one. The empty address is what reveals this.
    if (FAILED(made->get_EmailAddress(&address)) || address.Length() == 0) return nullptr;
    return made.Detach();
}

// Uses up the caller's reference: it is released on return, whether or not an identity is found. A
// caller that wants to keep its pointer must add a reference first.
std::shared_ptr<ToskIdentity> IdentityFromIBEIdentity(IIBEIdentity* identity)
{
    if (!identity) return {};
    ComPtr<IIBEIdentity> held;
    held.Attach(identity);
    LONG id = kNoId;
    // The number is the only link between the two sides, so this works just for objects registered
    // in this process.
    if (FAILED(held->get_Id(&id)) || id < 0) return {};
    return LookupIdentity(id);
}

// ---------------------------------------------------------------------------------------------
// CIBEIdentity
// ---------------------------------------------------------------------------------------------
CIBEIdentity::CIBEIdentity() : Object(Module()), id_(NextKrCOM3ObjectId()) {}

// Built once and shared by all instances. The numbers are the dispatch IDs by which scripts and
// compiled clients call the members, so they must stay as they are.
const platform::com::DispatchTable<CIBEIdentity>& CIBEIdentity::Table()
{
    using T = CIBEIdentity;
    static const platform::com::DispatchTable<T> table{
        krcom3::Getter<T, VT_BSTR>(u"EmailAddress", 1, &T::get_EmailAddress),
        krcom3::Getter<T, VT_BSTR>(u"DistrictName", 3, &T::get_DistrictName),
        krcom3::Property<T, VT_BSTR>(u"Encoding", 4, &T::get_Encoding, &T::put_Encoding),
        krcom3::Getter<T, VT_I4>(u"Id", 5, &T::get_Id),
    };
    return table;
}

// Registers under the object's own number, so setting another identity puts that one under the
// same number. An empty pointer clears the object's identity and leaves the registry untouched.
void CIBEIdentity::SetToskIdentity(std::shared_ptr<ToskIdentity> identity)
{
    identity_ = std::move(identity);
    if (identity_) RegisterIdentity(identity_, id_);
}

// An object without identity answers S_OK with a null BSTR, which COM treats as an empty string.
// Exceptions are turned into E_FAIL, as they must not cross the COM boundary.
STDMETHODIMP CIBEIdentity::get_EmailAddress(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    if (!identity_) return S_OK;
    try {
        *pVal = Utf8ToBstr(identity_->CommonName());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CIBEIdentity::get_DistrictName(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    if (!identity_) return S_OK;
    try {
        *pVal = Utf8ToBstr(identity_->DistrictName());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// The Base64 form of the encoding, which put_Encoding accepts again. Without an identity it is an
// empty text rather than a failure.
STDMETHODIMP CIBEIdentity::get_Encoding(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    try {
        const std::string text = identity_ ? KrBase::Base64Encode(identity_->Encoding()) : std::string();
        *pVal = Utf8ToBstr(text);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Sets the identity from Base64 text. Bytes the library rejects still give S_OK, so success does
// not prove that there is an identity now; a caller finds out by reading the address. Other
// exceptions give E_FAIL.
STDMETHODIMP CIBEIdentity::put_Encoding(BSTR newVal)
{
    if (!newVal) return E_INVALIDARG;
    // Dropped before decoding, so that after a failure the object holds no identity instead of
    // still showing the old one.
    identity_.reset();
    try {
        const std::string encoding = KrBase::Base64Decode(KrBase::UTF8StringFromW(std::u16string(BstrView(newVal))));
        // Without a shared library nothing can be decoded; the object then stays empty and the
        // call still succeeds.
        if (std::shared_ptr<ToskLib> library = GetSharedToskLib(u"")) {
            SetToskIdentity(library->NewIdentityFromEncoding(encoding));
        }
    } catch (const ToskException&) {
        // Bytes that are no identity encoding leave the object without identity.
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CIBEIdentity::get_Id(LONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = id_;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IdentityRequestWorker
// ---------------------------------------------------------------------------------------------
// One run's inputs and outcome, shared by the worker and its thread.
class IdentityRequestWorker::Run : public KrKeyServerRun {
public:
    Run(std::shared_ptr<KrStored> store, std::u16string address, bool useLocalDistrict, HWND parentWindow,
        std::u16string userName, std::u16string password)
        : KrKeyServerRun("KrCOM3.IdentityRequestWorker.Execute", "The identity request failed"),
          store_(std::move(store)),
          address_(std::move(address)),
          useLocalDistrict_(useLocalDistrict),
          parentWindow_(parentWindow),
          userName_(std::move(userName)),
          password_(std::move(password))
    {
    }
    ~Run() override { KrWipeText(password_); }

    // Set before the run reports success.
    std::shared_ptr<ToskIdentity> Identity() const
    {
        // The identity is written on the worker's thread and read on the caller's, so both sides
        // take the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_;
    }

private:
    // Runs on the worker's thread and blocks there while the identity is fetched. Each failure
    // leaves by exception, so identity_ is set only when every step has succeeded.
    void DoWork() override
    {
        auto manager = std::make_shared<KrIdentityManagerImpl>();
        // Credentials are passed on only when there is a user name; a password alone is ignored.
        // The UTF-8 copy is wiped as soon as the manager has been given it.
        if (!userName_.empty()) {
            std::string password = KrBase::UTF8StringFromW(password_);
            manager->SetCredentials(KrBase::UTF8StringFromW(userName_), password);
            KrWipeText(password);
        }
        // Wiped before the request begins, so the run does not hold the password for as long as
        // the server takes, and also when no user name made use of it.
        KrWipeText(password_);
        manager->SetUser(std::make_shared<KrUserHwndImpl>(parentWindow_));
        manager->SetStored(store_);
        std::shared_ptr<ToskIdentity> identity = manager->GetIdentityForEncryption(address_, useLocalDistrict_);
        if (!identity) throw std::runtime_error("no identity");
        // With the local district the identity is prepared for decryption as well, which needs its
        // encoding. A failure here fails the whole run, although the identity itself was found.
        if (useLocalDistrict_) {
            const std::string encoding = identity->Encoding();
            if (encoding.empty()) throw std::runtime_error("no encoding");
            manager->PrepareIdentityForDecryption(encoding);
        }
        // Locked just for handing over the result. Holding it during the request would make
        // Identity() wait for the server.
        std::lock_guard<std::mutex> lock(mutex_);
        identity_ = std::move(identity);
    }
    // Covers a DoWork that left by exception before reaching its own wipe.
    void AfterRun() override { KrWipeText(password_); }

    std::shared_ptr<KrStored> store_;
    const std::u16string address_;
    const bool useLocalDistrict_;
    const HWND parentWindow_;
    const std::u16string userName_;
    std::u16string password_;
    mutable std::mutex mutex_;
    std::shared_ptr<ToskIdentity> identity_;
};

IdentityRequestWorker::IdentityRequestWorker(DWORD stopWaitMs) : thread_(stopWaitMs) {}

IdentityRequestWorker::~IdentityRequestWorker()
{
    Stop();
}

// Starts one run and returns without waiting for it. The arguments are moved into the run, which
// from then on works on its own copies.
void IdentityRequestWorker::Start(std::shared_ptr<KrStored> store, std::u16string address, bool useLocalDistrict,
                                  HWND parentWindow, std::u16string userName, std::u16string password)
{
    // A second start during a run is ignored and the first goes on. The password passed in vain is
    // still wiped.
    if (thread_.Running()) {
        KrWipeText(password);
        return;
    }
    // Replaces the run of an earlier start, so the queries below speak of the latest one. Shared
    // ownership keeps the run alive for its thread even if the worker gives up waiting and goes
    // away.
    run_ = std::make_shared<Run>(std::move(store), std::move(address), useLocalDistrict, parentWindow,
                                 std::move(userName), std::move(password));
    // The two failures reach the caller differently. A missing event is recorded as a failed run,
    // which polling then finds; a missing thread is thrown, and BeginCurrentWeekRequest turns it
    // into E_FAIL.
    switch (thread_.Start(run_)) {
        case KrSignalledRun::StartResult::Started:
            break;
        case KrSignalledRun::StartResult::NoEvent:
            run_->Fail(nullptr);
            break;
        case KrSignalledRun::StartResult::NoThread:
            throw std::runtime_error("the identity request's thread cannot be started");
    }
}

// Asks the thread to end and waits for it within the time given to the constructor. A run that
// takes longer is logged and not waited for any further. Without a running thread it does nothing,
// so repeated calls do no harm.
void IdentityRequestWorker::Stop()
{
    if (!thread_.Running()) return;
    KrScopeLogger trace("KrCOM3", "KrCOM3.IdentityRequestWorker.Stop");
    if (!thread_.Stop()) trace.WriteAt(2, "The identity request did not end in time");
}

// This and the following queries answer from the current run and may be polled while it works.
// Before the first start they give false, null or an empty text.
bool IdentityRequestWorker::Failed() const
{
    return run_ && run_->Failed();
}

bool IdentityRequestWorker::Finished() const
{
    return run_ && run_->Succeeded();
}

// Tells a refusal for lack of a password from other failures. UpdateState asks only after Failed()
// is true.
bool IdentityRequestWorker::NeedsPassword() const
{
    return run_ && run_->Denied();
}

bool IdentityRequestWorker::HasRedirect() const
{
    return run_ && run_->Redirected();
}

std::shared_ptr<ToskIdentity> IdentityRequestWorker::Identity() const
{
    return run_ ? run_->Identity() : nullptr;
}

std::u16string IdentityRequestWorker::RedirectUrl() const
{
    return run_ ? run_->RedirectUrl() : std::u16string();
}

// ---------------------------------------------------------------------------------------------
// CIBEIdentityRequest
// ---------------------------------------------------------------------------------------------
CIBEIdentityRequest::CIBEIdentityRequest() : Object(Module()) {}

// Releasing the object ends a request still under way, so the last release may wait for the
// worker.
CIBEIdentityRequest::~CIBEIdentityRequest()
{
    StopWorker();
    WipeCredentials();
}

// Besides plain properties the table holds small adapters that unpack the variants of a script
// call and pass them to the typed methods. As with the identity object, the numbers are part of
// the interface and must stay.
const platform::com::DispatchTable<CIBEIdentityRequest>& CIBEIdentityRequest::Table()
{
    using T = CIBEIdentityRequest;
    static const platform::com::DispatchTable<T> table{
        krcom3::Property<T, VT_DISPATCH>(u"IBEStorageDisp", 1, &T::get_IBEStorageDisp, &T::put_IBEStorageDisp),
        krcom3::Getter<T, VT_I4>(u"ReadyState", 2, &T::get_ReadyState),
        {u"BeginCurrentWeekRequest", 3, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT address, local;
             VariantInit(&address);
             VariantInit(&local);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &address); FAILED(hr)) return hr;
             if (HRESULT hr = platform::com::GetArgument(params, 1, VT_BOOL, &local); FAILED(hr)) {
                 // The first argument may already own a string, so it must be freed before leaving
                 // early. SetCredentials does the same with the user name.
                 VariantClear(&address);
                 return hr;
             }
             IBEIdentityRequestState state = irsNeedParameters;
             HRESULT hr = self.BeginCurrentWeekRequest(address.bstrVal, local.boolVal, &state);
             VariantClear(&address);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(state, result);
             return hr;
         }},
        {u"EndRequest", 4, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             IDispatch* identity = nullptr;
             HRESULT hr = self.EndRequest(&identity);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(identity, result);
             return hr;
         }},
        krcom3::Property<T, VT_I8>(u"ParentHWNDForAuthDialogs", 5, &T::get_ParentHWNDForAuthDialogs,
                                   &T::put_ParentHWNDForAuthDialogs),
        krcom3::Getter<T, VT_BSTR>(u"RequestRedirectURL", 6, &T::get_RequestRedirectURL),
        {u"ResetRequest", 7, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT*) -> HRESULT { return self.ResetRequest(); }},
        {u"SetCredentials", 8, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT user, password;
             VariantInit(&user);
             VariantInit(&password);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &user); FAILED(hr)) return hr;
             if (HRESULT hr = platform::com::GetArgument(params, 1, VT_BSTR, &password); FAILED(hr)) {
                 VariantClear(&user);
                 return hr;
             }
             HRESULT hr = self.SetCredentials(user.bstrVal, password.bstrVal);
             VariantClear(&user);
             VariantClear(&password);
             return hr;
         }},
        krcom3::Getter<T, VT_I4>(u"ErrorCode", 9, &T::get_ErrorCode),
    };
    return table;
}

// Moves the request to its next state, on the caller's thread. A run that has ended is noticed
// only here, so a client that never asks would see it busy for ever. Done, failed and cancelled
// states stay as they are until ResetRequest.
void CIBEIdentityRequest::UpdateState()
{
    switch (readyState_) {
        case irsNeedParameters:
            if (storage_) readyState_ = irsIdle;
            break;
        case irsIdle:
            if (!storage_) readyState_ = irsNeedParameters;
            break;
        case irsBusy:
            if (!worker_) break;
            if (worker_->Failed()) {
                readyState_ = irsFailed;
                errorCode_ = errGeneral;
                // A failure starts as a general one and is then refined. A wanted password keeps
                // the failed state and changes the code, so the client can set credentials and
                // start afresh; a redirect has a state of its own and brings the address to visit.
                if (worker_->NeedsPassword()) {
                    errorCode_ = errDistrictRequiresPassword;
                } else if (worker_->HasRedirect()) {
                    readyState_ = irsFailedNeedURL;
                    errorCode_ = errDistrictRequiresToken;
                    redirectUrl_ = worker_->RedirectUrl();
                }
            } else if (worker_->Finished()) {
                // Attach takes over the reference that IBEIdentityFromToskIdentity returns;
                // assigning it with a further AddRef would leak the object. Null means the
                // identity could not be wrapped, and the request counts as failed.
                result_.Attach(IBEIdentityFromToskIdentity(worker_->Identity()));
                if (result_) {
                    readyState_ = irsDone;
                    // Sent once for each finished request, since the state has just left irsBusy
                    // and this branch is not reached again.
                    ToskIdentityController::BroadcastKeyStoreChange();
                } else {
                    readyState_ = irsFailed;
                }
            }
            break;
        default:
            break;
    }
}

void CIBEIdentityRequest::StopWorker()
{
    if (worker_) worker_->Stop();
    worker_.reset();
}

// Only the password is wiped; the user name stays for a later request.
void CIBEIdentityRequest::WipeCredentials()
{
    KrWipeText(password_);
}

// Gives the caller a reference of its own, or null with S_OK when no storage has been set.
STDMETHODIMP CIBEIdentityRequest::get_IBEStorageDisp(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = storage_.Get();
    if (*pVal) (*pVal)->AddRef();
    return S_OK;
}

// Accepts only objects that offer IIBEStorage and keeps the old storage when refusing. The first
// storage turns irsNeedParameters into irsIdle at once. A run already under way keeps the store it
// was started with.
STDMETHODIMP CIBEIdentityRequest::put_IBEStorageDisp(IDispatch* newVal)
{
    if (!newVal) return E_INVALIDARG;
    ComPtr<IIBEStorage> storage;
    if (FAILED(newVal->QueryInterface(IID_PPV_ARGS(&storage)))) return E_INVALIDARG;
    storage_ = std::move(storage);
    UpdateState();
    return S_OK;
}

// The call a client polls: it first takes in what the worker has reached, then answers.
STDMETHODIMP CIBEIdentityRequest::get_ReadyState(IBEIdentityRequestState* pVal)
{
    if (!pVal) return E_INVALIDARG;
    UpdateState();
    *pVal = readyState_;
    return S_OK;
}

STDMETHODIMP CIBEIdentityRequest::BeginCurrentWeekRequest(BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict,
                                                          IBEIdentityRequestState* ReadyState)
{
    if (!EmailAddress || !ReadyState) return E_INVALIDARG;
    // Only an idle request can start. After a finished, failed or cancelled one the client must
    // call ResetRequest first, even if the storage is unchanged.
    if (readyState_ != irsIdle || !storage_) return E_FAIL;
    *ReadyState = irsIdle;
    redirectUrl_.clear();
    result_.Reset();
    IIBEStorage* storage = storage_.Get();
    storage->AddRef();  // StorageFromIBEStorage releases it
    std::shared_ptr<KrStored> store = StorageFromIBEStorage(storage);
    if (!store) return E_FAIL;
    try {
        // Kept in a local variable until Start has returned. If it throws, the member and the idle
        // state are untouched, and the client may try again.
        auto worker = std::make_shared<IdentityRequestWorker>();
        // Only VARIANT_TRUE, which is -1, selects the local district; a plain 1 counts as false.
        // The credentials are copied into the run, so setting others later does not affect it.
        worker->Start(std::move(store), std::u16string(BstrView(EmailAddress)), UseLocalDistrict == VARIANT_TRUE,
                      parentWindow_, userName_, password_);
        worker_ = std::move(worker);
    } catch (const std::exception&) {
        return E_FAIL;
    }
    readyState_ = irsBusy;
    *ReadyState = irsBusy;
    return S_OK;
}

// Ends the request in whatever state it is and returns S_OK even when there is no identity to
// give; the caller must check the pointer for null. Called while the run is busy, it cancels. The
// out pointer may be null when only the ending matters.
STDMETHODIMP CIBEIdentityRequest::EndRequest(IDispatch** IBEIdentityDisp)
{
    if (IBEIdentityDisp) *IBEIdentityDisp = nullptr;
    // Needed first, so that a run which ended since the last poll delivers its identity instead of
    // being marked cancelled.
    UpdateState();
    if (readyState_ == irsBusy) {
        readyState_ = irsCancelled;
    } else if (readyState_ == irsDone && IBEIdentityDisp) {
        *IBEIdentityDisp = result_.Get();
        // The request keeps its own reference as well, so a second call in the done state returns
        // the same identity again.
        if (*IBEIdentityDisp) (*IBEIdentityDisp)->AddRef();
    }
    StopWorker();
    WipeCredentials();
    return S_OK;
}

// A window handle has 32 significant bits, which are widened with their sign here, while the
// setter fills with zeros. Setting -2 stores 0xFFFFFFFE, and reading it gives -2 again.
STDMETHODIMP CIBEIdentityRequest::get_ParentHWNDForAuthDialogs(LONGLONG* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = static_cast<LONGLONG>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(parentWindow_)));
    return S_OK;
}

STDMETHODIMP CIBEIdentityRequest::put_ParentHWNDForAuthDialogs(LONGLONG newVal)
{
    // Drops the upper half of the number, so handles that a client widened with or without sign
    // end up the same.
    parentWindow_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(newVal)));
    return S_OK;
}

// Empty unless the last request ended in irsFailedNeedURL; starting or resetting a request clears
// it.
STDMETHODIMP CIBEIdentityRequest::get_RequestRedirectURL(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = SysAllocStringLen(redirectUrl_.data(), static_cast<UINT>(redirectUrl_.size()));
    return S_OK;
}

// Drops the run, its result and the password but keeps the storage. Because the password goes too,
// SetCredentials has to be called after the reset and before the next start.
STDMETHODIMP CIBEIdentityRequest::ResetRequest()
{
    // Takes in a run that has just finished, so that its key store change is still announced
    // before the worker is dropped.
    UpdateState();
    StopWorker();
    redirectUrl_.clear();
    // A reset starts afresh: the last failure's code no longer describes anything.
    errorCode_ = errNone;
    result_.Reset();
    WipeCredentials();
    // Set back to the very first state so that the update below decides: with a storage the
    // request is idle at once, without one it waits for it.
    readyState_ = irsNeedParameters;
    UpdateState();
    return S_OK;
}

// Stores the credentials for the next start; a run already under way is not affected. EndRequest
// wipes the password, so it must be given again for each request.
STDMETHODIMP CIBEIdentityRequest::SetCredentials(BSTR UserName, BSTR Password)
{
    userName_ = std::u16string(BstrView(UserName));
    // Wiped before the assignment, which might free the old buffer with its contents still in it.
    KrWipeText(password_);
    password_ = std::u16string(BstrView(Password));
    return S_OK;
}

// Answers from the last update without polling the worker, so the code is current only after
// ReadyState has been read. It stays until ResetRequest clears it.
STDMETHODIMP CIBEIdentityRequest::get_ErrorCode(ErrorCode* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = errorCode_;
    return S_OK;
}
