// The logging COM class. Objects are thin: every one of them writes through the process's
// LogCore. The first object that is initialised becomes the process's controller and is kept
// alive for the rest of the process, so that later modules can always adopt it.
#include <mutex>
#include <string>

#include "log_core.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/logging.h"

namespace platform_logging {
namespace {

using platform::logging::kDebug;
using platform::logging::kError;
using platform::logging::kFatal;
using platform::logging::kInfo;
using platform::logging::kWarn;

// Guards g_controller, which Initialize sets and LogControllerUnknown reads, possibly from
// different threads.
std::mutex g_controllerMutex;
IKrLogging* g_controller = nullptr;  // one reference held for the life of the process

// Declared ahead because the class's IDispatch methods use Table(), while the table itself takes
// pointers to members and so needs the complete class.
class KrLoggingObject;
const platform::com::DispatchTable<KrLoggingObject>& Table();

// Holds no logging state of its own, so handles obtained from one object work with any other.
// Calls arrive either directly through the interface or through Invoke and Table(), and both
// routes end in the same methods.
class KrLoggingObject final : public platform::com::Object<KrLoggingObject, IKrLogging> {
public:
    KrLoggingObject() = default;

    // IDispatch: late-bound callers reach the automation-compatible members by name.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        // A count of 0 tells automation callers that there is no type information, in line with
        // GetTypeInfo returning E_NOTIMPL.
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        // The names are the same for every object, so the lookup needs only the table and not this
        // instance.
        return Table().GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override
    {
        // The exception and argument-error outputs are not filled in; a late-bound caller learns
        // of a failure from the HRESULT alone.
        return Table().Invoke(*this, id, flags, params, result);
    }

    STDMETHODIMP Initialize(BSTR applicationName) override
    {
        // Runs on every call, so a later usable name replaces an earlier one, whereas the
        // controller below is chosen only once.
        LogCore::Get().SetApplication(platform::com::BstrView(applicationName));
        try {
            // Locking a std::mutex may throw, and a C++ exception must not cross a COM boundary.
            // Choosing the controller is therefore best effort, and the caller gets S_OK
            // regardless.
            std::lock_guard<std::mutex> lock(g_controllerMutex);
            if (!g_controller) {
                // The AddRef that follows pays for this raw pointer. Without it the pointer would
                // dangle once the last client released the object.
                g_controller = this;
                AddRef();
            }
        } catch (...) {
        }
        return S_OK;
    }
    STDMETHODIMP GetLoggerW(BSTR name, LONG* logger) override
    {
        if (!logger) return E_POINTER;
        *logger = 0;
        // Converting the name allocates and may throw before Handle is entered. In that case the
        // caller keeps handle 0, which LogCore accepts like any other.
        try {
            *logger = LogCore::Get().Handle(LossyUtf8(platform::com::BstrView(name)));
        } catch (...) {
        }
        return S_OK;
    }
    STDMETHODIMP GetLogger(LPCSTR name, LONG* logger) override
    {
        // No try block is needed here: Handle is noexcept, and viewing a char pointer as a
        // string_view allocates nothing. A null name gives handle 0.
        if (!logger) return E_POINTER;
        *logger = name ? LogCore::Get().Handle(name) : 0;
        return S_OK;
    }
    STDMETHODIMP IsDebugEnabled(LONG logger, VARIANT_BOOL* on) override { return Query(logger, kDebug, on); }
    STDMETHODIMP IsInfoEnabled(LONG logger, VARIANT_BOOL* on) override { return Query(logger, kInfo, on); }
    STDMETHODIMP IsWarnEnabled(LONG logger, VARIANT_BOOL* on) override { return Query(logger, kWarn, on); }
    STDMETHODIMP IsErrorEnabled(LONG logger, VARIANT_BOOL* on) override { return Query(logger, kError, on); }
    STDMETHODIMP IsFatalEnabled(LONG logger, VARIANT_BOOL* on) override { return Query(logger, kFatal, on); }
    STDMETHODIMP DebugW(LONG logger, BSTR text) override { return WriteW(logger, kDebug, text); }
    STDMETHODIMP InfoW(LONG logger, BSTR text) override { return WriteW(logger, kInfo, text); }
    STDMETHODIMP WarnW(LONG logger, BSTR text) override { return WriteW(logger, kWarn, text); }
    STDMETHODIMP ErrorW(LONG logger, BSTR text) override { return WriteW(logger, kError, text); }
    STDMETHODIMP FatalW(LONG logger, BSTR text) override { return WriteW(logger, kFatal, text); }
    STDMETHODIMP Debug(LONG logger, LPCSTR text) override { return WriteA(logger, kDebug, text); }
    STDMETHODIMP Info(LONG logger, LPCSTR text) override { return WriteA(logger, kInfo, text); }
    STDMETHODIMP Warn(LONG logger, LPCSTR text) override { return WriteA(logger, kWarn, text); }
    STDMETHODIMP Error(LONG logger, LPCSTR text) override { return WriteA(logger, kError, text); }
    STDMETHODIMP Fatal(LONG logger, LPCSTR text) override { return WriteA(logger, kFatal, text); }
    STDMETHODIMP LogControllerUnknown(IUnknown** controller) override
    {
        if (!controller) return E_POINTER;
        *controller = nullptr;
        try {
            std::lock_guard<std::mutex> lock(g_controllerMutex);
            // QueryInterface adds a reference that the caller must release. Before any object has
            // been initialised, the caller gets a null pointer together with S_OK.
            if (g_controller) g_controller->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(controller));
        } catch (...) {
        }
        return S_OK;
    }

private:
    // Shared by the five Is...Enabled methods. The bool is turned into VARIANT_TRUE, which is -1
    // and not 1, because automation clients may compare against it.
    static HRESULT Query(LONG logger, int level, VARIANT_BOOL* on)
    {
        if (!on) return E_POINTER;
        *on = LogCore::Get().Enabled(logger, level) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Writes do not look at the level: the caller has asked first.
    static HRESULT WriteW(LONG logger, int level, BSTR text)
    {
        // Write itself is noexcept, but its text argument is built by LossyUtf8 before the call,
        // and that allocation can throw.
        try {
            LogCore::Get().Write(logger, level, LossyUtf8(platform::com::BstrView(text)));
        } catch (...) {
            // Out of memory for the text: the line is lost, the caller goes on.
        }
        return S_OK;
    }
    // The 8-bit text is passed on byte for byte, without conversion. A null pointer counts as
    // empty text and still produces an entry.
    static HRESULT WriteA(LONG logger, int level, LPCSTR text)
    {
        LogCore::Get().Write(logger, level, text ? std::string_view(text) : std::string_view());
        return S_OK;
    }
};

// Late-bound members: those whose arguments automation can carry (not the 8-bit texts).
template <HRESULT (KrLoggingObject::*Method)(LONG, VARIANT_BOOL*)>
platform::com::DispatchMember<KrLoggingObject> QueryMember(const char16_t* name, DISPID id)
{
    // Wraps one of the Is...Enabled methods for late binding. The method is a template argument,
    // so the lambda captures nothing and each instantiation serves exactly one table entry.
    return {name, id, DISPATCH_METHOD, [](KrLoggingObject& self, WORD, DISPPARAMS* p, VARIANT* result) -> HRESULT {
                VARIANT logger;
                VariantInit(&logger);
                HRESULT hr = platform::com::GetArgument(p, 0, VT_I4, &logger);
                // Returning early is fine here: a VT_I4 variant owns no memory, so there is
                // nothing to clear.
                if (FAILED(hr)) return hr;
                VARIANT_BOOL on = VARIANT_FALSE;
                hr = (self.*Method)(logger.lVal, &on);
                // Automation callers may pass no result when they ignore the answer. The variable
                // starts as VARIANT_FALSE, so result never receives an unset value.
                if (result) {
                    result->vt = VT_BOOL;
                    result->boolVal = on;
                }
                return hr;
            }};
}

template <HRESULT (KrLoggingObject::*Method)(LONG, BSTR)>
platform::com::DispatchMember<KrLoggingObject> WriteMember(const char16_t* name, DISPID id)
{
    // Wraps one of the wide write methods for late binding. Argument 0 is the logger handle and
    // argument 1 the text.
    return {name, id, DISPATCH_METHOD, [](KrLoggingObject& self, WORD, DISPPARAMS* p, VARIANT*) -> HRESULT {
                VARIANT logger, text;
                VariantInit(&logger);
                VariantInit(&text);
                HRESULT hr = platform::com::GetArgument(p, 0, VT_I4, &logger);
                // hr carries the first failure through the chain, so the method runs only when
                // both arguments were obtained and bstrVal is valid.
                if (SUCCEEDED(hr)) hr = platform::com::GetArgument(p, 1, VT_BSTR, &text);
                if (SUCCEEDED(hr)) hr = (self.*Method)(logger.lVal, text.bstrVal);
                // Runs on every path, because the text variant may own a string. VariantInit above
                // makes this harmless when the text was never fetched.
                VariantClear(&text);
                return hr;
            }};
}

const platform::com::DispatchTable<KrLoggingObject>& Table()
{
    // Built on first use, which C++ makes thread-safe, and never deleted, so late calls during
    // process exit still find it. The ids skip 3 and 14 to 18. Clients may keep ids they have
    // looked up, so existing numbers must not change.
    static const auto* table = new platform::com::DispatchTable<KrLoggingObject>{
        {u"Initialize", 1, DISPATCH_METHOD,
         [](KrLoggingObject& self, WORD, DISPPARAMS* p, VARIANT*) -> HRESULT {
             VARIANT name;
             VariantInit(&name);
             HRESULT hr = platform::com::GetArgument(p, 0, VT_BSTR, &name);
             if (SUCCEEDED(hr)) hr = self.Initialize(name.bstrVal);
             VariantClear(&name);
             return hr;
         }},
        {u"GetLoggerW", 2, DISPATCH_METHOD,
         [](KrLoggingObject& self, WORD, DISPPARAMS* p, VARIANT* result) -> HRESULT {
             VARIANT name;
             VariantInit(&name);
             HRESULT hr = platform::com::GetArgument(p, 0, VT_BSTR, &name);
             LONG logger = 0;
             if (SUCCEEDED(hr)) hr = self.GetLoggerW(name.bstrVal, &logger);
             VariantClear(&name);
             // Unlike in QueryMember, the result is written only after success.
             if (SUCCEEDED(hr) && result) {
                 result->vt = VT_I4;
                 result->lVal = logger;
             }
             return hr;
         }},
        QueryMember<&KrLoggingObject::IsDebugEnabled>(u"IsDebugEnabled", 4),
        QueryMember<&KrLoggingObject::IsInfoEnabled>(u"IsInfoEnabled", 5),
        QueryMember<&KrLoggingObject::IsWarnEnabled>(u"IsWarnEnabled", 6),
        QueryMember<&KrLoggingObject::IsErrorEnabled>(u"IsErrorEnabled", 7),
        QueryMember<&KrLoggingObject::IsFatalEnabled>(u"IsFatalEnabled", 8),
        WriteMember<&KrLoggingObject::DebugW>(u"DebugW", 9),
        WriteMember<&KrLoggingObject::InfoW>(u"InfoW", 10),
        WriteMember<&KrLoggingObject::WarnW>(u"WarnW", 11),
        WriteMember<&KrLoggingObject::ErrorW>(u"ErrorW", 12),
        WriteMember<&KrLoggingObject::FatalW>(u"FatalW", 13),
        {u"LogControllerUnknown", 19, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
         [](KrLoggingObject& self, WORD, DISPPARAMS*, VARIANT* result) -> HRESULT {
             // LogControllerUnknown returns a counted reference. It moves into result, whose owner
             // then releases it by clearing the variant.
             IUnknown* controller = nullptr;
             HRESULT hr = self.LogControllerUnknown(&controller);
             if (result) {
                 result->vt = VT_UNKNOWN;
                 result->punkVal = controller;
             } else if (controller) {
                 // Nobody takes the pointer, so the reference has to be dropped here or the count
                 // would never balance.
                 controller->Release();
             }
             return hr;
         }},
    };
    return *table;
}

}  // namespace
}  // namespace platform_logging

namespace platform::logging {

// Registers the class factory with COM once per process. Later calls return the stored result, so
// a failed registration is not tried again.
HRESULT RegisterLoggingClass()
{
    static std::once_flag once;
    static HRESULT result = E_FAIL;
    std::call_once(once, [] {
        platform::com::ComPtr<IClassFactory> factory;
        // The ComPtr drops its reference when the lambda ends. COM holds its own reference for as
        // long as the class is registered.
        result = platform::com::GetClassFactory<platform_logging::KrLoggingObject>(nullptr, IID_IClassFactory,
                                                                                   reinterpret_cast<void**>(&factory));
        // The cookie is needed only to revoke the registration. It isn't kept, so the class stays
        // registered until the process ends.
        DWORD cookie = 0;
        if (SUCCEEDED(result)) {
            // REGCLS_MULTIPLEUSE lets this one factory serve any number of create calls.
            result = CoRegisterClassObject(CLSID_KrLogging, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                           &cookie);
        }
    });
    return result;
}

}  // namespace platform::logging

namespace {
// The class is there as soon as the platform library is: every program creates it by CLSID.
[[maybe_unused]] const HRESULT g_registered = platform::logging::RegisterLoggingClass();
}  // namespace
