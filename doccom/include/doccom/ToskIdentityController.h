// The document server's identity work that needs the key servers: the identities of the addresses
// to encrypt for, and an identity's keys made local for decrypting and signing. Each task builds
// a fresh identity manager over a transport whose HTTP exchanges go through a WinInetHttpProvider
// bound to the caller's window (so prompts appear in front of it and a wait dialog's Cancel stops
// them), runs one manager operation and turns toolkit statuses into the exceptions below. The
// operations ending in WithProgress run a task on a worker behind the modal wait dialog and give
// its result or declared exception back on the caller's thread.
//
// The class holds nothing: callers make a temporary and call one operation. Keys stored before a
// failure or a cancel stay stored. After each task the key-store message is posted to all
// top-level windows.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>

#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class ToskLib;

class ToskIdentityController {
public:
    class AnyException : public std::exception {};
    class UserException : public AnyException {};
    class UnexpectedException : public AnyException {};
    class NetworkException : public AnyException {};
    class KeyServerUnreachableException : public AnyException {};
    class MissingParameterException : public AnyException {};
    class GeneralException : public AnyException {};
    class UntrustedDistrictException : public AnyException {};
    class InvalidEmailAddressException : public AnyException {
    public:
        explicit InvalidEmailAddressException(std::u16string address) : emailAddress(std::move(address)) {}
        std::u16string emailAddress;
    };
    class NoDistrictException : public AnyException {
    public:
        explicit NoDistrictException(std::u16string address) : emailAddress(std::move(address)) {}
        std::u16string emailAddress;
    };
    class NoKeyForIdentityException : public AnyException {
    public:
        explicit NoKeyForIdentityException(std::u16string name) : identityName(std::move(name)) {}
        std::u16string identityName;  // the identity's common name
    };

    using IdentityList = std::list<std::shared_ptr<ToskIdentity>>;

    // The window owns prompts and message boxes and must not be null; library and store must be
    // set. Every operation fails with UnexpectedException before anything is made otherwise.

    // One identity per address, in order. An empty list returns at once. Stops at the first
    // failing address: InvalidEmailAddressException or NoDistrictException naming it,
    // NetworkException, UserException on a cancel between addresses; any other toolkit failure
    // is shown in a message box ("Encryption error number N") and ends as UnexpectedException.
    IdentityList getToskIdentitiesFederated(HWND window, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store,
                                            std::list<std::u16string> addresses);
    // The identity of one address, never empty (NoDistrictException naming it when the manager
    // has none); failures as above.
    std::shared_ptr<ToskIdentity> GetIdentityForEncryption(HWND window, std::shared_ptr<ToskLib> lib,
                                                           std::shared_ptr<KrStored> store, std::u16string address);
    // The identity's decryption keys (and signing key and certificate when asked) in the store,
    // with the browser sign-in a district may demand.
    void PrepareIdentityKeys(HWND window, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store,
                             std::shared_ptr<ToskIdentity> identity, bool alsoForSigning);

    // Tasks over the three operations above; they pass every exception on unchanged.
    bool PrepareIdentityForDecryption(HWND window, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store,
                                      std::shared_ptr<ToskIdentity> identity);
    bool PrepareIdentityForEncryption(HWND window, std::shared_ptr<ToskLib> lib, std::shared_ptr<KrStored> store,
                                      std::shared_ptr<ToskIdentity> identity);
    std::shared_ptr<ToskIdentity> GetPreparedIdentity(HWND window, std::shared_ptr<ToskLib> lib,
                                                      std::shared_ptr<KrStored> store, std::u16string address);

    // The user's own identity of an address with its keys local.
    std::shared_ptr<ToskIdentity> GetUserIdentity(HWND window, std::shared_ptr<ToskLib> lib,
                                                  std::shared_ptr<KrStored> store, std::u16string address)
    {
        return GetPreparedIdentity(window, std::move(lib), std::move(store), std::move(address));
    }

    // Behind the wait dialog owned by `parent`. A cancel in the dialog is UserException, another
    // failure of the dialog UnexpectedException; a declared exception of the task comes back as
    // it was thrown, an undeclared one as a plain std::exception.
    // Returns at once, with no dialog and no thread, when the store already holds the key.
    void PrepareIdentityForDecryptionWithProgress(HWND parent, std::shared_ptr<ToskLib> lib,
                                                  std::shared_ptr<KrStored> store,
                                                  std::shared_ptr<ToskIdentity> identity);
    std::shared_ptr<ToskIdentity> GetPreparedIdentityWithProgress(HWND parent, std::shared_ptr<ToskLib> lib,
                                                                  std::shared_ptr<KrStored> store,
                                                                  std::u16string address);
    std::shared_ptr<ToskIdentity> GetUserIdentityWithProgress(HWND parent, std::shared_ptr<ToskLib> lib,
                                                              std::shared_ptr<KrStored> store, std::u16string address)
    {
        return GetPreparedIdentityWithProgress(parent, std::move(lib), std::move(store), std::move(address));
    }
    IdentityList getToskIdentitiesFederatedWithProgress(HWND parent, std::shared_ptr<ToskLib> lib,
                                                        std::shared_ptr<KrStored> store,
                                                        std::list<std::u16string> addresses);

    // What the list and single tasks make of a toolkit status met for `address` (the message box
    // included); never returns.
    [[noreturn]] static void ThrowForLookupStatus(HWND window, int status, const std::u16string& address);
    // Posts the key-store message to all top-level windows.
    static void BroadcastKeyStoreChange();
};
