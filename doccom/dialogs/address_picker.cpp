// The address picker over the mail client's address book.
#include "doccom/WPXAddressPicker.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "baselib/KrBase.h"
#include "baselib/KrBaseMapi.h"

using platform::com::ComPtr;

namespace {

// AB_RESOLVE has the dialog resolve typed names before it closes. No Unicode flag is set, so the
// caption and titles in ADRPARM must be 8-bit strings although the fields are LPTSTR.
constexpr ULONG kAddressFlags = DIALOG_MODAL | AB_RESOLVE;
// No profile name is passed at logon, so MAPI_USE_DEFAULT picks the default profile and
// MAPI_LOGON_UI lets MAPI ask when it needs to. MAPI_NEW_SESSION keeps this session apart from a
// shared one, so the destructor can log it off.
constexpr ULONG kLogonFlags = MAPI_LOGON_UI | MAPI_NEW_SESSION | MAPI_EXTENDED | MAPI_USE_DEFAULT;
constexpr int kPrefilledProps = 5;

// An address list from the mail system, freed with FreePadrlist when it goes.
struct AddressList {
    // Owned here. IAddrBook::Address is given the address of this pointer and may replace the
    // list, so whatever it holds at the end is what gets freed.
    LPADRLIST list = nullptr;
    AddressList() = default;
    // A copy would free the same list twice.
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() { FreePadrlist(list); }
};

// A copy of `bytes` tied to `parent`; null when there is no memory.
void* CopyMore(const void* bytes, std::size_t size, void* parent)
{
    void* block = nullptr;
    // `parent` must come from MAPIAllocateBuffer. The new block is freed together with it and must
    // not be freed on its own.
    if (MAPIAllocateMore(static_cast<ULONG>(size), parent, &block) != S_OK || !block) return nullptr;
    std::memcpy(block, bytes, size);
    return block;
}

LPWSTR WideMore(const std::u16string& text, void* parent)
{
    // The terminator is copied too: "SMTP" takes (4 + 1) * 2 = 10 bytes.
    return static_cast<LPWSTR>(CopyMore(text.c_str(), (text.size() + 1) * sizeof(char16_t), parent));
}

// The one-off entry identifier of an SMTP address.
std::string OneOffEntryId(IAddrBook* book, const std::u16string& address)
{
    // CreateOneOff takes non-const strings, hence the local copies. The address doubles as the
    // display name.
    std::u16string name = address, type = u"SMTP", email = address;
    ULONG size = 0;
    LPENTRYID id = nullptr;
    HRESULT hr = book->CreateOneOff(name.data(), type.data(), email.data(), MAPI_UNICODE, &size, &id);
    if (FAILED(hr) || !id || size == 0) {
        MAPIFreeBuffer(id);
        throw std::runtime_error("no one-off entry for a pre-filled address");
    }
    // The identifier is binary and may hold zero bytes, so it is copied by size and not as a C
    // string.
    std::string bytes(reinterpret_cast<const char*>(id), size);
    MAPIFreeBuffer(id);
    return bytes;
}

// The five properties of a pre-filled entry in one block; false when there is no memory.
bool FillEntry(ADRENTRY& entry, ULONG recipientType, const std::u16string& address, const std::string& entryId)
{
    // Each entry gets a block of its own because FreePadrlist frees the property array of every
    // entry separately. The strings and the identifier are tied to this block and go with it.
    void* block = nullptr;
    if (MAPIAllocateBuffer(sizeof(SPropValue) * kPrefilledProps, &block) != S_OK || !block) return false;
    std::memset(block, 0, sizeof(SPropValue) * kPrefilledProps);
    auto* props = static_cast<LPSPropValue>(block);
    // Attached before the copies below are made, so that a failure halfway still leaves the block
    // reachable from the list that frees it.
    entry.rgPropVals = props;
    entry.cValues = kPrefilledProps;
    props[0].ulPropTag = PR_RECIPIENT_TYPE;
    props[0].Value.ul = recipientType;
    props[1].ulPropTag = PR_ADDRTYPE_W;
    props[1].Value.lpszW = WideMore(u"SMTP", block);
    props[2].ulPropTag = PR_DISPLAY_NAME_W;
    props[2].Value.lpszW = WideMore(address, block);
    props[3].ulPropTag = PR_EMAIL_ADDRESS_W;
    props[3].Value.lpszW = WideMore(address, block);
    props[4].ulPropTag = PR_ENTRYID;
    props[4].Value.bin.cb = static_cast<ULONG>(entryId.size());
    props[4].Value.bin.lpb = static_cast<LPBYTE>(CopyMore(entryId.data(), entryId.size(), block));
    // The copies are checked together here: one failed allocation makes the whole entry unusable.
    return props[1].Value.lpszW && props[2].Value.lpszW && props[3].Value.lpszW && props[4].Value.bin.lpb;
}

}  // namespace

// Initialises MAPI and then logs on. Either failure throws, so a constructed object has a session,
// which the other methods use without checking.
WPXAddressPicker::WPXAddressPicker(HWND parent) : log_("DeskvaneDocs.WPXAddressPicker")
{
    log_(KrClassLog::kDebug, "WPXAddressPicker Constructor: Entering.");
    log_(KrClassLog::kDebug, "WPXAddressPicker Constructor: Initializing MAPI session.");
    if (FAILED(MAPIInitialize(nullptr))) {
        log_(KrClassLog::kError, "WPXAddressPicker Constructor: MAPI Initialization failure, exception thrown.");
        throw WPXAddressPickerSessionException();
    }
    log_(KrClassLog::kDebug, "WPXAddressPicker Constructor: Logging on to MAPI session.");
    if (FAILED(MAPILogonEx(reinterpret_cast<ULONG_PTR>(parent), nullptr, nullptr, kLogonFlags, &session_)) ||
        !session_) {
        log_(KrClassLog::kError, "WPXAddressPicker Constructor: MAPI Logon failure, exception thrown.");
        session_.Reset();
        // The initialisation above is paired here, since no destructor will run.
        MAPIUninitialize();
        throw WPXAddressPickerSessionException();
    }
    log_(KrClassLog::kDebug, "WPXAddressPicker Constructor: Exiting.");
}

// The order matters: log off while the session pointer is still valid, release it, and then
// uninitialise MAPI, which must come after its objects are released.
WPXAddressPicker::~WPXAddressPicker()
{
    log_(KrClassLog::kDebug, "WPXAddressPicker Destructor: Logging off MAPI session");
    session_->Logoff(0, 0, 0);
    session_.Reset();
    MAPIUninitialize();
    unresolved_.clear();
}

// Wells without addresses leave nothing to pre-fill, so the dialog starts with a null list, and a
// list that is still null afterwards means that nothing was chosen.
WPXAddressPicker::Result WPXAddressPicker::pickAddress(HWND parent, const std::list<std::u16string>& titles,
                                                       ULONG focus)
{
    std::vector<Well> wells;
    for (const std::u16string& title : titles) wells.push_back({title, {}});
    return pickAddress(parent, wells, focus);
}

// Opens the address book, picks a starting container, describes the wells in ADRPARM, builds a
// list of the pre-filled addresses, shows the dialog and sorts what comes back into one list per
// well. The result has as many lists as there are wells, some perhaps empty, but no lists at all
// when the dialog leaves no address list. Entries without a usable address go to unresolved_ by
// display name.
WPXAddressPicker::Result WPXAddressPicker::pickAddress(HWND parent, const std::vector<Well>& wells, ULONG focus)
{
    log_(KrClassLog::kDebug, "pickAddress: Entering.");
    Result result;
    ComPtr<IAddrBook> book;
    if (FAILED(session_->OpenAddressBook(reinterpret_cast<ULONG_PTR>(parent), nullptr, 0, &book)) || !book) {
        log_(KrClassLog::kError, "pickAddress: No IAddrBook found for session.");
        throw WPXAddressPickerSessionException();
    }
    log_(KrClassLog::kDebug, "pickAddress: IAddrBook found for session.");

    std::string container = KrBaseMapi::GetGlobalAddressListEntryID(book.Get());
    // The personal address book is the fallback when there is no global address list; with
    // neither, the dialog has no container to start in.
    if (container.empty()) container = KrBaseMapi::GetPersonalAddressBookEntryID(book.Get());
    if (container.empty()) {
        log_(KrClassLog::kError, "pickAddress: No address-list eid found in IAddrBook.");
        throw WPXAddressPickerSessionException();
    }

    std::vector<std::string> titles;
    std::vector<LPTSTR> titlePointers;
    std::vector<ULONG> recipientTypes;
    titles.reserve(wells.size());
    for (std::size_t i = 0; i < wells.size(); ++i) {
        titles.push_back(KrBase::AStringFromW(wells[i].title));
        // The index of the well serves as its recipient type, so three wells get 0, 1 and 2. The
        // type of a returned entry then leads straight back to its well.
        recipientTypes.push_back(static_cast<ULONG>(i));
    }
    // Pointers are taken in a second pass, once the vector is complete: a short string keeps its
    // characters inside the object, so moving it would leave its pointer dangling.
    for (std::string& title : titles) titlePointers.push_back(reinterpret_cast<LPTSTR>(title.data()));
    std::string caption = "Select Names: Address Book";
    std::string newEntryTitle = "New Entry Title";

    // The structure only borrows the container bytes, strings and arrays above; they must stay
    // alive and unmoved until Address returns.
    ADRPARM parameters{};
    parameters.cbABContEntryID = static_cast<ULONG>(container.size());
    parameters.lpABContEntryID = reinterpret_cast<LPENTRYID>(container.data());
    parameters.ulFlags = kAddressFlags;
    parameters.lpszCaption = reinterpret_cast<LPTSTR>(caption.data());
    parameters.lpszNewEntryTitle = reinterpret_cast<LPTSTR>(newEntryTitle.data());
    parameters.cDestFields = static_cast<ULONG>(wells.size());
    parameters.nDestFieldFocus = focus;
    parameters.lppszDestTitles = titlePointers.empty() ? nullptr : titlePointers.data();
    parameters.lpulDestComps = recipientTypes.empty() ? nullptr : recipientTypes.data();

    std::vector<std::pair<ULONG, std::u16string>> prefilled;
    for (std::size_t i = 0; i < wells.size(); ++i) {
        // Flattens the wells and keeps each index: wells {a, b}, {} and {c} give (0, a), (0, b)
        // and (2, c).
        for (const std::u16string& address : wells[i].addresses) prefilled.emplace_back(static_cast<ULONG>(i), address);
    }
    std::vector<std::string> entryIds;
    for (const auto& [type, address] : prefilled) entryIds.push_back(OneOffEntryId(book.Get(), address));

    // From here on the list is freed on every way out, including the throws below.
    AddressList chosen;
    if (!prefilled.empty()) {
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(prefilled.size())), &block) != S_OK || !block) {
            throw WPXAddressPickerSessionException();
        }
        // Zeroed so that an entry not yet filled has a null property pointer.
        std::memset(block, 0, CbNewADRLIST(prefilled.size()));
        chosen.list = static_cast<LPADRLIST>(block);
        for (std::size_t i = 0; i < prefilled.size(); ++i) {
            ADRENTRY& entry = chosen.list->aEntries[i];
            // Counted before it is filled: if FillEntry fails, FreePadrlist still visits this
            // entry and frees what it already holds.
            chosen.list->cEntries = static_cast<ULONG>(i + 1);
            if (!FillEntry(entry, prefilled[i].first, prefilled[i].second, entryIds[i]))
                throw WPXAddressPickerSessionException();
        }
    }

    log_(KrClassLog::kDebug, "pickAddress: Displaying the Address Book dialog for the given EntryID.");
    ULONG_PTR window = reinterpret_cast<ULONG_PTR>(parent);
    // Cancel leaves the list as it was: only whether a list exists afterwards decides.
    book->Address(&window, &parameters, &chosen.list);
    if (!chosen.list) {
        log_(KrClassLog::kDebug, "pickAddress: No address selected (User may have cancelled.");
        return result;
    }

    log_(KrClassLog::kDebug,
         FormatString("pickAddress: User selected %lu addresses.", static_cast<unsigned long>(chosen.list->cEntries)));
    std::vector<std::list<std::u16string>> lists(wells.size());
    try {
        for (ULONG i = 0; i < chosen.list->cEntries; ++i) {
            const KrBaseMapi::SelectedRecipient selected =
                KrBaseMapi::GetSelectedRecipientAddress(chosen.list, book.Get(), i);
            const std::u16string address = KrBase::WStringFromA(selected.address);
            // The type is checked against the number of wells before it is used as an index, since
            // an entry may carry a type that belongs to none of them.
            if (!address.empty() && selected.type < wells.size() && KrBase::IsValidEmailAddress(address)) {
                lists[selected.type].push_back(address);
            } else {
                unresolved_.push_back(
                    KrBase::WStringFromA(KrBaseMapi::GetSelectedRecipientDisplayName(chosen.list, book.Get(), i)));
            }
        }
    } catch (const std::exception&) {
        // An exception while reading any one entry drops the whole selection; addresses already
        // gathered are not returned.
        throw WPXAddressPickerNoValidAddressException();
    }

    for (std::list<std::u16string>& list : lists) {
        // Each well is handled by itself, so an address chosen in two wells stays in both.
        list = KrBase::SortedUniqueList(list);
        for (const std::u16string& address : list)
            log_(KrClassLog::kDebug, "pickAddress: Returning smtp address: " + KrBase::UTF8StringFromW(address));
    }
    result.assign(lists.begin(), lists.end());
    return result;
}
