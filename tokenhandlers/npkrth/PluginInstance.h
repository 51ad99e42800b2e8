// One instance of the plug-in: the page the browser built around it (a full-page plug-in is the
// first child of the page's body), its window, and the token the browser streams to it.
#pragma once

#include <string>

#include "platform/npapi.h"
#include "platform/ui.h"

namespace npkrth {

class nsPluginInstanceBase {
public:
    virtual ~nsPluginInstanceBase() = default;
    virtual bool init(HWND window) = 0;
    virtual void shut() = 0;
    virtual bool isInitialized() = 0;
    virtual NPError SetWindow(NPWindow*) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(NPMIMEType, NPStream*, NPBool, std::uint16_t*) { return NPERR_NO_ERROR; }
    virtual NPError DestroyStream(NPStream*, NPReason) { return NPERR_NO_ERROR; }
    virtual void StreamAsFile(NPStream*, const char*) {}
    virtual std::int32_t WriteReady(NPStream*) { return 0x0FFFFFFF; }
    virtual std::int32_t Write(NPStream*, std::int32_t, std::int32_t len, void*) { return len; }
    virtual void Print(NPPrint*) {}
    virtual std::uint16_t HandleEvent(void*) { return 0; }
    virtual void URLNotify(const char*, NPReason, void*) {}
    virtual NPError GetValue(NPPVariable, void*) { return NPERR_NO_ERROR; }
    virtual NPError SetValue(NPNVariable, void*) { return NPERR_NO_ERROR; }
};

class nsPluginInstance final : public nsPluginInstanceBase {
public:
    explicit nsPluginInstance(NPP instance);
    ~nsPluginInstance() override;
    nsPluginInstance(const nsPluginInstance&) = delete;
    nsPluginInstance& operator=(const nsPluginInstance&) = delete;

    // Subclasses the window (the plug-in's procedure, the instance in its user data).
    bool init(HWND window) override;
    // Gives the window its procedure back.
    void shut() override;
    bool isInitialized() override { return initialized_; }

    // The token comes in writes and is handled once the stream has ended whole.
    NPError DestroyStream(NPStream* stream, NPReason reason) override;
    std::int32_t Write(NPStream* stream, std::int32_t offset, std::int32_t len, void* buffer) override;

    // WM_PAINT: the result into the page when it is ready, the title, and the status text.
    void Paint(HWND window);
    const std::string& Status() const { return status_; }

private:
    enum Name {
        kAppendChild,
        kBody,
        kClose,
        kCreateElement,
        kCreateTextNode,
        kDocument,
        kFirstChild,
        kInnerHTML,
        kInsertBefore,
        kName,
        kParentNode,
        kText,
        kTextContent,
        kTitle,
        kWrite,
        kId,
        kSetAttribute,
        kBtoa,
        kGetElementById,
        kNameCount
    };

    void BuildPageHead();
    void HandleToken(const std::string& url);
    NPObject* Document();

    NPP instance_;
    bool initialized_ = false;
    HWND window_ = nullptr;
    std::string status_;
    std::string identity_;
    WNDPROC previous_ = nullptr;
    bool resultReady_ = false;
    bool stored_ = false;
    bool refused_ = false;
    bool titleSet_ = false;
    std::string token_;  // the stream's bytes so far
    NPObject* browserWindow_ = nullptr;
    NPIdentifier names_[kNameCount] = {};
};

// The plug-in's window procedure.
LRESULT PluginWinProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace npkrth
