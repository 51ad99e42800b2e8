/*
 * Turns a clear stream into a protected file for a checked set of recipients, through scriptable
 * COM objects. The constructor object collects addresses, and its Validate has a worker look up
 * each identity over the network. The resulting list object carries those identities to
 * CWPXFromCLEAR, whose Encrypt resolves them back and runs KrWPXFromClear from the clear stream to
 * the output stream. Both runs finish inside the call that sets the run state, and that call
 * answers S_OK even when the run fails. Callers must therefore read the state and the error code
 * afterwards. Both objects wipe the key server password when a run ends and when they are
 * destroyed.
 */
#include <openssl/crypto.h>

#include <exception>
#include <limits>
#include <list>
#include <utility>

#include "DispatchMembers.h"
#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/IStreamDevices.h"
#include "doccom/KrWPXFromClear.h"
#include "doccom/WPXScriptObjects.h"
#include "doccom/WinInetHttpProvider.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "tn/status.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// The transport's second number for the validation's downloads.
constexpr uint32_t kTransportFlags = 2;

// Zeroes the characters before dropping them, since clear() alone would leave them in the buffer.
// OPENSSL_cleanse is used because a plain memset before a release may be optimized away.
void Wipe(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void Wipe(Bstr& text)
{
    // The length counts UTF-16 units, so it is scaled to bytes: a password of 5 characters clears
    // 10 bytes. A null string is skipped, having nothing to clear.
    if (text.Get()) OPENSSL_cleanse(text.Get(), text.Length() * sizeof(char16_t));
    text.Reset();
}

// Gives the caller a BSTR of its own to free, so the member behind it can change later without
// affecting a script that still holds the text.
HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out) return E_INVALIDARG;
    return Bstr(text).CopyTo(out);
}

// A copy of a BSTR (null for null); false when it cannot be made.
bool CopyIn(BSTR text, Bstr& into)
{
    Bstr copy;
    if (text) {
        // Copying by SysStringLen keeps embedded null characters, which a copy up to the first
        // terminator would cut off.
        copy.Attach(SysAllocStringLen(text, SysStringLen(text)));
        if (!copy.Get()) return false;
    }
    // The target is replaced only after the copy has succeeded, so when memory runs out it keeps
    // its former value.
    into = std::move(copy);
    return true;
}

std::shared_ptr<KrStored> StoreOf(const ComPtr<IIBEStorage>& storage)
{
    if (!storage) return {};
    // StorageFromIBEStorage is given a reference of its own, so the one held by the caller's
    // ComPtr stays balanced. An empty pointer yields an empty store, which both runs report as
    // invalid storage.
    storage->AddRef();
    return StorageFromIBEStorage(storage.Get());
}

// The validation of an encryption access list: every decryptor's identity with its district's
// parameters, and the encryptor's identity with its decryption key made local.
class KrCreateWPXFromCLEARAccessList {
public:
    // The types carry no data: Validate picks its error code by type and reads the address and URL
    // from the worker. UnexpectedException has no handler of its own there and falls to the
    // catch-all.
    struct AnyException : std::exception {};
    struct MissingCreatorException : AnyException {};
    struct MissingStorageException : AnyException {};
    struct UnexpectedException : AnyException {};
    struct ServerRequiresPasswordException : AnyException {};
    struct ServerRequiresTokenException : AnyException {};
    struct GeneralException : AnyException {};

    // Takes an empty encryptor address or a null store without complaint; Run checks them, so
    // these errors reach Validate by the same path as the others.
    KrCreateWPXFromCLEARAccessList(std::list<std::u16string> decryptorEmails, std::u16string encryptorEmail,
                                   std::shared_ptr<KrStored> store, HWND parent, std::string userName,
                                   std::string password)
        : decryptorEmails_(std::move(decryptorEmails)),
          encryptorEmail_(std::move(encryptorEmail)),
          store_(std::move(store)),
          parent_(parent),
          userName_(std::move(userName)),
          password_(std::move(password))
    {
    }
    ~KrCreateWPXFromCLEARAccessList() { Wipe(password_); }

    // Resolves the decryptors in the order given, then the encryptor, and stops at the first
    // failure. It empties decryptorEmails_ as it goes, so a worker is good for one run. The
    // results are complete only when it returns without throwing.
    void Run()
    {
        // The two inputs are checked before a transport exists, so a run missing either one makes
        // no request. With both missing, the encryptor's error is the one reported.
        if (encryptorEmail_.empty()) throw MissingCreatorException();
        if (!store_) throw MissingStorageException();
        std::shared_ptr<ToskLib> library = GlobalTools::NewToskLibForClient();
        std::shared_ptr<ToskTransport> transport =
            library
                ? NewWinInetTransport(parent_, *library,
                                      static_cast<uint32_t>(store_->GetKeyDownloadTransportTimeout()), kTransportFlags)
                : nullptr;
        // This throw lies outside the try below, so it reaches Validate as unexpected and with no
        // failing address. No address has been looked at yet.
        if (!transport) throw UnexpectedException();
        if (!userName_.empty()) transport->SetUserPass(userName_, password_);
        // The transport has the credentials by now, so the worker's copy goes before the downloads
        // start. It is wiped even when no user name was given and the password went unused.
        Wipe(password_);
        auto manager = std::make_shared<KrIdentityManagerImpl>();
        manager->SetUser({});
        manager->SetStored(store_);
        manager->SetTransport(transport);
        try {
            while (!decryptorEmails_.empty()) {
                // Noted before the lookup so that the handlers can tell which address failed.
                current_ = decryptorEmails_.front();
                decryptorEmails_.pop_front();
                std::shared_ptr<ToskIdentity> identity = manager->GetIdentityForEncryption(current_, false);
                if (!identity) throw UnexpectedException();
                decryptors_.push_back(std::move(identity));
            }
            // The encryptor comes last, so a decryptor that cannot be resolved ends the run before
            // the encryptor's key is prepared.
            current_ = encryptorEmail_;
            std::shared_ptr<ToskIdentity> identity = manager->GetIdentityForEncryption(current_, true);
            if (!identity) throw UnexpectedException();
            const std::string encoding = identity->Encoding();
            // The encoding is what names the identity in the key request below, so an empty one
            // ends the run here.
            if (encoding.empty()) throw UnexpectedException();
            manager->PrepareIdentityForDecryption(encoding);
            encryptor_ = std::move(identity);
        } catch (ToskException& e) {
            failingEmail_ = current_;
            // Two server answers are kept apart because the script can act on them: it can supply
            // a password, or send the user to the redirect address. Other codes become the general
            // error.
            if (e.Code() == TN_ERROR_AUTHORIZATION_DENIED) throw ServerRequiresPasswordException();
            if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
                redirectUrl_ = KrBase::WStringFromUTF8(e.Property("redirect-url"));
                throw ServerRequiresTokenException();
            }
            throw GeneralException();
        } catch (...) {
            // An UnexpectedException from inside the try is caught here too, as it is no
            // ToskException. An identity that comes back null is therefore reported as a general
            // error with its address, not as an unexpected one.
            failingEmail_ = current_;
            throw GeneralException();
        }
    }

    const ToskIdentityVector& Decryptors() const { return decryptors_; }
    const std::shared_ptr<ToskIdentity>& Encryptor() const { return encryptor_; }
    const std::u16string& FailingEmail() const { return failingEmail_; }
    const std::u16string& RedirectUrl() const { return redirectUrl_; }

private:
    std::list<std::u16string> decryptorEmails_;
    std::u16string encryptorEmail_;
    std::shared_ptr<KrStored> store_;
    HWND parent_;
    std::string userName_, password_;
    // Holds one identity for each address, in the order of the addresses; Validate compares the
    // two counts.
    ToskIdentityVector decryptors_;
    std::shared_ptr<ToskIdentity> encryptor_;
    // current_ follows the lookup in progress, while failingEmail_ is set only when that lookup
    // throws. redirectUrl_ stays empty except after an asynchronous download answer.
    std::u16string current_, failingEmail_, redirectUrl_;
};

// Takes over the caller's reference to the object, so the caller must not release it, even when
// this throws. A null object, one of another kind and an identity that is not registered all
// throw.
std::shared_ptr<ToskIdentity> Resolve(IDispatch* object)
{
    ComPtr<IDispatch> held;
    held.Attach(object);
    ComPtr<IIBEIdentity> identity;
    if (!held || FAILED(held->QueryInterface(IID_IIBEIdentity, reinterpret_cast<void**>(&identity))) || !identity)
        throw std::runtime_error("no identity in the access list");
    std::shared_ptr<ToskIdentity> resolved = IdentityFromIBEIdentity(identity.Detach());
    if (!resolved) throw std::runtime_error("an identity of the access list is not registered");
    return resolved;
}

}  // namespace

// Turns the script-facing list back into library identities, going only through its interface. A
// null list gives an empty pair instead of an exception, so callers must test the encryptor before
// using it. Failures throw, and Encrypt reports them as an invalid access list.
std::pair<std::shared_ptr<ToskIdentity>, std::list<std::shared_ptr<ToskIdentity>>>
GlobalTools::AccessListFromWPXEncryptAccessList(IWPXEncryptAccessList* list)
{
    if (!list) return {};
    IDispatch* object = nullptr;
    if (FAILED(list->GetEncryptorIdentity(&object))) throw std::runtime_error("no encryptor");
    std::shared_ptr<ToskIdentity> encryptor = Resolve(object);
    LONG count = 0;
    if (FAILED(list->GetDecryptorCount(&count))) throw std::runtime_error("no decryptor count");
    std::list<std::shared_ptr<ToskIdentity>> decryptors;
    // The list counts from 1: with two decryptors it is asked for 1 and 2.
    for (LONG index = 1; index <= count; ++index) {
        // Resolve has already taken over the previous reference, so the pointer is cleared and
        // cannot be handed on a second time.
        object = nullptr;
        if (FAILED(list->GetDecryptorIdentity(index, &object))) throw std::runtime_error("no decryptor");
        decryptors.push_back(Resolve(object));
    }
    return {std::move(encryptor), std::move(decryptors)};
}

// ---------------------------------------------------------------------------------------------
// CWPXEncryptAccessList
// ---------------------------------------------------------------------------------------------
CWPXEncryptAccessList::CWPXEncryptAccessList(platform::com::ServerModule* module) : Object(module) {}

// Called once the object exists, because CreateInstance takes no identities. Until then the
// encryptor reads as null and the count as 0.
void CWPXEncryptAccessList::Fill(std::shared_ptr<ToskIdentity> encryptor, ToskIdentityVector decryptors)
{
    encryptor_ = std::move(encryptor);
    decryptors_ = std::move(decryptors);
}

const platform::com::DispatchTable<CWPXEncryptAccessList>& CWPXEncryptAccessList::Members()
{
    using T = CWPXEncryptAccessList;
    static const platform::com::DispatchTable<T> table{
        {u"GetEncryptorIdentity", 1, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             IDispatch* identity = nullptr;
             HRESULT hr = self.GetEncryptorIdentity(&identity);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(identity, result);
             return hr;
         }},
        {u"GetDecryptorCount", 2, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             LONG count = 0;
             HRESULT hr = self.GetDecryptorCount(&count);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(count, result);
             return hr;
         }},
        {u"GetDecryptorIdentity", 3, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT* result) -> HRESULT {
             VARIANT index;
             VariantInit(&index);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &index); FAILED(hr)) return hr;
             IDispatch* identity = nullptr;
             HRESULT hr = self.GetDecryptorIdentity(index.lVal, &identity);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(identity, result);
             return hr;
         }},
    };
    return table;
}

// The caller owns the returned reference and must release it. A list that was never filled answers
// S_OK with null, so success alone does not prove there is an encryptor.
STDMETHODIMP CWPXEncryptAccessList::GetEncryptorIdentity(IDispatch** IBEIdentity)
{
    if (!IBEIdentity) return E_INVALIDARG;
    *IBEIdentity = encryptor_ ? IBEIdentityFromToskIdentity(encryptor_) : nullptr;
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessList::GetDecryptorCount(LONG* DecryptorCount)
{
    if (!DecryptorCount) return E_INVALIDARG;
    *DecryptorCount = static_cast<LONG>(decryptors_.size());
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessList::GetDecryptorIdentity(LONG Index, IDispatch** IBEIdentity)
{
    if (!IBEIdentity) return E_INVALIDARG;
    *IBEIdentity = nullptr;
    // Indexes start at 1, as scripts expect: with two decryptors, 1 and 2 are valid while 0 and 3
    // are refused. The output is nulled beforehand, so a refused call leaves no stale pointer.
    if (Index < 1 || static_cast<size_t>(Index) > decryptors_.size()) return E_INVALIDARG;
    *IBEIdentity = IBEIdentityFromToskIdentity(decryptors_[static_cast<size_t>(Index - 1)]);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CWPXEncryptAccessListConstructor
// ---------------------------------------------------------------------------------------------
CWPXEncryptAccessListConstructor::CWPXEncryptAccessListConstructor(platform::com::ServerModule* module) : Object(module)
{
}

CWPXEncryptAccessListConstructor::~CWPXEncryptAccessListConstructor()
{
    WipePassword();
}

const platform::com::DispatchTable<CWPXEncryptAccessListConstructor>& CWPXEncryptAccessListConstructor::Members()
{
    using T = CWPXEncryptAccessListConstructor;
    // Builds the adapter for methods that take one string. The inner lambda captures the method
    // pointer by value because the static table outlives this call.
    auto text = [](HRESULT (T::*call)(BSTR)) {
        return [call](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
            VARIANT value;
            VariantInit(&value);
            if (HRESULT hr = platform::com::GetArgument(params, 0, VT_BSTR, &value); FAILED(hr)) return hr;
            HRESULT hr = (self.*call)(value.bstrVal);
            // Frees the argument once the method has returned, so the methods bound here must copy
            // the text and not keep the pointer.
            VariantClear(&value);
            return hr;
        };
    };
    auto textOut = [](HRESULT (T::*call)(BSTR*)) {
        return [call](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
            BSTR value = nullptr;
            HRESULT hr = (self.*call)(&value);
            if (SUCCEEDED(hr)) krcom3::SetResult<VT_BSTR>(value, result);
            return hr;
        };
    };
    static const platform::com::DispatchTable<T> table{
        {u"SetParentHwnd", 1, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT window;
             VariantInit(&window);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I8, &window); FAILED(hr)) return hr;
             // A VT_I8 variant owns no memory, so unlike the string and object arguments it needs
             // no VariantClear.
             return self.SetParentHwnd(window.llVal);
         }},
        {u"SetIBEStorage", 2, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT storage;
             VariantInit(&storage);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_DISPATCH, &storage); FAILED(hr)) return hr;
             HRESULT hr = self.SetIBEStorage(storage.pdispVal);
             VariantClear(&storage);
             return hr;
         }},
        {u"SetEncryptorEmail", 3, DISPATCH_METHOD, text(&T::SetEncryptorEmail)},
        {u"AddDecryptorEmail", 4, DISPATCH_METHOD, text(&T::AddDecryptorEmail)},
        {u"GetRunState", 5, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             WPXEncryptAccessListConstructorRunState state = ealcAccepting;
             HRESULT hr = self.GetRunState(&state);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(state, result);
             return hr;
         }},
        {u"SetRunState", 6, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS* params, VARIANT*) -> HRESULT {
             VARIANT state;
             VariantInit(&state);
             if (HRESULT hr = platform::com::GetArgument(params, 0, VT_I4, &state); FAILED(hr)) return hr;
             WPXEncryptAccessListConstructorRunState member = ealcAccepting;
             // The number is turned into an enum member first, and a failure there ends the call
             // before the object's state can change.
             if (HRESULT hr = krcom3::EnumFromNumber(state.lVal, &member); FAILED(hr)) return hr;
             return self.SetRunState(member);
         }},
        {u"GetValidatedWPXEncryptAccessList", 7, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             IDispatch* list = nullptr;
             HRESULT hr = self.GetValidatedWPXEncryptAccessList(&list);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(list, result);
             return hr;
         }},
        {u"GetValidationError", 8, DISPATCH_METHOD,
         [](T& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             WPXEncryptAccessListConstructorError code = ealcErrNone;
             HRESULT hr = self.GetValidationError(&code);
             if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>(code, result);
             return hr;
         }},
        {u"GetErrorEmail", 9, DISPATCH_METHOD, textOut(&T::GetErrorEmail)},
        {u"GetErrorURL", 10, DISPATCH_METHOD, textOut(&T::GetErrorURL)},
        krcom3::Putter<T, VT_BSTR>(u"AuthUserName", 11, &T::put_AuthUserName),
        krcom3::Putter<T, VT_BSTR>(u"AuthPassword", 12, &T::put_AuthPassword),
    };
    return table;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::SetParentHwnd(LONGLONG ParentHwnd)
{
    if (state_ != ealcAccepting) return E_FAIL;
    // Keeps the low 32 bits and fills the rest with zeros, so a handle that a script passes
    // sign-extended loses its upper half: 0xFFFFFFFF80010A2C becomes 0x80010A2C.
    parent_ = reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<uint32_t>(ParentHwnd)));
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::SetIBEStorage(IDispatch* IBEStorage)
{
    ComPtr<IIBEStorage> storage;
    // The object is checked before the state, so a null or foreign object gives E_INVALIDARG even
    // after a run, while a proper storage object then gives E_FAIL.
    if (!IBEStorage || FAILED(IBEStorage->QueryInterface(IID_IIBEStorage, reinterpret_cast<void**>(&storage))) ||
        !storage) {
        return E_INVALIDARG;
    }
    if (state_ != ealcAccepting) return E_FAIL;
    storage_ = std::move(storage);
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::SetEncryptorEmail(BSTR Email)
{
    if (!Email) return E_INVALIDARG;
    encryptorEmail_ = platform::com::BstrView(Email);
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::AddDecryptorEmail(BSTR Email)
{
    if (!Email) return E_INVALIDARG;
    std::u16string lowered = KrBase::LoweredString(std::u16string(platform::com::BstrView(Email)));
    for (const std::u16string& known : decryptorEmails_)
        if (known == lowered) return S_OK;
    decryptorEmails_.push_back(std::move(lowered));
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::GetRunState(WPXEncryptAccessListConstructorRunState* RunState)
{
    if (!RunState) return E_INVALIDARG;
    *RunState = state_;
    return S_OK;
}

// Only a request for ealcValidated in the accepting state starts a run, and it returns when the
// run is over. Cancel is taken in any state and hides a list already validated. Other requests are
// ignored with S_OK. Nothing leads back to accepting, so another validation needs a new object.
STDMETHODIMP CWPXEncryptAccessListConstructor::SetRunState(WPXEncryptAccessListConstructorRunState RunState)
{
    if (RunState == ealcValidated && state_ == ealcAccepting) {
        Validate();
    } else if (RunState == ealcValidationDidCancel) {
        state_ = ealcValidationDidCancel;
    }
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::GetValidatedWPXEncryptAccessList(IDispatch** EncryptAccessList)
{
    if (!EncryptAccessList) return E_INVALIDARG;
    *EncryptAccessList = nullptr;
    // Success with a null list means there is nothing validated; callers must test the pointer,
    // not only the HRESULT.
    if (state_ != ealcValidated) return S_OK;
    ComPtr<CWPXEncryptAccessList> list;
    if (FAILED(CWPXEncryptAccessList::CreateInstance(nullptr, IID_IWPXEncryptAccessList,
                                                     reinterpret_cast<void**>(&list))) ||
        !list) {
        return S_OK;
    }
    // A new list object is filled on each call, so a later cancel on this object does not affect
    // lists already handed out.
    list->Fill(encryptor_, decryptors_);
    list->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(EncryptAccessList));
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::GetValidationError(WPXEncryptAccessListConstructorError* ErrorCode)
{
    if (!ErrorCode) return E_INVALIDARG;
    *ErrorCode = error_;
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::GetErrorEmail(BSTR* Email)
{
    return CopyText(errorEmail_, Email);
}

STDMETHODIMP CWPXEncryptAccessListConstructor::GetErrorURL(BSTR* URL)
{
    return CopyText(errorUrl_, URL);
}

STDMETHODIMP CWPXEncryptAccessListConstructor::put_AuthUserName(BSTR newVal)
{
    userName_ = KrBase::UTF8StringFromW(std::u16string(platform::com::BstrView(newVal)));
    return S_OK;
}

STDMETHODIMP CWPXEncryptAccessListConstructor::put_AuthPassword(BSTR newVal)
{
    // Zeroes the old password first, since assignment could release its buffer with the characters
    // still in it.
    WipePassword();
    password_ = KrBase::UTF8StringFromW(std::u16string(platform::com::BstrView(newVal)));
    return S_OK;
}

void CWPXEncryptAccessListConstructor::WipePassword()
{
    Wipe(password_);
}

// Runs the worker and translates its exceptions into an error code, so none of them crosses the
// COM boundary. It leaves the state as validated or as failed, and sets validated only after both
// results are stored.
void CWPXEncryptAccessListConstructor::Validate()
{
    using W = KrCreateWPXFromCLEARAccessList;
    error_ = ealcErrNone;
    state_ = ealcValidating;
    // Declared outside the try because the handlers read the failing address from it. The
    // exceptions they name come out of Run, so the worker exists by then.
    std::unique_ptr<W> worker;
    try {
        worker = std::make_unique<W>(std::list<std::u16string>(decryptorEmails_.begin(), decryptorEmails_.end()),
                                     encryptorEmail_, StoreOf(storage_), parent_, userName_, password_);
        // The worker holds the only copy while it runs.
        WipePassword();
        worker->Run();
        decryptors_ = worker->Decryptors();
        encryptor_ = worker->Encryptor();
        // Guards what the list relies on: an encryptor, and exactly one identity for each address
        // collected. Three addresses with two identities would count as an unexpected error.
        if (!encryptor_ || decryptors_.size() != decryptorEmails_.size()) throw W::UnexpectedException();
        state_ = ealcValidated;
        return;
    } catch (const W::MissingCreatorException&) {
        error_ = ealcErrNoEncryptorEmailAddress;
    } catch (const W::MissingStorageException&) {
        error_ = ealcErrInvalidStorage;
    } catch (const W::ServerRequiresPasswordException&) {
        error_ = ealcErrKeyServerRequiresPassword;
        errorEmail_ = worker->FailingEmail();
    } catch (const W::ServerRequiresTokenException&) {
        error_ = ealcErrKeyServerRequiresToken;
        errorEmail_ = worker->FailingEmail();
        errorUrl_ = worker->RedirectUrl();
    } catch (const W::GeneralException&) {
        error_ = ealcErrGeneral;
        errorEmail_ = worker->FailingEmail();
    } catch (...) {
        error_ = ealcErrUnexpected;
    }
    WipePassword();
    state_ = ealcValidationDidError;
}

// ---------------------------------------------------------------------------------------------
// CWPXFromCLEAR
// ---------------------------------------------------------------------------------------------
CWPXFromCLEAR::CWPXFromCLEAR(platform::com::ServerModule* module) : Object(module) {}

CWPXFromCLEAR::~CWPXFromCLEAR()
{
    WipePassword();
}

const platform::com::DispatchTable<CWPXFromCLEAR>& CWPXFromCLEAR::Members()
{
    using T = CWPXFromCLEAR;
    static const platform::com::DispatchTable<T> table{
        krcom3::Putter<T, VT_DISPATCH>(u"IBEStorage", 1, &T::put_IBEStorage),
        krcom3::StreamPutter<T>(u"WPXStream", 2, &T::put_WPXStream),
        krcom3::StreamPutter<T>(u"CLEARStream", 3, &T::put_CLEARStream),
        krcom3::Putter<T, VT_DISPATCH>(u"WPXEncryptAccessList", 4, &T::put_WPXEncryptAccessList),
        krcom3::Property<T, VT_I4>(u"RunState", 5, &T::get_RunState, &T::put_RunState),
        krcom3::Getter<T, VT_I4>(u"Error", 6, &T::get_Error),
        krcom3::Putter<T, VT_BSTR>(u"CLEARFilename", 7, &T::put_CLEARFilename),
        krcom3::Getter<T, VT_BSTR>(u"WPXFilename", 8, &T::get_WPXFilename),
        krcom3::Putter<T, VT_I8>(u"ParentHwnd", 9, &T::put_ParentHwnd),
        krcom3::Putter<T, VT_BSTR>(u"AuthUserName", 10, &T::put_AuthUserName),
        krcom3::Putter<T, VT_BSTR>(u"AuthPassword", 11, &T::put_AuthPassword),
    };
    return table;
}

// Accepts null and objects of another kind, and stores null for both. The mistake shows only at
// the run, as wpxfcErrInvalidStorage, whereas the constructor object refuses such a storage at
// once.
STDMETHODIMP CWPXFromCLEAR::put_IBEStorage(IDispatch* newVal)
{
    if (state_ != wpxfcAccepting) return E_FAIL;
    ComPtr<IIBEStorage> storage;
    if (newVal) newVal->QueryInterface(IID_IIBEStorage, reinterpret_cast<void**>(&storage));
    storage_ = std::move(storage);
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::put_WPXStream(IStream* newVal)
{
    if (state_ != wpxfcAccepting) return E_FAIL;
    wpx_ = ComPtr<IStream>(newVal);
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::put_CLEARStream(IStream* newVal)
{
    if (state_ != wpxfcAccepting) return E_FAIL;
    clear_ = ComPtr<IStream>(newVal);
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::put_WPXEncryptAccessList(IDispatch* newVal)
{
    if (state_ != wpxfcAccepting) return E_FAIL;
    ComPtr<IWPXEncryptAccessList> list;
    if (newVal) newVal->QueryInterface(IID_IWPXEncryptAccessList, reinterpret_cast<void**>(&list));
    // A null and an object that is no access list both end up as null here, so the run gives them
    // the same error. Either one also replaces a list set earlier.
    list_ = std::move(list);
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::get_RunState(WPXFromCLEARRunState* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = state_;
    return S_OK;
}

// Drives the object: accepting resets it and done runs the encryption. The states that only a run
// may set are refused, and numbers outside the enum are ignored with S_OK.
STDMETHODIMP CWPXFromCLEAR::put_RunState(WPXFromCLEARRunState newVal)
{
    switch (newVal) {
        // A reset drops the inputs and the output name, so they must all be set again. The user
        // name, a password not yet used and the last error code stay.
        case wpxfcAccepting:
            storage_ = nullptr;
            wpx_ = nullptr;
            clear_ = nullptr;
            list_ = nullptr;
            clearFilename_.Reset();
            wpxFilename_.Reset();
            parent_ = nullptr;
            state_ = wpxfcAccepting;
            return S_OK;
        case wpxfcEncryptDone:
            if (state_ == wpxfcAccepting) {
                // Set before the work starts, so that a call arriving during the run finds the
                // inputs closed and does not start a second one.
                state_ = wpxfcEncrypting;
                Encrypt();
                return S_OK;
            }
            // Asking again during or after a successful run is harmless and writes nothing more.
            // After an error or a cancel it is refused until the object is reset to accepting.
            return state_ == wpxfcEncrypting || state_ == wpxfcEncryptDone ? S_OK : E_INVALIDARG;
        case wpxfcEncrypting:
        case wpxfcEncryptError:
        case wpxfcEncryptCancel:
            return E_INVALIDARG;
        default:
            return S_OK;
    }
}

STDMETHODIMP CWPXFromCLEAR::get_Error(WPXFromCLEARError* pVal)
{
    if (!pVal) return E_INVALIDARG;
    *pVal = error_;
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::put_CLEARFilename(BSTR newVal)
{
    if (!newVal) return E_INVALIDARG;
    if (state_ != wpxfcAccepting) return E_FAIL;
    // An empty name is accepted here and refused only by the run, with the clear stream's error.
    return CopyIn(newVal, clearFilename_) ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CWPXFromCLEAR::get_WPXFilename(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return wpxFilename_.CopyTo(pVal);
}

STDMETHODIMP CWPXFromCLEAR::put_ParentHwnd(LONGLONG newVal)
{
    if (state_ != wpxfcAccepting) return E_FAIL;
    parent_ = reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<uint32_t>(newVal)));
    return S_OK;
}

STDMETHODIMP CWPXFromCLEAR::put_AuthUserName(BSTR newVal)
{
    // Not tied to the run state, unlike the inputs above. A null clears the name.
    return CopyIn(newVal, userName_) ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CWPXFromCLEAR::put_AuthPassword(BSTR newVal)
{
    // Wiped first because CopyIn would only free the old string. If the copy then fails, no
    // password is left.
    WipePassword();
    return CopyIn(newVal, password_) ? S_OK : E_OUTOFMEMORY;
}

void CWPXFromCLEAR::WipePassword()
{
    Wipe(password_);
}

// Checks the inputs, writes the file and records the outcome in state_ and error_. The order of
// the checks decides which error is seen: storage, access list, clear stream, its length, the
// name, then the output stream. With nothing set, the storage error is reported. All of them come
// before the writer exists, so a refused run writes nothing.
void CWPXFromCLEAR::Encrypt()
{
    struct Failed {
        WPXFromCLEARError code;
    };
    try {
        std::shared_ptr<KrStored> store = StoreOf(storage_);
        if (!store) throw Failed{wpxfcErrInvalidStorage};
        std::pair<std::shared_ptr<ToskIdentity>, std::list<std::shared_ptr<ToskIdentity>>> access;
        try {
            access = GlobalTools::AccessListFromWPXEncryptAccessList(list_.Get());
        } catch (...) {
            throw Failed{wpxfcErrInvalidAccessList};
        }
        // Covers the run with no list set, for which the conversion returns an empty pair and does
        // not throw.
        if (!access.first) throw Failed{wpxfcErrInvalidAccessList};
        if (!clear_) throw Failed{wpxfcErrInvalidCLEARStream};
        IStreamInput input(clear_.Get());
        STATSTG stat{};
        // STATFLAG_NONAME keeps the stream from allocating a name that would have to be freed
        // here; only the size is needed.
        if (FAILED(clear_->Stat(&stat, STATFLAG_NONAME))) throw Failed{wpxfcErrUnexpected};
        // The format holds the clear length in 32 bits: a longer stream is refused, not cut.
        if (stat.cbSize.QuadPart > std::numeric_limits<uint32_t>::max()) throw Failed{wpxfcErrUnexpected};
        // The name goes into the file, and a file without one is refused by every reader: a run
        // without it would answer done for a file that never opens.
        const std::u16string name(clearFilename_.View());
        if (name.empty()) throw Failed{wpxfcErrInvalidCLEARStream};
        if (!wpx_) throw Failed{wpxfcErrInvalidWPXStream};
        IStreamOutput output(wpx_.Get());
        KrWPXFromClear writer(access.first, store, std::move(access.second), &input,
                              static_cast<uint32_t>(stat.cbSize.QuadPart), name, &output, userName_.Str(),
                              password_.Str());
        // The writer has been given the credentials by now, so the object's own copy is gone
        // before the long part of the run.
        WipePassword();
        writer.Run(true);
        output.flush();
        // A failed write can show up only as the stream's state, so it is tested after the flush
        // has pushed out what was still buffered. Without this test a cut-off file could be
        // reported as done.
        if (!output) throw Failed{wpxfcErrUnexpected};
        // The writer's own name is preferred; if it gives none, the suffix is added to the clear
        // name, so x becomes x.wpx.
        wpxFilename_ = Bstr(writer.OutputName().empty() ? name + u".wpx" : writer.OutputName());
        state_ = wpxfcEncryptDone;
    } catch (const Failed& failed) {
        error_ = failed.code;
    } catch (const ToskException& e) {
        // A refused login gets its own code so that a script can ask for credentials, reset the
        // object and try again.
        error_ = e.Code() == TN_ERROR_AUTHORIZATION_DENIED ? wpxfcErrKeyServerRequiresPassword : wpxfcErrGeneral;
    } catch (...) {
        error_ = wpxfcErrUnexpected;
    }
    // The handlers set only the error code, so a state short of done here means the run failed. A
    // successful run leaves error_ untouched, so its value counts only in the error state.
    if (state_ != wpxfcEncryptDone) state_ = wpxfcEncryptError;
    // The run has ended: the key server's password is not kept past it.
    WipePassword();
}
