// Text to HTML, quoted literals and URL splitting.
#include "baselib/KrBase.h"

namespace {

// Serves narrow and UTF-16 strings alike, since the characters it replaces are all ASCII. The text
// is read once and the output is not scanned again, so the '&' of an inserted entity is not
// escaped a second time.
template <class S>
S EscapeMarkup(const S& text, bool quotes)
{
    S out;
    out.reserve(text.size());
    for (auto c : text) {
        switch (c) {
            case '&':
                out += {'&', 'a', 'm', 'p', ';'};
                break;
            case '<':
                out += {'&', 'l', 't', ';'};
                break;
            case '>':
                out += {'&', 'g', 't', ';'};
                break;
            case '"':
                if (quotes) {
                    out += {'&', 'q', 'u', 'o', 't', ';'};
                    break;
                }
                // With quotes off, '"' is copied like an ordinary character.
                [[fallthrough]];
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The page both text forms share; `quotes` also escapes '"' in the text.
std::u16string TextPage(const std::u16string& text, UINT codePage, bool quotes)
{
    // The page stays UTF-16 here and only declares this charset. Whoever turns it into bytes has
    // to encode it in the same code page for the header to be true.
    std::u16string charset = KrBase::CharsetFromCodepage(codePage, std::u16string(u"UTF-8"));
    std::u16string page;
    page += u"<html>\n";
    page += u"<head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=";
    // The name sits inside a double-quoted attribute, so '"' must be escaped whatever `quotes`
    // says.
    page += EscapeMarkup(charset, true);
    page += u"\"></head>\n";
    page += u"<body>\n";
    page += u"<pre>\n";
    page += EscapeMarkup(text, quotes);
    page += u"\n</pre>\n";
    page += u"</body>\n";
    page += u"</html>\n";
    return page;
}

}  // namespace

// Differs from HtmlFromText, spelled almost alike, only in that '"' in the text becomes an entity.
std::u16string KrBase::HTMLFromText(const std::u16string& text, UINT codePage)
{
    return TextPage(text, codePage, true);
}

std::u16string KrBase::HtmlFromText(const std::u16string& text, UINT codePage)
{
    return TextPage(text, codePage, false);
}

std::string KrBase::EscapeHTML(const std::string& text)
{
    return EscapeMarkup(text, true);
}

std::string KrBase::QuotedString(const std::string& text)
{
    // The delimiter is picked so that the text cannot end the literal. Without an apostrophe,
    // single quotes serve and '"' may stay as it is; with one, double quotes are used and '"' is
    // escaped: it's "ok" becomes "it's &quot;ok&quot;".
    if (text.find('\'') == std::string::npos) return "'" + EscapeMarkup(text, false) + "'";
    return "\"" + EscapeMarkup(text, true) + "\"";
}

void KrBase::SplitURL(const std::string& url, bool& secure, std::string& host, std::string& path)
{
    // The outputs are reset first, so a URL with another scheme leaves both strings empty and
    // secure false.
    secure = false;
    host.clear();
    path.clear();
    std::size_t hostStart = 0;
    if (StartsWithNoCase(url, "https://")) {
        secure = true;
        hostStart = 8;
    } else if (StartsWithNoCase(url, "http://")) {
        hostStart = 7;
    } else {
        return;
    }
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (hostEnd == std::string::npos) {
        path = "/";
        return;
    }
    // The fragment never goes to a server; the query stays with the path, unchanged.
    std::string rest = url.substr(hostEnd, url.find('#', hostEnd) - hostEnd);
    // The query is cut off before double slashes are reduced, so one inside it, as in "?u=a//b",
    // survives.
    std::size_t queryStart = rest.find('?');
    std::string resource = rest.substr(0, queryStart);
    std::string query = queryStart == std::string::npos ? std::string() : rest.substr(queryStart);
    ReplaceAllA(resource, "//", "/");
    path = (resource.empty() ? "/" : resource) + query;
}
