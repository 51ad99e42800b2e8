// The in-memory address book, MAPI buffers, tables and the record of sent messages.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/com_object.h"
#include "platform/core_string.h"
#include "platform/mapi.h"

using platform::mail::Property;
using platform::mail::PropertyRow;

namespace {

// A MAPI buffer: its own block and the blocks MAPIAllocateMore tied to it.
struct BufferHead {
    BufferHead* next = nullptr;  // the next block tied to the same parent
    BufferHead* parent = nullptr;
    std::max_align_t align[1];
};

constexpr std::size_t kHeadSize = offsetof(BufferHead, align);

BufferHead* HeadOf(void* block)
{
    return reinterpret_cast<BufferHead*>(static_cast<char*>(block) - kHeadSize);
}

void* Allocate(ULONG size, BufferHead* parent)
{
    void* raw = std::calloc(1, kHeadSize + size);
    if (!raw) return nullptr;
    auto* head = static_cast<BufferHead*>(raw);
    head->parent = parent;
    if (parent) {
        head->next = parent->next;
        parent->next = head;
    }
    return static_cast<char*>(raw) + kHeadSize;
}

std::atomic<long> g_live{0};

// Counts itself among the live address-book objects.
class Counted {
protected:
    Counted() { ++g_live; }
    ~Counted() { --g_live; }
};

// Copies the properties into one MAPI block (texts and bytes tied to it).
LPSPropValue ToMapi(const PropertyRow& row, void* parent, ULONG* count)
{
    void* block = nullptr;
    ULONG bytes = static_cast<ULONG>(sizeof(SPropValue) * (row.empty() ? 1 : row.size()));
    if (parent ? MAPIAllocateMore(bytes, parent, &block) : MAPIAllocateBuffer(bytes, &block)) return nullptr;
    void* owner = parent ? parent : block;
    auto* props = static_cast<LPSPropValue>(block);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Property& p = row[i];
        props[i].ulPropTag = p.tag;
        void* data = nullptr;
        switch (PROP_TYPE(p.tag)) {
            case PT_STRING8:
                if (MAPIAllocateMore(static_cast<ULONG>(p.text.size() + 1), owner, &data)) return nullptr;
                std::memcpy(data, p.text.c_str(), p.text.size() + 1);
                props[i].Value.lpszA = static_cast<LPSTR>(data);
                break;
            case PT_UNICODE:
                if (MAPIAllocateMore(static_cast<ULONG>((p.wideText.size() + 1) * 2), owner, &data)) return nullptr;
                std::memcpy(data, p.wideText.c_str(), (p.wideText.size() + 1) * 2);
                props[i].Value.lpszW = static_cast<LPWSTR>(data);
                break;
            case PT_BINARY:
                if (MAPIAllocateMore(static_cast<ULONG>(p.text.size() + 1), owner, &data)) return nullptr;
                std::memcpy(data, p.text.data(), p.text.size());
                props[i].Value.bin = SBinary{static_cast<ULONG>(p.text.size()), static_cast<LPBYTE>(data)};
                break;
            default:
                props[i].Value.l = p.number;
                break;
        }
    }
    if (count) *count = static_cast<ULONG>(row.size());
    return props;
}

// The row's value for a column: the property of that id, converted between the two text types
// as MAPI does; PT_ERROR with MAPI_E_NOT_FOUND when the row has none.
Property Column(const PropertyRow& row, ULONG tag)
{
    for (const Property& p : row) {
        if (PROP_ID(p.tag) != PROP_ID(tag)) continue;
        ULONG want = PROP_TYPE(tag);
        if (want == PROP_TYPE(p.tag) || want == PT_UNSPECIFIED) return p;
        if (want == PT_UNICODE && PROP_TYPE(p.tag) == PT_STRING8) {
            return Property::Unicode(PROP_ID(tag), platform::U16(p.text));
        }
        if (want == PT_STRING8 && PROP_TYPE(p.tag) == PT_UNICODE) {
            return Property::String8(PROP_ID(tag), platform::U8(p.wideText));
        }
    }
    Property missing;
    missing.tag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    missing.number = MAPI_E_NOT_FOUND;
    return missing;
}

class Table : public platform::com::Object<Table, IMAPITable>, Counted {
public:
    explicit Table(std::vector<PropertyRow> rows) : rows_(std::move(rows)) {}

    STDMETHODIMP SetColumns(LPSPropTagArray columns, ULONG) override
    {
        if (!columns) return E_INVALIDARG;
        columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        return S_OK;
    }
    STDMETHODIMP Restrict(LPSRestriction restriction, ULONG) override
    {
        if (!restriction) {
            restriction_.reset();
            return S_OK;
        }
        if (restriction->rt != RES_PROPERTY || restriction->res.resProperty.relop != RELOP_EQ ||
            !restriction->res.resProperty.lpProp || PROP_TYPE(restriction->res.resProperty.ulPropTag) != PT_LONG) {
            return MAPI_E_NO_SUPPORT;
        }
        restriction_ =
            std::make_pair(restriction->res.resProperty.ulPropTag, restriction->res.resProperty.lpProp->Value.l);
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP QueryRows(LONG count, ULONG, LPSRowSet* out) override
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        std::vector<const PropertyRow*> chosen;
        for (; position_ < rows_.size() && (count <= 0 || static_cast<LONG>(chosen.size()) < count); ++position_) {
            const PropertyRow& row = rows_[position_];
            if (restriction_) {
                Property p = Column(row, restriction_->first);
                if (PROP_TYPE(p.tag) != PT_LONG || p.number != restriction_->second) continue;
            }
            chosen.push_back(&row);
        }
        void* block = nullptr;
        ULONG bytes = static_cast<ULONG>(sizeof(SRowSet) + sizeof(SRow) * (chosen.empty() ? 0 : chosen.size() - 1));
        if (MAPIAllocateBuffer(bytes, &block)) return E_OUTOFMEMORY;
        auto* rows = static_cast<LPSRowSet>(block);
        rows->cRows = 0;
        for (const PropertyRow* row : chosen) {
            PropertyRow projected;
            if (columns_.empty()) {
                projected = *row;
            } else {
                for (ULONG tag : columns_) projected.push_back(Column(*row, tag));
            }
            SRow& r = rows->aRow[rows->cRows];
            r.lpProps = ToMapi(projected, nullptr, &r.cValues);
            if (!r.lpProps) {
                FreeProws(rows);
                return E_OUTOFMEMORY;
            }
            ++rows->cRows;
        }
        *out = rows;
        return S_OK;
    }

private:
    std::vector<PropertyRow> rows_;
    std::vector<ULONG> columns_;
    std::optional<std::pair<ULONG, LONG>> restriction_;
    std::size_t position_ = 0;
};

HRESULT Props(const PropertyRow& row, LPSPropTagArray tags, ULONG* count, LPSPropValue* props)
{
    if (!count || !props) return E_INVALIDARG;
    PropertyRow chosen;
    if (tags) {
        for (ULONG i = 0; i < tags->cValues; ++i) chosen.push_back(Column(row, tags->aulPropTag[i]));
    } else {
        chosen = row;
    }
    *props = ToMapi(chosen, nullptr, count);
    return *props ? S_OK : E_OUTOFMEMORY;
}

class MailUser : public platform::com::Object<MailUser, IMailUser>, Counted {
public:
    explicit MailUser(PropertyRow row) : row_(std::move(row)) {}
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props(row_, tags, count, props);
    }

private:
    PropertyRow row_;
};

class Container : public platform::com::Object<Container, IABContainer>, Counted {
public:
    explicit Container(std::vector<PropertyRow> hierarchy) : hierarchy_(std::move(hierarchy)) {}
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props({}, tags, count, props);
    }
    STDMETHODIMP GetHierarchyTable(ULONG, IMAPITable** table) override
    {
        if (!table) return E_INVALIDARG;
        return Table::CreateInstance(nullptr, IID_IMAPITable, reinterpret_cast<void**>(table), hierarchy_);
    }

private:
    std::vector<PropertyRow> hierarchy_;
};

class AddressBook : public platform::com::Object<AddressBook, IAddrBook>, Counted {
public:
    explicit AddressBook(platform::mail::AddressBookData data) : data_(std::move(data)) {}
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* props) override
    {
        return Props({}, tags, count, props);
    }
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (size == 0) {
            if (objectType) *objectType = MAPI_ABCONT;
            return Container::CreateInstance(nullptr, iid ? *iid : IID_IABContainer, reinterpret_cast<void**>(object),
                                             data_.hierarchy);
        }
        if (!entryId) return E_INVALIDARG;
        std::string id(reinterpret_cast<const char*>(entryId), size);
        for (const auto& [key, row] : data_.mailUsers) {
            if (key != id) continue;
            if (objectType) *objectType = MAPI_MAILUSER;
            return MailUser::CreateInstance(nullptr, iid ? *iid : IID_IMailUser, reinterpret_cast<void**>(object), row);
        }
        return MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP GetPAB(ULONG* size, LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *size = 0;
        *entryId = nullptr;
        if (data_.personalAddressBook.empty()) return S_OK;
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(data_.personalAddressBook.size()), &block)) return E_OUTOFMEMORY;
        std::memcpy(block, data_.personalAddressBook.data(), data_.personalAddressBook.size());
        *size = static_cast<ULONG>(data_.personalAddressBook.size());
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }

private:
    platform::mail::AddressBookData data_;
};

std::mutex g_sentMutex;
std::vector<platform::mail::SentMessage>& Sent()
{
    static auto* sent = new std::vector<platform::mail::SentMessage>();
    return *sent;
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG size, LPVOID* block)
{
    if (!block) return E_INVALIDARG;
    *block = Allocate(size, nullptr);
    return *block ? S_OK : E_OUTOFMEMORY;
}

SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID* block)
{
    if (!block || !parent) return E_INVALIDARG;
    BufferHead* root = HeadOf(parent);
    while (root->parent) root = root->parent;
    *block = Allocate(size, root);
    return *block ? S_OK : E_OUTOFMEMORY;
}

ULONG MAPIFreeBuffer(LPVOID block)
{
    if (!block) return 0;
    BufferHead* head = HeadOf(block);
    if (head->parent) return 0;  // tied blocks go with their parent
    for (BufferHead* tied = head->next; tied;) {
        BufferHead* next = tied->next;
        std::free(tied);
        tied = next;
    }
    std::free(head);
    return 0;
}

void FreeProws(LPSRowSet rows)
{
    if (!rows) return;
    for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
    MAPIFreeBuffer(rows);
}

HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns, LPSRestriction restriction, SSortOrderSet* sortOrder,
                       LONG maxRows, LPSRowSet* rows)
{
    if (!table || !rows || sortOrder) return E_INVALIDARG;
    *rows = nullptr;
    if (columns) {
        if (HRESULT hr = table->SetColumns(columns, 0); FAILED(hr)) return hr;
    }
    if (HRESULT hr = table->Restrict(restriction, 0); FAILED(hr)) return hr;
    return table->QueryRows(maxRows, 0, rows);
}

namespace platform::mail {

Property Property::Long(ULONG id, LONG value)
{
    Property p;
    p.tag = PROP_TAG(PT_LONG, id);
    p.number = value;
    return p;
}
Property Property::String8(ULONG id, std::string value)
{
    Property p;
    p.tag = PROP_TAG(PT_STRING8, id);
    p.text = std::move(value);
    return p;
}
Property Property::Unicode(ULONG id, std::u16string value)
{
    Property p;
    p.tag = PROP_TAG(PT_UNICODE, id);
    p.wideText = std::move(value);
    return p;
}
Property Property::Binary(ULONG id, std::string bytes)
{
    Property p;
    p.tag = PROP_TAG(PT_BINARY, id);
    p.text = std::move(bytes);
    return p;
}

HRESULT CreateAddressBook(const AddressBookData& data, IAddrBook** book)
{
    if (!book) return E_INVALIDARG;
    return AddressBook::CreateInstance(nullptr, IID_IAddrBook, reinterpret_cast<void**>(book), data);
}

long LiveObjects()
{
    return g_live.load();
}

LPSPropValue AllocateProperties(const PropertyRow& row)
{
    return ToMapi(row, nullptr, nullptr);
}

void RecordSentMessage(const SentMessage& message)
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().push_back(message);
}

std::vector<SentMessage> SentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    return Sent();
}

void ClearSentMessages()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    Sent().clear();
}

}  // namespace platform::mail
