#include "outlook/RtfHtml.h"

#include <array>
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

// Appends the RTF form of byte `k`: tabs, bytes above 127, braces and backslashes escaped; a line
// break inside a tag or comment becomes \par (with its carriage return) or \'0a and a line feed,
// outside it stays; a carriage return goes with its line feed and is dropped alone.
void Escape(std::string_view html, std::size_t k, bool inside, std::string& out)
{
    const auto c = static_cast<unsigned char>(html[k]);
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
        if (k > 0 && html[k - 1] == '\r') {
            out += inside ? "\\par " : "\r\n";
        } else {
            out += inside ? "\\'0a\n" : "\n";
        }
    } else if (c != '\r') {
        out += static_cast<char>(c);
    }
}

// Which line feeds lie inside a tag or a comment, and the size of the escaped text. The depth is
// decided from the end backwards: a ">" opens, a "<" closes, and inside a comment only a "<!--"
// closes, looked for in the escaped text that follows (where lone carriage returns are gone).
struct Layout {
    std::vector<bool> inside;
    std::size_t escapedSize = 0;
};

// Bytes that Escape changes.
const std::array<bool, 256>& Special()
{
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (int c = 0x80; c < 256; ++c) t[c] = true;
        for (unsigned char c : {'\t', '\n', '\r', '{', '}', '\\'}) t[c] = true;
        return t;
    }();
    return table;
}

// The size of Escape's output for byte `k`.
std::size_t EscapedSize(std::string_view html, std::size_t k, bool inside)
{
    const auto c = static_cast<unsigned char>(html[k]);
    if (c == '\t' || (c == '\n' && inside)) return 5;
    if (c >= 0x80) return 4;
    if (c == '{' || c == '}' || c == '\\') return 2;
    if (c == '\n') return k > 0 && html[k - 1] == '\r' ? 2 : 1;
    return c == '\r' ? 0 : 1;
}

Layout Scan(std::string_view html)
{
    Layout layout;
    layout.inside.assign(html.size(), false);
    long depth = 0;
    bool comment = false;
    // The first three escaped pieces after the current byte: a byte that stays itself, or 0 for a
    // longer piece (none holds "!" or "-"). Carriage returns add no piece of their own.
    char ahead[3] = {0, 0, 0};
    const auto& special = Special();
    for (std::size_t k = html.size(); k-- > 0;) {
        const char c = html[k];
        if (!special[static_cast<unsigned char>(c)] && c != '<' && c != '>') {
            ++layout.escapedSize;
            ahead[2] = ahead[1];
            ahead[1] = ahead[0];
            ahead[0] = c;
            continue;
        }
        if (c == '>') {
            if (!comment) ++depth;
            if (k >= 2 && html.compare(k - 2, 3, "-->") == 0) comment = true;
        } else if (c == '<' && depth > 0) {
            if (!comment) {
                --depth;
            } else if (ahead[0] == '!' && ahead[1] == '-' && ahead[2] == '-') {
                --depth;
                comment = false;
            }
        } else if (c == '\n') {
            layout.inside[k] = depth > 0;
        }
        std::size_t size = EscapedSize(html, k, layout.inside[k]);
        layout.escapedSize += size;
        if (c != '\r') {
            ahead[2] = ahead[1];
            ahead[1] = ahead[0];
            ahead[0] = size == 1 ? c : 0;
        }
    }
    return layout;
}

// One forward pass over the HTML: each text run and tag is escaped once, into a small buffer,
// and written out as its groups.
class Writer {
public:
    Writer(std::string_view html, std::string& out) : h_(html), layout_(Scan(html)), out_(out) {}

    void Run()
    {
        std::size_t i = 0;
        for (;;) {
            const std::size_t lt = h_.find('<', i);
            if (lt == std::string_view::npos) return Rest(i);
            buf_.clear();
            EscapeRange(i, lt, buf_);
            if (!buf_.empty()) TextRun();
            emitted_ += buf_.size();
            std::size_t end, opened;
            if (layout_.escapedSize - emitted_ >= 7 && CommentOpener(lt, &opened)) {
                end = CommentEnd(opened);
            } else {
                end = h_.find('>', lt + 1);
            }
            if (end == std::string_view::npos) return Rest(lt);
            buf_.clear();
            EscapeRange(lt, end + 1, buf_);
            Tag(buf_);
            emitted_ += buf_.size();
            i = end + 1;
        }
    }

private:
    // What follows the last whole tag (text, or a tag or comment that never ends) goes into text
    // groups like any run: written bare after the header it would be lost to a reader that keeps
    // only groups, and digits at its start would be read as the parameter of the header's \fs24.
    void Rest(std::size_t from)
    {
        buf_.clear();
        EscapeRange(from, h_.size(), buf_);
        if (!buf_.empty()) TextRun();
    }

    void EscapeRange(std::size_t from, std::size_t to, std::string& out) const
    {
        const auto& special = Special();
        std::size_t k = from;
        while (k < to) {
            const std::size_t start = k;
            while (k < to && !special[static_cast<unsigned char>(h_[k])]) ++k;
            out.append(h_.data() + start, k - start);
            if (k < to) {
                Escape(h_, k, layout_.inside[k], out);
                ++k;
            }
        }
    }

    // Whether the escaped text at the "<" begins "<!--"; `opened` gets the index after it. Lone
    // carriage returns, which escaping drops, are passed over.
    bool CommentOpener(std::size_t lt, std::size_t* opened) const
    {
        std::size_t j = lt + 1;
        for (char expected : {'!', '-', '-'}) {
            while (j < h_.size() && h_[j] == '\r') ++j;
            if (j >= h_.size() || h_[j] != expected) return false;
            ++j;
        }
        *opened = j;
        return true;
    }

    // The ">" of the first "-->" of the escaped text from `from`, or npos.
    std::size_t CommentEnd(std::size_t from) const
    {
        for (std::size_t g = h_.find('>', from); g != std::string_view::npos; g = h_.find('>', g + 1)) {
            std::size_t k = g;
            bool dashes = true;
            for (int d = 0; d < 2 && dashes; ++d) {
                do {
                    dashes = k > from;
                    --k;
                } while (dashes && h_[k] == '\r');
                dashes = dashes && h_[k] == '-';
            }
            if (dashes) return g;
        }
        return std::string_view::npos;
    }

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
        out_.append(buf_, from, to - from);
        out_ += '}';
    }

    // The run's lines, each a text group, and its line breaks, each a break group.
    void TextRun()
    {
        std::size_t s = 0;
        for (std::size_t k = 0; k < buf_.size(); ++k) {
            if (buf_[k] != '\n') continue;
            std::size_t lineEnd = k > s && buf_[k - 1] == '\r' ? k - 1 : k;
            Line(s, lineEnd);
            out_ += '\n';
            out_ += BreakGroup();
            s = k + 1;
        }
        Line(s, buf_.size());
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

    std::string_view h_;
    Layout layout_;
    std::string& out_;
    std::size_t emitted_ = 0;  // escaped bytes before the buffer
    std::string buf_;          // the escaped run or tag at hand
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
    rtf = Header(codePage);
    rtf.reserve(rtf.size() + html.size() + html.size() / 2 + 2);
    Writer(html, rtf).Run();
    rtf += '}';
}

bool RtfContainsHtml(const BYTE* bytes, ULONG length)
{
    if (!bytes) return false;
    Reader in(bytes, length);
    std::size_t at = in.Find(0, "\\from");
    return at < length && in.At(at, "\\fromhtml");
}

UINT RtfCodePage(const BYTE* bytes, ULONG length, UINT defaultCodePage)
{
    if (!bytes) return defaultCodePage;
    Reader in(bytes, length);
    auto letter = [&](std::size_t r) { return r < length && ((bytes[r] | 0x20) >= 'a' && (bytes[r] | 0x20) <= 'z'); };
    for (std::size_t r = in.FindByte(0, '\\'); r < length; r = in.FindByte(r, '\\')) {
        // A control symbol (an escaped backslash or brace, a \'xx byte...) starts no word.
        if (!letter(++r)) {
            ++r;
            continue;
        }
        const std::size_t word = r;
        while (letter(r)) ++r;
        const bool codePage = r - word == 7 && in.At(word, "ansicpg");
        const bool negative = r < length && bytes[r] == '-';
        const std::size_t digits = negative ? r + 1 : r;
        unsigned long number = 0;
        r = in.Number(digits, &number);
        if (codePage && r > digits) return negative || number == 0 ? defaultCodePage : static_cast<UINT>(number);
    }
    return defaultCodePage;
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
