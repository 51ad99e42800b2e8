// The browser's side of a plug-in, played for tests: it loads the plug-in library, hands it a
// browser function table of the size the test chooses, builds the page of a full-page plug-in (a
// document whose body holds the plug-in's embed element first) as scripting objects, gives the
// instance a platform window, streams a document to it and sends the window's paints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/npapi.h"
#include "platform/ui.h"

namespace krbrowser {

// One scripting object of the page: the window, the document, an element or a text.
struct DomNode : NPObject {
    enum class Kind { Window, Document, Element, Text } kind = Kind::Element;
    std::string tag;   // upper case, elements only
    std::string id;    // the id property
    std::string text;  // the text property (a title's text), or a text node's characters
    std::vector<std::pair<std::string, std::string>> attributes;  // in the order first set
    DomNode* parent = nullptr;
    std::vector<DomNode*> children;

    std::string Attribute(const std::string& name) const;
};

class PluginHost {
public:
    // Loads the library (a path); null entry points when it cannot be loaded.
    explicit PluginHost(const std::string& library);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    bool Loaded() const { return library_ != nullptr; }
    // The plug-in's own table from NP_GetEntryPoints (null asks it with no table).
    NPError GetEntryPoints(NPPluginFuncs* table);
    // NP_Initialize with the browser's table, `size` bytes of it and that version (null: none).
    NPError Initialize(std::uint16_t size = sizeof(NPNetscapeFuncs), std::uint16_t version = NP_VERSION_MINOR,
                       bool withTable = true);
    // NP_Shutdown once; the destructor calls it when the test did not.
    NPError Shutdown();

    // A new full-page instance of the token type on a fresh page; NPP_New's answer.
    NPError NewInstance(bool withInstance = true);
    // NPP_SetWindow with a window of its own (or no window record).
    NPError SetWindow(bool withRecord = true);
    // A stream from `url` whose bytes come in the given writes, ended with `reason`.
    void Stream(const std::string& url, const std::vector<std::string>& writes, NPReason reason = NPRES_DONE);
    // Sends WM_PAINT to the instance's window.
    void Paint();
    NPError DestroyInstance();

    HWND Window() const { return window_; }
    // The element with that id, null when the page has none.
    DomNode* ById(const std::string& id) const;
    DomNode* Title() const;
    // The page as markup, for reading what the plug-in made of it.
    std::string Render() const;
    // The text of the window's last paint, empty when it drew none.
    std::string PaintedText() const;
    // Scripting objects whose references the plug-in took and did not give back.
    int LeakedReferences() const;

    // For the browser functions: the page's window object, and a new node of the page.
    DomNode* WindowObject() const { return windowObject_; }
    DomNode* NewNode(DomNode::Kind kind, std::string tag);

private:
    HMODULE library_ = nullptr;
    NPError (*getEntryPoints_)(NPPluginFuncs*) = nullptr;
    NPError (*initialize_)(NPNetscapeFuncs*) = nullptr;
    NPError (*shutdown_)() = nullptr;
    bool initialized_ = false;
    NPPluginFuncs plugin_{};
    NPNetscapeFuncs browser_{};
    _NPP instance_{};
    bool hasInstance_ = false;
    NPWindow npWindow_{};
    HWND window_ = nullptr;
    std::vector<std::unique_ptr<DomNode>> nodes_;
    DomNode* windowObject_ = nullptr;
    DomNode* document_ = nullptr;
};

}  // namespace krbrowser
