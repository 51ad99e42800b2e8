// What the console browser and the browser tests need of the web: an HTTPS request through the
// platform's Internet functions (verified TLS, KR_INET_EXTRA_CA and KR_INET_CONNECT_TO as the
// platform reads them), and the fields of an HTML form.
#pragma once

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

// GET (empty form) or POST of an url-encoded form to an https address; nothing when the
// exchange failed (no https address, connection, TLS).
std::optional<WebAnswer> Fetch(const std::string& url, const std::string& form = {});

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
