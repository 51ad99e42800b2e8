/*
 * Receives a token from a browser stream, has it stored, and shows the result in the page around
 * the plug-in. The constructor prepares that page with a title and an invisible frame, marked by
 * ids that Paint looks up later. Stream bytes gather in Write until DestroyStream passes them to
 * HandleToken, which checks where they came from and leaves its result in flags and a status text.
 * The page is changed at the next WM_PAINT, when the window procedure calls Paint and then draws
 * the status. The scripting helpers accept null objects, so a missing page element turns the steps
 * that depend on it into no-ops.
 */
#include "PluginInstance.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "PluginModule.h"
#include "baselib/KrBase.h"
#include "platform/ui_paint.h"
#include "tokenhandlers/TokenHandling.h"

namespace npkrth {

namespace {

// The lookup of known key servers and the session that stores the token both get this id, so they
// must keep using the same one.
constexpr char16_t kComponentId[] = u"KRMZT/4.6.3.1";

// The position of each name is its value in the header's Name enumeration: "document" is at index
// 5, as is kDocument. Insert, remove or reorder entries in both places together, or calls go to
// the wrong property.
constexpr const char* kNames[] = {"appendChild", "body",         "close",       "createElement", "createTextNode",
                                  "document",    "firstChild",   "innerHTML",   "insertBefore",  "name",
                                  "parentNode",  "text",         "textContent", "title",         "write",
                                  "id",          "setAttribute", "btoa",        "getElementById"};

// A scripting object obtained from the browser, released when it goes.
class Held {
public:
    // Takes over the one reference the browser handed out and does not add another. Copying is
    // disabled because two holders would release the same reference twice.
    explicit Held(NPObject* object = nullptr) : object_(object) {}
    ~Held()
    {
        if (object_ && Browser().releaseobject) Browser().releaseobject(object_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    NPObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    NPObject* object_;
};

// A call's answer that is not needed.
void Drop(NPObject* object)
{
    if (object && Browser().releaseobject) Browser().releaseobject(object);
}

// The variant points into the string's own buffer and copies nothing, so the string must outlive
// the call that uses it. Temporaries written inside an argument list last until the full
// expression ends, which is long enough; a variant kept in a variable would dangle.
NPVariant Text(const std::string& text)
{
    NPVariant v;
    STRINGN_TO_NPVARIANT(text.c_str(), static_cast<std::uint32_t>(text.size()), v);
    return v;
}

// No reference is added, so the Held that owns the object must still be alive during the call.
NPVariant Object(NPObject* object)
{
    NPVariant v;
    OBJECT_TO_NPVARIANT(object, v);
    return v;
}

// What a call or property answered, kept only when it is an object (then held).
NPObject* ObjectOf(NPVariant& result)
{
    // An object's reference passes to the caller, who must hold or drop it. Other answers, such as
    // strings the browser allocated, are released here at once.
    if (NPVARIANT_IS_OBJECT(result)) return NPVARIANT_TO_OBJECT(result);
    if (Browser().releasevariantvalue) Browser().releasevariantvalue(&result);
    return nullptr;
}

// Null stands for a missing object, a failed read and a value that is not an object alike, so
// lookups can be chained without a check after each step.
NPObject* Get(NPP npp, NPObject* object, NPIdentifier name)
{
    if (!object || !name || !Browser().getproperty) return nullptr;
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    if (!Browser().getproperty(npp, object, name, &result)) return nullptr;
    return ObjectOf(result);
}

void Set(NPP npp, NPObject* object, NPIdentifier name, const std::string& text)
{
    if (!object || !name || !Browser().setproperty) return;
    const NPVariant value = Text(text);
    Browser().setproperty(npp, object, name, &value);
}

// A null result does not prove failure, since a method that succeeded with a non-object answer, as
// setAttribute does, gives null too.
NPObject* Call(NPP npp, NPObject* object, NPIdentifier method, const std::vector<NPVariant>& args)
{
    if (!object || !method || !Browser().invoke) return nullptr;
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    if (!Browser().invoke(npp, object, method, args.data(), static_cast<std::uint32_t>(args.size()), &result))
        return nullptr;
    return ObjectOf(result);
}

// The first "%s" replaced by the text, nothing else formatted; the text unchanged when it has none.
std::string PlaceFirst(const std::string& text, const std::string& identity)
{
    std::string out = text;
    const std::size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, identity);
    return out;
}

}  // namespace

nsPluginInstance::nsPluginInstance(NPP instance) : instance_(instance)
{
    status_ = LoadText(117, "Retrieving private key...");
    if (Browser().getstringidentifier) {
        // If the browser offers no identifiers the array stays null, and the helpers then refuse
        // each request.
        for (int i = 0; i < kNameCount; ++i) names_[i] = Browser().getstringidentifier(kNames[i]);
    }
    if (Browser().getvalue) {
        NPObject* window = nullptr;
        // This reference is kept for the life of the instance and released in the destructor,
        // since each Document call starts from it.
        if (Browser().getvalue(instance_, NPNVWindowNPObject, &window) == NPERR_NO_ERROR) browserWindow_ = window;
    }
    BuildPageHead();
}

nsPluginInstance::~nsPluginInstance()
{
    // The bytes are overwritten before the string frees its memory; OPENSSL_cleanse is used
    // because a compiler may drop a plain memset on memory about to be freed.
    OPENSSL_cleanse(token_.data(), token_.size());
    if (browserWindow_ && Browser().releaseobject) Browser().releaseobject(browserWindow_);
}

NPObject* nsPluginInstance::Document()
{
    return Get(instance_, browserWindow_, names_[kDocument]);
}

void nsPluginInstance::BuildPageHead()
{
    Held document(Document());
    if (!document) return;
    {
        Held body(Get(instance_, document.get(), names_[kBody]));
        // The body's parent is the document's root element, and the new head is inserted there in
        // front of the body.
        Held parent(Get(instance_, body.get(), names_[kParentNode]));
        Held head(Call(instance_, document.get(), names_[kCreateElement], {Text("HEAD")}));
        if (parent && head && body)
            Drop(Call(instance_, parent.get(), names_[kInsertBefore], {Object(head.get()), Object(body.get())}));
        Held title(Call(instance_, document.get(), names_[kCreateElement], {Text("TITLE")}));
        Set(instance_, title.get(), names_[kId], "dyntitle");
        if (head && title) Drop(Call(instance_, head.get(), names_[kAppendChild], {Object(title.get())}));
        Held node(Call(instance_, document.get(), names_[kCreateTextNode], {Text("initial text")}));
        if (title && node) Drop(Call(instance_, title.get(), names_[kAppendChild], {Object(node.get())}));
        Set(instance_, title.get(), names_[kText], LoadText(119, "Token Handler"));
    }
    Held body(Get(instance_, document.get(), names_[kBody]));
    // The first child must be read before the frame is inserted, because the frame then takes its
    // place. This element is the plug-in's own, and the id lets Paint shrink it later.
    Held first(Get(instance_, body.get(), names_[kFirstChild]));
    Set(instance_, first.get(), names_[kId], "katembed");
    Held frame(Call(instance_, document.get(), names_[kCreateElement], {Text("IFRAME")}));
    Set(instance_, frame.get(), names_[kId], "resultframe");
    // With no size and no border the frame stays invisible until Paint enlarges it for a result.
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"width", "0"}, {"height", "0"}, {"frameborder", "0"}}) {
        Drop(Call(instance_, frame.get(), names_[kSetAttribute], {Text(name), Text(value)}));
    }
    if (body && frame)
        Drop(Call(instance_, body.get(), names_[kInsertBefore], {Object(frame.get()), Object(first.get())}));
}

bool nsPluginInstance::init(HWND window)
{
    if (!window || !IsWindow(window)) return false;
    // The former procedure is kept so that shut can put it back. Call shut before a second init on
    // the same window, or the saved procedure would be PluginWinProc itself.
    previous_ =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PluginWinProc)));
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = window;
    initialized_ = true;
    return true;
}

void nsPluginInstance::shut()
{
    // The browser may have destroyed the window already, so it is checked before being touched. A
    // second call finds a null window and changes nothing.
    if (window_ && IsWindow(window_)) {
        SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    }
    window_ = nullptr;
    initialized_ = false;
}

std::int32_t nsPluginInstance::Write(NPStream*, std::int32_t, std::int32_t len, void* buffer)
{
    // A result waiting for its paint is not replaced by a later token.
    if (resultReady_ || len <= 0 || !buffer) return len;
    try {
        token_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    } catch (const std::bad_alloc&) {
        status_ = LoadText(116, "Key retrieval failed.  Unknown error.");
    }
    // Ignored bytes are reported as taken too, since NPAPI treats a negative answer as an error on
    // the stream.
    return len;
}

NPError nsPluginInstance::DestroyStream(NPStream* stream, NPReason reason)
{
    if (resultReady_) return NPERR_NO_ERROR;
    if (reason == NPRES_DONE) {
        // The stream's address decides whether the token is accepted. A missing one becomes an
        // empty string, which IsKeyServerAddress refuses.
        HandleToken(stream && stream->url ? stream->url : "");
    } else {
        // A token cut short is no token.
        status_ = LoadText(116, "Private key retrieval failed.");
        // Paint needs this flag as well as the ready flag to put the failure page into the frame.
        refused_ = true;
        resultReady_ = true;
    }
    // Overwriting comes first because clear only resets the length and leaves the bytes in the
    // buffer; afterwards the length would be 0 and nothing would be wiped.
    OPENSSL_cleanse(token_.data(), token_.size());
    token_.clear();
    return NPERR_NO_ERROR;
}

void nsPluginInstance::HandleToken(const std::string& url)
{
    try {
        // Going through c_str ends the token at its first zero byte, whatever follows in the
        // stream.
        const std::u16string token = KrBase::WStringFromA(std::string(token_.c_str()));
        krtoken::TokenOutcome outcome;
        // The address is checked before a session is created. When the host is not one of the
        // stored districts' servers, the token is not handed over and the default outcome, nothing
        // stored, leads to the failure branch.
        if (krtoken::IsKeyServerAddress(url, krtoken::StoredKeyServerHosts(kComponentId)))
            outcome = krtoken::StoreTokenInSession(kComponentId, token, false);
        if (outcome.stored) {
            identity_ = KrBase::AStringFromW(outcome.identity);
            status_ = PlaceFirst(LoadText(115, "Private key retrieval was successful."), identity_);
            stored_ = true;
        } else {
            status_ = LoadText(116, "Private key retrieval failed.");
            refused_ = true;
        }
        // Set after the status and flags that Paint reads. An exception on the way leaves it
        // unset, so the next paint draws the new status text but does not touch the frame.
        resultReady_ = true;
    } catch (...) {
        status_ = LoadText(116, "Key retrieval failed.  Unknown error.");
    }
}

void nsPluginInstance::Paint(HWND window)
{
    if (resultReady_) {
        Held document(Document());
        Held title(Call(instance_, document.get(), names_[kGetElementById], {Text("dyntitle")}));
        Set(instance_, title.get(), names_[kText], LoadText(119, "Token Handler"));
        if (stored_ || refused_) {
            Held frame(Call(instance_, document.get(), names_[kGetElementById], {Text("resultframe")}));
            Drop(Call(instance_, frame.get(), names_[kSetAttribute], {Text("width"), Text("100%")}));
            Drop(Call(instance_, frame.get(), names_[kSetAttribute], {Text("height"), Text("99%")}));
            const std::string page = stored_ ? krtoken::PlaceIdentity(LoadPage(krtoken::kSuccessPage), identity_, false)
                                             : LoadPage(krtoken::kFailurePage);
            Drop(Call(instance_, frame.get(), names_[kSetAttribute], {Text("src"), Text(krtoken::DataAddress(page))}));
            Held embed(Call(instance_, document.get(), names_[kGetElementById], {Text("katembed")}));
            // The plug-in's element is reduced to one pixel and not removed, so the frame gets the
            // room while the instance stays in the page.
            Drop(Call(instance_, embed.get(), names_[kSetAttribute], {Text("width"), Text("1")}));
            Drop(Call(instance_, embed.get(), names_[kSetAttribute], {Text("height"), Text("1")}));
        }
        // Each result is put into the page once. Clearing the flag also lets Write and
        // DestroyStream accept another stream.
        resultReady_ = false;
    } else if (!titleSet_) {
        Held document(Document());
        Held title(Call(instance_, document.get(), names_[kGetElementById], {Text("dyntitle")}));
        Set(instance_, title.get(), names_[kText], LoadText(119, "Token Handler"));
        // Before a result arrives the title is set at the first paint only, which spares later
        // paints the scripting calls.
        titleSet_ = true;
    }
    (void)window;
}

namespace {

void DrawStatus(HWND window, const std::string& status)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (!dc) return;
    RECT r{};
    GetClientRect(window, &r);
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // The margins follow the window's height. At 160 high, d is 10 and the filled area runs from
    // 10 to 150; e is then 140 / 3 = 46, so the text area runs from 56 to 142. What lies outside
    // the filled area keeps its former content apart from the frame line.
    const LONG d = (r.bottom - r.top) / 16;
    r.top += d;
    r.bottom -= d;
    r.left += 1;
    r.right -= 1;
    // Win32 takes a system colour in place of a brush as its index plus one, so that index 0 is
    // not mistaken for a null brush.
    FillRect(dc, &r, reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1)));
    const LONG e = (r.bottom - r.top) / 3;
    r.left += 8;
    r.right -= 8;
    r.bottom -= 8;
    r.top += e;
    DrawTextA(dc, status.c_str(), -1, &r, DT_CENTER | DT_PATH_ELLIPSIS);
    EndPaint(window, &paint);
}

}  // namespace

LRESULT PluginWinProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_PAINT) {
        // The user data is null once shut has cleared it, so the pointer is checked before use.
        auto* plugin = reinterpret_cast<nsPluginInstance*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (plugin) {
            // Paint runs first because it can resize the plug-in's element, and DrawStatus
            // measures the client area afterwards.
            plugin->Paint(hwnd);
            DrawStatus(hwnd, plugin->Status());
        } else {
            DrawStatus(hwnd, LoadText(118, "Error occurred initializing plugin"));
        }
    }
    // WM_PAINT comes here as well; BeginPaint has already validated the update region, so the
    // default handling finds nothing left to paint. The window's former procedure is not called
    // for any message.
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace npkrth
