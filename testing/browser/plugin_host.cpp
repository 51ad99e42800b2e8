/*
 * Plays the browser half of NPAPI for a plug-in library that it loads at run time. The constructor
 * fills a browser function table with the free functions below, Initialize hands it over, and the
 * plug-in then reaches the page through those callbacks. They find their host through the
 * instance's ndata, and they treat page nodes as scripting objects. Calls run in the order
 * Initialize, NewInstance, SetWindow, Stream or Paint, DestroyInstance, Shutdown, and the
 * destructor makes the last two when they are still due. The host owns the nodes, so reference
 * counts free nothing and serve only to measure what the plug-in kept.
 */
#include "plugin_host.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "baselib/KrBase.h"
#include "platform/ui_paint.h"

namespace krbrowser {

namespace {

// Only the address matters: it marks an NPObject as one of the page's nodes, which is what makes
// the downcast in Node valid.
NPClass g_domClass{};

// Identifiers are the addresses of interned names.
NPIdentifier Identifier(const char* name)
{
    static std::set<std::string> names;
    // A std::set never moves its elements, so one name yields the same address for the whole run
    // and identifiers can be compared as pointers. A null name gives a null identifier.
    return name ? const_cast<std::string*>(&*names.insert(name).first) : nullptr;
}

std::string NameOf(NPIdentifier id)
{
    return id ? *static_cast<std::string*>(id) : std::string();
}

DomNode* Node(NPObject* object)
{
    // Objects of another class, such as ones the plug-in made itself, come back as null instead of
    // being cast wrongly.
    return object && object->_class == &g_domClass ? static_cast<DomNode*>(object) : nullptr;
}

NPObject* Retain(NPObject* object)
{
    if (object) ++object->referenceCount;
    return object;
}

void Release(NPObject* object)
{
    // Reaching zero deletes nothing, since the host's node list owns the memory. The test against
    // zero keeps an extra release from wrapping the count.
    if (object && object->referenceCount > 0) --object->referenceCount;
}

void ReturnObject(DomNode* node, NPVariant* result)
{
    // The result carries a reference of its own, which the caller gives back through
    // ReleaseVariantValue or ReleaseObject. A null node becomes a void variant.
    if (node) {
        OBJECT_TO_NPVARIANT(Retain(node), *result);
    } else {
        VOID_TO_NPVARIANT(*result);
    }
}

void ReturnString(const std::string& text, NPVariant* result)
{
    // The terminator is copied but not counted: "abc" takes 4 bytes and reports length 3. The
    // new[] here must stay paired with the delete[] in ReleaseVariantValue.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    STRINGN_TO_NPVARIANT(copy, static_cast<std::uint32_t>(text.size()), *result);
}

std::string StringOf(const NPVariant& v)
{
    return v.type == NPVariantType::String
               ? std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
               : std::string();
}

DomNode* Find(DomNode* node, const std::string& id)
{
    // Depth first, the node before its children, so the first match in document order wins.
    // Window, document and text nodes are searched through but never returned.
    if (!node) return nullptr;
    if (node->kind == DomNode::Kind::Element && node->id == id) return node;
    for (DomNode* child : node->children) {
        if (DomNode* found = Find(child, id)) return found;
    }
    return nullptr;
}

void Detach(DomNode* child)
{
    // Clears both directions of the link, the parent's child list and the child's parent pointer,
    // which must always agree. A node just made has no parent and is left alone.
    if (!child->parent) return;
    auto& siblings = child->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    child->parent = nullptr;
}

// The browser functions the plug-in may call.
NPError GetValue(NPP instance, NPNVariable variable, void* value);
NPIdentifier GetStringIdentifier(const char* name)
{
    return Identifier(name);
}
NPObject* RetainObject(NPObject* object)
{
    return Retain(object);
}
void ReleaseObject(NPObject* object)
{
    Release(object);
}
void ReleaseVariantValue(NPVariant* variant)
{
    if (!variant) return;
    if (variant->type == NPVariantType::String) delete[] variant->value.stringValue.UTF8Characters;
    if (variant->type == NPVariantType::Object) Release(variant->value.objectValue);
    // Voiding the variant means that a second release of it finds neither a string nor an object
    // to give up.
    VOID_TO_NPVARIANT(*variant);
}

bool GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result)
{
    // Returning false means the name is unknown or does not fit this kind of node. A known
    // property without a value, such as parentNode of the window, returns true with a void result.
    DomNode* node = Node(object);
    if (!node || !result) return false;
    const std::string n = NameOf(name);
    if (n == "document" && node->kind == DomNode::Kind::Window) {
        ReturnObject(node->children.empty() ? nullptr : node->children.front(), result);
    } else if (n == "body" && node->kind == DomNode::Kind::Document) {
        DomNode* html = node->children.empty() ? nullptr : node->children.front();
        DomNode* body = nullptr;
        // The document's first child is taken as the html element. There is no break, so the last
        // BODY among its children is the one returned.
        for (DomNode* c : html ? html->children : std::vector<DomNode*>()) {
            if (c->tag == "BODY") body = c;
        }
        ReturnObject(body, result);
    } else if (n == "parentNode") {
        ReturnObject(node->parent, result);
    } else if (n == "firstChild") {
        ReturnObject(node->children.empty() ? nullptr : node->children.front(), result);
    } else if (n == "id") {
        ReturnString(node->id, result);
    } else if (n == "text") {
        ReturnString(node->text, result);
    } else {
        return false;
    }
    return true;
}

bool SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    DomNode* node = Node(object);
    // Only string values are accepted; numbers and objects are refused, not converted.
    if (!node || !value || value->type != NPVariantType::String) return false;
    const std::string n = NameOf(name);
    if (n == "id") {
        node->id = StringOf(*value);
    } else if (n == "text") {
        node->text = StringOf(*value);
    } else {
        return false;
    }
    return true;
}

bool Invoke(NPP instance, NPObject* object, NPIdentifier method, const NPVariant* args, std::uint32_t count,
            NPVariant* result);

}  // namespace

std::string DomNode::Attribute(const std::string& name) const
{
    // A missing attribute and one set to an empty value both read as empty.
    for (const auto& [n, v] : attributes) {
        if (n == name) return v;
    }
    return {};
}

PluginHost::PluginHost(const std::string& library)
{
    library_ = LoadLibraryW(KrBase::WStringFromUTF8(library).c_str());
    // After a failed load the entry points stay null, which the calling methods turn into
    // NPERR_MODULE_LOAD_FAILED_ERROR.
    if (!library_) return;
    getEntryPoints_ = reinterpret_cast<NPError (*)(NPPluginFuncs*)>(GetProcAddress(library_, "NP_GetEntryPoints"));
    initialize_ = reinterpret_cast<NPError (*)(NPNetscapeFuncs*)>(GetProcAddress(library_, "NP_Initialize"));
    shutdown_ = reinterpret_cast<NPError (*)()>(GetProcAddress(library_, "NP_Shutdown"));
    browser_.getvalue = &GetValue;
    browser_.getstringidentifier = &GetStringIdentifier;
    browser_.retainobject = &RetainObject;
    browser_.releaseobject = &ReleaseObject;
    browser_.invoke = &Invoke;
    browser_.getproperty = &GetProperty;
    browser_.setproperty = &SetProperty;
    browser_.releasevariantvalue = &ReleaseVariantValue;
}

PluginHost::~PluginHost()
{
    // The order matters: the instance ends before the library is shut down, and the library is
    // unloaded last because the earlier steps may still run its code. The nodes are members and
    // outlive this body, so the plug-in can still release page objects during these calls.
    if (hasInstance_) DestroyInstance();
    if (initialized_) Shutdown();
    if (window_) DestroyWindow(window_);
    if (library_) FreeLibrary(library_);
}

NPError PluginHost::GetEntryPoints(NPPluginFuncs* table)
{
    if (!getEntryPoints_) return NPERR_MODULE_LOAD_FAILED_ERROR;
    const NPError answer = getEntryPoints_(table);
    // The table is kept only on success, because every later instance and stream call goes through
    // this copy.
    if (table && answer == NPERR_NO_ERROR) plugin_ = *table;
    return answer;
}

NPError PluginHost::Initialize(std::uint16_t size, std::uint16_t version, bool withTable)
{
    if (!initialize_) return NPERR_MODULE_LOAD_FAILED_ERROR;
    // A test that skipped GetEntryPoints gets the table fetched here, since NewInstance needs
    // newp.
    if (!plugin_.newp) {
        NPPluginFuncs table{};
        table.size = sizeof table;
        GetEntryPoints(&table);
    }
    // Size and version are whatever the test passed, so it can present a shorter or older browser
    // table; the function pointers stay filled in either way.
    browser_.size = size;
    browser_.version = version;
    const NPError answer = initialize_(withTable ? &browser_ : nullptr);
    if (answer == NPERR_NO_ERROR) initialized_ = true;
    return answer;
}

NPError PluginHost::Shutdown()
{
    // Cleared before the call so that the destructor does not shut the library down a second time.
    initialized_ = false;
    return shutdown_ ? shutdown_() : NPERR_MODULE_LOAD_FAILED_ERROR;
}

DomNode* PluginHost::NewNode(DomNode::Kind kind, std::string tag)
{
    // Each node has its own allocation, so the pointers held by the tree and the plug-in stay
    // valid when the list grows.
    auto node = std::make_unique<DomNode>();
    node->_class = &g_domClass;
    node->referenceCount = 1;  // the page's own
    node->kind = kind;
    node->tag = std::move(tag);
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

NPError PluginHost::NewInstance(bool withInstance)
{
    // Frees every node of the previous page, so pointers to them, including those a test got from
    // ById, must not be used afterwards.
    nodes_.clear();
    windowObject_ = NewNode(DomNode::Kind::Window, "");
    document_ = NewNode(DomNode::Kind::Document, "");
    DomNode* html = NewNode(DomNode::Kind::Element, "HTML");
    DomNode* body = NewNode(DomNode::Kind::Element, "BODY");
    DomNode* embed = NewNode(DomNode::Kind::Element, "EMBED");
    embed->attributes = {{"type", "application/x-kr-authtoken"}, {"width", "100%"}, {"height", "100%"}};
    auto adopt = [](DomNode* parent, DomNode* child) {
        child->parent = parent;
        parent->children.push_back(child);
    };
    adopt(windowObject_, document_);
    adopt(document_, html);
    adopt(html, body);
    adopt(body, embed);
    // pdata starts null for the plug-in to fill; ndata leads back to this host and is what HostOf
    // reads in the callbacks.
    instance_ = _NPP{nullptr, this};
    hasInstance_ = withInstance;
    char mime[] = "application/x-kr-authtoken";
    return plugin_.newp(mime, withInstance ? &instance_ : nullptr, NP_FULL, 0, nullptr, nullptr, nullptr);
}

NPError PluginHost::SetWindow(bool withRecord)
{
    if (!window_) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &DefWindowProcW;
        wc.lpszClassName = u"KrBrowserPluginArea";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, u"KrBrowserPluginArea", u"", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    // The clip rectangle is ordered top, left, bottom, right, hence 480 before 640. The window is
    // created once and reused, while this record is rebuilt on each call.
    npWindow_ = NPWindow{window_, 0, 0, 640, 480, {0, 0, 480, 640}, NPWindowTypeWindow};
    return plugin_.setwindow(&instance_, withRecord ? &npWindow_ : nullptr);
}

void PluginHost::Stream(const std::string& url, const std::vector<std::string>& writes, NPReason reason)
{
    // The record lives on the stack and its url points into the caller's string, so both are valid
    // only until destroystream returns.
    NPStream stream{nullptr, this, url.c_str(), 0, 0, nullptr, nullptr};
    char mime[] = "application/x-kr-authtoken";
    std::uint16_t type = NP_NORMAL;
    plugin_.newstream(&instance_, mime, &stream, 0, &type);
    std::int32_t offset = 0;
    for (const std::string& bytes : writes) {
        // A copy supplies the writable buffer that write takes. Offsets add up over the writes:
        // pieces of 3 and 5 bytes arrive at offsets 0 and 3.
        std::string copy = bytes;
        plugin_.writeready(&instance_, &stream);
        plugin_.write(&instance_, &stream, offset, static_cast<std::int32_t>(copy.size()), copy.data());
        offset += static_cast<std::int32_t>(copy.size());
    }
    plugin_.destroystream(&instance_, &stream, reason);
}

void PluginHost::Paint()
{
    // SendMessageW returns only after the window procedure has handled the message, so PaintedText
    // can be read straight afterwards.
    SendMessageW(window_, WM_PAINT, 0, 0);
}

NPError PluginHost::DestroyInstance()
{
    hasInstance_ = false;
    return plugin_.destroy(&instance_, nullptr);
}

DomNode* PluginHost::ById(const std::string& id) const
{
    return Find(document_, id);
}

DomNode* PluginHost::Title() const
{
    return ById("dyntitle");
}

std::string PluginHost::Render() const
{
    std::string out;
    // A lambda cannot name itself, so it receives itself as an argument to recurse. An element's
    // text property is put in brackets to tell it from text nodes: a TITLE with text Hi gives
    // <TITLE>[Hi]</TITLE>. Nothing is escaped.
    auto render = [&out](auto&& self, const DomNode* node) -> void {
        if (node->kind == DomNode::Kind::Text) {
            out += node->text;
            return;
        }
        if (node->kind == DomNode::Kind::Element) {
            out += "<" + node->tag;
            if (!node->id.empty()) out += " id=\"" + node->id + "\"";
            for (const auto& [n, v] : node->attributes) out += " " + n + "=\"" + v + "\"";
            out += ">";
            if (!node->text.empty()) out += "[" + node->text + "]";
        }
        for (const DomNode* child : node->children) self(self, child);
        if (node->kind == DomNode::Kind::Element) out += "</" + node->tag + ">";
    };
    if (document_) render(render, document_);
    return out;
}

std::string PluginHost::PaintedText() const
{
    for (const platform::ui::PaintOperation& op : platform::ui::LastPaint(window_)) {
        if (op.kind == platform::ui::PaintOperation::Kind::Text) return op.text;
    }
    return {};
}

int PluginHost::LeakedReferences() const
{
    int leaked = 0;
    // The page's own reference is subtracted from each node, so a count of 3 adds 2. Only nodes of
    // the current page are summed, and a node released too often counts as -1.
    for (const auto& node : nodes_) leaked += static_cast<int>(node->referenceCount) - 1;
    return leaked;
}

namespace {

PluginHost* HostOf(NPP instance)
{
    return instance ? static_cast<PluginHost*>(instance->ndata) : nullptr;
}

NPError GetValue(NPP instance, NPNVariable variable, void* value)
{
    // Only the window object can be asked for. It is handed out with an added reference that the
    // plug-in has to release.
    PluginHost* host = HostOf(instance);
    if (!host || !value || variable != NPNVWindowNPObject || !host->WindowObject()) return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = Retain(host->WindowObject());
    return NPERR_NO_ERROR;
}

bool Invoke(NPP instance, NPObject* object, NPIdentifier method, const NPVariant* args, std::uint32_t count,
            NPVariant* result)
{
    PluginHost* host = HostOf(instance);
    DomNode* node = Node(object);
    if (!host || !node || !result) return false;
    // Set first, so that setAttribute and the refused calls leave a valid void result.
    VOID_TO_NPVARIANT(*result);
    const std::string m = NameOf(method);
    // Reads the object member without looking at the variant's type, so isObject has to be checked
    // first.
    auto objectArg = [&](std::uint32_t i) { return i < count ? Node(args[i].value.objectValue) : nullptr; };
    auto stringArg = [&](std::uint32_t i) { return i < count ? StringOf(args[i]) : std::string(); };
    auto isObject = [&](std::uint32_t i) { return i < count && args[i].type == NPVariantType::Object; };
    if (node->kind == DomNode::Kind::Document && (m == "createElement" || m == "createTextNode")) {
        if (count < 1 || args[0].type != NPVariantType::String) return false;
        std::string tag = stringArg(0);
        // The cast to unsigned char matters because toupper is undefined for negative values. Only
        // the tag is upper-cased; a text node takes the argument unchanged.
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::toupper(c); });
        DomNode* made =
            m == "createElement" ? host->NewNode(DomNode::Kind::Element, tag) : host->NewNode(DomNode::Kind::Text, "");
        if (m == "createTextNode") made->text = stringArg(0);
        // The new node belongs to the page but hangs in no tree yet. Its count is now 2, the
        // page's and the caller's.
        ReturnObject(made, result);
        return true;
    }
    if (node->kind == DomNode::Kind::Document && m == "getElementById") {
        ReturnObject(Find(node, stringArg(0)), result);
        return true;
    }
    if (node->kind != DomNode::Kind::Element) return false;
    if (m == "setAttribute") {
        if (count < 2) return false;
        const std::string name = stringArg(0), value = stringArg(1);
        auto it = std::find_if(node->attributes.begin(), node->attributes.end(),
                               [&](const auto& a) { return a.first == name; });
        // Replacing in place keeps the order in which attributes were first set, which Render
        // shows.
        if (it != node->attributes.end()) {
            it->second = value;
        } else {
            node->attributes.emplace_back(name, value);
        }
        return true;
    }
    if (m == "appendChild" || m == "insertBefore") {
        DomNode* child = isObject(0) ? objectArg(0) : nullptr;
        if (!child || child == node) return false;
        DomNode* before = m == "insertBefore" && isObject(1) ? objectArg(1) : nullptr;
        // Must come before the search, because removing the child from this same list would
        // invalidate the position found. With children A, B, C, inserting A before C first leaves
        // B, C and then gives B, A, C.
        Detach(child);
        auto at = std::find(node->children.begin(), node->children.end(), before);
        // Without a reference node the child goes last. The same happens when the reference is not
        // among this node's children, as the search then yields the end.
        node->children.insert(before ? at : node->children.end(), child);
        child->parent = node;
        ReturnObject(child, result);
        return true;
    }
    return false;
}

}  // namespace

}  // namespace krbrowser
