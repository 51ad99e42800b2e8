// What the console browser and the browser tests need of the web: an HTTPS request through the
// platform's Internet functions (verified TLS, KR_INET_EXTRA_CA and KR_INET_CONNECT_TO as the
// platform reads them), and the fields of an HTML form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krbrowser {

struct WebAnswer {
    int status = 0;
    std::string contentType;  // without parameters, lower case
    std::string realm;        // the realm a sign-in is asked for (WWW-Authenticate), if any
    std::string body;
};

// The longest page (or answer) the browser takes: a sign-in page or a key server's answer is far
// shorter; a longer one is refused as it arrives, so no more than this is ever held.
constexpr std::size_t kMaxPageBytes = 1u << 20;
// How long a page may take as a whole, and a wait for the server at most (milliseconds), unless
// KR_BROWSER_TIMEOUT_MS says otherwise.
constexpr unsigned kDefaultTimeoutMs = 60000;

// GET (empty form) or POST of an url-encoded form to an https address; nothing when the
// exchange failed, with what failed in `why` when given: no https address, no connection, the
// server's certificate (which fault: not trusted, issued for another name, expired), a redirect
// refused, an answer longer than kMaxPageBytes, or one not whole within the time-out.
std::optional<WebAnswer> Fetch(const std::string& url, const std::string& form = {}, std::string* why = nullptr);

// What a failed exchange's platform error says to a person.
std::string FailureText(unsigned long error);

// One input element of a form: its type (lower case, "text" when none), name and value, with
// the character references of the value resolved.
struct FormField {
    std::string type;
    std::string name;
    std::string value;
};

// The input elements of the first form of a page whose method is post, in page order; nothing
// when the page holds no such form. Never reads past the page, whatever it holds.
std::optional<std::vector<FormField>> ReadPostForm(std::string_view page);

// The text a reader sees of a page: the text outside tags, without the contents of style and
// script elements, the common character references resolved, each run of white space one blank
// and each paragraph, line break, heading or table row ending a line.
std::string PageText(std::string_view page);

// "name=value&..." with each name and value percent-encoded (letters, digits and "-._~" stay).
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace krbrowser
