// The in-memory address book with its "Select Names" dialog, and the record of sent messages.
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mail_internal.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"
#include "platform/ui.h"

using platform::mail::Property;
using platform::mail::PropertyRow;

namespace {

using namespace platform::mail::detail;

// These are bare property identifiers, without the type half of a tag, as Property::Unicode and
// FindId take them.
constexpr ULONG kAddressType = 0x3002;
constexpr ULONG kEmailAddress = 0x3003;

// Shared by the GetProps methods here. With tags, the result has one value per tag in the order
// asked; without, it is the whole row.
HRESULT Props(const PropertyRow& row, LPSPropTagArray tags, ULONG* count, LPSPropValue* props)
{
    if (!count || !props) return E_INVALIDARG;
    PropertyRow chosen;
    bool missing = false;
    if (tags) {
        for (ULONG i = 0; i < tags->cValues; ++i) {
            chosen.push_back(Column(row, tags->aulPropTag[i]));
            // A property the row lacks keeps its place as a PT_ERROR value. Asking for two tags of
            // which one exists gives two values and MAPI_W_ERRORS_RETURNED, a warning: the caller
            // still receives the array and must free it.
            missing = missing || PROP_TYPE(chosen.back().tag) == PT_ERROR;
        }
    } else {
        chosen = row;
    }
    *props = ToMapi(chosen, nullptr, count);
    if (!*props) return E_OUTOFMEMORY;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// A text argument of MAPI: UTF-16 when `wide`, else ANSI.
std::u16string MapiText(LPCTSTR text, bool wide)
{
    if (!text) return {};
    if (wide) return std::u16string(text);
    const auto* narrow = reinterpret_cast<LPCSTR>(text);
    // With a length of -1 the count includes the NUL: "abc" gives 4, the buffer gets 4 units and
    // is then cut to 3.
    int n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    // Covers both a failed conversion, 0, and an empty text, 1, so the resize below cannot go
    // under zero.
    if (n <= 1) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// One-off entry identifiers: four flag bytes, the one-off provider's identifier, a version, the
// text flags, then display name, address type and address, each ending in a NUL (UTF-16LE).
const std::string kOneOffProvider("\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02", 16);
// 4 + 16 + 2 + 2 = 24 bytes, so the first text starts at offset 24 and the text flags sit at 22
// and 23, where the parser reads them.
constexpr std::size_t kOneOffHeader = 4 + 16 + 2 + 2;

// Builds the layout that ParseOneOffEntryId reads back; the two must change together. For the name
// "A", type "SMTP" and address "a@b" the size is 24 + 4 + 10 + 8 = 46 bytes, each text counting
// two bytes per unit and two for its NUL.
std::string OneOffEntryId(const std::u16string& name, const std::u16string& type, const std::u16string& address)
{
    std::string id(4, '\0');
    id += kOneOffProvider;
    // The length is given because a literal that starts with a NUL would otherwise make an empty
    // string and shift all that follows.
    id += std::string("\0\0", 2);
    // Low byte first, here and in the texts below, whatever the byte order of the machine.
    id.push_back(static_cast<char>(MAPI_ONE_OFF_UNICODE & 0xFF));
    id.push_back(static_cast<char>(MAPI_ONE_OFF_UNICODE >> 8));
    for (const std::u16string* text : {&name, &type, &address}) {
        for (char16_t c : *text) {
            id.push_back(static_cast<char>(c & 0xFF));
            id.push_back(static_cast<char>(c >> 8));
        }
        id.append(2, '\0');
    }
    return id;
}

// The three texts of a one-off identifier; false for anything else (cut, unterminated, or with
// text after the address).
bool ParseOneOffEntryId(const std::string& id, std::u16string texts[3])
{
    // The size is tested first, which keeps the comparison and the reads of bytes 22 and 23 within
    // the string. The leading flag bytes and the version are not compared.
    if (id.size() < kOneOffHeader || id.compare(4, 16, kOneOffProvider) != 0) return false;
    const unsigned flags = static_cast<unsigned char>(id[22]) | (static_cast<unsigned char>(id[23]) << 8);
    // Identifiers that carry ANSI texts are turned away, since the loop below reads two bytes per
    // character.
    if (!(flags & MAPI_ONE_OFF_UNICODE)) return false;
    std::size_t at = kOneOffHeader;
    for (int k = 0; k < 3; ++k) {
        texts[k].clear();
        for (;;) {
            // Two whole bytes must remain. This stops at a missing NUL as well as at an odd byte
            // left at the end. The texts read so far stay in the array, so a caller must not use
            // them after false.
            if (at + 2 > id.size()) return false;
            // The bytes go through unsigned char so that values from 0x80 up are not
            // sign-extended: E9 00 must give U+00E9.
            const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(id[at]) |
                                                     (static_cast<unsigned char>(id[at + 1]) << 8));
            at += 2;
            if (c == 0) break;
            texts[k].push_back(c);
        }
    }
    return at == id.size();
}

// The book's data with its entries indexed by identifier (directories hold many).
struct Book {
    explicit Book(platform::mail::AddressBookData d) : data(std::move(d))
    {
        // emplace does not replace an existing key, so the first of several entries with the same
        // identifier is the one found. The positions stay valid because the book is shared as
        // const and its entries do not change.
        for (std::size_t i = 0; i < data.entries.size(); ++i) index.emplace(data.entries[i].entryId, i);
    }
    platform::mail::AddressBookData data;
    std::unordered_map<std::string, std::size_t> index;  // the first entry of each identifier
};
using BookPtr = std::shared_ptr<const Book>;

// Declared ahead because containers open entries through it, while it creates containers itself.
HRESULT OpenBookEntry(const BookPtr& book, const std::string& id, LPCIID iid, ULONG* objectType, IUnknown** object);

// A table of `rows`, or MAPI_E_NETWORK_ERROR while the directory is out of reach.
HRESULT DirectoryTable(const BookPtr& book, const std::vector<PropertyRow>& rows, IMAPITable** table)
{
    if (!table) return E_INVALIDARG;
    *table = nullptr;
    // Checked on each request for a table; the output is already null at this point, so the caller
    // sees no stale pointer.
    if (book->data.offline) return MAPI_E_NETWORK_ERROR;
    return CreateTable(rows, table);
}

// The is-member-of table of a directory entry.
HRESULT MemberOfTable(const BookPtr& book, const std::vector<PropertyRow>& memberOf, ULONG tag, LPCIID iid,
                      IUnknown** object)
{
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    // Objects made without a book, such as one-off recipients and the rows of mailUsers, have no
    // groups to show and answer as if the property did not exist.
    if (tag != PR_EMS_AB_IS_MEMBER_OF_DL || !book) return MAPI_E_NOT_FOUND;
    // Leaving out the interface identifier is accepted and means a table; any other interface is
    // refused before the directory is consulted.
    if (iid && *iid != IID_IMAPITable) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    return DirectoryTable(book, memberOf, reinterpret_cast<IMAPITable**>(object));
}

// A single recipient backed by a property row. Directory entries pass the book and their groups as
// well; the other two sources pass the row alone, which turns OpenProperty into not found.
class MailUser : public platform::com::Object<MailUser, IMailUser>, Counted {
public:
    MailUser(PropertyRow row, BookPtr book = nullptr, std::vector<PropertyRow> memberOf = {})
        : row_(std::move(row)), book_(std::move(book)), memberOf_(std::move(memberOf))
    {
    }
    KR_UNWRITABLE_PROPS
    // A directory user's groups: PR_EMS_AB_IS_MEMBER_OF_DL as a table.
    STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG, IUnknown** object) override
    {
        return MemberOfTable(book_, memberOf_, tag, iid, object);
    }
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props(row_, tags, count, props);
    }

private:
    PropertyRow row_;
    BookPtr book_;
    std::vector<PropertyRow> memberOf_;
};

// Address-book containers and distribution lists: their properties, their contents table and the
// book's entries opened through them.
template <class Self, class Interface>
class BookContainer : public platform::com::Object<Self, Interface>, Counted {
public:
    // Each container shares ownership of the book, so it and the entries opened through it go on
    // working after the address book object is released.
    BookContainer(BookPtr book, PropertyRow props, std::vector<PropertyRow> contents,
                  std::vector<PropertyRow> hierarchy, std::vector<PropertyRow> memberOf = {})
        : book_(std::move(book)),
          props_(std::move(props)),
          contents_(std::move(contents)),
          hierarchy_(std::move(hierarchy)),
          memberOf_(std::move(memberOf))
    {
    }
    KR_UNWRITABLE_PROPS
    // A directory group's own groups: PR_EMS_AB_IS_MEMBER_OF_DL as a table.
    STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG, IUnknown** object) override
    {
        return MemberOfTable(book_, memberOf_, tag, iid, object);
    }
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props(props_, tags, count, props);
    }
    // Does not go through DirectoryTable, so the list of containers can be read even while the
    // directory is offline.
    STDMETHODIMP GetHierarchyTable(ULONG, IMAPITable** table) override { return CreateTable(hierarchy_, table); }
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (!size || !entryId) return E_INVALIDARG;
        // The search covers the whole book, not just this container's contents. The identifier is
        // copied by size since it may contain zero bytes.
        return OpenBookEntry(book_, std::string(reinterpret_cast<const char*>(entryId), size), iid, objectType, object);
    }

protected:
    BookPtr book_;
    PropertyRow props_;
    std::vector<PropertyRow> contents_;
    std::vector<PropertyRow> hierarchy_;
    std::vector<PropertyRow> memberOf_;
};

// The root container (its hierarchy) and the book's containers (their contents: the directory).
class Container : public BookContainer<Container, IABContainer> {
public:
    using BookContainer::BookContainer;
    STDMETHODIMP GetContentsTable(ULONG, IMAPITable** table) override
    {
        // Empty properties mark the root container, which AddressBook::OpenEntry creates that way.
        // It has a hierarchy but no contents of its own.
        if (props_.empty()) {
            if (table) *table = nullptr;
            return MAPI_E_NO_SUPPORT;
        }
        return DirectoryTable(book_, contents_, table);
    }
};

// A group's members come straight from memory and can be listed while the directory is offline,
// unlike a container's contents or the groups it belongs to itself.
class DistList : public BookContainer<DistList, IDistList> {
public:
    using BookContainer::BookContainer;
    STDMETHODIMP GetContentsTable(ULONG, IMAPITable** table) override { return CreateTable(contents_, table); }
};

// Tries three sources in order: a one-off identifier, which carries its own data, then the
// mailUsers rows, then the indexed directory entries. An identifier in both of the last two
// therefore opens as the mailUsers row. A missing iid selects the default interface of the kind of
// object found.
HRESULT OpenBookEntry(const BookPtr& book, const std::string& id, LPCIID iid, ULONG* objectType, IUnknown** object)
{
    auto** out = reinterpret_cast<void**>(object);
    if (std::u16string texts[3]; ParseOneOffEntryId(id, texts)) {
        if (objectType) *objectType = MAPI_MAILUSER;
        // The row is rebuilt from the identifier alone, so a one-off recipient opens without being
        // stored in the book. The identifier is among its properties, which lets a caller open it
        // again.
        PropertyRow row{Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), texts[0]),
                        Property::Unicode(kAddressType, texts[1]), Property::Unicode(kEmailAddress, texts[2]),
                        Property::Binary(PROP_ID(PR_ENTRYID), id)};
        return MailUser::CreateInstance(nullptr, iid ? *iid : IID_IMailUser, out, row);
    }
    // A linear scan; just the directory entries have an index.
    for (const auto& [key, row] : book->data.mailUsers) {
        if (key != id) continue;
        if (objectType) *objectType = MAPI_MAILUSER;
        return MailUser::CreateInstance(nullptr, iid ? *iid : IID_IMailUser, out, row);
    }
    if (auto found = book->index.find(id); found != book->index.end()) {
        const platform::mail::AddressBookEntry& entry = book->data.entries[found->second];
        // Reports the type stored in the entry, even where the switch below falls to its default
        // and builds a plain mail user.
        if (objectType) *objectType = entry.objectType;
        switch (entry.objectType) {
            case MAPI_DISTLIST:
                return DistList::CreateInstance(nullptr, iid ? *iid : IID_IDistList, out, book, entry.props,
                                                entry.contents, std::vector<PropertyRow>(), entry.memberOf);
            case MAPI_ABCONT:
                return Container::CreateInstance(nullptr, iid ? *iid : IID_IABContainer, out, book, entry.props,
                                                 entry.contents, std::vector<PropertyRow>());
            default:
                return MailUser::CreateInstance(nullptr, iid ? *iid : IID_IMailUser, out, entry.props, book,
                                                entry.memberOf);
        }
    }
    return MAPI_E_NOT_FOUND;
}

// The book as its callers see it. Its data is copied once into a shared const Book, which each
// container and directory entry opened from it uses as well.
class AddressBook : public platform::com::Object<AddressBook, IAddrBook>, Counted {
public:
    explicit AddressBook(platform::mail::AddressBookData data)
        : book_(std::make_shared<const Book>(std::move(data))), data_(book_->data)
    {
    }
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props({}, tags, count, props);
    }
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        // A size of zero asks for the root container, whatever the pointer holds. It gets the
        // hierarchy and empty properties, by which GetContentsTable recognises it.
        if (size == 0) {
            if (objectType) *objectType = MAPI_ABCONT;
            return Container::CreateInstance(nullptr, iid ? *iid : IID_IABContainer, reinterpret_cast<void**>(object),
                                             book_, PropertyRow(), std::vector<PropertyRow>(), data_.hierarchy);
        }
        if (!entryId) return E_INVALIDARG;
        return OpenBookEntry(book_, std::string(reinterpret_cast<const char*>(entryId), size), iid, objectType, object);
    }
    STDMETHODIMP GetPAB(ULONG* size, LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *size = 0;
        *entryId = nullptr;
        // Having no personal address book is a success with size 0 and a null identifier, so a
        // caller must test the size and not the result alone.
        if (data_.personalAddressBook.empty()) return S_OK;
        void* block = nullptr;
        // The block passes to the caller, who frees it with MAPIFreeBuffer.
        if (MAPIAllocateBuffer(static_cast<ULONG>(data_.personalAddressBook.size()), &block)) return E_OUTOFMEMORY;
        std::memcpy(block, data_.personalAddressBook.data(), data_.personalAddressBook.size());
        *size = static_cast<ULONG>(data_.personalAddressBook.size());
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }
    STDMETHODIMP CreateOneOff(LPTSTR name, LPTSTR addressType, LPTSTR address, ULONG flags, ULONG* size,
                              LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *size = 0;
        *entryId = nullptr;
        // The display name may be missing and is then stored as an empty text; address type and
        // address are required.
        if (!addressType || !address) return E_INVALIDARG;
        // A failure set up in advance takes effect after the argument checks, with both outputs
        // already cleared.
        if (HRESULT hr = TakeScriptedFailure("CreateOneOff"); FAILED(hr)) return hr;
        // The flag tells how to read the three arguments. The identifier itself holds UTF-16
        // either way, so the same texts give the same bytes.
        const bool wide = (flags & MAPI_UNICODE) != 0;
        std::string id = OneOffEntryId(MapiText(name, wide), MapiText(addressType, wide), MapiText(address, wide));
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(id.size()), &block)) return E_OUTOFMEMORY;
        std::memcpy(block, id.data(), id.size());
        *size = static_cast<ULONG>(id.size());
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }
    STDMETHODIMP Address(ULONG_PTR* uiParam, LPADRPARM parameters, LPADRLIST* addressList) override;

private:
    bool IsContainer(const std::string& id) const
    {
        // Without the test for empty, a book that has no personal address book would accept an
        // empty identifier as that container.
        if (!id.empty() && id == data_.personalAddressBook) return true;
        for (const PropertyRow& row : data_.hierarchy) {
            // Other property types under the same identifier are skipped, so an error value in the
            // row cannot match by its text.
            const Property* entry = FindId(row, PROP_ID(PR_ENTRYID));
            if (entry && PROP_TYPE(entry->tag) == PT_BINARY && entry->text == id) return true;
        }
        return false;
    }

    // Must stay declared before data_: members are initialised in order of declaration, and data_
    // refers into the Book that this pointer keeps alive.
    BookPtr book_;
    const platform::mail::AddressBookData& data_;
};

// ---------------------------------------------------------------------------------------------
// The "Select Names" dialog
// ---------------------------------------------------------------------------------------------
struct Well {
    // One destination field of the dialog, such as To or Cc, with the recipients now in it. The
    // list box shows entries in the same order, so an index is valid in both.
    std::u16string title;
    ULONG recipientType = 0;
    std::vector<PropertyRow> entries;
};

// The dialog's working state. It lives on the stack of AddressBook::Address and the dialog
// procedure edits it in place.
struct SelectNames {
    std::vector<std::pair<std::u16string, PropertyRow>> book;  // display name, the entry a choice adds
    std::vector<Well> wells;
};

std::u16string DisplayName(const PropertyRow& row)
{
    Property p = Column(row, PR_DISPLAY_NAME_W);
    // A missing name arrives from Column as an error value, and a name of another type is not
    // converted: both show as an empty line. The line is still added, so list positions keep
    // matching the rows.
    return PROP_TYPE(p.tag) == PT_UNICODE ? p.wideText : std::u16string();
}

void AddString(HWND dialog, int list, const std::u16string& text)
{
    SendDlgItemMessageW(dialog, list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Keeps list boxes and state in step by position: each change is made to the vector and to its
// list box at the same index. The lists are created without a sorting style, and adding one would
// make a selection point at the wrong row.
INT_PTR CALLBACK SelectNamesProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        // Saves the pointer to the state with the window, where later messages pick it up.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* state = reinterpret_cast<SelectNames*>(lParam);
        for (const auto& entry : state->book) AddString(dialog, platform::mail::kSelectNamesBookList, entry.first);
        for (std::size_t w = 0; w < state->wells.size(); ++w) {
            for (const PropertyRow& row : state->wells[w].entries)
                AddString(dialog, platform::mail::SelectNamesWellList(static_cast<int>(w)), DisplayName(row));
        }
        return TRUE;
    }
    auto* state = reinterpret_cast<SelectNames*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no state yet and are left to default
    // handling, as is everything except button clicks.
    if (!state || message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return FALSE;
    const int id = LOWORD(wParam);
    if (id == IDOK || id == IDCANCEL) {
        // The button's identifier becomes the dialog's result, which Address compares with IDOK.
        EndDialog(dialog, id);
        return TRUE;
    }
    const int count = static_cast<int>(state->wells.size());
    // The buttons of the wells are taken to have consecutive identifiers; the upper bound is the
    // one just past the last well. With two wells, the offsets 0 and 1 are accepted.
    if (id >= platform::mail::SelectNamesAddButton(0) && id < platform::mail::SelectNamesAddButton(count)) {
        const int well = id - platform::mail::SelectNamesAddButton(0);
        const auto chosen =
            static_cast<int>(SendDlgItemMessageW(dialog, platform::mail::kSelectNamesBookList, LB_GETCURSEL, 0, 0));
        // With nothing selected the list box answers -1. The click then counts as handled and
        // changes nothing.
        if (chosen < 0 || static_cast<std::size_t>(chosen) >= state->book.size()) return TRUE;
        const auto& [name, row] = state->book[static_cast<std::size_t>(chosen)];
        // A copy is added and the book keeps its row, so one person can be put in several wells,
        // or in the same well twice.
        state->wells[static_cast<std::size_t>(well)].entries.push_back(row);
        AddString(dialog, platform::mail::SelectNamesWellList(well), name);
        return TRUE;
    }
    if (id >= platform::mail::SelectNamesRemoveButton(0) && id < platform::mail::SelectNamesRemoveButton(count)) {
        const int well = id - platform::mail::SelectNamesRemoveButton(0);
        const int list = platform::mail::SelectNamesWellList(well);
        const auto chosen = static_cast<int>(SendDlgItemMessageW(dialog, list, LB_GETCURSEL, 0, 0));
        auto& entries = state->wells[static_cast<std::size_t>(well)].entries;
        if (chosen < 0 || static_cast<std::size_t>(chosen) >= entries.size()) return TRUE;
        // The row goes first and its line second, both by the same index, so the rows after it
        // move up together.
        entries.erase(entries.begin() + chosen);
        SendDlgItemMessageW(dialog, list, LB_DELETESTRING, static_cast<WPARAM>(chosen), 0);
        return TRUE;
    }
    return FALSE;
}

platform::DialogItem Control(const char16_t* className, std::u16string text, int id, DWORD style, short x, short y,
                             short cx, short cy)
{
    platform::DialogItem item;
    item.className = className;
    item.text = std::move(text);
    item.id = id;
    item.style = style | WS_TABSTOP;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    return item;
}

// Checks the request, copies the book's choices and the caller's recipients into a SelectNames,
// runs the dialog on it and builds a new list from the result. The caller's list is replaced at
// the very end, so every earlier return, cancelling included, leaves it as it was.
HRESULT AddressBook::Address(ULONG_PTR* uiParam, LPADRPARM parameters, LPADRLIST* addressList)
{
    if (!parameters || !addressList) return E_INVALIDARG;
    if (!(parameters->ulFlags & DIALOG_MODAL)) return MAPI_E_NO_SUPPORT;
    // The titles and recipient types are parallel arrays of cDestFields elements. Both may be
    // missing only when there are no fields.
    if (parameters->cDestFields && (!parameters->lppszDestTitles || !parameters->lpulDestComps)) return E_INVALIDARG;
    if (parameters->cbABContEntryID && !parameters->lpABContEntryID) return E_INVALIDARG;
    const std::string container(reinterpret_cast<const char*>(parameters->lpABContEntryID),
                                parameters->cbABContEntryID);
    if (!IsContainer(container)) return MAPI_E_INVALID_ENTRYID;
    const bool wide = (parameters->ulFlags & MAPI_UNICODE) != 0;

    SelectNames state;
    for (const auto& [key, row] : data_.mailUsers) {
        // The choice consists of the identifier plus those of the three properties the row has;
        // other properties of the row do not reach the recipient list.
        PropertyRow entry{Property::Binary(PROP_ID(PR_ENTRYID), key)};
        for (ULONG id : {PROP_ID(PR_DISPLAY_NAME_W), kAddressType, kEmailAddress}) {
            if (const Property* p = FindId(row, id)) entry.push_back(*p);
        }
        state.book.emplace_back(DisplayName(row), std::move(entry));
    }
    for (ULONG w = 0; w < parameters->cDestFields; ++w) {
        state.wells.push_back({MapiText(parameters->lppszDestTitles[w], wide), parameters->lpulDestComps[w], {}});
    }
    std::vector<PropertyRow> others;
    if (const ADRLIST* given = *addressList) {
        for (ULONG i = 0; i < given->cEntries; ++i) {
            const ADRENTRY& entry = given->aEntries[i];
            PropertyRow row;
            // An entry without a property array is read as having no values, whatever its count
            // says.
            for (ULONG k = 0; entry.rgPropVals && k < entry.cValues; ++k) {
                Property p;
                // A value that FromMapi does not accept is left out, and so will also be missing
                // from the list returned.
                if (FromMapi(entry.rgPropVals[k], &p)) row.push_back(std::move(p));
            }
            // Sorts the recipients already given by their type. The first well with the same type
            // takes the row; one with no type, or a type no well stands for, goes to others and
            // comes back without being shown.
            const Property* type = FindId(row, PROP_ID(PR_RECIPIENT_TYPE));
            Well* well = nullptr;
            for (Well& candidate : state.wells) {
                if (type && PROP_TYPE(type->tag) == PT_LONG &&
                    static_cast<ULONG>(type->number) == candidate.recipientType) {
                    well = &candidate;
                    break;
                }
            }
            (well ? well->entries : others).push_back(std::move(row));
        }
    }

    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.caption = MapiText(parameters->lpszCaption, wide);
    if (t.caption.empty()) t.caption = u"Select Names";
    t.cx = 320;
    // Each well takes 50 units of height. Two wells give 60 + 100 = 160: the book list is then 130
    // high, the wells start at 7 and 57, and the buttons at the bottom sit at 140.
    t.cy = static_cast<short>(60 + 50 * state.wells.size());
    t.items.push_back(Control(u"LISTBOX", u"", platform::mail::kSelectNamesBookList, LBS_NOTIFY | WS_BORDER, 7, 7, 140,
                              static_cast<short>(t.cy - 30)));
    for (std::size_t w = 0; w < state.wells.size(); ++w) {
        const int well = static_cast<int>(w);
        const auto y = static_cast<short>(7 + 50 * w);
        t.items.push_back(Control(u"BUTTON", state.wells[w].title + u" ->", platform::mail::SelectNamesAddButton(well),
                                  BS_PUSHBUTTON, 155, y, 50, 14));
        t.items.push_back(Control(u"LISTBOX", u"", platform::mail::SelectNamesWellList(well), LBS_NOTIFY | WS_BORDER,
                                  210, y, 100, 40));
        t.items.push_back(Control(u"BUTTON", u"Remove", platform::mail::SelectNamesRemoveButton(well), BS_PUSHBUTTON,
                                  155, y + 18, 50, 14));
    }
    t.items.push_back(Control(u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON, 200, static_cast<short>(t.cy - 20), 50, 14));
    t.items.push_back(
        Control(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 260, static_cast<short>(t.cy - 20), 50, 14));
    HWND owner = uiParam ? reinterpret_cast<HWND>(*uiParam) : nullptr;
    // The call returns after the dialog has ended, so passing the address of the local state is
    // sound. Any result but OK, a dialog that could not be created included, is reported as
    // cancelled.
    if (DialogBoxIndirectParamW(nullptr, &t, owner, &SelectNamesProc, reinterpret_cast<LPARAM>(&state)) != IDOK)
        return MAPI_E_USER_CANCEL;

    std::vector<PropertyRow> rows;
    for (Well& well : state.wells) {
        for (PropertyRow& row : well.entries) {
            // An entry given by the caller may already carry a type. It is removed before the
            // well's own is put in front, so the row does not hold two. The result lists the wells
            // in order, then the rows kept aside.
            EraseId(row, PROP_ID(PR_RECIPIENT_TYPE));
            row.insert(row.begin(), Property::Long(PROP_ID(PR_RECIPIENT_TYPE), static_cast<LONG>(well.recipientType)));
            rows.push_back(std::move(row));
        }
    }
    for (PropertyRow& row : others) rows.push_back(std::move(row));
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(rows.size())), &block)) return E_OUTOFMEMORY;
    // Zeroing sets cEntries to 0, the starting point for the loop below.
    std::memset(block, 0, CbNewADRLIST(rows.size()));
    auto* list = static_cast<LPADRLIST>(block);
    for (const PropertyRow& row : rows) {
        ADRENTRY& entry = list->aEntries[list->cEntries];
        entry.rgPropVals = ToMapi(row, nullptr, &entry.cValues);
        if (!entry.rgPropVals) {
            // cEntries goes up after an entry's values exist, so at this point the list counts
            // just the finished entries, and freeing it does not touch the failed one.
            FreePadrlist(list);
            return E_OUTOFMEMORY;
        }
        ++list->cEntries;
    }
    // The old list is released after the new one is complete; from here on the caller owns the new
    // one.
    FreePadrlist(*addressList);
    *addressList = list;
    return S_OK;
}

// Guards both the sent messages and the queued answers. Sent and Answers do not lock themselves,
// so their callers must hold it.
std::mutex g_sentMutex;
std::vector<platform::mail::SentMessage>& Sent()
{
    // Created on first use and not destroyed, so code that runs while the process exits can still
    // use it.
    static auto* sent = new std::vector<platform::mail::SentMessage>();
    return *sent;
}
std::deque<ULONG>& Answers()
{
    static auto* answers = new std::deque<ULONG>();
    return *answers;
}

}  // namespace

namespace platform::mail {

HRESULT CreateAddressBook(const AddressBookData& data, IAddrBook** book)
{
    if (!book) return E_INVALIDARG;
    // The data is copied into the new object, so later changes to the caller's copy do not show in
    // the book.
    return AddressBook::CreateInstance(nullptr, IID_IAddrBook, reinterpret_cast<void**>(book), data);
}

void RecordSentMessage(const SentMessage& message)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().push_back(message);
}

std::vector<SentMessage> SentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    // Returns a copy made under the lock, which the caller can read while other threads go on
    // recording.
    return Sent();
}

void ClearSentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().clear();
    // Answers still waiting are dropped too, so they cannot reach a later, unrelated send.
    Answers().clear();
}

void QueueSendAnswer(ULONG status)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Answers().push_back(status);
}

// Answers come back in the order queued, each once: after queueing 1 and 2, two calls give 1 and
// 2. The third returns false and leaves the status untouched.
bool TakeSendAnswer(ULONG* status)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    if (Answers().empty()) return false;
    *status = Answers().front();
    Answers().pop_front();
    return true;
}

}  // namespace platform::mail
