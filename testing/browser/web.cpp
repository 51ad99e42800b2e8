/*
 * Fetches a page over HTTPS and picks apart the HTML that comes back. Fetch checks the address,
 * sends a GET or a form POST, and returns status, headers of interest and body, or a reason in
 * words from FailureText. ReadPostForm and PageText both walk the page tag by tag with ReadTag,
 * one collecting input fields, the other the visible text. EncodeForm turns name and value pairs
 * into the body that Fetch posts, so a sign-in goes Fetch, ReadPostForm, EncodeForm, Fetch. The
 * functions share no state.
 */
#include "web.h"

#include <openssl/crypto.h>
#include <algorithm>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include "baselib/KrBase.h"
#include "platform/inet.h"

namespace krbrowser {

namespace {

// Owns one WinINet handle and closes it once; copying is off because two owners would close it
// twice. In Fetch the handles are destroyed in reverse order of declaration: request, connection,
// session.
class Handle {
public:
    explicit Handle(HINTERNET h) : h_(h) {}
    ~Handle()
    {
        if (h_) InternetCloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

std::string Lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The few character references a form value may hold; others stay as written.
std::string ResolveReferences(std::string_view text)
{
    static const std::pair<const char*, char> kNamed[] = {{"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
                                                          {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
    std::string out;
    // One pass over the input, and replaced text is not looked at again: "&amp;lt;" becomes
    // "&lt;", not "<".
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [name, c] : kNamed) {
                if (text.substr(i, std::char_traits<char>::length(name)) == name) {
                    out += c;
                    i += std::char_traits<char>::length(name);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The attributes of a tag whose text (after its name, up to but without its '>') is `text`.
std::vector<std::pair<std::string, std::string>> Attributes(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (IsSpace(text[i]) || text[i] == '/')) ++i;
        const std::size_t nameStart = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '/') ++i;
        std::string name = Lower(text.substr(nameStart, i - nameStart));
        while (i < text.size() && IsSpace(text[i])) ++i;
        std::string value;
        // An attribute without '=' is kept with an empty value.
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && IsSpace(text[i])) ++i;
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                const char quote = text[i++];
                const std::size_t end = text.find(quote, i);
                // A quote that is never closed takes the rest of the text as its value.
                const std::size_t stop = end == std::string_view::npos ? text.size() : end;
                value = ResolveReferences(text.substr(i, stop - i));
                i = end == std::string_view::npos ? text.size() : end + 1;
            } else {
                const std::size_t valueStart = i;
                while (i < text.size() && !IsSpace(text[i])) ++i;
                value = ResolveReferences(text.substr(valueStart, i - valueStart));
            }
        }
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
        if (i == nameStart) ++i;
    }
    return out;
}

// The first attribute of that name wins when it is repeated; a missing one reads as empty. `name`
// must be lower case, as Attributes lowers the names it returns.
std::string AttributeOf(const std::vector<std::pair<std::string, std::string>>& attributes, const char* name)
{
    for (const auto& [n, v] : attributes) {
        if (n == name) return v;
    }
    return {};
}

// The tag starting at `at` ('<'): its lower-case name and attribute text; false when the page
// ends inside it.
bool ReadTag(std::string_view page, std::size_t at, std::string& name, std::string_view& attributes, std::size_t& end)
{
    std::size_t i = at + 1;
    const std::size_t nameStart = i;
    // The slash stays in the name, so callers tell "/form" from "form". A later slash ends the
    // name: "<br/>" gives "br".
    if (i < page.size() && page[i] == '/') ++i;  // an end tag
    while (i < page.size() && !IsSpace(page[i]) && page[i] != '>' && page[i] != '/') ++i;
    name = Lower(page.substr(nameStart, i - nameStart));
    // A quoted '>' inside an attribute does not end the tag.
    char quote = 0;
    std::size_t j = i;
    for (; j < page.size(); ++j) {
        if (quote) {
            if (page[j] == quote) quote = 0;
        } else if (page[j] == '"' || page[j] == '\'') {
            quote = page[j];
        } else if (page[j] == '>') {
            break;
        }
    }
    // The outputs `attributes` and `end` are set only on success. `end` is the position just after
    // '>', where callers go on.
    if (j >= page.size()) return false;
    attributes = page.substr(i, j - i);
    end = j + 1;
    return true;
}

}  // namespace

// Turns a WinINet error code into the clause shown to the user. The browser tests look for parts
// of these texts.
std::string FailureText(unsigned long error)
{
    switch (error) {
        case ERROR_INTERNET_INVALID_CA:
            return "the server's certificate is not trusted: no authority this computer trusts issued it "
                   "(a proxy that reads the connection, or a server set up wrongly)";
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
            return "the server's certificate was issued for another name than the server asked for";
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
            return "the server's certificate has expired or is not valid yet (or this computer's clock is wrong)";
        case ERROR_INTERNET_SEC_CERT_REVOKED:
            return "the server's certificate has been revoked";
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
            return "the server's certificate or secure connection was refused";
        case ERROR_HTTP_REDIRECT_FAILED:
        case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
            return "the server sent the page elsewhere (a redirect off the server or off HTTPS), which was refused";
        case ERROR_INTERNET_TIMEOUT:
            return "the server did not answer in time";
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
            return "the server's name is not known";
        case ERROR_INTERNET_CANNOT_CONNECT:
            return "the server cannot be reached";
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
            return "the connection ended before the whole answer came";
        case ERROR_INTERNET_INVALID_URL:
            return "the address is not an https address";
        default:
            return "the exchange failed (error " + std::to_string(error) + ")";
    }
}

// An empty `form` means GET, anything else a POST of that text as it stands, so it must already be
// encoded. An HTTP error status is no failure here: a 401 comes back as an answer with its status,
// realm and body. Only a bad address, a failed exchange, a passed deadline or an overlong body
// gives nullopt, with the reason in `why` if the caller passed one.
std::optional<WebAnswer> Fetch(const std::string& url, const std::string& form, std::string* why)
{
    std::string ignored;
    if (!why) why = &ignored;
    auto failed = [why](unsigned long error) -> std::optional<WebAnswer> {
        *why = FailureText(error);
        return std::nullopt;
    };
    unsigned timeoutMs = kDefaultTimeoutMs;
    if (const char* setting = std::getenv("KR_BROWSER_TIMEOUT_MS")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(setting, &end, 10);
        // The whole setting must be a number from 1 to 3600000 (one hour). Something like "400ms"
        // or "0" leaves the default in force.
        if (end != setting && *end == '\0' && value > 0 && value <= 3600000) timeoutMs = unsigned(value);
    }
    // Runs from before the connection is opened. The timeouts set on the request limit single
    // waits; this limits a server that keeps sending a little at a time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool secure = false;
    std::string authority, path;
    KrBase::SplitURL(url, secure, authority, path);
    // An authority with '@' would carry a user name before the host, and is refused along with
    // plain HTTP.
    if (!secure || authority.empty() || authority.find('@') != std::string::npos)
        return failed(ERROR_INTERNET_INVALID_URL);
    std::string host = authority;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        const std::string digits = authority.substr(colon + 1);
        // At most five digits, so stoul cannot overflow or throw; "99999" passes here and is
        // refused by the range check below.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return failed(ERROR_INTERNET_INVALID_URL);
        const unsigned long number = std::stoul(digits);
        if (number == 0 || number > 65535) return failed(ERROR_INTERNET_INVALID_URL);
        port = static_cast<INTERNET_PORT>(number);
    }
    Handle session(InternetOpenA("kr-browser", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) return failed(GetLastError());
    Handle connection(
        InternetConnectA(session.get(), host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) return failed(GetLastError());
    const bool post = !form.empty();
    Handle request(HttpOpenRequestA(connection.get(), post ? "POST" : "GET", path.c_str(), nullptr, nullptr, nullptr,
                                    INTERNET_FLAG_SECURE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, 0));
    if (!request) return failed(GetLastError());
    for (DWORD option :
         {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
        DWORD value = timeoutMs;
        InternetSetOptionA(request.get(), option, &value, sizeof value);
    }
    const std::string headers = post ? "Content-Type: application/x-www-form-urlencoded\r\n" : "";
    // A copy, because the send call takes a writable pointer and the bytes are wiped afterwards.
    std::string body = form;
    const BOOL sent =
        HttpSendRequestA(request.get(), headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                         post ? body.data() : nullptr, static_cast<DWORD>(body.size()));
    // Read at once, since later calls may change the thread's last error.
    const DWORD sendError = sent ? 0 : GetLastError();
    // A form can carry a password, so the copy is wiped before either way out. OPENSSL_cleanse is
    // used because a plain memset of a dying buffer may be optimised away.
    OPENSSL_cleanse(body.data(), body.size());
    if (!sent) return failed(sendError);
    WebAnswer answer;
    DWORD status = 0, size = sizeof status;
    if (!HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        return failed(GetLastError());
    answer.status = static_cast<int>(status);
    char type[256] = {};
    // The query overwrites `size` with the length it found, so it is set again before each one. A
    // missing header, or one too long for the buffer, leaves the field empty and is no failure.
    size = sizeof type - 1;
    if (HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_TYPE, type, &size, nullptr)) {
        std::string text(type, std::min<DWORD>(size, sizeof type - 1));
        // "Text/HTML; charset=utf-8" becomes "text/html".
        text = text.substr(0, text.find(';'));
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
        answer.contentType = Lower(text);
    }
    char challenge[512] = {};
    size = sizeof challenge - 1;
    if (HttpQueryInfoA(request.get(), HTTP_QUERY_WWW_AUTHENTICATE, challenge, &size, nullptr)) {
        const std::string text(challenge, std::min<DWORD>(size, sizeof challenge - 1));
        // Searched in lower case but cut from the original, so the realm keeps its case; lowering
        // does not move positions. In `Basic realm="Keys"` the match is at 6, the value starts at
        // 13 and its closing quote is at 17, which leaves 17 - 6 - 7 = 4 characters.
        const std::size_t at = Lower(text).find("realm=\"");
        if (at != std::string::npos) {
            const std::size_t end = text.find('"', at + 7);
            if (end != std::string::npos) answer.realm = text.substr(at + 7, end - at - 7);
        }
    }
    char buffer[4096];
    for (;;) {
        // Checked before each read, so one read may still run past the deadline by its own
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) return failed(ERROR_INTERNET_TIMEOUT);
        DWORD got = 0;
        if (!InternetReadFile(request.get(), buffer, sizeof buffer, &got)) return failed(GetLastError());
        if (got == 0) break;
        // Written as a subtraction because the body never exceeds the limit, so the right side
        // cannot drop below zero.
        if (got > kMaxPageBytes - answer.body.size()) {
            *why = "the answer is longer than a page of the key server can be (" + std::to_string(kMaxPageBytes >> 20) +
                   " MiB), and was refused";
            return std::nullopt;
        }
        answer.body.append(buffer, got);
    }
    return answer;
}

// Gives the input fields of the first form whose method is post, in page order. Inputs outside it
// and other kinds of control are passed over; an input without a name is kept with an empty one.
// The fields are handed out only when "</form>" is met, so a page cut short cannot pass for a
// complete form.
std::optional<std::vector<FormField>> ReadPostForm(std::string_view page)
{
    std::vector<FormField> fields;
    bool inForm = false;
    for (std::size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at)) {
        std::string name;
        std::string_view attributeText;
        std::size_t end = 0;
        if (!ReadTag(page, at, name, attributeText, end)) break;
        at = end;
        if (!inForm) {
            // A form without a method reads as empty here and is skipped, since HTML takes it as
            // get.
            if (name == "form" && Lower(AttributeOf(Attributes(attributeText), "method")) == "post") inForm = true;
            continue;
        }
        if (name == "/form") return fields;
        if (name != "input") continue;
        const auto attributes = Attributes(attributeText);
        FormField field;
        field.type = Lower(AttributeOf(attributes, "type"));
        // HTML treats an input without a type as a text field.
        if (field.type.empty()) field.type = "text";
        field.name = AttributeOf(attributes, "name");
        field.value = AttributeOf(attributes, "value");
        fields.push_back(std::move(field));
    }
    return std::nullopt;  // no post form, or one that never ends
}

// Works in two steps: first the tags are dropped and some of them turned into line ends, then
// blanks and line ends are squeezed. A page that ends inside a tag or a script gives the text up
// to there.
std::string PageText(std::string_view page)
{
    std::string raw;
    std::string skipUntil;  // the end tag of a style or script element being skipped
    std::size_t at = 0;
    while (at < page.size()) {
        if (!skipUntil.empty()) {
            // A style or script element's content is raw text up to its end tag.
            const std::string end = "<" + skipUntil;
            const auto close =
                std::search(page.begin() + static_cast<std::ptrdiff_t>(at), page.end(), end.begin(), end.end(),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
            if (close == page.end()) break;
            // Now `at` is on the end tag's '<', so the search below finds it at once and no script
            // text is added.
            at = static_cast<std::size_t>(close - page.begin());
        }
        const std::size_t open = page.find('<', at);
        const std::size_t stop = open == std::string_view::npos ? page.size() : open;
        if (skipUntil.empty()) {
            // Line ends of the page's text are blanks; only elements end lines.
            for (char c : page.substr(at, stop - at)) raw += IsSpace(c) ? ' ' : c;
        }
        if (open == std::string_view::npos) break;
        std::string name;
        std::string_view attributes;
        std::size_t end = 0;
        if (!ReadTag(page, open, name, attributes, end)) break;
        at = end;
        if (!skipUntil.empty()) {
            // The search matches a prefix only: "</scripts>" is found too, but its name differs,
            // so the skipping goes on.
            if (name == skipUntil) skipUntil.clear();
            continue;
        }
        if (name == "style" || name == "script") skipUntil = "/" + name;
        if (name == "br" || name == "/p" || name == "/tr" || name == "/h1" || name == "/h2" || name == "/title" ||
            name == "/div")
            raw += '\n';
    }
    // Done after the tags are gone, so "&lt;b&gt;" shows as "<b>" and is not taken for a tag.
    raw = ResolveReferences(raw);
    std::string out;
    bool blank = false, lineEnd = false;
    // Blanks and line ends are only noted, and written when the next visible character comes. So
    // none stand at the start or end, several line ends become one, and a line end swallows the
    // blanks around it.
    for (char c : raw) {
        if (c == '\n') {
            lineEnd = true;
        } else if (IsSpace(c)) {
            blank = true;
        } else {
            if (lineEnd && !out.empty()) {
                out += '\n';
            } else if (blank && !out.empty() && !lineEnd) {
                out += ' ';
            }
            blank = lineEnd = false;
            out += c;
        }
    }
    return out;
}

// Escapes names and values alike, byte by byte, so UTF-8 text becomes one escape for each byte. A
// blank is written as %20, not '+'.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields)
{
    static const char kHex[] = "0123456789ABCDEF";
    auto encode = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                // High half first: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

}  // namespace krbrowser
