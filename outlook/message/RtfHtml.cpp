#include "outlook/RtfHtml.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Header(UINT codePage)
{
    std::string h = "{\\rtf1\\ansi\\ansicpg" + std::to_string(codePage) + "\\fromhtml1 \\deff0{\\fonttbl\n";
    if (codePage == 932) {
        h += "{\\f0\\fswiss\\fcharset128 MS Mincho;}\n{\\f1\\fmodern MS Mincho;}\n";
    } else {
        h += "{\\f0\\fswiss\\fcharset0 Arial;}\n{\\f1\\fmodern Courier New;}\n";
    }
    h += "{\\f2\\fnil\\fcharset2 Symbol;}\n"
         "{\\f3\\fmodern\\fcharset0 Courier New;}}\n"
         "{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\n"
         "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24";
    return h;
}

bool LowerEquals(char c, char lower)
{
    return c == lower || c == lower - 'a' + 'A';
}

// Whether a line feed lies inside a tag or a comment. The depth is decided from the end of the
// text backwards: a ">" opens, a "<" closes, and inside a comment only its "<!--" closes.
std::vector<bool> LineFeedsInsideTags(std::string_view html)
{
    std::vector<bool> inside(html.size(), false);
    long depth = 0;
    bool comment = false;
    for (std::size_t k = html.size(); k-- > 0;) {
        char c = html[k];
        if (c == '>') {
            if (!comment) ++depth;
            if (k >= 2 && html.compare(k - 2, 3, "-->") == 0) comment = true;
        } else if (c == '<' && depth > 0) {
            if (!comment) {
                --depth;
            } else if (html.compare(k, 4, "<!--") == 0) {
                --depth;
                comment = false;
            }
        } else if (c == '\n') {
            inside[k] = depth > 0;
        }
    }
    return inside;
}

// Escapes the text for RTF: tabs, bytes above 127, braces and backslashes, and the line breaks by
// whether they lie inside a tag.
std::string Escaped(std::string_view html)
{
    std::vector<bool> inside = LineFeedsInsideTags(html);
    std::string out;
    out.reserve(html.size() + html.size() / 8 + 16);
    const std::size_t n = html.size();
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(html[k]);
        if (c == '\t') {
            out += "\\tab ";
        } else if (c >= 0x80) {
            out += "\\'";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == '{' || c == '}' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            bool pair = k > 0 && html[k - 1] == '\r';
            if (pair) {
                out += inside[k] ? "\\par " : "\r\n";
            } else {
                out += inside[k] ? "\\'0a\n" : "\n";
            }
        } else if (c == '\r') {
            // Kept with its line feed, dropped alone.
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class Grouper {
public:
    Grouper(std::string_view text, std::string& out) : e_(text), out_(out) {}

    void Run()
    {
        std::size_t p = 0;
        const std::size_t n = e_.size();
        for (;;) {
            std::size_t lt = e_.find('<', p);
            if (lt == std::string_view::npos) break;
            if (lt > p) TextRun(p, lt);
            std::size_t end;
            if (n - lt >= 7 && e_.compare(lt, 4, "<!--") == 0) {
                std::size_t close = e_.find("-->", lt + 4);
                if (close == std::string_view::npos) {
                    p = lt;
                    break;
                }
                end = close + 2;
            } else {
                end = e_.find('>', lt + 1);
                if (end == std::string_view::npos) {
                    p = lt;
                    break;
                }
            }
            Tag(e_.substr(lt, end - lt + 1));
            p = end + 1;
        }
        out_.append(e_.substr(p));
    }

private:
    const char* TextOpener() const
    {
        if (body_) return "{\\*\\htmltag240 ";
        if (head_) return "{\\*\\htmltag241 ";
        if (html_) return "{\\*\\htmltag242 ";
        return "{\\*\\htmltag243 ";
    }
    const char* BreakGroup() const
    {
        if (body_) return "{\\*\\htmltag0 \\par }";
        if (head_) return "{\\*\\htmltag1 \\par }";
        if (html_) return "{\\*\\htmltag2 \\par }";
        return "{\\*\\htmltag3 \\par }";
    }

    void Line(std::size_t from, std::size_t to)
    {
        if (to <= from) return;
        out_ += '\n';
        out_ += TextOpener();
        out_.append(e_.substr(from, to - from));
        out_ += '}';
    }

    void TextRun(std::size_t from, std::size_t to)
    {
        std::size_t s = from;
        for (std::size_t k = from; k < to; ++k) {
            if (e_[k] != '\n') continue;
            std::size_t lineEnd = k > s && e_[k - 1] == '\r' ? k - 1 : k;
            Line(s, lineEnd);
            out_ += '\n';
            out_ += BreakGroup();
            s = k + 1;
        }
        Line(s, to);
    }

    // Whether the tag starts with one of the forms: the name in lower or upper case, then ">" or
    // a space.
    static bool Starts(std::string_view tag, std::string_view lower, std::string_view upper)
    {
        if (tag.size() < lower.size() + 1) return false;
        if (tag.compare(0, lower.size(), lower) != 0 && tag.compare(0, upper.size(), upper) != 0) return false;
        char next = tag[lower.size()];
        return next == '>' || next == ' ';
    }

    void Tag(std::string_view tag)
    {
        const std::size_t len = tag.size();
        std::string opener;
        if (len >= 4 && tag[1] == '/' && LowerEquals(tag[2], 'p') && (tag[3] == '>' || tag[3] == ' ')) {
            opener = "{\\*\\htmltag72 ";
        } else if (len >= 3 && (tag[1] == 'p' || tag[1] == 'P') && (tag[2] == '>' || tag[2] == ' ' || tag[2] == '/')) {
            opener = "{\\*\\htmltag64 ";
        } else if (Starts(tag, "<html", "<HTML")) {
            opener = "{\\*\\htmltag19 ";
            html_ = true;
        } else if (Starts(tag, "</html", "</HTML")) {
            opener = "{\\*\\htmltag27 ";
            html_ = false;
        } else if (Starts(tag, "<head", "<HEAD")) {
            opener = "{\\*\\htmltag34 ";
            head_ = true;
        } else if (Starts(tag, "</head", "</HEAD")) {
            opener = "{\\*\\htmltag41 ";
            head_ = false;
        } else if (Starts(tag, "<title", "<TITLE")) {
            opener = "{\\*\\htmltag177 ";
        } else if (Starts(tag, "</title", "</TITLE")) {
            opener = "{\\*\\htmltag185 ";
        } else if (len >= 4 && tag.compare(0, 4, "<!--") == 0) {
            opener = TextOpener();
        } else if (Starts(tag, "<body", "<BODY")) {
            opener = "{\\*\\htmltag50 ";
            body_ = true;
        } else if (Starts(tag, "</body", "</BODY")) {
            opener = "{\\*\\htmltag58 ";
            body_ = false;
        } else if (len >= 2 && tag[1] == '/') {
            opener = "{\\*\\htmltag8 ";
        } else {
            opener = "{\\*\\htmltag0 ";
        }
        out_ += '\n';
        out_ += opener;
        if (len >= 4 && LowerEquals(tag[1], 'b') && LowerEquals(tag[2], 'r') &&
            (tag[3] == '>' || tag[3] == ' ' || tag[3] == '/')) {
            out_ += "\\par ";
        }
        out_.append(tag);
        out_ += '}';
    }

    std::string_view e_;
    std::string& out_;
    bool html_ = false, head_ = false, body_ = false;
};

// The reader's view of the buffer: every test is bounded by the length.
class Reader {
public:
    Reader(const BYTE* data, std::size_t n) : d_(data), n_(n) {}

    bool At(std::size_t r, std::string_view s) const
    {
        return r <= n_ && n_ - r >= s.size() && std::memcmp(d_ + r, s.data(), s.size()) == 0;
    }
    bool Digit(std::size_t r) const { return r < n_ && d_[r] >= '0' && d_[r] <= '9'; }
    int Hex(std::size_t r) const
    {
        if (r >= n_) return -1;
        BYTE c = d_[r];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Past the digits from `r`, with their value in `value`.
    std::size_t Number(std::size_t r, unsigned long* value) const
    {
        unsigned long v = 0;
        while (Digit(r)) {
            if (v < 100000000ul) v = v * 10 + (d_[r] - '0');
            ++r;
        }
        if (value) *value = v;
        return r;
    }
    std::size_t OptionalSpace(std::size_t r) const { return r < n_ && d_[r] == ' ' ? r + 1 : r; }
    std::size_t Find(std::size_t r, std::string_view s) const
    {
        for (; r < n_ && n_ - r >= s.size(); ++r) {
            if (d_[r] == static_cast<BYTE>(s[0]) && std::memcmp(d_ + r, s.data(), s.size()) == 0) return r;
        }
        return n_;
    }
    std::size_t FindByte(std::size_t r, BYTE c) const
    {
        const void* hit = r < n_ ? std::memchr(d_ + r, c, n_ - r) : nullptr;
        return hit ? static_cast<std::size_t>(static_cast<const BYTE*>(hit) - d_) : n_;
    }

private:
    const BYTE* d_;
    std::size_t n_;
};

}  // namespace

void RtfFromHtml(std::string& rtf, const std::string& html, UINT codePage)
{
    std::string escaped = Escaped(html);
    rtf = Header(codePage);
    rtf.reserve(rtf.size() + escaped.size() + escaped.size() / 2 + 2);
    Grouper(escaped, rtf).Run();
    rtf += '}';
}

bool RtfContainsHtml(const BYTE* bytes, ULONG length)
{
    if (!bytes) return false;
    Reader in(bytes, length);
    std::size_t at = in.Find(0, "\\from");
    return at < length && in.At(at, "\\fromhtml");
}

bool ConvertRtfToHtml(BYTE* buffer, ULONG* length)
{
    if (!buffer || !length || *length == 0) {
        if (length) *length = 0;
        return true;
    }
    const std::size_t n = *length;
    Reader in(buffer, n);
    std::size_t r = in.Find(0, "{\\*\\htmltag");
    std::size_t w = 0;
    long pending = -1;
    auto put = [&](BYTE c) { buffer[w++] = c; };
    while (r < n) {
        BYTE c = buffer[r];
        if (c == '{' || c == '}') {
            ++r;
        } else if (in.At(r, "\\*\\htmltag") && in.Digit(r + 10)) {
            unsigned long number = 0;
            r = in.OptionalSpace(in.Number(r + 10, &number));
            if (pending >= 0 && number == static_cast<unsigned long>(pending)) {
                r = in.FindByte(r, '}');
                if (r < n) ++r;
            }
            pending = -1;
        } else if (in.At(r, "\\*\\mhtmltag") && in.Digit(r + 11)) {
            unsigned long number = 0;
            r = in.OptionalSpace(in.Number(r + 11, &number));
            pending = static_cast<long>(number);
        } else if (in.At(r, "\\par")) {
            r = in.OptionalSpace(r + 4);
            put('\r');
            put('\n');
        } else if (in.At(r, "\\tab")) {
            r = in.OptionalSpace(r + 4);
            put(' ');
            put(' ');
            put(' ');
        } else if (in.At(r, "\\line")) {
            r = in.OptionalSpace(r + 5);
        } else if (in.At(r, "\\li") && in.Digit(r + 3)) {
            r = in.OptionalSpace(in.Number(r + 3, nullptr));
        } else if (in.At(r, "\\fi-") && in.Digit(r + 4)) {
            r = in.OptionalSpace(in.Number(r + 4, nullptr));
        } else if (in.At(r, "\\'") && in.Hex(r + 2) >= 0 && in.Hex(r + 3) >= 0) {
            BYTE b = static_cast<BYTE>(in.Hex(r + 2) * 16 + in.Hex(r + 3));
            r += 4;
            put(b);
        } else if (in.At(r, "\\pntext")) {
            r = in.FindByte(r, '}');
        } else if (in.At(r, "\\htmlrtf")) {
            std::size_t end = in.Find(r, "\\htmlrtf0");
            r = end < n ? in.OptionalSpace(end + 9) : n;
        } else if (c == '\r' || c == '\n') {
            ++r;
        } else if (c == '\\' && r + 1 < n && (buffer[r + 1] == '{' || buffer[r + 1] == '}' || buffer[r + 1] == '\\')) {
            put(buffer[r + 1]);
            r += 2;
        } else {
            put(c);
            ++r;
        }
    }
    // The first "{" was dropped, so the NUL lands inside the buffer.
    buffer[w] = 0;
    *length = static_cast<ULONG>(w + 1);
    return true;
}
