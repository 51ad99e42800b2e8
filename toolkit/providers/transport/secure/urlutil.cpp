// Opening the key server's sign-in page in the user's browser.
#include <cstring>
#include <string>

#include <platform/core_string.h>
#include <platform/shell.h>

#include "crypto/api/error.h"
#include "providers/transport/secure/keydownload.h"

static constexpr const char* kTarnModule = "providers/transport/secure/urlutil";

namespace {

// The location comes from the network: only an https URL made of printable characters other than
// quotes and blanks may reach the browser, so that it stays one argument and one page.
bool IsSafeLocation(const char* url)
{
    if (!url || strncasecmp(url, "https://", 8) != 0 || url[8] == '\0' || url[8] == '/') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7F || *p == '"' || *p == '\'') return false;
    }
    return true;
}

}  // namespace

int mDoActivateURL(TnLibCtx* libCtx, const char* url)
{
    if (!IsSafeLocation(url)) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_NETWORK_CONNECT, 0, TN_LOG_ORIGIN, "location refused");
        return TN_ERROR_NETWORK_CONNECT;
    }
    std::u16string wide;
    DWORD error = ERROR_INVALID_PARAMETER;
    if (platform::Utf8ToUtf16(url, wide)) error = platform::OpenUrlInBrowser(wide);
    if (error != ERROR_SUCCESS) {
        TARN_LOG_FULL(libCtx, nullptr, TN_ERROR_NETWORK_CONNECT, static_cast<int>(error), TN_LOG_ORIGIN, nullptr);
        return TN_ERROR_NETWORK_CONNECT;
    }
    return TN_SUCCESS;
}
