// A module with logging state of its own, as every deliverable has: it creates the logging
// component, adopts the process's controller when there is one, and writes entry and exit lines
// on its own channel. Built twice, as two separate shared libraries.
#include "platform/com_bstr.h"
#include "platform/logging.h"

#define KR_EXPORT extern "C" __attribute__((visibility("default")))
#define KR_JOIN2(a, b) a##b
#define KR_JOIN(a, b) KR_JOIN2(a, b)
#define KR_FN(name) KR_JOIN(KR_TEST_MODULE, name)
#define KR_STR2(x) #x
#define KR_STR(x) KR_STR2(x)

namespace {
IKrLogging* g_log = nullptr;  // this module's own

bool On(HRESULT (IKrLogging::*query)(LONG, VARIANT_BOOL*), LONG h)
{
    VARIANT_BOOL on = VARIANT_FALSE;
    return g_log && SUCCEEDED((g_log->*query)(h, &on)) && on == VARIANT_TRUE;
}
}  // namespace

// Returns 1 when this module initialised the component, 2 when it adopted a controller, 0 when
// it has no logging.
KR_EXPORT int KR_FN(Start)(const char16_t* application)
{
    if (FAILED(CoInitialize(nullptr))) return 0;
    IKrLogging* created = nullptr;
    if (FAILED(CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_ALL, IID_IKrLogging,
                                reinterpret_cast<void**>(&created)))) {
        return 0;
    }
    int how = 0;
    IUnknown* controller = nullptr;
    created->LogControllerUnknown(&controller);
    if (controller) {
        controller->QueryInterface(IID_IKrLogging, reinterpret_cast<void**>(&g_log));
        controller->Release();
        how = 2;
    } else {
        BSTR name = SysAllocString(application);
        if (SUCCEEDED(created->Initialize(name))) {
            g_log = created;
            g_log->AddRef();
            how = 1;
        }
        SysFreeString(name);
    }
    created->Release();
    return g_log ? how : 0;
}

KR_EXPORT void KR_FN(Work)(const char* what)
{
    LONG h = 0;
    if (!g_log) return;
    g_log->GetLogger(KR_STR(KR_TEST_MODULE) ".Worker::Run", &h);
    if (On(&IKrLogging::IsDebugEnabled, h)) g_log->Debug(h, "entering...");
    if (On(&IKrLogging::IsInfoEnabled, h)) g_log->Info(h, what);
    if (On(&IKrLogging::IsErrorEnabled, h)) {
        BSTR text = SysAllocString(u"wide \u00e9rror");
        g_log->ErrorW(h, text);
        SysFreeString(text);
    }
    if (On(&IKrLogging::IsDebugEnabled, h)) g_log->Debug(h, "exiting...");
}

KR_EXPORT void KR_FN(Stop)()
{
    if (g_log) g_log->Release();
    g_log = nullptr;
    CoUninitialize();
}
