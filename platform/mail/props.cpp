// MAPI buffers, properties in MAPI's form, the generic table and the one-property helpers.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "mail_internal.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"

using platform::mail::Property;
using platform::mail::PropertyRow;

namespace platform::mail::detail {

// Holds property values in two forms, the program's Property rows and MAPI's SPropValue arrays,
// and converts between them. A MAPI block has a hidden head that links the blocks tied to it, so
// ToMapi can hang texts and arrays on one block and a single MAPIFreeBuffer releases the lot.
// Table answers IMAPITable over fixed rows: SetColumns and Restrict set its state, QueryRows
// projects the visible rows through ColumnOf and ToMapi, and QueryRows, SeekRow and FindRow share
// one position. Scripted failures wait under a mutex until TakeScriptedFailure takes them out.
std::atomic<long> g_live{0};

}  // namespace platform::mail::detail

namespace {

using namespace platform::mail::detail;

// A MAPI buffer: its own block and the blocks MAPIAllocateMore tied to it.
struct BufferHead {
    BufferHead* next = nullptr;  // the next block tied to the same parent
    // Null for a block from MAPIAllocateBuffer. A tied block holds the root here, even if the
    // caller named another tied block, so the structure is one level deep.
    BufferHead* parent = nullptr;
    // Marks where the caller's bytes begin; its type gives that place an alignment fit for the
    // standard types.
    std::max_align_t align[1];
};

constexpr std::size_t kHeadSize = offsetof(BufferHead, align);

// Works for a pointer that Allocate returned and for no other: the head is found purely by
// stepping back a fixed distance.
BufferHead* HeadOf(void* block)
{
    return reinterpret_cast<BufferHead*>(static_cast<char*>(block) - kHeadSize);
}

void* Allocate(ULONG size, BufferHead* parent)
{
    // calloc zeroes the block, and Tied depends on that for the zeros behind a text.
    void* raw = std::calloc(1, kHeadSize + size);
    if (!raw) return nullptr;
    auto* head = static_cast<BufferHead*>(raw);
    head->parent = parent;
    if (parent) {
        // Linked in directly behind the root, so tying a block costs the same however many there
        // are. The list runs newest first, which does not matter for freeing.
        head->next = parent->next;
        parent->next = head;
    }
    return static_cast<char*>(raw) + kHeadSize;
}

// Copies `size` bytes into a block tied to `owner` (one byte more, zero, so texts end there).
void* Tied(void* owner, const void* data, std::size_t size, std::size_t extraZeros)
{
    void* block = nullptr;
    // A nonzero code is a failure. With size 0 the extra bytes alone give a zeroed block, which is
    // how ToMapi gets its arrays.
    if (MAPIAllocateMore(static_cast<ULONG>(size + extraZeros), owner, &block)) return nullptr;
    // Array requests pass a null `data` with size 0, and memcpy must not be given a null pointer.
    if (size) std::memcpy(block, data, size);
    return block;
}

std::u16string WideFromAnsi(const std::string& text)
{
    if (text.empty()) return {};
    // The length is passed along, so zeros inside the text are converted too and no terminator is
    // counted. This call measures, the next one fills; a failed conversion gives an empty text.
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string AnsiFromWide(const std::u16string& text)
{
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool IsText(ULONG type)
{
    return type == PT_STRING8 || type == PT_UNICODE;
}

// Compares a property with a restriction's value of the same type.
bool SameValue(const Property& p, const SPropValue& v)
{
    Property wanted;
    if (!FromMapi(v, &wanted)) return false;
    // Takes over the property's tag, so that a different id cannot make equal values unequal.
    // Matches has compared the types beforehand.
    wanted.tag = p.tag;
    return p == wanted;
}

// The rows stay as given at construction. visible_ holds indexes into rows_ for the current
// restriction, and Count and Row hide whether it is in use, so positions are counted in visible
// rows.
class Table : public platform::com::Object<Table, IMAPITable>, Counted {
public:
    explicit Table(std::vector<TableRow> rows) : rows_(std::move(rows)) {}

    STDMETHODIMP SetColumns(LPSPropTagArray columns, ULONG) override
    {
        if (!columns) return E_INVALIDARG;
        // The tags are copied, so the caller may free its array. An empty list brings back whole
        // rows, as QueryRows takes no columns to mean the full row.
        columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        return S_OK;
    }
    STDMETHODIMP Restrict(LPSRestriction restriction, ULONG) override
    {
        // Tested before anything changes, so a refused restriction leaves the earlier one and the
        // position in force.
        if (!Supported(restriction)) return MAPI_E_NO_SUPPORT;
        visible_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!restriction || Matches(rows_[i], *restriction)) visible_.push_back(i);
        }
        restricted_ = restriction != nullptr;
        // The old position was counted in the former selection and means nothing in the new one.
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP QueryRows(LONG count, ULONG, LPSRowSet* out) override
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        std::vector<const TableRow*> chosen;
        // A count of 0 or less takes what is left. The position moves along, so the next call goes
        // on from there: 5 rows read with a count of 2 come as 2, 2, 1 and then an empty set.
        for (; position_ < Count() && (count <= 0 || static_cast<LONG>(chosen.size()) < count); ++position_) {
            chosen.push_back(&Row(position_));
        }
        void* block = nullptr;
        // SRowSet already has room for one SRow, so 3 rows add two. The test for no rows keeps 0 -
        // 1 from wrapping.
        ULONG bytes = static_cast<ULONG>(sizeof(SRowSet) + sizeof(SRow) * (chosen.empty() ? 0 : chosen.size() - 1));
        if (MAPIAllocateBuffer(bytes, &block)) return E_OUTOFMEMORY;
        auto* rows = static_cast<LPSRowSet>(block);
        // Grows after each finished row, so that on a failure FreeProws releases exactly the rows
        // already built.
        rows->cRows = 0;
        for (const TableRow* row : chosen) {
            PropertyRow projected;
            if (columns_.empty()) {
                projected = Whole(*row);
            } else {
                // One property per column in the order asked, with an error value for a missing
                // one, so an index into the columns also fits the row.
                for (ULONG tag : columns_) projected.push_back(ColumnOf(Find(*row, PROP_ID(tag)), tag));
            }
            SRow& r = rows->aRow[rows->cRows];
            // No parent is given, so the row becomes a buffer of its own, which is what FreeProws
            // expects.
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
    STDMETHODIMP GetRowCount(ULONG, ULONG* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = static_cast<ULONG>(Count());
        return S_OK;
    }
    STDMETHODIMP SeekRow(BOOKMARK origin, LONG rowCount, LONG* sought) override
    {
        LONGLONG start = 0;
        if (origin == BOOKMARK_CURRENT)
            start = static_cast<LONGLONG>(position_);
        else if (origin == BOOKMARK_END)
            start = static_cast<LONGLONG>(Count());
        else if (origin != BOOKMARK_BEGINNING)
            return MAPI_E_INVALID_PARAMETER;
        // Added in 64 bits, so a huge rowCount does not overflow, then held between 0 and the row
        // count. From row 3 of 5 a move by 10 ends at 5 and reports 2.
        LONGLONG target = std::clamp<LONGLONG>(start + rowCount, 0, static_cast<LONGLONG>(Count()));
        if (sought) *sought = static_cast<LONG>(target - start);
        position_ = static_cast<std::size_t>(target);
        return S_OK;
    }
    // Searches inside the current selection and moves the position on a hit; without one it stays
    // where it was.
    STDMETHODIMP FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) override
    {
        // Supported lets null pass because Restrict takes it as no filter, but a search needs
        // something to look for.
        if (!restriction || !Supported(restriction)) return restriction ? MAPI_E_NO_SUPPORT : E_INVALIDARG;
        std::size_t start = 0;
        if (origin == BOOKMARK_CURRENT)
            start = position_;
        else if (origin == BOOKMARK_END)
            start = Count();
        else if (origin != BOOKMARK_BEGINNING)
            return MAPI_E_INVALID_PARAMETER;
        if (flags & DIR_BACKWARD) {
            // Begins with the row before `start`, so from row 3 it tries 2, 1 and 0. The test
            // comes before the decrement, which keeps the unsigned index from being used after it
            // wraps.
            for (std::size_t i = std::min(start, Count()); i-- > 0;) {
                if (Matches(Row(i), *restriction)) {
                    position_ = i;
                    return S_OK;
                }
            }
            return MAPI_E_NOT_FOUND;
        }
        // The starting row itself is tried first, so a caller who wants the next hit must step
        // past the current one.
        for (std::size_t i = start; i < Count(); ++i) {
            if (Matches(Row(i), *restriction)) {
                position_ = i;
                return S_OK;
            }
        }
        return MAPI_E_NOT_FOUND;
    }

private:
    std::size_t Count() const { return restricted_ ? visible_.size() : rows_.size(); }
    const TableRow& Row(std::size_t i) const { return restricted_ ? rows_[visible_[i]] : rows_[i]; }

    static const Property* Find(const TableRow& row, ULONG id)
    {
        // A shared property goes before the row's own one with the same id; Whole must keep the
        // same precedence.
        const Property* p = row.shared.Find(id);
        return p ? p : FindId(row.own, id);
    }
    static PropertyRow Whole(const TableRow& row)
    {
        // Put replaces a property of the same id, so shared values, added last, override the own
        // ones.
        PropertyRow whole = row.own;
        for (std::size_t i = 0; i < row.shared.size(); ++i) Put(whole, row.shared[i]);
        return whole;
    }
    static bool Matches(const TableRow& row, const SRestriction& restriction)
    {
        // With nothing shared the own row is searched in place. Otherwise the one property needed
        // is copied into a small row, which spares building the whole row for each test.
        if (!row.shared.size()) return platform::mail::detail::Matches(row.own, restriction);
        // A property restriction looks at one property; the name search at several.
        ULONG id = PROP_ID(restriction.res.resProperty.ulPropTag);
        if (id == PROP_ID(PR_ANR_W)) return platform::mail::detail::Matches(Whole(row), restriction);
        PropertyRow one;
        if (const Property* p = Find(row, id)) one.push_back(*p);
        return platform::mail::detail::Matches(one, restriction);
    }

    std::vector<TableRow> rows_;
    std::vector<ULONG> columns_;
    std::vector<std::size_t> visible_;
    // Tells a restriction that matched nothing from no restriction; an empty visible_ could mean
    // either.
    bool restricted_ = false;
    // The next row to read, from 0 up to Count(), which means the end.
    std::size_t position_ = 0;
};

// Failures() does not lock by itself, so its users hold this across the whole find and erase.
std::mutex g_failureMutex;
std::multimap<std::string, HRESULT>& Failures()
{
    // Made on first use and not destroyed, so it can still be reached while other statics are torn
    // down at exit.
    static auto* failures = new std::multimap<std::string, HRESULT>();
    return *failures;
}

}  // namespace

namespace platform::mail::detail {

// With a parent, the array and its texts are tied to that buffer and freed with it. Without one,
// the array is the owner and the caller frees it alone. Null means memory ran out.
LPSPropValue ToMapi(const PropertyRow& row, void* parent, ULONG* count)
{
    void* block = nullptr;
    // An empty row still gets a block, so a null result is not mistaken for a row without
    // properties.
    ULONG bytes = static_cast<ULONG>(sizeof(SPropValue) * (row.empty() ? 1 : row.size()));
    if (parent ? MAPIAllocateMore(bytes, parent, &block) : MAPIAllocateBuffer(bytes, &block)) return nullptr;
    void* owner = parent ? parent : block;
    // Without a parent, freeing the array takes the texts tied so far along. With one, they stay
    // tied and go when the parent is freed.
    auto fail = [&]() -> LPSPropValue {
        if (!parent) MAPIFreeBuffer(block);
        return nullptr;
    };
    auto* props = static_cast<LPSPropValue>(block);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Property& p = row[i];
        SPropValue& v = props[i];
        v.ulPropTag = p.tag;
        switch (PROP_TYPE(p.tag)) {
            case PT_STRING8:
                if (!(v.Value.lpszA = static_cast<LPSTR>(Tied(owner, p.text.data(), p.text.size(), 1)))) return fail();
                break;
            case PT_UNICODE:
                // UTF-16 text is measured in bytes and ends in a two-byte zero, where the 8-bit
                // case needs one.
                if (!(v.Value.lpszW = static_cast<LPWSTR>(Tied(owner, p.wideText.data(), p.wideText.size() * 2, 2)))) {
                    return fail();
                }
                break;
            case PT_BINARY:
                v.Value.bin.cb = static_cast<ULONG>(p.text.size());
                if (!(v.Value.bin.lpb = static_cast<LPBYTE>(Tied(owner, p.text.data(), p.text.size(), 1))))
                    return fail();
                break;
            case PT_SYSTIME:
                // Split as unsigned into the two halves that FromMapi joins again.
                v.Value.ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.largeNumber));
                v.Value.ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.largeNumber) >> 32);
                break;
            case PT_I8:
                v.Value.li = p.largeNumber;
                break;
            case PT_I2:
                v.Value.i = static_cast<short>(p.number);
                break;
            case PT_BOOLEAN:
                v.Value.b = p.number ? 1 : 0;
                break;
            case PT_MV_STRING8:
            case PT_MV_BINARY: {
                std::size_t n = p.texts.size();
                bool binary = PROP_TYPE(p.tag) == PT_MV_BINARY;
                // Copies nothing and asks for zeroed slots, at least one, which the loop fills.
                // SBinary and LPSTR differ in size, so the type decides how much is needed.
                void* array = Tied(owner, nullptr, 0, (binary ? sizeof(SBinary) : sizeof(LPSTR)) * (n ? n : 1));
                if (!array) return fail();
                for (std::size_t k = 0; k < n; ++k) {
                    void* data = Tied(owner, p.texts[k].data(), p.texts[k].size(), 1);
                    if (!data) return fail();
                    if (binary) {
                        static_cast<SBinary*>(array)[k] =
                            SBinary{static_cast<ULONG>(p.texts[k].size()), static_cast<LPBYTE>(data)};
                    } else {
                        static_cast<LPSTR*>(array)[k] = static_cast<LPSTR>(data);
                    }
                }
                if (binary)
                    v.Value.MVbin = SBinaryArray{static_cast<ULONG>(n), static_cast<SBinary*>(array)};
                else
                    v.Value.MVszA = SLPSTRArray{static_cast<ULONG>(n), static_cast<LPSTR*>(array)};
                break;
            }
            case PT_MV_UNICODE: {
                std::size_t n = p.wideTexts.size();
                auto* array = static_cast<LPWSTR*>(Tied(owner, nullptr, 0, sizeof(LPWSTR) * (n ? n : 1)));
                if (!array) return fail();
                for (std::size_t k = 0; k < n; ++k) {
                    array[k] = static_cast<LPWSTR>(Tied(owner, p.wideTexts[k].data(), p.wideTexts[k].size() * 2, 2));
                    if (!array[k]) return fail();
                }
                v.Value.MVszW = SWStringArray{static_cast<ULONG>(n), array};
                break;
            }
            default:
                // Takes PT_LONG and PT_ERROR. HrGetOneProp reads an error's code through
                // Value.err, which shares the union with l.
                v.Value.l = p.number;
                break;
        }
    }
    if (count) *count = static_cast<ULONG>(row.size());
    return props;
}

// Makes a full copy, so the source may be freed afterwards. `out` is written at the end and keeps
// its old value on false, the answer for a missing pointer or a type without a case here.
bool FromMapi(const SPropValue& v, Property* out)
{
    Property p;
    p.tag = v.ulPropTag;
    switch (PROP_TYPE(v.ulPropTag)) {
        case PT_LONG:
        case PT_ERROR:
            p.number = v.Value.l;
            break;
        case PT_I2:
            p.number = v.Value.i;
            break;
        case PT_BOOLEAN:
            // Any nonzero value becomes 1, so two ways of writing true compare as equal.
            p.number = v.Value.b ? 1 : 0;
            break;
        case PT_I8:
            p.largeNumber = v.Value.li;
            break;
        case PT_SYSTIME:
            p.largeNumber = static_cast<LONGLONG>((static_cast<ULONGLONG>(v.Value.ft.dwHighDateTime) << 32) |
                                                  v.Value.ft.dwLowDateTime);
            break;
        case PT_STRING8:
            if (!v.Value.lpszA) return false;
            // Read up to the first zero, as this type carries no length. Binary values have a
            // count and may hold zeros.
            p.text = v.Value.lpszA;
            break;
        case PT_UNICODE:
            if (!v.Value.lpszW) return false;
            p.wideText = v.Value.lpszW;
            break;
        case PT_BINARY:
            // A null pointer is accepted with a count of zero and refused with a larger one.
            if (v.Value.bin.cb && !v.Value.bin.lpb) return false;
            p.text.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
            break;
        case PT_MV_STRING8:
            if (v.Value.MVszA.cValues && !v.Value.MVszA.lppszA) return false;
            for (ULONG k = 0; k < v.Value.MVszA.cValues; ++k) {
                if (!v.Value.MVszA.lppszA[k]) return false;
                p.texts.emplace_back(v.Value.MVszA.lppszA[k]);
            }
            break;
        case PT_MV_BINARY:
            if (v.Value.MVbin.cValues && !v.Value.MVbin.lpbin) return false;
            for (ULONG k = 0; k < v.Value.MVbin.cValues; ++k) {
                const SBinary& b = v.Value.MVbin.lpbin[k];
                if (b.cb && !b.lpb) return false;
                p.texts.emplace_back(reinterpret_cast<const char*>(b.lpb), b.cb);
            }
            break;
        case PT_MV_UNICODE:
            if (v.Value.MVszW.cValues && !v.Value.MVszW.lppszW) return false;
            for (ULONG k = 0; k < v.Value.MVszW.cValues; ++k) {
                if (!v.Value.MVszW.lppszW[k]) return false;
                p.wideTexts.emplace_back(v.Value.MVszW.lppszW[k]);
            }
            break;
        default:
            return false;
    }
    *out = std::move(p);
    return true;
}

// Null means memory ran out; an empty list still gives an array, with a count of 0. The caller
// frees it.
LPSPropTagArray TagArray(const std::vector<ULONG>& tags)
{
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.empty() ? 1 : tags.size())), &block)) {
        return nullptr;
    }
    auto* array = static_cast<LPSPropTagArray>(block);
    array->cValues = static_cast<ULONG>(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) array->aulPropTag[i] = tags[i];
    return array;
}

LPSPropProblemArray ProblemArray(const std::vector<SPropProblem>& problems)
{
    // No problems are told by a null array, which HrSetOneProp reads as success.
    if (problems.empty()) return nullptr;
    void* block = nullptr;
    // Measuring up to aProblem leaves out the element the structure already declares, so 3
    // problems take the head and exactly three entries.
    std::size_t bytes = offsetof(SPropProblemArray, aProblem) + sizeof(SPropProblem) * problems.size();
    if (MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block)) return nullptr;
    auto* array = static_cast<LPSPropProblemArray>(block);
    array->cProblem = static_cast<ULONG>(problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i) array->aProblem[i] = problems[i];
    return array;
}

// The type is not looked at: an id stored under another type is found too, and ColumnOf decides
// what to do with it. The pointer holds until the row changes.
const Property* FindId(const PropertyRow& row, ULONG id)
{
    for (const Property& p : row) {
        if (PROP_ID(p.tag) == id) return &p;
    }
    return nullptr;
}

// Keeps one property per id. A replaced one stays at its place in the row even if its type
// changes, and a new one goes to the end.
void Put(PropertyRow& row, Property p)
{
    for (Property& q : row) {
        if (PROP_ID(q.tag) == PROP_ID(p.tag)) {
            q = std::move(p);
            return;
        }
    }
    row.push_back(std::move(p));
}

// Stops at the first match, since erase makes the iterator invalid. Rows built through Put have no
// second one.
bool EraseId(PropertyRow& row, ULONG id)
{
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (PROP_ID(it->tag) == id) {
            row.erase(it);
            return true;
        }
    }
    return false;
}

// Gives the value in the type asked for; PT_UNSPECIFIED takes it as stored. The two text types are
// converted into each other, and other mismatches are answered like a missing property: a PT_LONG
// asked for as PT_UNICODE gives MAPI_E_NOT_FOUND, not digits.
Property ColumnOf(const Property* p, ULONG tag)
{
    if (p) {
        ULONG want = PROP_TYPE(tag);
        ULONG have = PROP_TYPE(p->tag);
        // A value the store could not read answers its error, whatever type is asked for.
        if (want == have || want == PT_UNSPECIFIED || have == PT_ERROR) return *p;
        if (want == PT_UNICODE && have == PT_STRING8) return Property::Unicode(PROP_ID(tag), WideFromAnsi(p->text));
        if (want == PT_STRING8 && have == PT_UNICODE) return Property::String8(PROP_ID(tag), AnsiFromWide(p->wideText));
    }
    return Property::Error(PROP_ID(tag), MAPI_E_NOT_FOUND);
}

Property Column(const PropertyRow& row, ULONG tag)
{
    return ColumnOf(FindId(row, PROP_ID(tag)), tag);
}

// Matches relies on what is tested here: equality on one property, with a value that can be read.
// Null passes as no restriction, so a caller that needs one must test for it.
bool Supported(const SRestriction* restriction)
{
    if (!restriction) return true;
    if (restriction->rt != RES_PROPERTY || restriction->res.resProperty.relop != RELOP_EQ) return false;
    const SPropValue* value = restriction->res.resProperty.lpProp;
    Property probe;
    // FromMapi reads multi-valued types as well, so they are turned away separately.
    return value && FromMapi(*value, &probe) && !(PROP_TYPE(value->ulPropTag) & MV_FLAG);
}

// ASCII letters folded to lower case, the rest as it is.
char16_t Folded(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The ambiguous-name search: a display name or address that begins with the text, case ignored.
bool AmbiguousNameMatches(const PropertyRow& row, const std::u16string& text)
{
    for (ULONG tag : {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W}) {
        // Column converts an 8-bit text and answers a missing one with PT_ERROR, which the type
        // test below skips.
        Property p = Column(row, tag);
        if (PROP_TYPE(p.tag) != PT_UNICODE || p.wideText.size() < text.size()) continue;
        bool same = true;
        // The length test above keeps i inside p.wideText. For an empty search text the loop does
        // not run, so a row having one of these texts matches.
        for (std::size_t i = 0; same && i < text.size(); ++i) same = Folded(p.wideText[i]) == Folded(text[i]);
        if (same) return true;
    }
    return false;
}

// The restriction must have passed Supported, because lpProp is followed here without a test.
bool Matches(const PropertyRow& row, const SRestriction& restriction)
{
    const SPropertyRestriction& r = restriction.res.resProperty;
    if (PROP_ID(r.ulPropTag) == PROP_ID(PR_ANR_W) && IsText(PROP_TYPE(r.ulPropTag))) {
        Property text;
        if (!FromMapi(*r.lpProp, &text)) return false;
        // The search text may come in either width and is brought to UTF-16, so one comparison
        // serves both.
        return AmbiguousNameMatches(row, PROP_TYPE(text.tag) == PT_UNICODE ? text.wideText : WideFromAnsi(text.text));
    }
    ULONG type = PROP_TYPE(r.ulPropTag);
    // Text is asked for in the restriction's type, so a stored 8-bit name can match a UTF-16
    // value. Other types are taken as stored and must be equal.
    Property p = Column(row, IsText(type) ? r.ulPropTag : CHANGE_PROP_TYPE(r.ulPropTag, PT_UNSPECIFIED));
    // A missing property comes back as PT_ERROR and fails a test for another type. The value's own
    // tag must agree too, since FromMapi reads the union by it.
    if (PROP_TYPE(p.tag) != type || PROP_TYPE(r.lpProp->ulPropTag) != type) return false;
    return SameValue(p, *r.lpProp);
}

HRESULT CreateSharedTable(std::vector<TableRow> rows, IMAPITable** table)
{
    if (!table) return E_INVALIDARG;
    return Table::CreateInstance(nullptr, IID_IMAPITable, reinterpret_cast<void**>(table), std::move(rows));
}

HRESULT CreateTable(std::vector<PropertyRow> rows, IMAPITable** table)
{
    std::vector<TableRow> own;
    own.reserve(rows.size());
    // The shared part stays empty, so Table::Matches can search these rows in place.
    for (PropertyRow& row : rows) own.push_back(TableRow{std::move(row), {}});
    return CreateSharedTable(std::move(own), table);
}

// S_OK means nothing is scripted for the name. A failure found is taken out, one per call, so a
// name scripted twice fails twice.
HRESULT TakeScriptedFailure(const char* call)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    auto it = Failures().find(call);
    if (it == Failures().end()) return S_OK;
    HRESULT hr = it->second;
    Failures().erase(it);
    return hr;
}

void PreferHugePages(void* data, std::size_t size)
{
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB, so the advice stays inside the block: 5 MiB
    // beginning at address 1 MiB gives the range from 2 to 6 MiB.
    const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (at + size) & ~(kHuge - 1);
    // A block without one whole 2 MiB piece gets no advice. The result is not checked, as this is
    // a hint and the memory works without it.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform::mail::detail

SCODE MAPIAllocateBuffer(ULONG size, LPVOID* block)
{
    if (!block) return E_INVALIDARG;
    *block = Allocate(size, nullptr);
    return *block ? S_OK : E_OUTOFMEMORY;
}

SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID* block)
{
    if (!block || !parent) return E_INVALIDARG;
    // The parent may itself be a tied block. Going up to the root puts the new block on the one
    // list that MAPIFreeBuffer walks.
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
        // Read before the free, as the link lies inside the block being released.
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
    // The values are buffers of their own, not tied to the set, so they go first, while the set
    // still points to them.
    for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
    MAPIFreeBuffer(rows);
}

void FreePadrlist(LPADRLIST list)
{
    if (!list) return;
    for (ULONG i = 0; i < list->cEntries; ++i) MAPIFreeBuffer(list->aEntries[i].rgPropVals);
    MAPIFreeBuffer(list);
}

HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray columns, LPSRestriction restriction, SSortOrderSet* sortOrder,
                       LONG maxRows, LPSRowSet* rows)
{
    // A sort order is refused and not ignored, so the caller cannot take unsorted rows for sorted
    // ones.
    if (!table || !rows || sortOrder) return E_INVALIDARG;
    *rows = nullptr;
    if (columns) {
        if (HRESULT hr = table->SetColumns(columns, 0); FAILED(hr)) return hr;
    }
    // Called for a null restriction too: on Table that drops an earlier filter and goes back to
    // the first row, where otherwise reading would go on from the last position.
    if (HRESULT hr = table->Restrict(restriction, 0); FAILED(hr)) return hr;
    return table->QueryRows(maxRows, 0, rows);
}

// On success the caller owns the value and frees it with MAPIFreeBuffer. On a failure after the
// argument check `value` is null.
HRESULT HrGetOneProp(LPMAPIPROP object, ULONG tag, LPSPropValue* value)
{
    if (!object || !value) return E_INVALIDARG;
    *value = nullptr;
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG count = 0;
    LPSPropValue props = nullptr;
    HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &props);
    if (FAILED(hr)) return hr;
    if (!props || count != 1) {
        MAPIFreeBuffer(props);
        return MAPI_E_NOT_FOUND;
    }
    // GetProps can succeed and still report a missing property inside the value, so its code is
    // taken out as the result. It must be read before the buffer is freed.
    if (PROP_TYPE(props->ulPropTag) == PT_ERROR) {
        HRESULT error = props->Value.err;
        MAPIFreeBuffer(props);
        return error;
    }
    *value = props;
    return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP object, LPSPropValue value)
{
    if (!object || !value) return E_INVALIDARG;
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = object->SetProps(1, value, &problems);
    // SetProps may succeed as a call and still turn the property down. With one property sent, the
    // first problem is the answer.
    if (SUCCEEDED(hr) && problems && problems->cProblem) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    return hr;
}

namespace platform::mail {

// This and the makers below build the tag from type and id and fill the one value field that
// ToMapi reads for that type.
Property Property::Long(ULONG id, LONG value)
{
    Property p;
    p.tag = PROP_TAG(PT_LONG, id);
    p.number = value;
    return p;
}
Property Property::Boolean(ULONG id, bool value)
{
    Property p;
    p.tag = PROP_TAG(PT_BOOLEAN, id);
    p.number = value ? 1 : 0;
    return p;
}
Property Property::SysTime(ULONG id, ULONGLONG fileTime)
{
    Property p;
    p.tag = PROP_TAG(PT_SYSTIME, id);
    p.largeNumber = static_cast<LONGLONG>(fileTime);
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
// Uses the same field as String8; the type in the tag is what tells bytes from characters.
Property Property::Binary(ULONG id, std::string bytes)
{
    Property p;
    p.tag = PROP_TAG(PT_BINARY, id);
    p.text = std::move(bytes);
    return p;
}
Property Property::MultiString8(ULONG id, std::vector<std::string> values)
{
    Property p;
    p.tag = PROP_TAG(PT_MV_STRING8, id);
    p.texts = std::move(values);
    return p;
}
Property Property::MultiUnicode(ULONG id, std::vector<std::u16string> values)
{
    Property p;
    p.tag = PROP_TAG(PT_MV_UNICODE, id);
    p.wideTexts = std::move(values);
    return p;
}
// The id stays in the tag, so a reader of the row can tell which property the code belongs to.
Property Property::Error(ULONG id, HRESULT code)
{
    Property p;
    p.tag = PROP_TAG(PT_ERROR, id);
    p.number = code;
    return p;
}

long LiveObjects()
{
    return detail::g_live.load();
}

// One MAPIFreeBuffer on the result frees the texts too.
LPSPropValue AllocateProperties(const PropertyRow& row)
{
    return detail::ToMapi(row, nullptr, nullptr);
}

void FailNextCall(const std::string& call, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    // Adds to what is already scripted for the call and replaces nothing.
    Failures().emplace(call, hr);
}

void ClearScriptedFailures()
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    Failures().clear();
}

}  // namespace platform::mail
