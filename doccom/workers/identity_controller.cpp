// The identity tasks of the document server and their runs behind the wait dialog.
#include "doccom/ToskIdentityController.h"

#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrThreadCancel.h"
#include "doccom/KrWorkerController.h"
#include "doccom/WebBrowserAuthController.h"
#include "doccom/WinInetHttpProvider.h"
#include "platform/inet.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrServerFault.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "tn/status.h"

namespace {

using C = ToskIdentityController;

// The TN_ERROR_ASYNC_DOWNLOAD case of PrepareIdentityKeys is the other end of this: it reads that
// address from the exception's redirect-url property.
constexpr uint32_t kAsyncDownloadFlags = 2;  // a browser sign-in ends the download with its address

// A fresh identity manager whose downloads go through a provider bound to the window.
std::shared_ptr<KrIdentityManager> NewManager(HWND window, const std::shared_ptr<ToskLib>& lib,
                                              const std::shared_ptr<KrStored>& store)
{
    std::shared_ptr<ToskTransport> transport = NewWinInetTransport(
        window, *lib, static_cast<uint32_t>(store->GetKeyDownloadTransportTimeout()), kAsyncDownloadFlags);
    if (!transport) throw C::UnexpectedException();
    auto manager = std::make_shared<KrIdentityManagerImpl>();
    manager->SetUser({});
    manager->SetStored(store);
    manager->SetTransport(transport);
    return manager;
}

bool Online()
{
    DWORD flags = 0;
    // Tells only how this machine sees its own connection, not whether a server answers. Windows
    // can report a connection while it is set to work offline, so a true result with
    // INTERNET_CONNECTION_OFFLINE set still counts as not online.
    return InternetGetConnectedState(&flags, 0) && !(flags & INTERNET_CONNECTION_OFFLINE);
}

}  // namespace

void ToskIdentityController::BroadcastKeyStoreChange()
{
    // Asked each time: a kept identifier would outlive a change of the platform root.
    const UINT message = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    // A failed registration gives 0, which is WM_NULL and would tell nobody anything. Posting does
    // not wait for the receiving windows, so one that hangs cannot hold up the task.
    if (message != 0) PostMessageW(HWND_BROADCAST, message, 0, 0);
}

// Leaves by an exception on every path, and both lookups rely on that: were it to return, their
// catch blocks would fall through with an empty identity and report a missing district whatever
// the cause was.
void ToskIdentityController::ThrowForLookupStatus(HWND window, int status, const std::u16string& address)
{
    switch (status) {
        // In a lookup a denial is about the address, so it names the address; PrepareIdentityKeys
        // reads the same status as a missing key.
        case TN_ERROR_AUTHORIZATION_DENIED:
            throw NoDistrictException(address);
        case TN_ERROR_NETWORK_CONNECT:
        case TN_ERROR_URL:
            // The network is there but the district's server does not answer: its silence, not the
            // network's.
            if (Online()) throw KeyServerUnreachableException();
            throw NetworkException();
        default: {
            const std::u16string text = u"Encryption error number " + KrBase::WStringFromA(std::to_string(status));
            // The exception thrown next carries no number, so the box is the place where the user
            // sees it: status 1234 reads "Encryption error number 1234". The call blocks until the
            // box is closed.
            MessageBoxW(window, text.c_str(), u"Error", MB_OK);
            throw UnexpectedException();
        }
    }
}

// Looks the addresses up one after the other with one manager and returns the identities in the
// order of the addresses; an address given twice is looked up twice. It is all or nothing: the
// first failure throws and the identities found so far are dropped. An empty list returns before a
// transport is made and without a broadcast.
ToskIdentityController::IdentityList ToskIdentityController::getToskIdentitiesFederated(
    HWND window, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store, std::list<std::u16string> addresses)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.getToskIdentitiesFederated");
    if (!window || !store || !lib) throw UnexpectedException();
    IdentityList result;
    if (addresses.empty()) return result;
    std::shared_ptr<KrIdentityManager> manager = NewManager(window, lib, store);
    for (const std::u16string& address : addresses) {
        // Asked before each address, so a cancel between two lookups ends the list there and
        // surfaces as UserException, not as a shorter result.
        if (IsThreadCancelRequested()) throw UserException();
        if (!KrBase::IsValidEmailAddress(address)) throw InvalidEmailAddressException(address);
        std::shared_ptr<ToskIdentity> identity;
        try {
            identity = manager->GetIdentityForEncryption(address, false);
        } catch (const ToskException& e) {
            ThrowForLookupStatus(window, e.Code(), address);
        }
        if (!identity) throw NoDistrictException(address);
        result.push_back(std::move(identity));
    }
    BroadcastKeyStoreChange();
    return result;
}

// Does for one address what the list task does for many, but checks the address before it builds a
// manager. Only ToskException is translated; other exceptions of the lookup pass through as they
// are.
std::shared_ptr<ToskIdentity> ToskIdentityController::GetIdentityForEncryption(HWND window,
                                                                               std::shared_ptr<ToskLib> lib,
                                                                               std::shared_ptr<KrStored> store,
                                                                               std::u16string address)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.GetIdentityForEncryption");
    if (!window || !store || !lib) throw UnexpectedException();
    if (!KrBase::IsValidEmailAddress(address)) throw InvalidEmailAddressException(address);
    std::shared_ptr<KrIdentityManager> manager = NewManager(window, lib, store);
    std::shared_ptr<ToskIdentity> identity;
    try {
        identity = manager->GetIdentityForEncryption(address, true);
    } catch (const ToskException& e) {
        ThrowForLookupStatus(window, e.Code(), address);
    }
    // No identity means that no district serves the address, as in the list task.
    if (!identity) throw NoDistrictException(address);
    BroadcastKeyStoreChange();
    return identity;
}

// Common path of both Prepare methods. It fetches the decryption key, then on request the signing
// key, and turns toolkit statuses into the controller's exceptions, so that callers need not know
// the status codes. The store is synchronized and the change broadcast only when the keys were
// prepared or the browser sign-in succeeded; every other status leaves by an exception before
// that.
void ToskIdentityController::PrepareIdentityKeys(HWND window, std::shared_ptr<ToskLib> lib,
                                                 std::shared_ptr<KrStored> store,
                                                 std::shared_ptr<ToskIdentity> identity, bool alsoForSigning)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.PrepareIdentityKeys");
    if (!window || !store || !lib || !identity) throw UnexpectedException();
    const std::u16string name = KrBase::WStringFromA(identity->CommonName());
    std::shared_ptr<KrIdentityManager> manager = NewManager(window, lib, store);
    try {
        const std::string encoding = identity->Encoding();
        if (encoding.empty()) throw UnexpectedException();
        manager->PrepareIdentityForDecryption(encoding);
        // Reached only when the decryption key was prepared, since a failure above jumps to the
        // handlers.
        if (alsoForSigning) manager->PrepareIdentityForSigning(identity);
    } catch (ToskException& e) {
        trace.WriteAt(2, FormatString("Key preparation failed with status %d", e.Code()));
        switch (e.Code()) {
            case TN_ERROR_GENERAL:
                throw GeneralException();
            case TN_ERROR_DISTRICT_NOT_VERIFIED:
                throw UntrustedDistrictException();
            case TN_ERROR_AUTHORIZATION_DENIED:
                throw NoKeyForIdentityException(name);
            case TN_ERROR_UNKNOWN_DISTRICT:
            case TN_ERROR_TIMEOUT:
                throw MissingParameterException();
            case TN_ERROR_NETWORK_CONNECT:
            case TN_ERROR_URL:
                if (Online()) throw KeyServerUnreachableException();
                throw NetworkException();
            case TN_ERROR_DOWNLOAD_FAILURE:
                throw UserException();
            case TN_ERROR_UNMATCHED_KEY_PAIR:
                // Refused before it was kept: told, and nothing of the answer was stored.
                KrNoteServerFault("The key server's answer holds a key that is not " + KrBase::UTF8StringFromW(name) +
                                  "'s. It was refused and nothing was stored; tell your administrator.");
                throw GeneralException();
            case TN_ERROR_INVALID_INPUT_LENGTH:
                // An answer longer than its kind can hold (the HTTP provider noted it).
                throw GeneralException();
            case TN_ERROR_ASYNC_DOWNLOAD: {
                // The district wants the user to sign in in the browser; the keys arrive from
                // outside while the dialogs watch the store, and signing is not prepared then.
                WebBrowserAuthController auth(window, KrBase::WStringFromUTF8(e.Property("redirect-url")), store,
                                              identity);
                // A sign-in that does not succeed counts as the user's own stop. After a
                // successful one the break leads on to the synchronizing and the broadcast below,
                // as if the keys had come by the direct download.
                if (!auth.Run()) throw UserException();
                break;
            }
            default:
                throw UnexpectedException();
        }
    } catch (const AnyException&) {
        // Keeps the controller's own exceptions, such as the one for an empty encoding, from being
        // flattened into UnexpectedException by the handler below. Exceptions thrown inside the
        // ToskException handler do not come here, because handlers of one try block do not guard
        // each other.
        throw;
    } catch (...) {
        throw UnexpectedException();
    }
    // A protect goes on with the keys it fetched; that the store could not record them is said.
    if (alsoForSigning && manager->KeyStatusUnsaved())
        GlobalTools::ShowRecordNotSaved(window, GlobalTools::UserStore::keyStore, IDS_WHAT_KEY_STATUS, name);
    // Comes before the broadcast, so that a window which reacts by reading the store does so after
    // the synchronizing.
    store->SynchronizeData();
    BroadcastKeyStoreChange();
}

// Failure is told by exception alone, so the result is true whenever the method returns. The
// progress variant passes this value through its bool controller.
bool ToskIdentityController::PrepareIdentityForDecryption(HWND window, std::shared_ptr<ToskLib> lib,
                                                          std::shared_ptr<KrStored> store,
                                                          std::shared_ptr<ToskIdentity> identity)
{
    PrepareIdentityKeys(window, std::move(lib), std::move(store), std::move(identity), false);
    return true;
}

// Prepares the decryption key as well as the signing key: the last argument adds signing to the
// common path and does not replace anything in it.
bool ToskIdentityController::PrepareIdentityForEncryption(HWND window, std::shared_ptr<ToskLib> lib,
                                                          std::shared_ptr<KrStored> store,
                                                          std::shared_ptr<ToskIdentity> identity)
{
    PrepareIdentityKeys(window, std::move(lib), std::move(store), std::move(identity), true);
    return true;
}

std::shared_ptr<ToskIdentity> ToskIdentityController::GetPreparedIdentity(HWND window, std::shared_ptr<ToskLib> lib,
                                                                          std::shared_ptr<KrStored> store,
                                                                          std::u16string address)
{
    // The library and the store are copied here because the second step still needs them; the
    // address is used for the last time and can be moved.
    std::shared_ptr<ToskIdentity> identity = GetIdentityForEncryption(window, lib, store, std::move(address));
    if (!identity) throw UnexpectedException();
    PrepareIdentityForEncryption(window, std::move(lib), std::move(store), identity);
    return identity;
}

namespace {

// Runs the task behind the wait dialog; the controller's own failures become the identity
// controller's.
template <class Controller>
auto RunWithProgress(HWND parent, UINT messageId, typename Controller::Task task)
{
    Controller controller(parent, KrCOM3Resources().LoadString(IDS_PLEASE_WAIT),
                          KrCOM3Resources().LoadString(messageId), std::move(task));
    try {
        // Only the worker controller's own two exception types are translated, as they are
        // distinct from those of the identity controller. Whatever else Execute throws goes on to
        // the caller unchanged. The user's stop is caught first to keep it apart from the general
        // failure.
        return controller.Execute();
    } catch (const typename Controller::UserException&) {
        throw C::UserException();
    } catch (const typename Controller::AnyException&) {
        throw C::UnexpectedException();
    }
}

}  // namespace

void ToskIdentityController::PrepareIdentityForDecryptionWithProgress(HWND parent, std::shared_ptr<ToskLib> lib,
                                                                      std::shared_ptr<KrStored> store,
                                                                      std::shared_ptr<ToskIdentity> identity)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.PrepareIdentityForDecryptionWithProgress");
    try {
        // With the key already at hand no dialog appears and nothing is downloaded. A null store
        // or identity is not reported here: it falls through to the task, where
        // PrepareIdentityKeys throws UnexpectedException.
        if (store && identity && store->HaveDecryptionKeyForIdentity(*identity)) return;
    } catch (...) {
        // A store that cannot tell is taken as one without the key: the download decides.
    }
    using Controller = KrWorkerController<bool, NoDistrictException, KeyServerUnreachableException, NetworkException,
                                          NoKeyForIdentityException, UserException, MissingParameterException,
                                          UntrustedDistrictException, std::exception>;
    // The shared pointers are captured by value, so the task keeps its objects alive by itself.
    // The controller is captured as a bare pointer and must outlive the run. The task works with
    // the window it is handed, not with the parent.
    RunWithProgress<Controller>(parent, IDS_DOWNLOADING_KEYS, [this, lib, store, identity](HWND window) {
        return PrepareIdentityForDecryption(window, lib, store, identity);
    });
}

std::shared_ptr<ToskIdentity> ToskIdentityController::GetPreparedIdentityWithProgress(HWND parent,
                                                                                      std::shared_ptr<ToskLib> lib,
                                                                                      std::shared_ptr<KrStored> store,
                                                                                      std::u16string address)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.GetPreparedIdentityWithProgress");
    using Controller =
        KrWorkerController<std::shared_ptr<ToskIdentity>, UserException, NoDistrictException, NoKeyForIdentityException,
                           NetworkException, KeyServerUnreachableException, InvalidEmailAddressException,
                           MissingParameterException, UntrustedDistrictException, std::exception>;
    // Both steps, lookup and key download, run as one task behind one dialog, so the second cannot
    // start without the identity of the first.
    std::shared_ptr<ToskIdentity> identity = RunWithProgress<Controller>(
        parent, IDS_DOWNLOADING_KEYS,
        [this, lib, store, address](HWND window) { return GetPreparedIdentity(window, lib, store, address); });
    if (!identity) throw UnexpectedException();
    return identity;
}

ToskIdentityController::IdentityList ToskIdentityController::getToskIdentitiesFederatedWithProgress(
    HWND parent, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store, std::list<std::u16string> addresses)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.ToskIdentityController.getToskIdentitiesFederatedWithProgress");
    using Controller = KrWorkerController<IdentityList, UserException, NoDistrictException, NetworkException,
                                          KeyServerUnreachableException, InvalidEmailAddressException, std::exception>;
    // The exception types listed above are those the lookup throws, apart from
    // UnexpectedException; there is none for a missing key, as no key is fetched here. Keep the
    // list in step when the lookup gains a new one.
    return RunWithProgress<Controller>(parent, IDS_LOADING_DISTRICTS, [this, lib, store, addresses](HWND window) {
        return getToskIdentitiesFederated(window, lib, store, addresses);
    });
}
