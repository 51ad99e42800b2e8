/*
 * Collects the helpers the add-in's other parts call. Three signals pass between processes through
 * named system objects: a global atom, a four-byte shared mapping with a window handle, and a
 * semaphore whose mere existence is the message. The text helpers GetString, ShowStringIdMessage
 * and StartupFailureText rest on LoadResourceString, which asks the module's resources and so
 * follows a replacement library. SignerStatusEnabled uses GetV to find the toolbar button and then
 * sets its state.
 */
#include "outlook/KrUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message/OlLog.h"
#include "outlook/ApplicationWrap.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/OutlookMessage.h"
#include "platform/kernel.h"
#include "platform/oleacc.h"
#include "platform/outlook.h"

namespace {

using outlook::OlLog;

const OlLog& Log()
{
    static const OlLog log("KROL.KrUtils");
    return log;
}

constexpr const char* kSendSecureAtom = "3134462F-C16B-4eb2-9F05-C81FED45A202";
constexpr const char* kWordWindowMapping = "9B34500F-D4FB-430c-8BBE-0B6749A57B8D";
constexpr const char* kSendSecureEnabledSemaphore = "Local\\OrvantaEnabled";

// Process-wide state; used on the user-interface thread only.
HANDLE gWordMapping = nullptr;
// Null until WordMapView first succeeds, then kept. It is volatile because another process can
// change the memory behind it.
volatile std::uint32_t* gWordView = nullptr;
HANDLE gEnabledSemaphore = nullptr;
bool gOnReadDisabled = false;

// Lives on the stack of KrFindChildWnd and reaches the callback as its LPARAM; that works because
// the enumeration ends before the function returns.
struct ChildSearch {
    const std::string* prefix;
    int controlId;
    HWND found;
};

// TRUE goes on to the next window, FALSE stops at the match. The class name only has to begin with
// the prefix: "Rich" accepts "RichEdit20W". A control id of 0 accepts any id.
BOOL FindChildProc(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<ChildSearch*>(param);
    std::string name = KrGetClassName(window);
    if (name.compare(0, search->prefix->size(), *search->prefix) != 0) return TRUE;
    if (search->controlId != 0 && GetDlgCtrlID(window) != search->controlId) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

// Each call adds a reference to the global atom, which outlives the process. A return of 0 means
// the flag was not set.
WORD SetSendSecureFromWordFlag()
{
    return GlobalAddAtomA(kSendSecureAtom);
}

void ResetSendSecureFromWordFlag()
{
    // Each press added a reference; a delete that fails would otherwise loop for ever.
    for (WORD atom = GlobalFindAtomA(kSendSecureAtom); atom != 0; atom = GlobalFindAtomA(kSendSecureAtom)) {
        // Zero means one reference was given back, so after three presses the loop runs three
        // times.
        if (GlobalDeleteAtom(atom) != 0) break;
    }
}

bool SendSecureFromWordFlag()
{
    return GlobalFindAtomA(kSendSecureAtom) != 0;
}

// Opens the shared four bytes on the first call and returns the same view afterwards. After a
// failure nothing is stored, so the next call tries again.
volatile std::uint32_t* WordMapView(bool zeroIfNew)
{
    if (gWordView) return gWordView;
    if (!gWordMapping) {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kWordWindowMapping);
        // Read at once, before MapViewOfFile can change it: this code alone tells a new mapping
        // from one that another process had already made.
        DWORD error = GetLastError();
        if (!mapping) return nullptr;
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (!view) {
            CloseHandle(mapping);
            return nullptr;
        }
        gWordMapping = mapping;
        gWordView = static_cast<volatile std::uint32_t*>(view);
        // An existing mapping may already hold a window and must not be cleared.
        if (error != ERROR_ALREADY_EXISTS && zeroIfNew) *gWordView = 0;
    }
    return gWordView;
}

void SetActiveWordWindow(HWND window)
{
    // The handle travels as 32 bits, which is enough because window handles have only 32
    // significant bits, also in 64-bit processes. ActiveWordWindow widens it again, and a stored 0
    // comes back as null.
    if (volatile std::uint32_t* view = WordMapView(true)) {
        *view = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
    }
}

HWND ActiveWordWindow(bool zeroIfNew)
{
    volatile std::uint32_t* view = WordMapView(zeroIfNew);
    return view ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*view)) : nullptr;
}

void SetSendSecureEnabledFlag()
{
    // Nobody waits on the semaphore, so its counts do not matter. Repeated calls keep one handle,
    // so a single reset takes it back.
    if (!gEnabledSemaphore) gEnabledSemaphore = CreateSemaphoreA(nullptr, 0, 5, kSendSecureEnabledSemaphore);
}

void ResetSendSecureEnabledFlag()
{
    // The name disappears only with its last handle, so the flag stays up while another process
    // still holds one.
    if (gEnabledSemaphore) CloseHandle(gEnabledSemaphore);
    gEnabledSemaphore = nullptr;
}

bool SendSecureEnabledFlag()
{
    // Opening never creates the semaphore, so success proves that some process has set the flag.
    // The handle is closed at once, or this test would itself keep the flag up.
    HANDLE semaphore = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, kSendSecureEnabledSemaphore);
    if (!semaphore) {
        Log()(OlLog::kError, "SendSecureEnabledFlag: sem NULL.");
        return false;
    }
    CloseHandle(semaphore);
    return true;
}

// Goes from the accessible object to its window and from there up to the top-level window. Null is
// returned when any of these steps fails.
HWND RootWindowFromMsoObject(IUnknown* object)
{
    if (!object) return nullptr;
    IAccessible* accessible = nullptr;
    if (FAILED(object->QueryInterface(IID_PPV_ARGS(&accessible))) || !accessible) return nullptr;
    HWND window = nullptr;
    HRESULT hr = WindowFromAccessibleObject(accessible, &window);
    accessible->Release();
    if (FAILED(hr) || !window) return nullptr;
    return GetAncestor(window, GA_ROOT);
}

std::string KrGetClassName(HWND window)
{
    if (!window || !IsWindow(window)) return {};
    char name[1024] = {};
    if (GetClassNameA(window, name, sizeof name) <= 0) return {};
    return name;
}

HWND KrFindChildWnd(const std::string& classPrefix, HWND parent, int controlId)
{
    // An empty prefix would match the first window of any class.
    if (classPrefix.empty()) return nullptr;
    ChildSearch search{&classPrefix, controlId, nullptr};
    // The search covers all descendants, not just direct children, and with a null parent it runs
    // over the top-level windows.
    EnumChildWindows(parent, &FindChildProc, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool KrGetSubjectTextFromOutlookMsg(IMessage* message, std::string& text)
{
    if (!message) return false;
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(message, PR_SUBJECT_A, &value)) || !value) return false;
    // The tag is checked before the union is read, and the text is copied before the buffer is
    // freed. Without a subject, text keeps its old content.
    bool found = value->ulPropTag == PR_SUBJECT_A && value->Value.lpszA;
    if (found) text = value->Value.lpszA;
    MAPIFreeBuffer(value);
    return found;
}

void KrSetCustomOrvantaEncryptedProperty(IMessage* message)
{
    if (!message) return;
    SPropValue value{};
    value.ulPropTag = PR_ORVANTAENCRYPTED;
    value.Value.b = 0;
    HrSetOneProp(message, &value);
}

std::string LoadResourceString(UINT id)
{
    HINSTANCE instance = KrOutlookModule::Instance().Resources().FindStringInstance(id);
    if (!instance) return {};
    char text[4096];
    int n = LoadStringA(instance, id, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The arguments must fit the placeholders of the loaded text. "Signed by %s" with "Ann" needs 13
// characters and the terminator: size 14 returns S_OK, while size 13 leaves "Signed by An" and
// returns the insufficient-buffer error. An unknown id gives an empty text and S_OK.
HRESULT GetString(char* buffer, std::size_t size, UINT id, ...)
{
    if (!buffer || size == 0) return E_INVALIDARG;
    std::string format = LoadResourceString(id);
    std::va_list args;
    va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int needed = std::vsnprintf(buffer, size, format.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    if (needed < 0) {
        buffer[0] = 0;
        return E_FAIL;
    }
    return static_cast<std::size_t>(needed) >= size ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) : S_OK;
}

int ShowStringIdMessage(UINT style, UINT id, const char* caption)
{
    std::string text = LoadResourceString(id);
    return MessageBoxA(nullptr, text.c_str(), caption, style | MB_TASKMODAL);
}

int ShowTextMessage(const char* text, const char* caption, HWND owner, UINT style)
{
    return MessageBoxA(owner, text, caption, style | MB_TASKMODAL);
}

std::string StartupFailureText(int failureCode)
{
    // The failure code is the index, so the order is fixed: 0 gives 189 (policy download), 2 gives
    // 173 (KrCOM.dll). Other codes give an empty text.
    static const UINT kIds[] = {189, 175, 173, 178, 179, 180, 136, 181};
    if (failureCode < 0 || failureCode >= static_cast<int>(std::size(kIds))) return {};
    return LoadResourceString(kIds[failureCode]);
}

// The folder must end with its separator, as none is added: "/tmp/" gives "/tmp/qxdebug.txt", and
// null gives the bare name. The result comes from malloc and the caller has to free it.
char* AppendDump(const char* folder)
{
    static const char kName[] = "qxdebug.txt";
    std::size_t length = folder ? std::strlen(folder) : 0;
    auto* path = static_cast<char*>(std::malloc(length + sizeof kName));
    if (!path) return nullptr;
    if (length) std::memcpy(path, folder, length);
    std::memcpy(path + length, kName, sizeof kName);
    return path;
}

HRESULT SetTempPath(char* buffer)
{
    // The buffer carries no size of its own, so callers must provide at least 260 characters.
    constexpr DWORD kSize = 260;
    DWORD n = GetTempPathA(kSize, buffer);
    if (n == 0) {
        Log()(OlLog::kError, "SetTempPath: size = 0.");
        return E_FAIL;
    }
    // When the buffer is too small, GetTempPathA returns the size it needs, so a larger number
    // means no path was written.
    if (n > kSize) {
        Log()(OlLog::kError, "SetTempPath: size > nBuffer.");
        return E_FAIL;
    }
    return S_OK;
}

void SetOnReadDisabled()
{
    gOnReadDisabled = true;
}

void ClearOnReadDisabled()
{
    gOnReadDisabled = false;
}

bool OnReadDisabled()
{
    return gOnReadDisabled;
}

// On S_OK the caller owns a reference to the button; otherwise the pointer is null.
HRESULT GetV(_CommandBarButton** button)
{
    using platform::com::ComPtr;
    if (!button) return E_POINTER;
    *button = nullptr;
    ComPtr<_Application> application;
    if (!gGlobals.m_application || FAILED(gGlobals.m_application.As(&application))) return E_FAIL;
    ComPtr<_Explorer> explorer;
    if (FAILED(application->get_ActiveExplorer(&explorer)) || !explorer) {
        Log()(OlLog::kError, "GetV: Explorer NULL.");
        return E_FAIL;
    }
    ComPtr<_CommandBars> bars;
    if (FAILED(explorer->get_CommandBars(&bars)) || !bars) {
        Log()(OlLog::kError, "GetV: pCmdBars NULL.");
        return E_FAIL;
    }
    // The button of whichever explorer made it: the tags run with the explorers' numbers.
    for (ULONG i = 0, count = ExplorerWrapCount(); i < count; ++i) {
        VARIANT tag;
        VariantInit(&tag);
        tag.vt = VT_BSTR;
        // Detach hands the string to the VARIANT, so the VariantClear below frees it on every
        // pass, before the return on a match. The tags are "OrvantaStatusTag0",
        // "OrvantaStatusTag1" and so on.
        tag.bstrVal = platform::com::Bstr(u"OrvantaStatusTag" + platform::U16(std::to_string(i))).Detach();
        ComPtr<CommandBarControl> control;
        const HRESULT hr =
            bars->FindControl(platform::com::VariantI4(msoControlButton), platform::com::VariantMissing(), tag,
                              platform::com::VariantMissing(), &control);
        VariantClear(&tag);
        if (SUCCEEDED(hr) && control &&
            SUCCEEDED(control->QueryInterface(IID__CommandBarButton, reinterpret_cast<void**>(button))))
            return S_OK;
    }
    Log()(OlLog::kError, "GetV: pOrvantaButton NULL.");
    return E_FAIL;
}

void SignerStatusEnabled(bool enable)
{
    // Level 8 and above show the signer in the message itself.
    if (gGlobals.m_versionLevel >= 8) return;
    platform::com::ComPtr<_CommandBarButton> button;
    if (FAILED(GetV(&button)) || !button) {
        Log()(OlLog::kError, "SignerStatusEnabled: Failed to Get the signer status toolbar control.");
        return;
    }
    VARIANT_BOOL visible = VARIANT_FALSE, enabled = VARIANT_FALSE;
    // A hidden button is enabled and shown first, whatever was asked for. With enable false it
    // therefore ends up visible but greyed.
    if (SUCCEEDED(button->get_Visible(&visible)) && visible != VARIANT_TRUE) {
        if (SUCCEEDED(button->get_Enabled(&enabled)) && enabled != VARIANT_TRUE) button->put_Enabled(VARIANT_TRUE);
        button->put_Visible(VARIANT_TRUE);
    }
    const VARIANT_BOOL wanted = enable ? VARIANT_TRUE : VARIANT_FALSE;
    // The state is read again because the step above may have changed it, and it is written only
    // when it differs.
    if (SUCCEEDED(button->get_Enabled(&enabled)) && enabled != wanted) button->put_Enabled(wanted);
}
