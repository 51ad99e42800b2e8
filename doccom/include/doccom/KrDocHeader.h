// An Office-document access header in memory: the header, one user's item in it and one stored
// access block before anything is decrypted, all immutable and shared through shared pointers;
// and the reader that takes the header out of a document's header stream.
//
// The header stream is a 32-bit little-endian byte count, then that many bytes of UTF-16LE text
// ending in a NUL character. The reader takes only an even count that the stream holds in full
// and that stays within kMaxDocHeaderBytes: any other count, like 0, reads as no header.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "doccom/KrDocRights.h"
#include "platform/com.h"
#include "platform/msxml.h"

class ToskLib;
class ToskIdentity;

// A user as the header's dialogs see one: the address and the user type.
using DocUserPair = std::pair<std::u16string, IBEDocUserType>;

class KrDocHeaderItem {
public:
    KrDocHeaderItem(bool nonOwner, std::shared_ptr<ToskLib> library, std::shared_ptr<ToskIdentity> identity,
                    std::u16string contentKey, std::u16string accessKey, std::u16string rights,
                    std::u16string outerBits, std::u16string ablockXml);
    ~KrDocHeaderItem();

    bool NonOwner() const { return nonOwner_; }
    const std::shared_ptr<ToskLib>& Library() const { return library_; }
    const std::shared_ptr<ToskIdentity>& Identity() const { return identity_; }
    // Base64 texts of the document's content key and, where the clear block held it, the access key.
    const std::u16string& ContentKey() const { return contentKey_; }
    const std::u16string& AccessKey() const { return accessKey_; }
    // The rights from inside the envelope, and those written outside it.
    const std::u16string& Rights() const { return rights_; }
    const std::u16string& OuterBits() const { return outerBits_; }
    // The whole block element, ready to go into a header.
    const std::u16string& AblockXml() const { return ablockXml_; }
    // The identity's address; empty without an identity.
    std::u16string EmailAddress() const;

private:
    bool nonOwner_;
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<ToskIdentity> identity_;
    std::u16string contentKey_;
    std::u16string accessKey_;
    std::u16string rights_;
    std::u16string outerBits_;
    std::u16string ablockXml_;
};

class KrDocHeader {
public:
    using Items = std::list<std::shared_ptr<KrDocHeaderItem>>;

    KrDocHeader(bool nonOwner, std::shared_ptr<ToskLib> library, Items items,
                std::shared_ptr<KrDocHeaderItem> currentItem, std::u16string headerXml);
    KrDocHeader(const KrDocHeader&) = default;
    KrDocHeader& operator=(const KrDocHeader&) = delete;

    const std::shared_ptr<ToskLib>& Library() const { return library_; }
    const Items& GetItems() const { return items_; }
    const std::shared_ptr<KrDocHeaderItem>& CurrentItem() const { return currentItem_; }
    const std::u16string& HeaderXml() const { return headerXml_; }
    bool NonOwner() const { return nonOwner_; }
    // The current item's content key (empty without a current item).
    std::u16string ContentKey() const;

    // A copy that shares the items.
    static std::shared_ptr<KrDocHeader> Clone(const std::shared_ptr<KrDocHeader>& header);

    // One pair per item in header order (the type from the rights outside the envelope), and the
    // current item's pair ((empty, dutInvalid) when no item is the current one).
    std::pair<std::list<DocUserPair>, DocUserPair> GetUserList() const;
    std::list<std::u16string> GetUserEmails() const;
    // An item matches when its address equals the pair's, case-blind, and its user type is the
    // pair's.
    bool HasUser(const DocUserPair& user) const;
    // The identity of the first matching item; empty when none matches.
    std::shared_ptr<ToskIdentity> FindUserIdentity(const DocUserPair& user) const;

private:
    bool nonOwner_;
    std::shared_ptr<ToskLib> library_;
    Items items_;
    std::shared_ptr<KrDocHeaderItem> currentItem_;
    std::u16string headerXml_;
};

class KrDocAblock {
public:
    KrDocAblock(std::u16string encoding, std::u16string outerBits, std::u16string envelopeText,
                std::u16string ablockXml);

    // The encoding attribute (never empty), the outerbits attribute (may be empty), the element's
    // text (the envelope in Base64) and the element as the parser gives it.
    const std::u16string& Encoding() const { return encoding_; }
    const std::u16string& OuterBits() const { return outerBits_; }
    const std::u16string& EnvelopeText() const { return envelopeText_; }
    const std::u16string& AblockXml() const { return ablockXml_; }

private:
    std::u16string encoding_;
    std::u16string outerBits_;
    std::u16string envelopeText_;
    std::u16string ablockXml_;
};

class KrDocHeaderReader {
public:
    class AnyException : public std::exception {
    public:
        const char* what() const noexcept override { return "document header failure"; }
    };
    class MalformedHeaderException : public AnyException {};

    // Appends the blocks of the header in the stream and keeps its text; every failure is logged
    // and thrown as MalformedHeaderException. A header without blocks is no failure.
    void ReadHeaderFromStream(IStream* stream);
    // The block of one ice:ablock element; empty on any failure (never throws).
    std::shared_ptr<KrDocAblock> ReadAblockNode(IXMLDOMNode* node);

    std::list<std::shared_ptr<KrDocAblock>> Ablocks() const { return ablocks_; }
    std::u16string HeaderXml() const { return headerXml_; }

private:
    std::list<std::shared_ptr<KrDocAblock>> ablocks_;
    std::u16string headerXml_;
};
