// The add-in's one wrapper of its mail-store session: it owns the session and the address book,
// turns recipient rows, senders and address-book entries into SMTP addresses, counts blind copies
// and attachments the encryptor cannot carry, answers directory-group membership (online from the
// directory, offline from the group cache file written at start-up), rewrites a message's
// recipients, and finds the optional entry point of the mail client's extended library.
//
// Everything runs on the mail client's user-interface thread; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/core_library.h"
#include "platform/mapi.h"

// Thrown by GetRecipients when a recipient cannot be turned into SMTP addresses.
class UnresolvedRecipientException {};

// One address of a message's recipients: narrow text in the ANSI code page, and its MAPI
// recipient type (MAPI_TO, MAPI_CC, MAPI_BCC).
struct RecipientEntry {
    std::string address;
    ULONG recipientType = 0;
    friend bool operator==(const RecipientEntry&, const RecipientEntry&) = default;
};
using RecipientArray = std::vector<RecipientEntry>;

// What the signature dialog shows for the selected message.
struct SignatureDialogInfo {
    std::string subject;  // 8-bit, as the message holds it
    std::string signer;
    std::string district;
    std::string message;
    bool valid = false;
};

class KrMapi {
public:
    using Bytes = std::vector<unsigned char>;
    using AddressList = std::vector<std::string>;
    using GroupList = std::vector<std::u16string>;

    // Expansion of nested lists and groups stops this deep (and at a list reached again).
    static constexpr int kMaxNesting = 32;

    KrMapi() = default;
    virtual ~KrMapi();
    KrMapi(const KrMapi&) = delete;
    KrMapi& operator=(const KrMapi&) = delete;

    // Initialises MAPI, keeps `session` (its reference passes to this object; none: logs on with
    // the default profile), starts the restore manager, opens the address book, starts the
    // stored-encrypted watcher, caches the directory groups of the rules and finds the extended
    // library. E_FAIL (after CleanUp) when a step fails.
    virtual HRESULT StartUp(IMAPISession* session);
    // Releases everything once (the watcher restores what is still pending); later calls only log.
    virtual HRESULT CleanUp();
    // Appends every recipient row's SMTP addresses with the row's type. The read's failure is
    // returned; throws UnresolvedRecipientException for a recipient without usable address.
    virtual HRESULT GetRecipients(IMAPITable* recipientTable, RecipientArray& out);
    virtual HRESULT GetBCCRecipientsCount(IMAPITable* recipientTable, int* count);
    // Replaces the message's recipients by `toList` and `ccList` (SMTP one-offs) and keeps each
    // blind-copy recipient whose address is not in `removed`, then saves the message.
    virtual HRESULT ReplaceRecipients(AddressList toList, AddressList ccList, IMessage* message,
                                      const AddressList& removed = {});
    // Fills entries *index on of `addressList` (which has room) with SMTP one-offs of `list`.
    virtual HRESULT PrepareRecipientList(const AddressList& list, ULONG recipientType, ULONG* index,
                                         ADRLIST** addressList);
    // The attachments not attached by value (embedded messages, OLE objects, links).
    virtual HRESULT CheckAttachments(IMessage* message, int* count);
    // The signature dialog for the message selected in the main window: E_INVALIDARG without one.
    virtual HRESULT DisplaySignatureInfo();

    // Senders.
    std::string GetOutlookSenderForEncryption(IMessage* message);
    bool GetSenderSMTPAddressesFromIMessage(IMessage* message, std::string& primary, AddressList* all);
    HRESULT GetRepresentedSender(IMessage* message, AddressList* all, std::string& primary);
    // The profile's own mail user, with a reference; null when there is none.
    IMailUser* CurrentMailUser();
    std::string SMTPAddressFromAccount(IMessage* message);

    // Address-book lookups. `all` is optional and only appended to; `primary` is cleared first.
    // The entry (mail user or distribution list) with a reference, or null.
    IMAPIProp* GetMailUserFromEntryID(ULONG cb, LPENTRYID entryId);
    bool GetAllSMTPAddressesForAnAddrBookEntry(ULONG cb, LPENTRYID entryId, AddressList* all, std::string& primary);
    bool GetAllSMTPAddressesFromMailUser(IMAPIProp* user, AddressList* all, std::string& primary);
    std::string Get_PR_SMTP_ADDRESS_PropertyFromIMailUser(IMAPIProp* user);
    bool GetProxyAddressesFromIMailUser(IMAPIProp* user, AddressList* all, std::string& primary);
    bool GetEntryIDFromMailUser(IMAPIProp* user, Bytes& entryId, ULONG& cb);
    // The global address list's contents table (kept, not referenced for the caller), or null.
    IMAPITable* GetContentTableOfGALFromAddressBook();
    bool GetEntryIDForDisplayNameUsingGAL(const std::u16string& displayName, ULONG& cb, Bytes& entryId);
    bool GetSMTPAddressesForDisplayNameUsingGAL(const std::u16string& displayName, AddressList* all,
                                                std::string& primary);

    // Directory groups. `group` is UTF-8, the addresses ANSI.
    HRESULT IsMemberOfGroup(const char* group, const char* const* addresses, int count, int* isMember);
    void CacheDistributionLists();
    void ReadFromCache();
    bool GetDistributionListMembers(const std::string& group, AddressList& members, bool useOfflineCache);
    bool GetMembersOfADGroupOfEntryID(ULONG cb, LPENTRYID entryId, AddressList& members);
    void GetSMTPAddressesFromUserProps(const SPropValue& smtpValue, const SPropValue& proxyValue, AddressList* all,
                                       std::string& primary);
    bool GetParentADGroupsOfEntryID(ULONG cb, LPENTRYID entryId, GroupList& groups);
    bool GetParentADGroupsOfMailUser(IMAPIProp* user, GroupList& groups);
    void CleanupSenderRecipientEntryIDContext();
    // The group cache file: the application-data folder's "Orvanta/GroupsCache"; empty when that
    // folder is unknown.
    static std::u16string GroupCachePath();

    // Finds WrapCompressedRTFStreamEx: FGetComponentPath of "mapi32.dll" (else of "mapistub.dll"),
    // both loaded only from the system library folder, names the extended library. What it finds
    // is kept; the libraries are never freed. Never throws.
    void LoadExtendedMapi();
    // Null until LoadExtendedMapi found it.
    LPWRAPCOMPRESSEDRTFSTREAMEX WrapCompressedRTFStreamEx() const { return wrapCompressedRtfStreamEx_; }

    IMAPISession* Session() const { return session_; }
    IAddrBook* AddressBook() const { return addressBook_; }

    // The state the directory groups keep.
    bool ADRuleSetup() const { return adRuleSetup_; }
    const std::map<std::string, Bytes>& SenderRecipientEntryIDContext() const { return entryIdCache_; }
    const std::map<std::u16string, AddressList>& ADGroupOfflineCache() const { return offlineCache_; }

    // Shows the signature dialog; the add-in sets it (the dialog is its resource). Subject
    // cleaning belongs to it too.
    static std::function<HRESULT(const SignatureDialogInfo&)>& SignatureDialog();
    // Start and end of the process's restore manager over the session, which the add-in sets (its
    // restores ask the client policy); StartUp makes it unless one exists, CleanUp ends it.
    static std::function<void(IMAPISession*)>& RestoreManagerStartUp();
    static std::function<void()>& RestoreManagerCleanUp();

private:
    struct Expansion;
    using AddressSet = std::set<std::string>;
    // Entry ids already entered, as byte strings.
    using EntrySet = std::set<std::string>;

    AddressSet RecipientsFromXXXRow(const SRow& row, Expansion& expansion);
    std::string RecipientFromEXRow(const SRow& row, Expansion& expansion);
    std::string RecipientFromSMTPRow(const SRow& row);
    AddressSet RecipientsFromDistroRow(const SRow& row, Expansion& expansion);
    std::string RecipientFromEXEntry(ULONG cb, LPENTRYID entryId, int depth);
    std::string RecipientFromOneOffRow(const SRow& row);
    bool MembersOfGroup(ULONG cb, LPENTRYID entryId, AddressList& members, EntrySet& entered, int depth);
    bool ParentGroups(ULONG cb, LPENTRYID entryId, GroupList& groups, EntrySet& entered, int depth);
    bool ParentGroupsOfUser(IMAPIProp* user, GroupList& groups, EntrySet& entered, int depth);
    void CleanupGALData();
    std::string BlindCopyAddress(const SRow& row);
    void RememberEntryId(const std::string& address, ULONG cb, LPENTRYID entryId);

    IMAPISession* session_ = nullptr;   // one reference
    IAddrBook* addressBook_ = nullptr;  // one reference
    // The global address list, opened afresh by each search and kept until the next.
    IABContainer* galRoot_ = nullptr;
    IMAPITable* galHierarchy_ = nullptr;
    IMAPIContainer* gal_ = nullptr;
    IMAPITable* galContents_ = nullptr;

    HMODULE mapi32_ = nullptr;
    HMODULE extendedMapi_ = nullptr;
    HMODULE mapiStub_ = nullptr;
    LPFGETCOMPONENTPATH fGetComponentPath_ = nullptr;
    LPWRAPCOMPRESSEDRTFSTREAMEX wrapCompressedRtfStreamEx_ = nullptr;
    bool cleaned_ = false;
    bool initialized_ = false;  // MAPIInitialize succeeded and is not yet undone

    bool adRuleSetup_ = false;
    std::map<std::string, Bytes> entryIdCache_;           // lower-case address -> entry id
    std::map<std::u16string, AddressList> offlineCache_;  // group -> members
};

// The add-in's one KrMapi, set by its start-up (null before).
extern KrMapi* gKrMapi;

// Stores `value` (converted to the ANSI code page) as the Internet header `headerName` of the
// message, a string named property; false for no message, no name or a failed write.
bool SetInternetHeaderInMessage(IMessage* message, const char16_t* headerName, const std::u16string& value);
