// Shared pieces of the mail stand-ins: properties in MAPI's form and back, the generic table, the
// count of live objects and the scripted failures.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/mapi.h"

// The writing half of IMAPIProp, which address-book objects do not offer.
#define KR_UNWRITABLE_PROPS                                                                               \
    STDMETHODIMP SaveChanges(ULONG) override                                                              \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override                             \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override                              \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG, \
                        LPSPropProblemArray*) override                                                    \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }                                                                                                     \
    STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override                  \
    {                                                                                                     \
        return MAPI_E_NO_SUPPORT;                                                                         \
    }

// The same, with no property to open as an object either.
#define KR_READ_ONLY_PROPS                                                             \
    KR_UNWRITABLE_PROPS                                                                \
    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown** object) override \
    {                                                                                  \
        if (object) *object = nullptr;                                                 \
        return MAPI_E_NO_SUPPORT;                                                      \
    }

namespace platform::mail::detail {

extern std::atomic<long> g_live;

// Counts itself among the live mail objects.
class Counted {
protected:
    Counted() { ++g_live; }
    ~Counted() { --g_live; }
};

// Properties copied into MAPI blocks: with `parent`, the array and every text and byte string are
// tied to it; without, the array is a new block that owns them.
LPSPropValue ToMapi(const PropertyRow& row, void* parent, ULONG* count);
// A property from the caller's value. False for a type the stand-ins do not keep.
bool FromMapi(const SPropValue& value, Property* out);
// A tag array (MAPIAllocateBuffer) of `tags`.
LPSPropTagArray TagArray(const std::vector<ULONG>& tags);
// A problem array (MAPIAllocateBuffer), or null when there are none.
LPSPropProblemArray ProblemArray(const std::vector<SPropProblem>& problems);

// The row's value for a column: the property of that id, converted between the two text types
// as MAPI does; PT_ERROR with MAPI_E_NOT_FOUND when the row has none (or only another type).
Property Column(const PropertyRow& row, ULONG tag);
// The same for the property found (null: none).
Property ColumnOf(const Property* p, ULONG tag);
// The property of that id, or null.
const Property* FindId(const PropertyRow& row, ULONG id);
// Replaces the property of the same id, or appends it.
void Put(PropertyRow& row, Property p);
// Removes the property of that id; true when there was one.
bool EraseId(PropertyRow& row, ULONG id);
// Whether a property restriction (RES_PROPERTY, RELOP_EQ) holds for the row.
bool Matches(const PropertyRow& row, const SRestriction& restriction);
// Whether the stand-ins can evaluate the restriction.
bool Supported(const SRestriction* restriction);

// A row whose copies share each property until one of them puts or removes it: an attachment's
// data is held once by the message, its open attachments, its table rows, its read streams and the
// message's copies, and changing another of its properties copies nothing else. Indexed as a
// PropertyRow is; properties once put are never changed, only replaced.
class SharedRow {
public:
    SharedRow() = default;
    SharedRow(PropertyRow row)
    {
        props_.reserve(row.size());
        for (Property& p : row) props_.push_back(std::make_shared<const Property>(std::move(p)));
    }
    explicit SharedRow(std::vector<std::shared_ptr<const Property>> props) : props_(std::move(props)) {}
    std::size_t size() const { return props_.size(); }
    const Property& operator[](std::size_t i) const { return *props_[i]; }
    std::shared_ptr<const Property> At(std::size_t i) const { return props_[i]; }
    // The property of that id, kept as it is for as long as it is held; null when there is none.
    std::shared_ptr<const Property> Share(ULONG id) const
    {
        for (const auto& p : props_) {
            if (PROP_ID(p->tag) == id) return p;
        }
        return nullptr;
    }
    const Property* Find(ULONG id) const { return Share(id).get(); }
    // As Put and EraseId do for a PropertyRow.
    void Put(Property p) { Put(std::make_shared<const Property>(std::move(p))); }
    void Put(std::shared_ptr<const Property> shared)
    {
        for (auto& q : props_) {
            if (PROP_ID(q->tag) == PROP_ID(shared->tag)) {
                q = std::move(shared);
                return;
            }
        }
        props_.push_back(std::move(shared));
    }
    bool Erase(ULONG id)
    {
        for (auto it = props_.begin(); it != props_.end(); ++it) {
            if (PROP_ID((*it)->tag) == id) {
                props_.erase(it);
                return true;
            }
        }
        return false;
    }
    // Whether both rows hold the very same properties, as a row and its unchanged copy do.
    bool SameAs(const SharedRow& other) const { return props_ == other.props_; }
    PropertyRow Copy() const
    {
        PropertyRow row;
        row.reserve(props_.size());
        for (const auto& p : props_) row.push_back(*p);
        return row;
    }

private:
    std::vector<std::shared_ptr<const Property>> props_;
};

// A table's row: its own properties with a shared row's put over them (a property of the shared
// row takes the place of its own of the same id), so that large values are not copied into it.
struct TableRow {
    PropertyRow own;
    SharedRow shared;
};

// A table over rows held by value.
HRESULT CreateTable(std::vector<PropertyRow> rows, IMAPITable** table);
HRESULT CreateSharedTable(std::vector<TableRow> rows, IMAPITable** table);

// The next call of that name fails with `hr` once ("OpenProperty", "SaveChanges",
// "GetIDsFromNames", "Write"); S_OK when none is scripted.
HRESULT TakeScriptedFailure(const char* call);

// Asks for huge pages for a large buffer not yet touched (an attachment's bytes): its first
// writes then fault in a few large pages instead of thousands of small ones.
void PreferHugePages(void* data, std::size_t size);

}  // namespace platform::mail::detail
