// The access blocks of an Office-document header, one at a time and without COM: writing one
// user's block, opening a block with the user's private key or with the document's access key,
// reading a clear block, rebuilding a block's identity and testing whether a block is a given
// user's. Failures are exceptions of the class's own family; nothing is logged here.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "doccom/KrDocRights.h"

class ToskLib;
class ToskIdentity;

class KrDocAblockController {
public:
    class AnyException : public std::exception {
    public:
        const char* what() const noexcept override { return "access block failure"; }
    };
    // Declared for callers; the controller never throws it.
    class UserException : public AnyException {};
    class UnexpectedException : public AnyException {};
    class MalformedAblockException : public AnyException {};

    // Three texts. Building: the block's three lines, the content key and the access key as
    // written into the clear block (empty when none). Opening or parsing: the content key, the
    // access key (empty when the clear block has none) and the rights. Keys are Base64 text.
    struct AblockValues {
        std::u16string first, second, third;
    };

    // What selects blocks: the address and district are lower-cased here; empty texts and
    // dutInvalid match anything.
    struct BlockCriteria {
        BlockCriteria(std::shared_ptr<ToskLib> library, const std::u16string& email, const std::u16string& district,
                      IBEDocUserType userType);
        std::shared_ptr<ToskLib> library;
        std::u16string email;
        std::u16string district;
        IBEDocUserType userType;
    };

    // The identity the Base64 encoding text stands for; empty when the bytes are no identity
    // encoding. Toolkit errors propagate as the object layer's exceptions.
    std::shared_ptr<ToskIdentity> IdentityFromEncoding(const std::shared_ptr<ToskLib>& library,
                                                       const std::u16string& encodingText) const;
    // Its address; empty when no identity results.
    std::u16string EmailFromEncoding(const std::shared_ptr<ToskLib>& library, const std::u16string& encodingText) const;
    // Whole-string, case-blind comparison of address and district, and the user type of the
    // block's rights.
    bool MatchesAblock(const BlockCriteria& criteria, const std::u16string& encodingText,
                       const std::u16string& rights) const;

    // One user's block under the content key (32 bytes), enveloped to the identity under its
    // ablock key (derived from the access key). The clear block carries the access key only when
    // the rights are an owner's: anyone who holds it opens every block of the header. Throws
    // UnexpectedException.
    AblockValues BuildAblock(const std::shared_ptr<ToskLib>& library, const std::shared_ptr<ToskIdentity>& identity,
                             const std::string& contentKey, const std::string& accessKey,
                             const std::u16string& rights) const;
    // Opens the Base64 envelope with its one recipient's private key, which must be in the
    // library's storage. Throws MalformedAblockException or UnexpectedException.
    AblockValues OpenAblock(const std::shared_ptr<ToskLib>& library, const std::u16string& envelopeText) const;
    // Opens another user's block with the document's access key (an owner's way), deriving that
    // user's ablock key from the block's encoding text. Throws as OpenAblock.
    AblockValues OpenAblockWithAccessKey(const std::shared_ptr<ToskLib>& library, const std::u16string& encodingText,
                                         const std::u16string& envelopeText, const std::string& accessKey) const;
    // The three values of a clear block (UTF-8). Throws MalformedAblockException for a missing or
    // empty content key and empty rights, UnexpectedException for anything else.
    AblockValues ParseClearAblock(const std::string& clearAblock) const;

    // The envelope of BuildAblock alone (its bytes), with the Base64 content key and, for an owner,
    // access key in `keys`. Throws UnexpectedException.
    std::string BuildEnvelope(const std::shared_ptr<ToskLib>& library, const std::shared_ptr<ToskIdentity>& identity,
                              const std::string& contentKey, const std::string& accessKey, const std::u16string& rights,
                              AblockValues& keys) const;

private:
    AblockValues Open(const std::shared_ptr<ToskLib>& library, const std::u16string& envelopeText,
                      const std::string* ablockKey) const;
};
