// The accessible objects of windows and the walk from an accessible object to its window.
#include "platform/oleacc.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_library.h"

namespace {

using platform::com::ComPtr;

BOOL CollectChild(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

// Direct children only (EnumChildWindows walks every descendant).
std::vector<HWND> DirectChildren(HWND parent)
{
    std::vector<HWND> all, direct;
    EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&all));
    for (HWND child : all) {
        // Filtering keeps the enumeration order, and that order defines the child numbers: the
        // first window kept is child 1.
        if (GetParent(child) == parent) direct.push_back(child);
    }
    return direct;
}

bool IsSelf(const VARIANT& child)
{
    return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

// Keeps only the window's handle and does not own the window, which may be destroyed while clients
// still hold this object. That is why methods ask IsWindow at the time of the call.
class WindowAccessible final : public platform::com::Object<WindowAccessible, IAccessible, IOleWindow> {
public:
    explicit WindowAccessible(HWND window) : window_(window) {}

    PLATFORM_DISPATCH_NONE

    STDMETHODIMP get_accParent(IDispatch** parent) override
    {
        if (!parent) return E_INVALIDARG;
        *parent = nullptr;
        if (!IsWindow(window_)) return E_FAIL;
        HWND up = GetAncestor(window_, GA_PARENT);
        // A top-level window's parent is the desktop, which is treated as no parent. S_FALSE with
        // a null pointer is what ends the climb in WindowFromAccessibleObject.
        if (!up || up == GetDesktopWindow()) return S_FALSE;
        return AccessibleObjectFromWindow(up, OBJID_WINDOW, IID_IDispatch, reinterpret_cast<void**>(parent));
    }
    STDMETHODIMP get_accChildCount(LONG* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = IsWindow(window_) ? static_cast<LONG>(DirectChildren(window_).size()) : 0;
        return S_OK;
    }
    STDMETHODIMP get_accChild(VARIANT child, IDispatch** object) override
    {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (child.vt != VT_I4) return E_INVALIDARG;
        // Enumerated anew at each call, so a child's number can shift when sibling windows come or
        // go between calls.
        std::vector<HWND> children = DirectChildren(window_);
        // Child numbers start at 1: with three children, 3 picks index 2, while 4 and CHILDID_SELF
        // (0) are refused.
        if (child.lVal < 1 || static_cast<std::size_t>(child.lVal) > children.size()) return E_INVALIDARG;
        return AccessibleObjectFromWindow(children[static_cast<std::size_t>(child.lVal - 1)], OBJID_WINDOW,
                                          IID_IDispatch, reinterpret_cast<void**>(object));
    }
    STDMETHODIMP get_accName(VARIANT child, BSTR* name) override
    {
        if (!name) return E_INVALIDARG;
        *name = nullptr;
        if (!IsSelf(child)) return E_INVALIDARG;
        if (!IsWindow(window_)) return E_FAIL;
        int length = GetWindowTextLengthW(window_);
        // One unit more than the length, for the terminator GetWindowTextW writes. The resize
        // below then cuts to the count really copied, which drops the terminator and allows for a
        // text that shrank between the two calls.
        std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
        int n = GetWindowTextW(window_, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_accRole(VARIANT child, VARIANT* role) override
    {
        if (!role) return E_INVALIDARG;
        VariantInit(role);
        if (!IsSelf(child)) return E_INVALIDARG;
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_WINDOW;
        return S_OK;
    }

    STDMETHODIMP GetWindow(HWND* window) override
    {
        if (!window) return E_INVALIDARG;
        *window = window_;
        // The handle is written even when the window is gone, so callers must check the result
        // before using it.
        return IsWindow(window_) ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

private:
    HWND window_;
};

}  // namespace

HRESULT AccessibleObjectFromWindow(HWND window, DWORD objectId, REFIID iid, void** object)
{
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!window || !IsWindow(window)) return E_INVALIDARG;
    // Both ids give the same kind of object; the casts are there because the OBJID constants are
    // signed.
    if (objectId != static_cast<DWORD>(OBJID_WINDOW) && objectId != static_cast<DWORD>(OBJID_CLIENT))
        return E_INVALIDARG;
    return WindowAccessible::CreateInstance(nullptr, iid, object, window);
}

HRESULT WindowFromAccessibleObject(IAccessible* object, HWND* window)
{
    if (!object || !window) return E_INVALIDARG;
    *window = nullptr;
    ComPtr<IAccessible> current(object);
    // A parent chain that loops is cut off rather than followed for ever.
    for (int depth = 0; current && depth < 256; ++depth) {
        ComPtr<IOleWindow> ole;
        // The object is asked for its window first, and only one that cannot name any sends the
        // walk up to its parent.
        if (SUCCEEDED(current->QueryInterface(IID_PPV_ARGS(&ole))) && ole) {
            HWND found = nullptr;
            if (SUCCEEDED(ole->GetWindow(&found)) && found) {
                *window = found;
                return S_OK;
            }
        }
        ComPtr<IDispatch> parent;
        // Compared with S_OK rather than tested with SUCCEEDED, since S_FALSE is a success code
        // that means there is no parent.
        if (current->get_accParent(&parent) != S_OK || !parent) break;
        ComPtr<IAccessible> next;
        if (FAILED(parent->QueryInterface(IID_PPV_ARGS(&next))) || !next) break;
        current = next;
    }
    return E_FAIL;
}

HRESULT AccessibleChildren(IAccessible* container, LONG start, LONG count, VARIANT* children, LONG* obtained)
{
    if (!container || !children || !obtained || start < 0 || count < 0) return E_INVALIDARG;
    *obtained = 0;
    LONG total = 0;
    if (HRESULT hr = container->get_accChildCount(&total); FAILED(hr)) return hr;
    // `start` counts from 0 but child ids from 1. With start 2, count 3 and four children, ids 3
    // and 4 are fetched, *obtained ends at 2 and the result is S_FALSE.
    for (LONG i = start; i < total && *obtained < count; ++i) {
        VARIANT& out = children[*obtained];
        VariantInit(&out);
        VARIANT id;
        VariantInit(&id);
        id.vt = VT_I4;
        id.lVal = i + 1;
        IDispatch* object = nullptr;
        HRESULT hr = container->get_accChild(id, &object);
        // The children already stored stay valid and counted; the caller sees the shortfall as
        // S_FALSE.
        if (FAILED(hr)) break;
        if (object) {
            out.vt = VT_DISPATCH;
            // The reference from get_accChild passes to the caller, who must clear the variant to
            // release it.
            out.pdispVal = object;
        } else {
            // Success without an object means a simple element, which the caller addresses through
            // the container by this number.
            out.vt = VT_I4;
            out.lVal = i + 1;
        }
        ++*obtained;
    }
    return *obtained == count ? S_OK : S_FALSE;
}

namespace {

// Objects handed over as a message result, by number; each is taken out once.
std::mutex g_resultMutex;
// Each entry owns one reference to its object. Access needs g_resultMutex, as does g_nextResult.
std::map<LRESULT, IUnknown*>& ResultObjects()
{
    static auto* objects = new std::map<LRESULT, IUnknown*>();
    return *objects;
}
// Starts at 1 so that 0, the usual reply to a message nobody handled, never names an object.
LRESULT g_nextResult = 1;

}  // namespace

LRESULT LresultFromObject(REFIID iid, WPARAM, IUnknown* object)
{
    if (!object) return E_INVALIDARG;
    IUnknown* held = nullptr;
    // Queried before a number is drawn, so a failure stores nothing. The reference gained here
    // belongs to the map and keeps the object alive after the caller releases its own.
    if (HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&held)); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(g_resultMutex);
    LRESULT result = g_nextResult++;
    ResultObjects()[result] = held;
    return result;
}

HRESULT ObjectFromLresult(LRESULT result, REFIID iid, WPARAM, void** object)
{
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    IUnknown* held = nullptr;
    {
        // The lock covers only the lookup and removal. QueryInterface and Release run the object's
        // own code, which could come back into these functions and deadlock.
        std::lock_guard<std::mutex> lock(g_resultMutex);
        auto it = ResultObjects().find(result);
        if (it == ResultObjects().end()) return E_INVALIDARG;
        held = it->second;
        // Removed before the interface is queried, so a number is used up even when `iid` turns
        // out unsupported; a second call with it returns E_INVALIDARG.
        ResultObjects().erase(it);
    }
    HRESULT hr = held->QueryInterface(iid, object);
    // Drops the map's reference. After a successful query the caller's new one keeps the object
    // alive; otherwise this may destroy it.
    held->Release();
    return hr;
}

PLATFORM_SYSTEM_EXPORT("oleacc.dll", LresultFromObject);
PLATFORM_SYSTEM_EXPORT("oleacc.dll", ObjectFromLresult);
