/*
 * Exposes the ID list store to COM callers as a thin adapter. Each working method converts its
 * BSTR arguments to ANSI, calls one krcom2::IdList function, and copies the resulting text and
 * number to the caller's out parameters. The methods return S_OK whatever the store answers, so
 * the outcome has to be read from the number. No list data is kept in the object.
 */
#include "user/CIDListCom.h"

#include <optional>
#include <string>

#include "module/KrCOM2Module.h"
#include "platform/core_string.h"
#include "user/IdListStore.h"

namespace {

// A BSTR in the ANSI code page; an absent BSTR stays absent.
class AnsiText {
public:
    explicit AnsiText(BSTR text)
    {
        // Get() then returns null, which lets the store tell a missing argument from an empty one.
        if (!text) return;
        present_ = true;
        int n = static_cast<int>(SysStringLen(text));
        // WideCharToMultiByte fails on a zero length, so empty text skips both calls.
        int size = n ? WideCharToMultiByte(CP_ACP, 0, text, n, nullptr, 0, nullptr, nullptr) : 0;
        text_.resize(static_cast<std::size_t>(size));
        if (size) WideCharToMultiByte(CP_ACP, 0, text, n, text_.data(), size, nullptr, nullptr);
        // Cuts at the first embedded NUL: five characters "ab\0cd" end up as "ab".
        text_.resize(std::char_traits<char>::length(text_.c_str()));
    }
    // The pointer lives as long as this object; the temporaries below last until the store call
    // has returned.
    const char* Get() const { return present_ ? text_.c_str() : nullptr; }

private:
    bool present_ = false;
    std::string text_;
};

// Absent text gives a null BSTR, empty text a zero-length one. The caller frees the result.
void HandOut(const std::optional<std::u16string>& text, BSTR* out)
{
    if (!out) return;
    *out = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
}

void Store(LONG* out, int value)
{
    if (out) *out = value;
}

}  // namespace

CIDListCom::CIDListCom() : Object(&CKrCOM2Module::Instance().Objects()) {}

// The table is empty, so no method is listed for calls by name.
const platform::com::DispatchTable<CIDListCom>& CIDListCom::Members()
{
    static const platform::com::DispatchTable<CIDListCom> table{
        std::initializer_list<platform::com::DispatchMember<CIDListCom>>{}};
    return table;
}

STDMETHODIMP CIDListCom::CheckSafeList(BSTR listName, BSTR recipients, BSTR* ids, LONG* result)
{
    std::optional<std::u16string> text;
    int code = krcom2::IdListCheck(AnsiText(listName).Get(), AnsiText(recipients).Get(), text);
    HandOut(text, ids);
    Store(result, code);
    return S_OK;
}

STDMETHODIMP CIDListCom::GetList(BSTR listName, BSTR* list, LONG* result)
{
    std::optional<std::u16string> text;
    int code = krcom2::IdListGetList(AnsiText(listName).Get(), text);
    HandOut(text, list);
    Store(result, code);
    return S_OK;
}

STDMETHODIMP CIDListCom::Add(BSTR listName, BSTR idList, BSTR* ids, LONG* result)
{
    std::optional<std::u16string> text;
    int code = krcom2::IdListAdd(AnsiText(listName).Get(), AnsiText(idList).Get(), text);
    HandOut(text, ids);
    Store(result, code);
    return S_OK;
}

STDMETHODIMP CIDListCom::Remove(BSTR listName, BSTR idList, BSTR* ids, LONG* result)
{
    std::optional<std::u16string> text;
    int code = krcom2::IdListRemove(AnsiText(listName).Get(), AnsiText(idList).Get(), text);
    HandOut(text, ids);
    Store(result, code);
    return S_OK;
}

STDMETHODIMP CIDListCom::Clear(BSTR listName, LONG* result)
{
    // Clear has no text to return, only the store's code.
    Store(result, krcom2::IdListClear(AnsiText(listName).Get()));
    return S_OK;
}

STDMETHODIMP CIDListCom::GetMaxCount(BSTR listName, LONG* maxCount)
{
    Store(maxCount, krcom2::IdListMaxCount(AnsiText(listName).Get()));
    return S_OK;
}

STDMETHODIMP CIDListCom::GetCount(BSTR listName, LONG* count)
{
    Store(count, krcom2::IdListCount(AnsiText(listName).Get()));
    return S_OK;
}

STDMETHODIMP CIDListCom::Check(BSTR, BSTR*, LONG, BSTR*, LONG*)
{
    // Callers use CheckSafeList; this one performs nothing and writes nothing.
    return S_OK;
}
