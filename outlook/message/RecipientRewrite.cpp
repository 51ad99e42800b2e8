// The recipient rewrite after the encryptor took recipients off a message, and the writer of one
// Internet header.
#include <cstring>

#include "KrMapiInternal.h"
#include "MapiBlock.h"
#include "baselib/KrBase.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_ptr.h"

using outlook::OlLog;
using outlook::RowSet;
using platform::com::ComPtr;
using namespace outlook::krmapi;

namespace {

// Size of each entry's property array. PrepareRecipientList fills indexes 0 to 6, so a further
// property needs a higher count here first.
constexpr ULONG kRecipientProps = 7;

// The address list freed with the scope.
class AddressListHolder {
public:
    ~AddressListHolder() { FreePadrlist(list_); }
    // Lets the holder stand where an ADRLIST** is wanted: MAPIAllocateBuffer fills it,
    // PrepareRecipientList reads through it. A list already held is not freed first, so fill a
    // holder only once.
    ADRLIST** operator&() { return &list_; }
    ADRLIST* get() const { return list_; }

private:
    ADRLIST* list_ = nullptr;
};

bool InList(const std::string& address, const KrMapi::AddressList& list)
{
    for (const std::string& entry : list) {
        if (SameTextIgnoringCase(address, entry.c_str())) return true;
    }
    return false;
}

// Compares the whole tag, type included, so a string column delivered as PT_UNICODE is not found
// under its 8-bit tag. The result points into the row and is valid only as long as the row set.
const SPropValue* Find(const SRow& row, ULONG tag)
{
    for (ULONG k = 0; k < row.cValues; ++k) {
        if (row.lpProps[k].ulPropTag == tag) return &row.lpProps[k];
    }
    return nullptr;
}

bool IsBlindCopy(const SRow& row)
{
    const SPropValue* type = Find(row, PR_RECIPIENT_TYPE);
    // A row without a recipient type counts as not blind-copied.
    return type && type->Value.l == MAPI_BCC;
}

std::string Text(const SRow& row, ULONG tag)
{
    // The 8-bit form wins whenever it is present, even as an empty string; the Unicode form is
    // tried only when the first is missing or null.
    if (const SPropValue* p = Find(row, tag); p && p->Value.lpszA) return p->Value.lpszA;
    if (const SPropValue* p = Find(row, CHANGE_PROP_TYPE(tag, PT_UNICODE)); p && p->Value.lpszW)
        return KrBase::AStringFromW(p->Value.lpszW);
    return {};
}

}  // namespace

// A blind-copy row's SMTP address: its own, its e-mail address when that is SMTP, or its
// directory entry's.
std::string KrMapi::BlindCopyAddress(const SRow& row)
{
    std::string address = Text(row, PR_SMTP_ADDRESS_A);
    if (address.empty() && SameTextIgnoringCase(Text(row, PR_ADDRTYPE_A), "SMTP"))
        address = Text(row, PR_EMAIL_ADDRESS_A);
    // The directory is asked last, and only while the address is still empty, so a row that
    // carries its own SMTP address costs no lookup.
    if (const SPropValue* id = Find(row, PR_ENTRYID); address.empty() && id) {
        Bytes bytes = EntryBytes(id->Value.bin);
        GetAllSMTPAddressesForAnAddrBookEntry(static_cast<ULONG>(bytes.size()),
                                              reinterpret_cast<LPENTRYID>(bytes.data()), nullptr, address);
    }
    return TrimAddress(address);
}

// Builds one list from To, Cc and the surviving blind copies, replaces the message's recipients
// with it and saves. The To and Cc lists are written as given; `removed` filters the blind copies
// alone. An early return leaves the recipients unchanged, because ModifyRecipients runs only once
// the whole list is ready.
HRESULT KrMapi::ReplaceRecipients(AddressList toList, AddressList ccList, IMessage* message, const AddressList& removed)
{
    KrScopeLogger trace("KrOutlook", "KrMapi::ReplaceRecipients", 5);
    if (!message) return E_INVALIDARG;
    ComPtr<IMAPITable> table;
    HRESULT hr = message->GetRecipientTable(0, &table);
    if (hr != S_OK || !table) {
        Log()(OlLog::kError, "ReplaceRecipients: GetRecipientTable failed");
        // Success without a table becomes E_FAIL, so the caller cannot take the early exit for a
        // finished rewrite.
        return hr == S_OK ? E_FAIL : hr;
    }
    RowSet rows;
    hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows);
    if (hr != S_OK || !rows.get()) {
        Log()(OlLog::kError, "ReplaceRecipients: HrQueryAllRows failed");
        return hr == S_OK ? E_FAIL : hr;
    }
    // Blind copies stay as they were unless the encryptor removed them: the table is replaced as
    // a whole, and they are in neither list.
    AddressList bccList;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (!IsBlindCopy(row)) continue;
        const std::string address = BlindCopyAddress(row);
        if (address.empty()) {
            Log()(OlLog::kError, "ReplaceRecipients: a blind-copy recipient without an SMTP address is dropped.");
        } else if (!InList(address, removed)) {
            bccList.push_back(address);
        }
    }
    // Must equal the number of entries the three PrepareRecipientList calls write, since the array
    // has no room beyond it. With two To, one Cc and two blind copies of which one was removed, n
    // is 2 + 1 + 1 = 4.
    const std::size_t n = toList.size() + ccList.size() + bccList.size();
    AddressListHolder list;
    if (HRESULT allocated = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(n)), reinterpret_cast<void**>(&list));
        FAILED(allocated)) {
        Log()(OlLog::kError, "MAPIAllocateBuffer failed while allocating memory for ADRLIST");
        return allocated;
    }
    // FreePadrlist walks all cEntries entries, and after an early return some are still unfilled.
    // Zeroing gives those a null property pointer instead of a random one.
    std::memset(list.get(), 0, CbNewADRLIST(n));
    list.get()->cEntries = static_cast<ULONG>(n);
    // Runs on through the three calls. With two To, one Cc and one blind copy, To takes slots 0
    // and 1, Cc slot 2 and the blind copy slot 3.
    ULONG index = 0;
    if (hr = PrepareRecipientList(toList, MAPI_TO, &index, &list); FAILED(hr)) {
        Log()(OlLog::kError, "PrepareRecipientList failed for 'To' recipients");
        return hr;
    }
    if (hr = PrepareRecipientList(ccList, MAPI_CC, &index, &list); FAILED(hr)) {
        Log()(OlLog::kError, "PrepareRecipientList failed for 'Cc' recipients");
        return hr;
    }
    if (hr = PrepareRecipientList(bccList, MAPI_BCC, &index, &list); FAILED(hr)) {
        Log()(OlLog::kError, "PrepareRecipientList failed for 'Bcc' recipients");
        return hr;
    }
    // Flags of 0 replace the whole recipient table, where MODRECIP_ADD would append to it.
    hr = message->ModifyRecipients(0, list.get());
    if (FAILED(hr)) {
        Log()(OlLog::kError, "ModifyRecipients failed.");
        return hr;
    }
    // The new table becomes permanent only with this save; KEEP_OPEN_READWRITE leaves the message
    // open for further changes by the caller.
    hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) Log()(OlLog::kError, "SaveChanges failed.");
    return hr;
}

// Appends one complete entry per address at *index and moves *index on. The caller must have sized
// the array for all addresses. On failure the entries already made stay in the list, for its owner
// to free.
HRESULT KrMapi::PrepareRecipientList(const AddressList& list, ULONG recipientType, ULONG* index, ADRLIST** addressList)
{
    KrScopeLogger trace("KrOutlook", "KrMapi::PrepareRecipientList", 5);
    if (!index || !addressList || !*addressList) return E_INVALIDARG;
    // CreateOneOff needs the address book, so the call fails without one even for an empty list.
    if (!addressBook_) return E_FAIL;
    for (const std::string& address : list) {
        ADRENTRY& entry = (*addressList)->aEntries[*index];
        void* block = nullptr;
        if (HRESULT hr = MAPIAllocateBuffer(kRecipientProps * sizeof(SPropValue), &block); FAILED(hr)) {
            Log()(OlLog::kError, "MAPIAllocateBuffer failed while allocating memory for Props");
            return hr;
        }
        std::memset(block, 0, kRecipientProps * sizeof(SPropValue));
        // Hooked into the list right after allocation, so that a failure further down still leaves
        // the block where FreePadrlist finds it.
        entry.rgPropVals = static_cast<LPSPropValue>(block);
        entry.cValues = kRecipientProps;
        entry.ulReserved1 = 0;
        SPropValue* props = entry.rgPropVals;
        // Texts and the entry id are tied to the entry's block, so FreePadrlist frees them with it.
        auto copyText = [&](const std::string& text, const char* what, LPSTR* out) -> HRESULT {
            void* copy = nullptr;
            if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), block, &copy); FAILED(hr)) {
                Log()(OlLog::kError,
                      FormatString("MAPIAllocateBuffer failed while allocating memory for %s prop", what));
                return hr;
            }
            std::memcpy(copy, text.c_str(), text.size() + 1);
            *out = static_cast<LPSTR>(copy);
            return S_OK;
        };
        props[0].ulPropTag = PR_RECIPIENT_TYPE;
        props[0].Value.l = static_cast<LONG>(recipientType);
        props[1].ulPropTag = PR_ADDRTYPE_A;
        if (HRESULT hr = copyText("SMTP", "PR_ADDRTYPE", &props[1].Value.lpszA); FAILED(hr)) return hr;
        props[2].ulPropTag = PR_EMAIL_ADDRESS_A;
        if (HRESULT hr = copyText(address, "PR_EMAIL_ADDRESS", &props[2].Value.lpszA); FAILED(hr)) return hr;
        ULONG cb = 0;
        outlook::MapiBlock<ENTRYID> oneOff;
        // CreateOneOff takes non-const pointers, hence the copies. Its flags lack MAPI_UNICODE,
        // which makes it read the texts as 8-bit strings despite the LPTSTR casts.
        std::string name = address, type = "SMTP", email = address;
        if (HRESULT hr =
                addressBook_->CreateOneOff(reinterpret_cast<LPTSTR>(name.data()), reinterpret_cast<LPTSTR>(type.data()),
                                           reinterpret_cast<LPTSTR>(email.data()), 0, &cb, &oneOff);
            FAILED(hr) || !oneOff.get()) {
            Log()(OlLog::kError, "CreateOneOff failed.");
            return FAILED(hr) ? hr : E_FAIL;
        }
        props[3].ulPropTag = PR_ENTRYID;
        void* id = nullptr;
        if (HRESULT hr = MAPIAllocateMore(cb, block, &id); FAILED(hr)) {
            Log()(OlLog::kError, "MAPIAllocateBuffer failed while allocating memory for PR_ENTRYID prop");
            return hr;
        }
        // The one-off id comes in a buffer of its own; the copy in the entry's block lives as long
        // as the list does.
        std::memcpy(id, oneOff.get(), cb);
        props[3].Value.bin.cb = cb;
        props[3].Value.bin.lpb = static_cast<LPBYTE>(id);
        props[4].ulPropTag = PR_OBJECT_TYPE;
        props[4].Value.l = MAPI_MAILUSER;
        props[5].ulPropTag = PR_DISPLAY_TYPE;
        props[5].Value.l = DT_MAILUSER;
        props[6].ulPropTag = PR_DISPLAY_NAME_A;
        // The address doubles as the display name; names from the old table are not carried over.
        if (HRESULT hr = copyText(address, "PR_DISPLAY_NAME", &props[6].Value.lpszA); FAILED(hr)) return hr;
        // Advanced only after the entry is complete, so *index counts finished entries.
        ++*index;
    }
    return S_OK;
}

bool SetInternetHeaderInMessage(IMessage* message, const char16_t* headerName, const std::u16string& value)
{
    if (!message || !headerName) return false;
    MAPINAMEID name{};
    GUID set = PS_INTERNET_HEADERS;
    // MAPINAMEID holds plain non-const pointers, so this copy of the name and the GUID above must
    // both outlive the call that reads them.
    std::u16string text = headerName;
    name.lpguid = &set;
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = text.data();
    return OutlookMessage::SetNamedPropertyStringToMessage(KrBase::AStringFromW(value), message, &name);
}
