// Sending a file through the mail program and reading its address book.
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBaseMapi.h"
#include "platform/com_ptr.h"

using platform::com::ComPtr;

namespace {

// Property ids without a type. PROP_TAG puts the id in the upper 16 bits and the type in the lower
// ones: PT_LONG (3) with 0x3900 gives 0x39000003. The lookups below compare ids alone, so they
// find a property whatever its type.
constexpr ULONG kRecipientType = 0x0C15;
constexpr ULONG kEntryId = 0x0FFF;
constexpr ULONG kDisplayName = 0x3001;
constexpr ULONG kEmailAddress = 0x3003;
constexpr ULONG kDisplayType = 0x3900;
constexpr ULONG kSmtpAddress = 0x39FE;
constexpr ULONG kOriginalDisplayName = 0x3A13;
constexpr ULONG kNoPosition = 0xFFFFFFFF;

// A property's text by its type: 8-bit as it stands, UTF-16 converted to the ANSI code page;
// any other type has no text.
std::string TextOf(const SPropValue& value)
{
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_STRING8:
            return value.Value.lpszA ? std::string(value.Value.lpszA) : std::string();
        case PT_UNICODE:
            return value.Value.lpszW ? KrBase::AStringFromW(value.Value.lpszW) : std::string();
        default:
            return {};
    }
}

std::string BytesOf(const SPropValue& value)
{
    // The length comes from cb, so zero bytes inside an entry id are kept; treat the result as
    // binary, not as text.
    if (PROP_TYPE(value.ulPropTag) != PT_BINARY || !value.Value.bin.lpb) return {};
    return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
}

// First and Last differ when an id occurs twice: at indexes 1 and 4, First returns index 1 and
// Last index 4. Both need a non-null rgPropVals if cValues is not 0, and return pointers into the
// entry, valid only as long as it is.
const SPropValue* First(const ADRENTRY& entry, ULONG id)
{
    for (ULONG i = 0; i < entry.cValues; ++i)
        if (PROP_ID(entry.rgPropVals[i].ulPropTag) == id) return &entry.rgPropVals[i];
    return nullptr;
}

const SPropValue* Last(const ADRENTRY& entry, ULONG id)
{
    const SPropValue* found = nullptr;
    for (ULONG i = 0; i < entry.cValues; ++i)
        if (PROP_ID(entry.rgPropVals[i].ulPropTag) == id) found = &entry.rgPropVals[i];
    return found;
}

const ADRENTRY* RowOf(const ADRLIST* list, ULONG row)
{
    if (!list || row >= list->cEntries) return nullptr;
    const ADRENTRY& entry = list->aEntries[row];
    return entry.cValues != 0 && entry.rgPropVals ? &entry : nullptr;
}

// Frees the queried rows on each way out of the function, including the early returns. Do not copy
// it: both copies would free the same rows.
struct RowsOwner {
    ~RowsOwner() { FreeProws(rows); }
    LPSRowSet rows = nullptr;
};

}  // namespace

namespace KrBaseMapi {

// Returns 0 on success, 1 to 5 when a check or the loading of MAPI fails, and 6 when MAPISendMail
// itself fails. status is written only once that call is made, so read it just for 0 and 6.
int SendMail(HWND parent, const std::list<std::string>& recipients, const std::string& filePath, const std::string&,
             const std::string& noteText, ULONG& status)
{
    if (filePath.empty()) return 1;
    if (!parent) return 2;
    if (!IsWindow(parent)) return 3;
    HMODULE library = LoadLibraryW(u"MAPI32.DLL");  // stays loaded, as the mail program expects
    if (!library) return 4;
    auto send = reinterpret_cast<LPMAPISENDMAIL>(GetProcAddress(library, "MAPISendMail"));
    if (!send) return 5;

    // The MAPI structures take non-const char pointers, so the texts are copied first. names must
    // not be resized after the pointers are taken, and the copies must live until send returns.
    std::vector<std::string> names(recipients.begin(), recipients.end());
    std::vector<MapiRecipDesc> recips(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        recips[i] = MapiRecipDesc{0, MAPI_TO, names[i].data(), nullptr, 0, nullptr};
    }
    std::string path = filePath, note = noteText, subject;
    MapiFileDesc file{0, 0, kNoPosition, path.data(), nullptr, nullptr};
    MapiMessage message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = note.data();
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = 1;
    message.lpFiles = &file;
    // Session 0 with MAPI_LOGON_UI lets MAPI ask for a logon, and MAPI_DIALOG shows the message to
    // the user first. Cancelling therefore also ends in 6, with the cause in status.
    status = send(0, reinterpret_cast<ULONG_PTR>(parent), &message, MAPI_LOGON_UI | MAPI_DIALOG, 0);
    return status == SUCCESS_SUCCESS ? 0 : 6;
}

std::string GetGlobalAddressListEntryID(IAddrBook* book)
{
    ComPtr<IAddrBook> held(book);
    if (!held) return {};
    ULONG type = 0;
    ComPtr<IUnknown> root;
    // An entry id of size 0 asks for the root container of the address book, whose hierarchy table
    // is searched below.
    if (FAILED(held->OpenEntry(0, nullptr, &IID_IABContainer, MAPI_MODIFY, &type, &root)) || !root) return {};
    ComPtr<IABContainer> container;
    if (FAILED(root->QueryInterface(IID_IABContainer, reinterpret_cast<void**>(&container)))) return {};
    ComPtr<IMAPITable> table;
    if (FAILED(container->GetHierarchyTable(0, &table)) || !table) return {};
    SizedSPropTagArray(3, columns) = {
        3, {PROP_TAG(PT_LONG, kDisplayType), PROP_TAG(PT_BINARY, kEntryId), PROP_TAG(PT_UNICODE, kEmailAddress)}};
    SPropValue global{};
    global.ulPropTag = PROP_TAG(PT_LONG, kDisplayType);
    global.Value.l = DT_GLOBAL;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PROP_TAG(PT_LONG, kDisplayType), &global};
    RowsOwner rows;
    // A query that matches nothing can still succeed, so cRows is tested before row 0 is read.
    if (FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0,
                              &rows.rows)) ||
        !rows.rows || rows.rows->cRows == 0) {
        return {};
    }
    const SRow& first = rows.rows->aRow[0];
    for (ULONG i = 0; i < first.cValues; ++i) {
        // A column the provider cannot supply keeps its id but has type PT_ERROR; BytesOf then
        // returns an empty string.
        if (PROP_ID(first.lpProps[i].ulPropTag) == kEntryId) return BytesOf(first.lpProps[i]);
    }
    return {};
}

std::string GetPersonalAddressBookEntryID(IAddrBook* book)
{
    ComPtr<IAddrBook> held(book);
    if (!held) return {};
    ULONG size = 0;
    LPENTRYID id = nullptr;
    std::string result;
    if (SUCCEEDED(held->GetPAB(&size, &id)) && size != 0 && id) {
        result.assign(reinterpret_cast<const char*>(id), size);
    }
    MAPIFreeBuffer(id);
    return result;
}

// Takes the SMTP address stored in the row if there is one. Otherwise it opens the row's entry id
// in the address book and lets GetMailUserEmailAddress search the object. The recipient type is
// set before that, so it is returned even when no address is found.
SelectedRecipient GetSelectedRecipientAddress(const ADRLIST* list, IAddrBook* book, ULONG row)
{
    ComPtr<IAddrBook> held(book);
    SelectedRecipient selected;
    const ADRENTRY* entry = RowOf(list, row);
    if (!entry) return selected;
    if (const SPropValue* type = Last(*entry, kRecipientType); type && PROP_TYPE(type->ulPropTag) == PT_LONG) {
        selected.type = type->Value.ul;
    }
    if (const SPropValue* smtp = First(*entry, kSmtpAddress)) selected.address = TextOf(*smtp);
    if (!selected.address.empty() || !held) return selected;
    const SPropValue* id = First(*entry, kEntryId);
    std::string bytes = id ? BytesOf(*id) : std::string();
    if (bytes.empty()) return selected;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    if (FAILED(held->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()), nullptr, 0,
                               &type, &object)) ||
        !object) {
        return selected;
    }
    ComPtr<IMAPIProp> props;
    if (SUCCEEDED(object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&props)))) {
        selected.address = GetMailUserEmailAddress(props.Get());
    }
    return selected;
}

std::string GetSelectedRecipientDisplayName(const ADRLIST* list, IAddrBook* book, ULONG row)
{
    ComPtr<IAddrBook> held(book);
    if (!list || row >= list->cEntries) return {};
    const ADRENTRY& entry = list->aEntries[row];
    const SPropValue* name = entry.rgPropVals ? Last(entry, kDisplayName) : nullptr;
    return name ? TextOf(*name) : std::string();
}

std::string GetMailUserEmailAddress(IMAPIProp* mailUser)
{
    ComPtr<IMAPIProp> held(mailUser);
    if (!held) return {};
    ULONG count = 0;
    LPSPropValue props = nullptr;
    std::string result;
    if (SUCCEEDED(held->GetProps(nullptr, 0, &count, &props)) && props) {
        // The first valid address in the order MAPI returns the properties wins; the order of the
        // three ids in the test below does not matter. A candidate that fails the check does not
        // end the search.
        for (ULONG i = 0; i < count; ++i) {
            ULONG id = PROP_ID(props[i].ulPropTag);
            if (id != kOriginalDisplayName && id != kEmailAddress && id != kSmtpAddress) continue;
            std::string candidate = TextOf(props[i]);
            if (KrBase::IsValidEmailAddress(KrBase::WStringFromA(candidate))) {
                result = candidate;
                break;
            }
        }
    }
    MAPIFreeBuffer(props);
    return result;
}

}  // namespace KrBaseMapi
