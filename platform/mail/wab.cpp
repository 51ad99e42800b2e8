// The Windows Address Book stand-in: WABOpen in the system module "WAB32.dll", over entries kept in
// a file below the platform root ("wab/contents" in the data area: one entry a line, display name
// and address type separated by a tab).
#include "platform/wab.h"

#include <atomic>
#include <cstring>
#include <fstream>

#include "mail_internal.h"
#include "platform/core_library.h"
#include "platform/core_root.h"

using platform::mail::Property;
using platform::mail::PropertyRow;
using platform::mail::WabFailure;
using namespace platform::mail::detail;

namespace {

// Serves a caller step by step: WABOpen makes the book, GetPAB yields an entry id, OpenEntry turns
// that id into a container, and the container's contents table is filled from the file at that
// moment. WriteWabContents sets up the file beforehand, and SetWabFailure picks one step to go
// wrong. That choice is shared by the whole process and read when a step that can fail runs, so it
// also reaches books and containers that are already open.
constexpr char kPersonalAddressBook[] = "WAB personal address book";
// Holds one failure at a time: a new one replaces the last, and WabFailure::None brings back
// normal service. Being atomic, it can be set on one thread while another is inside a call.
std::atomic<WabFailure> g_failure{WabFailure::None};

bool ContentsPath(std::filesystem::path* path)
{
    std::filesystem::path data;
    // On failure *path stays untouched. Nothing is created on disk here; WriteWabContents makes
    // the folder itself.
    if (platform::GetPlatformFolder(platform::PlatformArea::Data, &data) != ERROR_SUCCESS) return false;
    *path = data / "wab" / "contents";
    return true;
}

std::vector<PropertyRow> ReadContents()
{
    // A file that is missing or cannot be opened yields no rows rather than an error, so an
    // address book that was never written looks empty.
    std::vector<PropertyRow> rows;
    std::filesystem::path path;
    if (!ContentsPath(&path)) return rows;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Only the first tab splits a line: "Team\tSMTP" gives the name "Team" and the type
        // "SMTP", while "A\tB\tC" gives "A" and "B\tC". A line without a tab is skipped.
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        rows.push_back({Property::String8(PROP_ID(PR_DISPLAY_NAME_A), line.substr(0, tab)),
                        Property::String8(PROP_ID(PR_ADDRTYPE_A), line.substr(tab + 1))});
    }
    return rows;
}

// A table whose rows are counted but cannot be read.
class UnreadableTable : public platform::com::Object<UnreadableTable, IMAPITable>, Counted {
public:
    explicit UnreadableTable(ULONG rows) : rows_(rows) {}
    // Succeeds, so a caller that picks its columns first still gets as far as the failing
    // QueryRows.
    STDMETHODIMP SetColumns(LPSPropTagArray, ULONG) override { return S_OK; }
    STDMETHODIMP Restrict(LPSRestriction, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP QueryRows(LONG, ULONG, LPSRowSet* rows) override
    {
        // Cleared so that a caller which frees the row set whatever the result finds no stale
        // pointer.
        if (rows) *rows = nullptr;
        return MAPI_E_CALL_FAILED;
    }
    STDMETHODIMP GetRowCount(ULONG, ULONG* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = rows_;
        return S_OK;
    }
    STDMETHODIMP SeekRow(BOOKMARK, LONG, LONG*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP FindRow(LPSRestriction, BOOKMARK, ULONG) override { return MAPI_E_NO_SUPPORT; }

private:
    ULONG rows_;
};

class PersonalAddressBook : public platform::com::Object<PersonalAddressBook, IABContainer>, Counted {
public:
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray, ULONG, ULONG* count, LPSPropValue* props) override
    {
        if (!count || !props) return E_INVALIDARG;
        *props = ToMapi({}, nullptr, count);
        return *props ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetContentsTable(ULONG, IMAPITable** table) override
    {
        if (!table) return E_INVALIDARG;
        *table = nullptr;
        // Read once, so both tests below see the same choice even if SetWabFailure runs in
        // between.
        WabFailure failure = g_failure.load();
        if (failure == WabFailure::NoTable) return MAPI_E_NO_SUPPORT;
        std::vector<PropertyRow> rows = ReadContents();
        // The file is read in this case too, so the count is the true one: three valid lines give
        // a row count of 3 and a QueryRows that fails.
        if (failure == WabFailure::Rows)
            return UnreadableTable::CreateInstance(nullptr, IID_IMAPITable, reinterpret_cast<void**>(table),
                                                   static_cast<ULONG>(rows.size()));
        return CreateTable(std::move(rows), table);
    }
    STDMETHODIMP GetHierarchyTable(ULONG, IMAPITable** table) override { return CreateTable({}, table); }
};

class WabBook : public platform::com::Object<WabBook, IAddrBook>, Counted {
public:
    KR_READ_ONLY_PROPS
    STDMETHODIMP GetProps(LPSPropTagArray, ULONG, ULONG* count, LPSPropValue* props) override
    {
        if (!count || !props) return E_INVALIDARG;
        *props = ToMapi({}, nullptr, count);
        return *props ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG, ULONG* objectType,
                           IUnknown** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        // The id must match in length as well as in bytes: size has to be 25, the text without its
        // terminator, just as GetPAB reports it.
        if (!entryId || std::string(reinterpret_cast<const char*>(entryId), size) != kPersonalAddressBook)
            return MAPI_E_NOT_FOUND;
        if (g_failure.load() == WabFailure::NoContainer) {
            // Something that is not a container: the caller must look at the type.
            if (objectType) *objectType = MAPI_MAILUSER;
            // The caller's iid plays no part here; the object goes out as IUnknown.
            return WabBook::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object));
        }
        if (objectType) *objectType = MAPI_ABCONT;
        return PersonalAddressBook::CreateInstance(nullptr, iid ? *iid : IID_IABContainer,
                                                   reinterpret_cast<void**>(object));
    }
    STDMETHODIMP GetPAB(ULONG* size, LPENTRYID* entryId) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        void* block = nullptr;
        // The caller owns this block and frees it with MAPIFreeBuffer. Both outputs are set only
        // once the allocation has succeeded.
        if (MAPIAllocateBuffer(sizeof kPersonalAddressBook - 1, &block)) return E_OUTOFMEMORY;
        std::memcpy(block, kPersonalAddressBook, sizeof kPersonalAddressBook - 1);
        *size = sizeof kPersonalAddressBook - 1;
        *entryId = static_cast<LPENTRYID>(block);
        return S_OK;
    }
    STDMETHODIMP CreateOneOff(LPTSTR, LPTSTR, LPTSTR, ULONG, ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override { return MAPI_E_NO_SUPPORT; }
};

class WabObject : public platform::com::Object<WabObject, IWABObject>, Counted {};

}  // namespace

HRESULT WABOpen(LPADRBOOK* book, LPWABOBJECT* wab, LPWAB_PARAM, DWORD)
{
    if (!book || !wab) return E_INVALIDARG;
    *book = nullptr;
    *wab = nullptr;
    if (g_failure.load() == WabFailure::Open) return MAPI_E_CALL_FAILED;
    HRESULT hr = WabBook::CreateInstance(nullptr, IID_IAddrBook, reinterpret_cast<void**>(book));
    if (FAILED(hr)) return hr;
    hr = WabObject::CreateInstance(nullptr, IID_IWABObject, reinterpret_cast<void**>(wab));
    // Book and object are handed out as a pair. If the second cannot be made, the first is
    // released and cleared, so a failed call leaves the caller nothing to release.
    if (FAILED(hr)) {
        (*book)->Release();
        *book = nullptr;
    }
    return hr;
}
PLATFORM_SYSTEM_EXPORT("WAB32.dll", WABOpen);

void platform::mail::WriteWabContents(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::filesystem::path path;
    if (!ContentsPath(&path)) return;
    // Opening an ofstream does not create missing folders, so this has to come first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A name must hold no tab or newline, and a type no newline, or ReadContents would cut the
    // entry in a different place.
    for (const auto& [name, type] : entries) out << name << '\t' << type << '\n';
}

void platform::mail::SetWabFailure(WabFailure failure)
{
    g_failure.store(failure);
}
