// Making and re-making Office-document access headers: the single-owner header of a new document,
// one user's item, the header rebuilt from a user list with the same keys, and the header text.
// A value object made on the caller's stack for one call; failures are its nested exceptions,
// logged once at the error level before they are thrown.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "doccom/KrDocHeader.h"
#include "platform/ui.h"

class KrStored;
class ToskLib;
class ToskIdentity;

class KrDocHeaderController {
public:
    class AnyException : public std::exception {
    public:
        const char* what() const noexcept override { return "document header controller failure"; }
    };
    class UserException : public AnyException {};
    class UnexpectedException : public AnyException {};
    class MalformedHeaderException : public AnyException {};
    // For callers; the building operations never throw it.
    class GeneralException : public AnyException {};
    // A failed key preparation: the opening asks for the identity again. Never leaves the class.
    class RepeatException : public AnyException {};

    // One user of a list the add-users dialog confirmed: the address as shown (not used here), the
    // rights list and the identity.
    struct UserEntry {
        std::u16string email;
        std::u16string rights;
        std::shared_ptr<ToskIdentity> identity;
    };

    // A new document's header: fresh content and access keys from the library's random object,
    // one item, the owner's.
    std::shared_ptr<KrDocHeader> CreateDocHeaderWithSingleOwner(const std::shared_ptr<ToskLib>& library,
                                                                const std::shared_ptr<ToskIdentity>& owner) const;
    // One user's item under the given keys (raw bytes, 32 each).
    std::shared_ptr<KrDocHeaderItem> CreateDocHeaderItem(const std::shared_ptr<ToskLib>& library,
                                                         const std::shared_ptr<ToskIdentity>& identity,
                                                         const std::string& contentKey, const std::string& accessKey,
                                                         const std::u16string& rights) const;
    // The existing header's current item unchanged, then a fresh block for every entry under the
    // same content and access keys.
    std::shared_ptr<KrDocHeader> CreateDocHeaderFromUserList(const std::shared_ptr<ToskLib>& library,
                                                             const std::shared_ptr<KrDocHeader>& header,
                                                             const std::list<UserEntry>& users) const;
    // A new document's header: the user's default identity as its one owner, then the add-users
    // dialog (new-document mode) for the others. Cancelling either is UserException.
    std::shared_ptr<KrDocHeader> CreateDocHeader(HWND parent, std::shared_ptr<ToskLib> library,
                                                 std::shared_ptr<KrStored> store) const;
    // The add-users dialog over an opened document's header: (the remove-encryption choice, the new
    // header, empty when the dialog made none). The current user's item is kept as it was.
    // Cancelling is UserException.
    std::pair<bool, std::shared_ptr<KrDocHeader>> EditDocHeader(HWND parent, std::shared_ptr<ToskLib> library,
                                                                std::shared_ptr<KrStored> store,
                                                                std::shared_ptr<KrDocHeader> header) const;
    // Opens an existing document's header: the user's block chosen (automatically when the default
    // enrolment matches an owner block, else in the identity choice dialog, which comes back after
    // a failed key download; a key store held by another process meanwhile is told first, in the
    // "Key Store Busy" box, whose Retry chooses again), its key made local, every item rebuilt.
    // Returns the header, whose text is `headerXml` as read, and the content key as the chosen
    // block gave it. Cancelling the dialog is UserException; a block that yields no keys
    // MalformedHeaderException.
    // An owner's header lists a user whose block cannot be opened with the access key, or that
    // carries another content key, without rights (as a non-owner sees every other user), and
    // never uses that block's keys: one damaged block does not lock the owners out.
    std::pair<std::shared_ptr<KrDocHeader>, std::u16string> CreateDocHeaderFromAblocks(
        HWND parent, std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store,
        std::list<std::shared_ptr<KrDocAblock>> ablocks, std::u16string headerXml) const;

    // The header text around the items' blocks, in list order; an item without block text throws
    // UnexpectedException.
    std::u16string EncodeDocHeader(const KrDocHeader::Items& items) const;
};
