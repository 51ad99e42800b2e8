/*
 * Turns the ice:ablock nodes of a document header into users of an access list, and unlocks the
 * content key for one of those users through a COM automation object. The access list must be put
 * before ReadDocHeader fills it; a storage and an unlock user must be put before
 * BeginUnlockWithHwnd starts a worker thread. The worker's outcome is taken up by polling:
 * get_UnlockState, EndUnlock and ResetUnlock call UpdateUnlockState, which after a successful run
 * opens the envelopes in UnlockUsers on the calling thread. The steps share state_, which decides
 * what the storage and user setters and BeginUnlockWithHwnd accept.
 */
#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "../comobjects/DispatchMembers.h"
#include "baselib/KrBase.h"
#include "doc_log.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderFormat.h"
#include "doccom/KrDocRights.h"
#include "doccom/ToskIdentityController.h"
#include "doccom/UnlockWorkerThread.h"
#include "wiped.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

using A = KrDocAblockController;

// The HRESULT is dropped on purpose: a null object and an unsupported interface both come back as
// an empty pointer, so callers need a single null test.
template <class Interface>
ComPtr<Interface> Query(IUnknown* object, REFIID iid)
{
    ComPtr<Interface> out;
    if (object) object->QueryInterface(iid, reinterpret_cast<void**>(&out));
    return out;
}

// Null for a null user, a failing getter, or a user that has no identity yet; in the last case
// Query receives a null object.
ComPtr<IIBEIdentity> IdentityOf(IIBEDocUser* user)
{
    ComPtr<IDispatch> object;
    if (!user || FAILED(user->get_IBEIdentity(&object))) return nullptr;
    return Query<IIBEIdentity>(object.Get(), IID_IIBEIdentity);
}

// An empty string stands both for a failed read and for a user without an envelope; UnlockUsers
// treats the two alike.
std::u16string EnvelopeOf(IIBEDocUser* user)
{
    Bstr text;
    if (!user || FAILED(user->get_B64P7(&text))) return {};
    return text.Str();
}

// The member pointer selects the setter, so content key and owner key share one path. The BSTR is
// a second copy of the key, so it is overwritten after the call whether or not the setter
// succeeded. Empty text is passed as a null BSTR.
HRESULT PutText(IIBEDocUser* user, HRESULT (IIBEDocUser::*put)(BSTR), const std::u16string& text)
{
    Bstr value(text);
    const HRESULT hr = (user->*put)(text.empty() ? nullptr : value.Get());
    OPENSSL_cleanse(value.Get(), value.Length() * sizeof(char16_t));
    return hr;
}

// A document user for one ice:ablock node: identity from the encoding (which must name an
// address), type from the outer bits (none: viewer), envelope from the node's text; none when any
// of them is missing.
ComPtr<IIBEDocUser> CreateDocUserFromAblockNode(IXMLDOMNode* node)
{
    std::shared_ptr<KrDocAblock> block = KrDocHeaderReader().ReadAblockNode(node);
    if (!block) return nullptr;
    ComPtr<IIBEDocUser> user;
    if (FAILED(CIBEDocUser::CreateInstance(nullptr, IID_IIBEDocUser, reinterpret_cast<void**>(&user))) || !user)
        return nullptr;
    ComPtr<IIBEIdentity> identity;
    // Attach takes over the reference that came with the returned pointer; a plain assignment
    // would add a second one and leak the identity.
    identity.Attach(IBEIdentityFromEncoding(block->Encoding()));
    if (!identity || FAILED(user->put_IBEIdentity(identity.Get()))) return nullptr;
    // This type rests on the outer bits alone. When the block is later opened, absorb in
    // UnlockUsers replaces it with the type from the rights inside the envelope.
    if (FAILED(user->put_UserType(DocUserTypeFromRights(block->OuterBits())))) return nullptr;
    Bstr envelope(block->EnvelopeText());
    // The envelope is only stored here, still closed; UnlockUsers reads it back through
    // EnvelopeOf.
    if (!envelope.Get() || FAILED(user->put_B64P7(envelope.Get()))) return nullptr;
    return user;
}

// What an unlock found for one user before anything is set.
struct Opened {
    ComPtr<IIBEDocUser> user;
    A::AblockValues values;  // content key, access key, rights (Base64 texts and the rights)
    // Becomes true only once a content key and rights were both found. While it is false, absorb
    // clears the user's keys and does not store these values.
    bool readable = false;
    // Runs on each way out of UnlockUsers, early returns and exceptions included, so the key texts
    // are overwritten there too. The length is converted to bytes because a char16_t takes two.
    // The third value holds rights, not a key, and is left alone.
    ~Opened()
    {
        OPENSSL_cleanse(values.first.data(), values.first.size() * sizeof(char16_t));
        OPENSSL_cleanse(values.second.data(), values.second.size() * sizeof(char16_t));
    }
};

}  // namespace

CIBEDocHeaderReader::CIBEDocHeaderReader(platform::com::ServerModule* module)
    : Object(module), stopWaitMs_(UnlockWorkerThread::kStopWaitMs)
{
}

// Ends a run still going when the object is released, and clears a password that no EndUnlock or
// ResetUnlock has cleared.
CIBEDocHeaderReader::~CIBEDocHeaderReader()
{
    StopWorker();
    WipePassword();
}

// Maps names and numeric ids to methods for late-bound callers. The ids are part of the interface:
// a client may have stored the number, so changing one breaks it. The table is a local static,
// built on the first call and then shared by the instances.
const platform::com::DispatchTable<CIBEDocHeaderReader>& CIBEDocHeaderReader::Members()
{
    using T = CIBEDocHeaderReader;
    // Adapts a method without parameters to the table's handler signature; arguments and the
    // result slot are ignored.
    auto method = [](HRESULT (T::*call)()) {
        return [call](T& self, WORD, DISPPARAMS*, VARIANT*) -> HRESULT { return (self.*call)(); };
    };
    static const platform::com::DispatchTable<T> table{
        krcom3::Putter<T, VT_BSTR>(u"ReadDocHeader", 1, &T::ReadDocHeader),
        krcom3::Getter<T, VT_I4>(u"UnlockState", 7, &T::get_UnlockState),
        krcom3::Property<T, VT_DISPATCH>(u"IBEStorage", 8, &T::get_IBEStorage, &T::put_IBEStorage),
        {u"BeginUnlockWithHwnd", 11, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             // The window handle travels as a 64-bit integer, wide enough for a pointer on either
             // platform. A VT_I8 variant owns no memory, so it needs no VariantClear.
             VARIANT window;
             VariantInit(&window);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I8, &window); FAILED(hr)) return hr;
             return self.BeginUnlockWithHwnd(window.llVal);
         }},
        {u"EndUnlock", 12, DISPATCH_METHOD, method(&T::EndUnlock)},
        krcom3::Getter<T, VT_BSTR>(u"UnlockRedirectURL", 13, &T::get_UnlockRedirectURL),
        {u"ResetUnlock", 14, DISPATCH_METHOD, method(&T::ResetUnlock)},
        krcom3::Property<T, VT_DISPATCH>(u"AccessListDisp", 15, &T::get_AccessListDisp, &T::put_AccessListDisp),
        krcom3::Property<T, VT_DISPATCH>(u"UnlockDocUserDisp", 16, &T::get_UnlockDocUserDisp,
                                         &T::put_UnlockDocUserDisp),
        krcom3::Getter<T, VT_I4>(u"UnlockErrorCode", 17, &T::get_UnlockErrorCode),
        krcom3::CredentialsMethod<T>(u"SetCredentials", 18, &T::SetCredentials),
    };
    return table;
}

// Adds one user per ablock to the list. A missing argument, a missing list or a failing list call
// returns an error code; a header whose content cannot be read is logged and returns S_OK with the
// list's Encoding not set. Users added before an unreadable node stay in the list.
STDMETHODIMP CIBEDocHeaderReader::ReadDocHeader(BSTR DocHeader)
{
    KrDocTrace trace("KrCOM3.CIBEDocHeaderReader.ReadDocHeader");
    const KrDocLog& log = trace.Log();
    if (!DocHeader) {
        log.Error("Null DocHeader.");
        return E_INVALIDARG;
    }
    if (!list_) {
        log.Error("Null AccessList.");
        return E_FAIL;
    }
    log.Detail("Constructing DOMDoc object.");
    ComPtr<IXMLDOMDocument2> doc = PrepareDomForIceXPath(std::u16string(platform::com::BstrView(DocHeader)));
    if (!doc) {
        log.Error("Malformed DocHeader.");
        return S_OK;
    }
    log.Detail("Selecting ablocks.");
    ComPtr<IXMLDOMNodeList> nodes;
    LONG length = 0;
    // The query finds ablocks at any depth. A header without one gives an empty list rather than a
    // failure, so the loop is skipped and the Encoding is still stored.
    if (FAILED(doc->selectNodes(Bstr(u"//ice:ablock").Get(), &nodes)) || !nodes || FAILED(nodes->get_length(&length))) {
        log.Error("Header missing ablocks.");
        return S_OK;
    }
    log.Detail("Enumerating ablock nodes.");
    // DOM node lists count from 0, while the access list counts its users from 1. Nodes come in
    // document order, so the users are added in header order.
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> node;
        if (FAILED(nodes->get_item(i, &node)) || !node) {
            log.Error("Null ablock node.");
            return S_OK;
        }
        log.Detail("Retrieving DocUser for ablock-node.");
        ComPtr<IIBEDocUser> user = CreateDocUserFromAblockNode(node.Get());
        if (!user) {
            log.Error("No DocUser for ablock-node.");
            return S_OK;
        }
        ComPtr<IDispatch> dispatch = Query<IDispatch>(user.Get(), IID_IDispatch);
        if (!dispatch) {
            log.Error("DocUser must be IDispatch.");
            return E_FAIL;
        }
        LONG index = 0;
        // Since the list numbers its users from 1, an index still at 0 means that nothing was
        // added, even if the call reported success.
        if (FAILED(list_->AddUser(dispatch.Get(), &index)) || index == 0) {
            log.Error("Failed to add DocUser to AccessList.");
            return E_FAIL;
        }
    }
    // Stored last, so the list carries the header text only after each node has become a user.
    if (FAILED(list_->put_Encoding(DocHeader))) return E_FAIL;
    trace.Exit();
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::get_AccessListDisp(IDispatch** pVal)
{
    return AccessListToDispatch(list_, pVal);
}

// Does not look at the unlock state, unlike the storage and user setters. The list does not count
// towards dhrUnlockReady either; ReadDocHeader, BeginUnlockWithHwnd and UnlockUsers test for it
// themselves.
STDMETHODIMP CIBEDocHeaderReader::put_AccessListDisp(IDispatch* newVal)
{
    return AccessListFromDispatch(newVal, list_);
}

STDMETHODIMP CIBEDocHeaderReader::get_IBEStorage(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    // QueryInterface adds the reference the caller must release. With no storage set, the result
    // is S_OK and a null pointer.
    if (storage_) storage_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    return S_OK;
}

// Accepted only while a parameter is still missing. If the storage is put first, it may be
// replaced until the user is put; if the user is put first, putting the storage makes the state
// ready and a second put is refused.
STDMETHODIMP CIBEDocHeaderReader::put_IBEStorage(IDispatch* newVal)
{
    if (state_ != dhrUnlockNeedParameters) return E_FAIL;
    if (!newVal) return E_INVALIDARG;
    // Queried into a local first, so an object of the wrong kind leaves the previous storage in
    // place.
    ComPtr<IIBEStorage> storage = Query<IIBEStorage>(newVal, IID_IIBEStorage);
    if (!storage) return E_INVALIDARG;
    storage_ = std::move(storage);
    UpdateUnlockState();
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::get_UnlockDocUserDisp(IDispatch** pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    if (unlockUser_) unlockUser_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    return S_OK;
}

// The user may still be exchanged in the ready state, so a caller can settle on another one before
// starting. During a run and after its end this is refused until ResetUnlock.
STDMETHODIMP CIBEDocHeaderReader::put_UnlockDocUserDisp(IDispatch* newVal)
{
    if (state_ != dhrUnlockNeedParameters && state_ != dhrUnlockReady) return E_FAIL;
    if (!newVal) return E_INVALIDARG;
    ComPtr<IIBEDocUser> user = Query<IIBEDocUser>(newVal, IID_IIBEDocUser);
    if (!user) return E_INVALIDARG;
    unlockUser_ = std::move(user);
    UpdateUnlockState();
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::SetCredentials(BSTR UserName, BSTR Password)
{
    // The old password is overwritten before the assignment, which might otherwise free its buffer
    // or leave part of the text behind. The credentials are used by the next BeginUnlockWithHwnd.
    // Only the password is dropped when the run ends, so a further run that needs it must be given
    // it again.
    WipePassword();
    userName_ = platform::com::BstrView(UserName);
    password_ = platform::com::BstrView(Password);
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::get_UnlockState(IBEDocHeaderReaderUnlockState* pVal)
{
    if (!pVal) return E_INVALIDARG;
    // This getter drives the unlock forward. The call that first sees the worker finished also
    // opens the envelopes and fills the users, so it can take longer and change the list.
    UpdateUnlockState();
    *pVal = state_;
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::get_UnlockErrorCode(ErrorCode* pVal)
{
    // Returns the stored code without looking at the worker. It is current only after a call that
    // runs UpdateUnlockState, such as get_UnlockState.
    if (!pVal) return E_INVALIDARG;
    *pVal = error_;
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::get_UnlockRedirectURL(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    // Filled when UpdateUnlockState finds a redirected run, and emptied by ResetUnlock. The caller
    // receives its own copy to free.
    return Bstr(redirectUrl_).CopyTo(pVal);
}

// Starts the worker and returns without waiting for it. Each check comes before worker_ and state_
// are changed, so after a failure the object is still ready and the call can be repeated.
STDMETHODIMP CIBEDocHeaderReader::BeginUnlockWithHwnd(LONGLONG HwndParent)
{
    KrDocTrace trace("KrCOM3.CIBEDocHeaderReader.BeginUnlockWithHwnd");
    const KrDocLog& log = trace.Log();
    if (!list_) {
        log.Error("Expected non-NULL AccessList.");
        return E_FAIL;
    }
    // Ready is entered only with both a storage and a user set, and their setters refuse null.
    // That is why storage_ and unlockUser_ are used below without a null test.
    if (state_ != dhrUnlockReady) {
        const std::string text = "Expected unlock-state 1, got " + std::to_string(state_) + ".";
        log.Error(text.c_str());
        return E_FAIL;
    }
    log.Detail("Constructing UnlockWorkerThread.");
    auto worker = std::make_shared<UnlockWorkerThread>(stopWaitMs_);
    log.Detail("Retrieving KrStorage.");
    // Starting at -1 also catches a getter that reports success without writing an id; 0 is a
    // valid id.
    LONG storageId = -1;
    if (FAILED(storage_->get_Id(&storageId)) || storageId < 0) {
        log.Error("Expected non-negative storage id.");
        return E_FAIL;
    }
    // The COM objects carry only numeric ids. The worker needs the C++ objects behind them, and
    // the shared pointers keep these alive while it runs.
    std::shared_ptr<KrStored> store = LookupStorage(storageId);
    if (!store) return E_FAIL;
    log.Detail("Retrieving Identity.");
    ComPtr<IIBEIdentity> identity = IdentityOf(unlockUser_.Get());
    if (!identity) {
        log.Error("Expected non-NULL Identity in DocUser.");
        return E_FAIL;
    }
    LONG identityId = -1;
    if (FAILED(identity->get_Id(&identityId)) || identityId < 0) {
        log.Error("Expected non-negative Identity ID.");
        return E_FAIL;
    }
    std::shared_ptr<ToskIdentity> tosk = LookupIdentity(identityId);
    if (!tosk) {
        log.Error("Expected non-NULL ToskIdentity object.");
        return E_FAIL;
    }
    log.Detail("Running worker.");
    try {
        // Going through intptr_t gives the integer the width of a pointer before the cast. On a
        // 32-bit build the upper half is dropped, which loses nothing because window handles have
        // 32 significant bits.
        worker->Start(reinterpret_cast<HWND>(static_cast<intptr_t>(HwndParent)), std::move(store), std::move(tosk),
                      KrBase::UTF8StringFromW(userName_), KrBase::UTF8StringFromW(password_));
    } catch (const std::exception&) {
        log.Error("Expected exception while running worker.");
        return E_FAIL;
    }
    // Taken over only after Start returned, so a busy state goes with a worker that was started.
    worker_ = std::move(worker);
    state_ = dhrUnlockBusy;
    trace.Exit();
    return S_OK;
}

STDMETHODIMP CIBEDocHeaderReader::EndUnlock()
{
    // Comes before the stop so that a run which has already finished ends as done or failed. Only
    // a run still going is left busy and becomes cancelled below.
    UpdateUnlockState();
    StopWorker();
    if (state_ == dhrUnlockBusy) state_ = dhrUnlockCancelled;
    WipePassword();
    return S_OK;
}

// Makes another attempt possible with the same storage and user. A run that has already finished
// is still taken up first; after that its result, error and redirect address are cleared.
STDMETHODIMP CIBEDocHeaderReader::ResetUnlock()
{
    UpdateUnlockState();
    StopWorker();
    WipePassword();
    redirectUrl_.clear();
    state_ = dhrUnlockNeedParameters;
    error_ = errNone;
    // With storage and user still set, this moves the state straight on to ready, so the caller
    // need not put them again.
    UpdateUnlockState();
    return S_OK;
}

void CIBEDocHeaderReader::StopWorker()
{
    // Makes repeated calls harmless: EndUnlock, ResetUnlock and the destructor may follow one
    // another.
    if (!worker_) return;
    worker_->Stop();
    worker_.reset();
}

void CIBEDocHeaderReader::WipePassword()
{
    // Must come before clear, which only sets the length to zero and leaves the characters in the
    // buffer. OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is
    // not read again.
    OPENSSL_cleanse(password_.data(), password_.size() * sizeof(char16_t));
    password_.clear();
}

// The state machine of the unlock. Need-parameters and ready follow from whether storage and user
// are set; busy is left when the worker reports an end; the remaining states stay until
// ResetUnlock. It never waits for the worker, so it can be called repeatedly.
void CIBEDocHeaderReader::UpdateUnlockState()
{
    KrDocLog log("KrCOM3.CIBEDocHeaderReader.UpdateUnlockState");
    switch (state_) {
        case dhrUnlockNeedParameters:
            if (storage_ && unlockUser_) state_ = dhrUnlockReady;
            return;
        case dhrUnlockReady:
            if (!storage_ || !unlockUser_) state_ = dhrUnlockNeedParameters;
            return;
        case dhrUnlockBusy:
            break;
        default:
            return;
    }
    if (!worker_) return;
    // The worker received the store and the identity but not the list, so the envelopes are still
    // closed when it succeeds. UnlockUsers therefore decides between done and failed.
    if (worker_->HasSucceeded()) {
        log.Detail("Thread did finish.");
        if (UnlockUsers()) {
            state_ = dhrUnlockDone;
            log.Detail("Unlock succeeded.");
        } else {
            state_ = dhrUnlockFailed;
            log.Error("Unlock failed.");
        }
        // Sent even if UnlockUsers failed, because the finished run may have changed the key store
        // all the same.
        ToskIdentityController::BroadcastKeyStoreChange();
    } else if (worker_->HasFailed()) {
        if (worker_->AuthorizationDenied()) {
            state_ = dhrUnlockFailed;
            error_ = errDistrictRequiresPassword;
        } else if (worker_->WasRedirected()) {
            // A state of its own tells the caller that a redirect address can be read and the
            // unlock continued there.
            state_ = dhrUnlockFailedWithRedirect;
            error_ = errDistrictRequiresToken;
            redirectUrl_ = worker_->RedirectUrl();
            log.Detail("Thread redirected to url.");
        } else {
            state_ = dhrUnlockFailed;
            error_ = errGeneral;
            log.Error("Thread errored.");
        }
    } else {
        // Still running: leaving here skips the wipe below, so the password stays until the run
        // has ended.
        return;
    }
    // The run has ended: the key server's password is not kept past it.
    WipePassword();
}

// Works in two phases: open the blocks and collect their values, then write them into the users
// and the list. Returns false if the chosen user's block does not open or a required write fails.
bool CIBEDocHeaderReader::UnlockUsers()
{
    KrDocTrace trace("KrCOM3.CIBEDocHeaderReader.UnlockUsers");
    const KrDocLog& log = trace.Log();
    if (!unlockUser_) {
        log.Error("m_pUnlockDocUser member is NULL.");
        return false;
    }
    if (!list_) {
        log.Error("m_pAccessList member is NULL.");
        return false;
    }
    try {
        std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
        if (!library) return false;
        log.Detail("Constructing Pkcs7ReadEnvelopedData object.");
        const std::u16string envelope = EnvelopeOf(unlockUser_.Get());
        if (envelope.empty()) {
            log.Error("DocUser lacks a P7.");
            return false;
        }
        log.Detail("Unlocking the P7.");
        Opened own;
        own.user = unlockUser_;
        try {
            own.values = A().OpenAblock(library, envelope);
        } catch (const A::AnyException&) {
            log.Error("DocUser failed to absorb enveloped data.");
            return false;
        }
        // An empty second value is allowed at this point, since only an owner needs an access key;
        // that is tested below.
        if (own.values.first.empty() || own.values.third.empty()) {
            log.Error("DocUser failed to absorb enveloped data.");
            return false;
        }

        // Every other user's block is opened before anything is set, so that a failure leaves the
        // list and its users as they were.
        std::vector<std::unique_ptr<Opened>> others;
        // The rights inside the envelope decide who is an owner, not the user type that was set
        // from the outer bits.
        if (DocUserTypeFromRights(own.values.third) == dutOwner) {
            log.Detail("Updating other users in the AccessList.");
            // The access key is kept as Base64 text, but OpenAblockWithAccessKey takes the raw
            // bytes.
            KrWipedString accessKey(KrBase::Base64DecodeFromWString(own.values.second));
            if (accessKey.bytes.empty()) {
                log.Error("Owner lacks an access key.");
                return false;
            }
            LONG count = 0;
            if (FAILED(list_->get_UserCount(&count))) return false;
            // Users are numbered from 1, so with a count of 3 the indexes are 1, 2 and 3. A
            // failing get_UserItem leaves item null and is caught by the test on user.
            for (LONG index = 1; index <= count; ++index) {
                ComPtr<IDispatch> item;
                list_->get_UserItem(index, &item);
                ComPtr<IIBEDocUser> user = Query<IIBEDocUser>(item.Get(), IID_IIBEDocUser);
                if (!user) {
                    log.Error("Expected non-NULL DocUser in AccessList.");
                    return false;
                }
                // The chosen user is recognised by its interface pointer, not by its identity. A
                // separate object for the same person would be handled as another user.
                if (user.Get() == unlockUser_.Get()) continue;
                // Held by pointer so that a growing vector moves pointers and makes no further
                // copies of the key texts.
                auto other = std::make_unique<Opened>();
                other->user = user;
                try {
                    Bstr encoding;
                    ComPtr<IIBEIdentity> identity = IdentityOf(user.Get());
                    if (identity && SUCCEEDED(identity->get_Encoding(&encoding)) && encoding.Length() > 0) {
                        other->values = A().OpenAblockWithAccessKey(library, encoding.Str(), EnvelopeOf(user.Get()),
                                                                    accessKey.bytes);
                        other->readable = !other->values.first.empty() && !other->values.third.empty();
                    }
                } catch (const std::exception&) {
                    other->readable = false;
                }
                // One user's unreadable block does not lock the owner out; that user gets no key.
                if (!other->readable) log.Error("Failed to update user's contentkey.");
                others.push_back(std::move(other));
            }
        }

        log.Detail("Writing ablock data into DocUser.");
        auto absorb = [](const Opened& opened) {
            IIBEDocUser* user = opened.user.Get();
            // Null keys also remove what an earlier unlock may have stored. This counts as
            // success, because an unreadable user must not stop the others.
            if (!opened.readable) {
                user->put_ContentKey(nullptr);
                user->put_OwnerKey(nullptr);
                return true;
            }
            return SUCCEEDED(PutText(user, &IIBEDocUser::put_ContentKey, opened.values.first)) &&
                   (opened.values.second.empty() ||
                    SUCCEEDED(PutText(user, &IIBEDocUser::put_OwnerKey, opened.values.second))) &&
                   SUCCEEDED(user->put_UserType(DocUserTypeFromRights(opened.values.third)));
        };
        // The chosen user's values were tested above, but the flag starts out false; without this
        // line absorb would clear the user's keys.
        own.readable = true;
        if (!absorb(own)) return false;
        log.Detail("Transferring contentkey to AccessList for use by Body reader and writer.");
        {
            Bstr key(own.values.first);
            // The list receives the same content key as the chosen user. The result is kept until
            // the copy is overwritten, so the failure path leaves no key behind either.
            const HRESULT hr = list_->put_ContentKey(key.Get());
            OPENSSL_cleanse(key.Get(), key.Length() * sizeof(char16_t));
            if (FAILED(hr)) return false;
        }
        // Results are ignored here: the chosen user and the list already have the key, so a failed
        // write for another user does not undo the unlock.
        for (const auto& other : others) absorb(*other);
        trace.Exit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
