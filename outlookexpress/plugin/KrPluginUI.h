// The plug-in's small UI object: the suite's menu asks it to open the manager program's pages
// and the help file. Logs on "KROE.KrPluginUI".
#pragma once

#include <memory>
#include <string>

#include "platform/ui.h"

class KrOEUtility;

class KrPluginUI {
public:
    // 1, or 0 when the name does not fit the 100-character buffer.
    int Initialize(const std::string& applicationName, std::shared_ptr<KrOEUtility> utility);
    int ShowKeyManagerDlg();
    int ShowAboutDlg();
    int ShowSupportDlg();
    // 0 when the help could not be shown (the person was told over `owner`).
    int ShowHelpFile(HWND owner = nullptr);

private:
    int Launch(const char* mode, const char16_t* failure);

    std::shared_ptr<KrOEUtility> utility_;
    std::string applicationName_;
};
