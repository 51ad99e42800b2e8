// The add-in's product commands, shared by the extension's menus, the word processor's menu and the
// exported about call: the encryption manager on one of its pages, and the help file.
#pragma once

#include <string>

#include "baselib/KrLogging.h"
#include "platform/core.h"
#include "platform/ui.h"

class KrMenuHandler {
public:
    explicit KrMenuHandler(const KrClassLog& log) : log_(log) {}
    virtual ~KrMenuHandler() = default;

    // Starts the manager program ("manager2Path", else beside the add-in) with `mode` ("about",
    // "support" or "enrollments") as its one argument: S_OK when started, E_FAIL otherwise.
    virtual HRESULT InvokeKrManager(const char* mode);
    // Starts the help viewer of the system folder on the help file: S_OK. Where the viewer does not
    // start, the person is told, in a box over `owner`, where the help file is or that it is not
    // on this computer: E_FAIL.
    virtual HRESULT ShowHelp(HWND owner = nullptr);

    // The help file with its page, and the folder it is opened in ("HubvaneResourcesInstallDir",
    // else the help key, else the kit's folder).
    static std::u16string HelpPath(std::u16string* folder);

private:
    const KrClassLog& log_;
};

// Starts `program` (a full path) with `argument` as its one argument, in `folder` (ours when
// empty), never through a shell or a command line of text: true when started.
bool StartProgram(const std::u16string& program, const std::u16string& argument, const std::u16string& folder);
