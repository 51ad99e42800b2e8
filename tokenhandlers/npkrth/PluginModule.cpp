/*
 * Connects an NPAPI browser to nsPluginInstance objects. Besides filling the callback table, it
 * copies the browser's own table into one process-wide state, opens logging and loads the resource
 * library; the end frees that library before it closes logging. Creation puts a plug-in object in
 * the NPP's pdata, where the window and stream callbacks find it until destruction, or a failed
 * window set-up, clears it. Texts and pages come from the loaded library or, without one, from the
 * resources built in here.
 */
#include "PluginModule.h"

#include <cstring>
#include <mutex>

#include "PluginInstance.h"
#include "baselib/KrLogging.h"
#include "baselib/KrResourceLibrary.h"
#include "platform/resources.h"
#include "tokenhandlers/TokenHandling.h"

namespace npkrth {

namespace {

constexpr std::uint16_t kPluginTableVersion = 14;
constexpr std::size_t kTextBufferSize = 2048;

// The built-in resources that stand in while no resource library is loaded. The function's address
// also tells ResourceModule which module to read them from.
void FillResources(platform::ResourceTable& t)
{
    // LoadText hands the %s back as it stands, so the address is still to be filled in by its
    // caller.
    t.String(115,
             u"Your key for %s has been stored successfully.\nYou can now create and view secure messages and files "
             u"with that address.\n\n\nYou may close this window.");
    t.String(116,
             u"An error has occurred while trying to retrieve your key.\nPlease try again later.\n\n\nYou may close "
             u"this window.");
    t.String(117, u"Retrieving your key from the server.....");
    t.String(118,
             u"Unable to retrieve your key because a Orvanta Encryption\nsoftware component is missing.\n\n\nPlease "
             u"reinstall Orvanta Encryption.");
    t.String(119, u"Orvanta Encryption");
    krtoken::FillAnswerPages(t);
    // The version block the browser reads to register the plug-in.
    const char version[] =
        "MIMEType=application/x-kr-authtoken\nFileExtents=kat\nFileOpenName=Orvanta Authentication Token File\n"
        "FileDescription=Orvanta Authentication Token Plugin\n";
    t.Data(platform::ResourceId::From(MAKEINTRESOURCEW(16)), 1,
           std::vector<BYTE>(version, version + std::strlen(version)));
}
PLATFORM_RESOURCES(FillResources)

struct Module {
    // Held while resourceLibrary is loaded or released.
    std::mutex mutex;
    NPNetscapeFuncs browser{};
    HMODULE resourceLibrary = nullptr;
    LONG logger = 0;
};

Module& State()
{
    static Module module;
    return module;
}

HMODULE ResourceModule()
{
    HMODULE library = State().resourceLibrary;
    return library ? library : krtoken::ModuleOf(reinterpret_cast<const void*>(&FillResources));
}

// An exception from the level check or the write is dropped, so a log line that fails does not
// stop the start or the shutdown.
void LogInit(const char* text)
{
    KrLoggingManager& logging = KrLoggingManager::Module();
    try {
        if (logging.IsDebugEnabled(State().logger)) logging.Debug(State().logger, text);
    } catch (...) {
    }
}

nsPluginInstance* InstanceOf(NPP instance)
{
    return instance ? static_cast<nsPluginInstance*>(instance->pdata) : nullptr;
}

NPError NewInstance(NPMIMEType, NPP instance, std::uint16_t, std::int16_t, char*[], char*[], NPSavedData*)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    // A failed allocation gives null here instead of an exception, so the browser gets an error
    // code.
    auto* plugin = new (std::nothrow) nsPluginInstance(instance);
    if (!plugin) return NPERR_OUT_OF_MEMORY_ERROR;
    instance->pdata = plugin;
    return NPERR_NO_ERROR;
}

NPError DestroyInstance(NPP instance, NPSavedData**)
{
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (nsPluginInstance* plugin = InstanceOf(instance)) {
        plugin->shut();
        delete plugin;
        instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError SetWindow(NPP instance, NPWindow* window)
{
    if (!window) return NPERR_GENERIC_ERROR;
    nsPluginInstance* plugin = InstanceOf(instance);
    if (!plugin) return NPERR_GENERIC_ERROR;
    // The browser may call this many times; init runs on the first call that brings a real window
    // handle. When it fails, the object is deleted and pdata cleared: later window calls return
    // the generic error, Write swallows its data, and DestroyInstance finds nothing left to
    // delete.
    if (!plugin->isInitialized() && window->window) {
        if (!plugin->init(static_cast<HWND>(window->window))) {
            delete plugin;
            instance->pdata = nullptr;
            return NPERR_MODULE_LOAD_FAILED_ERROR;
        }
    }
    return NPERR_NO_ERROR;
}

NPError NewStream(NPP, NPMIMEType, NPStream*, NPBool, std::uint16_t*)
{
    return NPERR_NO_ERROR;
}

NPError DestroyStream(NPP instance, NPStream* stream, NPReason reason)
{
    nsPluginInstance* plugin = InstanceOf(instance);
    return plugin ? plugin->DestroyStream(stream, reason) : NPERR_NO_ERROR;
}

void StreamAsFile(NPP, NPStream*, const char*) {}

std::int32_t WriteReady(NPP, NPStream*)
{
    // At 268,435,455 bytes the browser need not hold back or split what it has ready.
    return 0x0FFFFFFF;
}

std::int32_t Write(NPP instance, NPStream* stream, std::int32_t offset, std::int32_t len, void* buffer)
{
    nsPluginInstance* plugin = InstanceOf(instance);
    // Without a plug-in object the data counts as consumed: returning less would have the browser
    // offer the rest again, and a negative value would end the stream.
    return plugin ? plugin->Write(stream, offset, len, buffer) : len;
}

void Print(NPP, NPPrint*) {}

std::int16_t HandleEvent(NPP, void*)
{
    return 0;
}

void URLNotify(NPP, const char*, NPReason, void*) {}

NPError GetValue(NPP, NPPVariable, void*)
{
    return NPERR_NO_ERROR;
}

NPError SetValue(NPP, NPNVariable, void*)
{
    return NPERR_NO_ERROR;
}

// The plug-in's start: logging (which starts COM on this thread) and the resource library.
void PluginInitialize()
{
    KrLog_Initialize(u"RirirorAveviZedazid");
    State().logger = KrLoggingManager::Module().GetLogger("RirirorAveviZedazid.Init");
    LogInit("NS_PluginInitialize: Entering.");
    std::lock_guard<std::mutex> lock(State().mutex);
    // A repeated start keeps the library it has, so the single FreeLibrary at shutdown matches a
    // single load. If loading fails the handle stays null and the built-in resources serve.
    if (!State().resourceLibrary)
        State().resourceLibrary = LoadResourceLibrary(u"RirirorAveviZedazidRes.dll", ResourcesInstallDir());
}

void PluginShutdown()
{
    LogInit("NS_PluginShutdown: Entering.");
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // The handle is cleared as it is taken, so a second shutdown frees nothing and
        // ResourceModule falls back to the built-in resources.
        if (HMODULE library = std::exchange(State().resourceLibrary, nullptr)) FreeLibrary(library);
    }
    LogInit("NS_PluginShutdown: Shuting down logging");
    KrLog_Uninitialize();
}

}  // namespace

const NPNetscapeFuncs& Browser()
{
    return State().browser;
}

NPError GetEntryPoints(NPPluginFuncs* functions)
{
    if (!functions) return NPERR_INVALID_FUNCTABLE_ERROR;
    functions->version = kPluginTableVersion;
    functions->newp = &NewInstance;
    functions->destroy = &DestroyInstance;
    functions->setwindow = &SetWindow;
    functions->newstream = &NewStream;
    functions->destroystream = &DestroyStream;
    functions->asfile = &StreamAsFile;
    functions->writeready = &WriteReady;
    functions->write = &Write;
    functions->print = &Print;
    functions->event = &HandleEvent;
    functions->urlnotify = &URLNotify;
    functions->javaClass = nullptr;
    functions->getvalue = &GetValue;
    functions->setvalue = &SetValue;
    return NPERR_NO_ERROR;
}

NPError Initialize(const NPNetscapeFuncs* browser)
{
    if (!browser) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The major version is the high byte: 27 gives 0, 256 gives 1. A newer minor version is
    // accepted.
    if ((browser->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // The table must reach the last browser function the plug-in may call.
    if (browser->size < sizeof(NPNetscapeFuncs)) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Copied, so the browser's table need not outlive this call; entries of a longer table beyond
    // the known structure are left out.
    std::memcpy(&State().browser, browser, sizeof(NPNetscapeFuncs));
    PluginInitialize();
    return NPERR_NO_ERROR;
}

NPError Shutdown()
{
    PluginShutdown();
    return NPERR_NO_ERROR;
}

std::string LoadText(UINT id, const char* fallback)
{
    char text[kTextBufferSize] = {};
    // The count excludes the terminating zero, so a text longer than 2047 bytes is cut there.
    const int n = LoadStringA(ResourceModule(), id, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string(fallback);
}

std::string LoadPage(UINT id)
{
    return krtoken::LoadHtml(ResourceModule(), id).value_or(std::string());
}

}  // namespace npkrth
