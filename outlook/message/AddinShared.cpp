// What the add-in's message layer shares with the rest of the add-in: the plug-in session it keeps
// and the e-mail check.
#include "OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/KrUtils.h"

namespace {

using outlook::OlLog;

const OlLog& Log()
{
    static const OlLog log("KROL.KrUtils");
    return log;
}

}  // namespace

platform::com::ComPtr<IPlugin>& AddinPlugin()
{
    static platform::com::ComPtr<IPlugin> plugin;
    return plugin;
}

bool ValidEmail(const std::string& address)
{
    if (address.find(' ') != std::string::npos) {
        Log()(OlLog::kError, "ValidEmail: Space in email.");
        return false;
    }
    std::size_t at = address.find('@');
    if (at == std::string::npos) {
        Log()(OlLog::kError, "ValidEmail: No @.");
        return false;
    }
    if (address.find('@', at + 1) != std::string::npos) {
        Log()(OlLog::kError, "ValidEmail: More than one @.");
        return false;
    }
    if (address.find('.', at + 1) == std::string::npos) {
        Log()(OlLog::kError, "ValidEmail: No . after @");
        return false;
    }
    return true;
}
