// Splitting and canonicalising URLs.
#include <cstring>
#include <string>
#include <string_view>

#include "inet_internal.h"
#include "platform/inet.h"

namespace platform_inet {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale and the test works for char and
// char16_t alike; a letter such as U+00FC does not count.
template <class C>
bool IsAlpha(C c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
template <class C>
bool IsDigit(C c)
{
    return c >= '0' && c <= '9';
}

int HexValue(unsigned c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Decodes in one pass and does not look at its own output again, so "%2541" becomes "%41" and not
// "A". A percent sign without two hex digits after it is copied as it is. The result may hold
// bytes that are not UTF-8, which callers for wide text have to expect.
std::string PercentDecode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        int hi, lo;
        if (in[i] == '%' && i + 2 < in.size() && (hi = HexValue(static_cast<unsigned char>(in[i + 1]))) >= 0 &&
            (lo = HexValue(static_cast<unsigned char>(in[i + 2]))) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// One part of a split URL: where it lies in the URL.
struct Span {
    size_t pos = 0;
    size_t len = 0;
};

// The extra part holds the query and the fragment together, with the leading '?' or '#'.
struct Parts {
    Span scheme, user, password, host, path, extra;
    INTERNET_SCHEME nScheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
};

// Expects lower case. An unlisted scheme is not an error: the URL is still split, without a
// default port.
INTERNET_SCHEME SchemeOf(const std::string& lower)
{
    if (lower == "http") return INTERNET_SCHEME_HTTP;
    if (lower == "https") return INTERNET_SCHEME_HTTPS;
    if (lower == "ftp") return INTERNET_SCHEME_FTP;
    if (lower == "file") return INTERNET_SCHEME_FILE;
    if (lower == "gopher") return INTERNET_SCHEME_GOPHER;
    if (lower == "news") return INTERNET_SCHEME_NEWS;
    if (lower == "mailto") return INTERNET_SCHEME_MAILTO;
    return INTERNET_SCHEME_UNKNOWN;
}

INTERNET_PORT DefaultPort(INTERNET_SCHEME s)
{
    switch (s) {
        case INTERNET_SCHEME_HTTP:
            return INTERNET_DEFAULT_HTTP_PORT;
        case INTERNET_SCHEME_HTTPS:
            return INTERNET_DEFAULT_HTTPS_PORT;
        case INTERNET_SCHEME_FTP:
            return 21;
        case INTERNET_SCHEME_GOPHER:
            return 70;
        default:
            return 0;
    }
}

// Splits scheme://[user[:password]@]host[:port][path][?query][#fragment]. ASCII delimiters
// only, so the same code serves narrow and wide texts.
template <class C>
DWORD Split(std::basic_string_view<C> url, Parts* p)
{
    size_t colon = 0;
    while (colon < url.size() && url[colon] != ':') {
        C c = url[colon];
        bool ok = IsAlpha(c) || (colon > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        ++colon;
    }
    if (colon == 0 || colon == url.size()) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    p->scheme = {0, colon};
    std::string lower;
    for (size_t i = 0; i < colon; ++i) {
        C c = url[i];
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    p->nScheme = SchemeOf(lower);
    p->port = DefaultPort(p->nScheme);

    size_t pos = colon + 1;
    const bool hierarchical = url.size() >= pos + 2 && url[pos] == '/' && url[pos + 1] == '/';
    if (hierarchical) {
        pos += 2;
        size_t end = pos;
        while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
        size_t hostStart = pos;
        // Looks backwards for the last '@', while the first ':' ends the user name, so
        // "u:p@q@host" gives user "u", password "p@q" and host "host".
        for (size_t at = end; at > pos; --at) {
            if (url[at - 1] == '@') {
                size_t userEnd = at - 1;
                size_t sep = pos;
                while (sep < userEnd && url[sep] != ':') ++sep;
                p->user = {pos, sep - pos};
                if (sep < userEnd)
                    p->password = {sep + 1, userEnd - sep - 1};
                else
                    p->password = {userEnd, 0};
                hostStart = at;
                break;
            }
        }
        // Without an '@' both are empty but still have a position, so Deliver can return a valid
        // pointer for them.
        if (hostStart == pos) p->user = p->password = {pos, 0};
        size_t hostEnd = end;
        // The value end stands for no port given. "host:" ends up here too and keeps the scheme's
        // default.
        size_t portStart = end;
        if (hostStart < end && url[hostStart] == '[') {
            size_t close = hostStart;
            while (close < end && url[close] != ']') ++close;
            if (close == end) return ERROR_INTERNET_INVALID_URL;
            // The brackets are left out: in "[::1]:8080" they are at 0 and 4, so the host is 3
            // characters from 1 and the port starts at 6.
            p->host = {hostStart + 1, close - hostStart - 1};
            if (close + 1 < end) {
                if (url[close + 1] != ':') return ERROR_INTERNET_INVALID_URL;
                portStart = close + 2;
            }
        } else {
            size_t c = hostStart;
            while (c < end && url[c] != ':') ++c;
            hostEnd = c;
            p->host = {hostStart, hostEnd - hostStart};
            if (c < end) portStart = c + 1;
        }
        if (portStart < end) {
            unsigned long value = 0;
            for (size_t i = portStart; i < end; ++i) {
                if (!IsDigit(url[i])) return ERROR_INTERNET_INVALID_URL;
                value = value * 10 + static_cast<unsigned long>(url[i] - '0');
                // Checked after each digit, so value is never above 655359 and a long run of
                // digits cannot overflow it.
                if (value > 65535) return ERROR_INTERNET_INVALID_URL;
            }
            p->port = static_cast<INTERNET_PORT>(value);
        }
        if ((p->nScheme == INTERNET_SCHEME_HTTP || p->nScheme == INTERNET_SCHEME_HTTPS) && p->host.len == 0) {
            return ERROR_INTERNET_INVALID_URL;
        }
        pos = end;
    } else {
        if (p->nScheme == INTERNET_SCHEME_HTTP || p->nScheme == INTERNET_SCHEME_HTTPS)
            return ERROR_INTERNET_INVALID_URL;
        // For a URL such as mailto:a@b the text after the colon is path, and the '@' has no
        // meaning.
        p->user = p->password = p->host = {pos, 0};
    }
    size_t extra = pos;
    while (extra < url.size() && url[extra] != '?' && url[extra] != '#') ++extra;
    // The path and the extra part lie next to each other and reach the end of the URL; Crack
    // relies on this when it joins them by adding the lengths.
    p->path = {pos, extra - pos};
    p->extra = {extra, url.size() - extra};
    return ERROR_SUCCESS;
}

// Narrow text is copied without a check, so this can fail for wide text only.
template <class C>
bool Narrow(std::basic_string_view<C> s, std::string* out)
{
    if constexpr (sizeof(C) == 1) {
        *out = std::string(s);
        return true;
    } else {
        return platform::Utf16ToUtf8(s, *out);
    }
}

template <class C>
bool Widen(const std::string& s, std::basic_string<C>* out)
{
    if constexpr (sizeof(C) == 1) {
        *out = s;
        return true;
    } else {
        return platform::Utf8ToUtf16(s, *out);
    }
}

// Hands one part to the caller: a pointer into the URL, or a copy into the caller's buffer.
template <class C>
DWORD Deliver(std::basic_string_view<C> url, Span span, bool decode, C** ptr, DWORD* len)
{
    if (*len == 0) return ERROR_SUCCESS;
    // With no buffer the part stays as it is in the URL: not decoded and not NUL-terminated, so
    // the caller must go by *len.
    if (*ptr == nullptr) {
        *ptr = const_cast<C*>(url.data()) + span.pos;
        *len = static_cast<DWORD>(span.len);
        return ERROR_SUCCESS;
    }
    std::basic_string<C> value(url.substr(span.pos, span.len));
    if (decode) {
        // Text that is not UTF-16 cannot be decoded: fail rather than hand over an empty part.
        std::string narrow;
        if (!Narrow<C>(value, &narrow)) return ERROR_NO_UNICODE_TRANSLATION;
        std::basic_string<C> decoded;
        // If the decoded bytes cannot be converted back, value keeps its undecoded text.
        if (Widen(PercentDecode(narrow), &decoded)) value = decoded;
    }
    // Room for the NUL is needed here, yet the length returned on success leaves it out: "h" needs
    // 2 and reports 1.
    if (value.size() + 1 > *len) {
        *len = static_cast<DWORD>(value.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(*ptr, value.data(), value.size() * sizeof(C));
    (*ptr)[value.size()] = C(0);
    *len = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
}

// Splits first, so a malformed URL changes nothing in uc. Parts are then delivered in a fixed
// order and the first failure stops the rest: the scheme number, the port and the parts before it
// are already filled in by then.
template <class C, class Components>
BOOL Crack(const C* url, DWORD urlLength, DWORD flags, Components* uc)
{
    if (!url || !uc || (uc->dwStructSize != sizeof(Components) && uc->dwStructSize != 60)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A zero urlLength means the text runs to its NUL; with any other length it need not have one.
    std::basic_string_view<C> text =
        urlLength == 0 ? std::basic_string_view<C>(url) : std::basic_string_view<C>(url, urlLength);
    Parts p;
    DWORD err = Split(text, &p);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    // Without a place for the extra information, it stays part of the path.
    if (uc->dwExtraInfoLength == 0) p.path.len += p.extra.len;
    const bool decode = (flags & ICU_DECODE) != 0;
    uc->nScheme = p.nScheme;
    uc->nPort = p.port;
    struct Out {
        Span span;
        C** ptr;
        DWORD* len;
    } outs[] = {
        {p.scheme, &uc->lpszScheme, &uc->dwSchemeLength},   {p.host, &uc->lpszHostName, &uc->dwHostNameLength},
        {p.user, &uc->lpszUserName, &uc->dwUserNameLength}, {p.password, &uc->lpszPassword, &uc->dwPasswordLength},
        {p.path, &uc->lpszUrlPath, &uc->dwUrlPathLength},   {p.extra, &uc->lpszExtraInfo, &uc->dwExtraInfoLength},
    };
    for (auto& o : outs) {
        err = Deliver<C>(text, o.span, decode, o.ptr, o.len);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return FALSE;
        }
    }
    return TRUE;
}

// Takes in control characters, space, DEL and every byte of a multi-byte UTF-8 character. NUL is
// caught by the first test, before strchr could match it against the end of its list. '%' is left
// to the caller, which has a flag for it.
bool IsUnsafe(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

// RFC 3986 dot-segment removal on a path that starts with '/'.
std::string RemoveDotSegments(std::string_view path)
{
    // Each segment carries its leading slash. For "/a/./b/../c" out grows to "/a", skips "/.",
    // becomes "/a/b", is cut back to "/a" and ends as "/a/c".
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t next = path.find('/', i + 1);
        std::string_view seg = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        const bool last = next == std::string_view::npos;
        if (seg == "/.") {
            // A final dot segment names a directory, so its slash stays: "/a/." gives "/a/".
            if (last) out.push_back('/');
        } else if (seg == "/..") {
            size_t cut = out.rfind('/');
            // Going above the root has no effect: "/../a" gives "/a".
            out.erase(cut == std::string::npos ? 0 : cut);
            if (last) out.push_back('/');
        } else {
            out.append(seg);
        }
        if (last) break;
        i = next;
    }
    return out.empty() ? std::string("/") : out;
}

}  // namespace

// Works in a fixed order: dot segments, decoding, escaping. Escaping has to follow decoding, so
// that with ICU_DECODE "a%20b" becomes "a b" and then "a%20b" again, not text with a raw space.
std::string CanonicalizeUtf8(std::string_view in, DWORD flags)
{
    std::string s(in);
    if (!(flags & ICU_NO_META)) {
        // The path: after the authority of a hierarchical URL, or the whole text when it starts
        // with '/'. Host names and other fragments have none.
        size_t start = std::string::npos;
        size_t sch = s.find("://");
        if (sch != std::string::npos && sch > 0) {
            start = s.find_first_of("/?#", sch + 3);
            if (start != std::string::npos && s[start] != '/') start = std::string::npos;
        } else if (!s.empty() && s[0] == '/') {
            start = 0;
        }
        if (start != std::string::npos) {
            size_t end = s.find_first_of("?#", start);
            if (end == std::string::npos) end = s.size();
            s = s.substr(0, start) + RemoveDotSegments(std::string_view(s).substr(start, end - start)) + s.substr(end);
        }
    }
    if (flags & ICU_DECODE) s = PercentDecode(s);
    if (flags & ICU_NO_ENCODE) return s;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Set at the first '?' or '#' and never cleared, so browser mode leaves everything from there
    // on unescaped.
    bool inQuery = false;
    for (unsigned char c : s) {
        if (c == '?' || c == '#') inQuery = true;
        bool escape;
        if (inQuery && (flags & ICU_BROWSER_MODE))
            escape = false;
        else if (flags & ICU_ENCODE_SPACES_ONLY)
            escape = c == ' ';
        else
            escape = IsUnsafe(c) || (c == '%' && (flags & ICU_ENCODE_PERCENT));
        if (escape) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace platform_inet

using platform_inet::CanonicalizeUtf8;

// The URL length and the part lengths count bytes here, UTF-16 units in the wide call.
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA components)
{
    return platform_inet::Crack(url, urlLength, flags, components);
}

BOOL InternetCrackUrlW(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSW components)
{
    return platform_inet::Crack(url, urlLength, flags, components);
}

namespace {

// A null buffer or one too small gets the size needed, with the NUL; success gives the length
// without it. "/A" needs 3 and reports 2.
template <class C>
BOOL PutText(const std::basic_string<C>& text, C* buffer, LPDWORD bufferLength)
{
    if (!bufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!buffer || *bufferLength < text.size() + 1) {
        *bufferLength = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(C));
    buffer[text.size()] = C(0);
    *bufferLength = static_cast<DWORD>(text.size());
    return TRUE;
}

}  // namespace

BOOL InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags)
{
    if (!url) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return PutText(CanonicalizeUtf8(url, flags), buffer, bufferLength);
}

// Goes through UTF-8 because the escapes stand for UTF-8 bytes: U+00E9 becomes "%C3%A9".
BOOL InternetCanonicalizeUrlW(LPCWSTR url, LPWSTR buffer, LPDWORD bufferLength, DWORD flags)
{
    std::string narrow;
    if (!url || !platform::Utf16ToUtf8(url, narrow)) {
        SetLastError(url ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string wide;
    // With ICU_DECODE and ICU_NO_ENCODE, "%FF" leaves a lone byte 0xFF that cannot be widened.
    if (!platform::Utf8ToUtf16(CanonicalizeUtf8(narrow, flags), wide)) {
        // Only decoding can produce bytes that are not UTF-8.
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
    }
    return PutText(wide, buffer, bufferLength);
}
