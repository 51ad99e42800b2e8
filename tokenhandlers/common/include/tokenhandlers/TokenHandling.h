// What the two browser token handlers share: the answer pages shown in place of the token, the
// check that a token comes from a key server of the user's own districts, and the hand-over of
// the token to the mail COM server's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/resources.h"

namespace krtoken {

// The HTML resources of both handlers: the page after a stored key (one "%s" for the address)
// and the page after a failure.
constexpr UINT kSuccessPage = 218;
constexpr UINT kFailurePage = 219;

// Puts the two pages into a module's resource table.
void FillAnswerPages(platform::ResourceTable& table);

// The HTML resource `id` of `module` as narrow text; nothing when the module does not hold it.
std::optional<std::string> LoadHtml(HMODULE module, UINT id);

// The page with its first "%s" replaced by the address, HTML-escaped; no other formatting is
// done, so nothing in the address or the page can act as a format. With `collapsePercents` each
// "%%" also becomes "%" (the way a printf-style page reads), scanned from the left as printf
// would, so that "%%s" is a percent sign followed by "s".
std::string PlaceIdentity(std::string_view page, std::string_view identity, bool collapsePercents);

// A page as the address of a frame: "data:text/html;base64," and the page in Base64 of the
// standard alphabet, without line breaks and without "=" at the end.
std::string DataAddress(std::string_view page);

// The module that holds `address` (a function or object of the caller's own code): the shared
// library, or the running program when the code is linked into it.
HMODULE ModuleOf(const void* address);

// The key-server hosts (with any port) of the districts whose parameters the user's store holds.
std::vector<std::string> StoredKeyServerHosts(const std::u16string& componentId);

// Whether `url` is an https address whose host (and port, 443 when none is given) is one of
// `hosts`; host names compare without regard to case. An address with user information or
// anything else before its host is refused.
bool IsKeyServerAddress(std::string_view url, const std::vector<std::string>& hosts);

// How the mail COM server's session answered a token.
struct TokenOutcome {
    bool stored = false;
    std::u16string identity;  // the address whose key was stored
};

// Creates the session object, names the component, hands over this module's logging, begins the
// session with the desktop window and, when it began, stores the token; ends the session only
// when `endSession` says so. Nothing stored when any step fails.
TokenOutcome StoreTokenInSession(const std::u16string& componentId, const std::u16string& token, bool endSession);

}  // namespace krtoken
