// Which addresses a token is taken from: the key servers of the districts in the user's store.
#include <algorithm>
#include <filesystem>

#include "baselib/KrBase.h"
#include "platform/shell.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tn/district.h"
#include "tokenhandlers/TokenHandling.h"

namespace krtoken {

namespace {

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// "host" or "host:port" as host and port, 443 when none is given; nothing when the port is not
// a number.
std::optional<std::pair<std::string, std::string>> HostAndPort(std::string_view authority)
{
    std::string_view host = authority, port = "443";
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    }
    if (host.empty()) return std::nullopt;
    return std::make_pair(Lower(host), std::string(port));
}

// The folder of the user's key store, as the session chooses it.
std::u16string StoreFolder()
{
    if (KrBase::IsProtectedModeProcess()) {
        std::u16string low = KrBase::WriteableFolderPath();
        return low.empty() ? std::u16string() : low + u"/Orvanta/Store";
    }
    WCHAR appData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) return {};
    return std::u16string(appData) + u"/Orvanta/Store";
}

}  // namespace

std::vector<std::string> StoredKeyServerHosts(const std::u16string& componentId)
{
    std::vector<std::string> hosts;
    try {
        const std::u16string folder = StoreFolder();
        std::error_code ec;
        if (folder.empty() || !std::filesystem::is_directory(KrBase::UTF8StringFromW(folder), ec)) return hosts;
        // A library of its own: the store is only read, and the session's library is not ours.
        std::shared_ptr<ToskLib> lib = SetUpToskLib(KrBase::UTF8StringFromW(BuildKeyRequestorId(componentId)));
        std::shared_ptr<ToskStorage> storage = lib->NewStorage(KrBase::AStringFromW(folder));
        for (const std::shared_ptr<ToskDistrict>& district : storage->AllDistrictParams()) {
            const char* host = nullptr;
            try {
                ToskDistrict::GetParamFromDistrictObject(TnDistrictParamKeyServer, &host, district->Handle());
            } catch (...) {
                continue;
            }
            if (host && *host) hosts.emplace_back(host);
        }
    } catch (...) {
        // A store that cannot be read names no key server.
    }
    return hosts;
}

bool IsKeyServerAddress(std::string_view url, const std::vector<std::string>& hosts)
{
    bool secure = false;
    std::string authority, path;
    KrBase::SplitURL(std::string(url), secure, authority, path);
    if (!secure || authority.empty() || authority.find('@') != std::string::npos) return false;
    const auto address = HostAndPort(authority);
    if (!address) return false;
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
        const auto server = HostAndPort(host);
        return server && *server == *address;
    });
}

}  // namespace krtoken
