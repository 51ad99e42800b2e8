/*
 * Opens the manager program's pages and the help file through a KrMenuHandler created for each
 * call. The three page methods differ only in the mode and failure text they pass to Launch, and
 * results come back as 1 or 0.
 */
#include "KrPluginUI.h"

#include "KrOEUtility.h"
#include "baselib/KrLogging.h"
#include "platform/ui_dialogs.h"

namespace {

constexpr char kChannel[] = "KROE.KrPluginUI";

}  // namespace

int KrPluginUI::Initialize(const std::string& applicationName, std::shared_ptr<KrOEUtility> utility)
{
    utility_ = std::move(utility);
    // The longest name accepted has 99 characters; one of 100 is reported and refused, leaving
    // applicationName_ as it was although utility_ is already replaced.
    if (applicationName.size() >= 100) {
        KrOEUtility::StringSafeError(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "KrPluginUI", 115);
        return 0;
    }
    applicationName_ = applicationName;
    return 1;
}

int KrPluginUI::Launch(const char* mode, const char16_t* failure)
{
    try {
        KrMenuHandler handler;
        HRESULT hr = handler.InvokeKrManager(mode);
        KrScopeLogger trace(kChannel, "KrPluginUI::Launch", 5);
        trace.WriteAt(SUCCEEDED(hr) ? 4 : 2,
                      FormatString("Manager with mode %s: 0x%08x", mode, static_cast<unsigned>(hr)));
        // A failed HRESULT is only logged, at level 2; the message box and the 0 are for an
        // exception.
        return 1;
    } catch (...) {
        MessageBoxW(nullptr, failure, nullptr, MB_OK);
        return 0;
    }
}

int KrPluginUI::ShowKeyManagerDlg()
{
    return Launch("enrollments", u"Could not launch key manager.");
}

int KrPluginUI::ShowAboutDlg()
{
    return Launch("about", u"Could not launch About tab.");
}

int KrPluginUI::ShowSupportDlg()
{
    return Launch("support", u"Could not launch Support tab.");
}

int KrPluginUI::ShowHelpFile(HWND owner)
{
    KrMenuHandler handler;
    return SUCCEEDED(handler.ShowHelp(owner)) ? 1 : 0;
}
