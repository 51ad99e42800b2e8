// Making and re-making Office-document access headers: the single-owner header of a new document,
// one user's item, the header rebuilt from a user list with the same keys, and the header text.
// A value object made on the caller's stack for one call; failures are its nested exceptions,
// logged once at the error level before they are thrown.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>

#include "doccom/KrDocHeader.h"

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
    // The header text around the items' blocks, in list order; an item without block text throws
    // UnexpectedException.
    std::u16string EncodeDocHeader(const KrDocHeader::Items& items) const;
};
