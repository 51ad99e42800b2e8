// Streaming of the rich edit control: plain text (ANSI or UTF-16) and rich text in and out.
//
// The control keeps plain text with single CRs between paragraphs, as the system's rich edit
// does. Reading rich text keeps the characters and paragraph breaks and drops formatting and
// the destinations that hold no body text (font and colour tables, style sheets, pictures...);
// writing produces a minimal document in the requested code page.
#include <cstring>

#include "platform/core_string.h"
#include "ui/controls_internal.h"

namespace platform::ui::detail {
namespace {

// Moves a control's text, or just its selection, through the callback of an EDITSTREAM.
// RichEditStream fetches the current text by window messages and then goes one of two ways. On the
// way in it gathers the whole stream, turns it into text with ReadRtf or with Decode and
// ToParagraphs, and sets the result as the window text. On the way out it builds the complete
// output with WriteRtf or a plain conversion, then hands it over in pieces. The helpers keep no
// state between calls; the selection and the quiet flag come from the caller's EditData.
UINT CodePageOf(WPARAM format)
{
    return (format & SF_USECODEPAGE) ? static_cast<UINT>(HIWORD(format)) : GetACP();
}

// Converts in two passes: the first call measures, the second fills a string of that size. The
// length is passed explicitly, so n counts no terminator. If the measuring fails, the result is
// one '?' per byte, which keeps the length of the input visible.
std::u16string Decode(UINT codePage, const std::string& bytes)
{
    if (bytes.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::u16string(bytes.size(), u'?');
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

// Line ends of plain text become single CRs.
std::u16string ToParagraphs(const std::u16string& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\r') {
            out += u'\r';
            // The LF of a CR LF pair is consumed here; otherwise the next round would turn it into
            // a second paragraph. "a\r\nb\nc" becomes "a\rb\rc".
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (c == u'\n') {
            out += u'\r';
        } else {
            out += c;
        }
    }
    return out;
}

// Compares the whole word, case included. ReadRtf asks this just for a control word that opens a
// group, where it names the group's destination.
bool IsSkippedDestination(const std::string& word)
{
    static const char* const kSkipped[] = {"fonttbl",    "colortbl",
                                           "stylesheet", "info",
                                           "pict",       "object",
                                           "header",     "footer",
                                           "headerl",    "headerr",
                                           "footerl",    "footerr",
                                           "listtable",  "listoverridetable",
                                           "rsidtbl",    "generator",
                                           "themedata",  "colorschememapping",
                                           "datastore",  "latentstyles",
                                           "xmlnstbl",   "mmathPr",
                                           "pgdsctbl",   "filetbl",
                                           "revtbl",     "fldinst",
                                           "bkmkstart",  "bkmkend"};
    for (const char* s : kSkipped)
        if (word == s) return true;
    return false;
}

// Walks the bytes once, with a stack of group states. Text bytes collect in pending and are
// decoded together, while characters given by a control word go straight to out. Unknown control
// words and symbols add no text.
std::u16string ReadRtf(const std::string& rtf, UINT defaultCodePage)
{
    struct Group {
        bool skip = false;
        int uc = 1;
    };
    std::vector<Group> stack{Group{}};
    UINT codePage = defaultCodePage;
    std::u16string out;
    // Decoding waits because a character may take several bytes: in code page 932, \'82\'a0 is one
    // character and would be lost if its bytes were converted one by one.
    std::string pending;  // bytes waiting to be decoded in the code page
    int skipChars = 0;    // characters still to drop after \u
    auto flush = [&] {
        if (!pending.empty()) {
            out += Decode(codePage, pending);
            pending.clear();
        }
    };
    auto emitByte = [&](char b) {
        // Tested before skipChars, so that text in a dropped group does not use up the count.
        if (stack.back().skip) return;
        if (skipChars > 0) {
            --skipChars;
            return;
        }
        pending += b;
    };
    auto emitChar = [&](char16_t c) {
        if (stack.back().skip) return;
        // Bytes still pending come earlier in the document, so they have to be decoded before this
        // character is appended.
        flush();
        out += c;
    };
    std::size_t i = 0;
    // True until something other than a line end follows the '{'; a destination is recognized only
    // in that place.
    bool first = true;
    while (i < rtf.size()) {
        char c = rtf[i];
        if (c == '{') {
            // The new group starts as a copy of its parent, so groups nested in a skipped
            // destination are skipped too, and closing the group brings back the parent's skip and
            // uc.
            stack.push_back(stack.back());
            ++i;
            first = true;
            continue;
        }
        if (c == '}') {
            // The bottom entry stays even when there are too many closing braces, because
            // stack.back() is used throughout and needs an element.
            if (stack.size() > 1) stack.pop_back();
            ++i;
            continue;
        }
        // Bare line ends merely wrap the RTF source and are not text; paragraphs come from control
        // words or an escaped line end.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            emitByte(c);
            ++i;
            first = false;
            continue;
        }
        ++i;
        if (i >= rtf.size()) break;
        char k = rtf[i];
        if (!std::isalpha(static_cast<unsigned char>(k))) {
            ++i;
            switch (k) {
                case '\\':
                case '{':
                case '}':
                    emitByte(k);
                    break;
                case '\'': {
                    if (i + 2 <= rtf.size()) {
                        std::string hex = rtf.substr(i, 2);
                        i += 2;
                        char* end = nullptr;
                        long v = std::strtol(hex.c_str(), &end, 16);
                        // Both digits must be hexadecimal for a byte to come out: \'e9 gives 0xE9,
                        // while \'zz is consumed without output.
                        if (end && *end == 0) emitByte(static_cast<char>(v));
                    }
                    break;
                }
                case '*':
                    // \* at the start of a group marks a destination that a reader may ignore if
                    // it does not know it; here the whole group is dropped, whatever its name.
                    if (first) stack.back().skip = true;
                    break;
                case '~':
                    emitChar(u'\u00A0');
                    break;
                case '_':
                    emitChar(u'-');
                    break;
                case '\r':
                case '\n':
                    // For a backslash before CR LF, the CR gives the paragraph break and the LF is
                    // then passed over as a bare line end, so one break results.
                    emitChar(u'\r');
                    break;
                default:
                    break;
            }
            first = false;
            continue;
        }
        std::string word;
        while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i]))) word += rtf[i++];
        bool hasNumber = false;
        long number = 0;
        bool negative = false;
        if (i < rtf.size() && rtf[i] == '-') {
            negative = true;
            ++i;
        }
        while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i]))) {
            hasNumber = true;
            number = number * 10 + (rtf[i++] - '0');
            // The cap keeps the next step within a 32-bit long: 134217727 * 10 + 9 is 1342177279.
            if (number > 0x7FFFFFF) number = 0x7FFFFFF;
        }
        if (negative) number = -number;
        // One space after a control word is its delimiter and not text; a second space would be
        // kept.
        if (i < rtf.size() && rtf[i] == ' ') ++i;
        if (first && IsSkippedDestination(word)) stack.back().skip = true;
        first = false;
        if (word == "par" || word == "line" || word == "sect" || word == "page") {
            emitChar(u'\r');
        } else if (word == "tab") {
            emitChar(u'\t');
        } else if (word == "ansicpg" && hasNumber && number > 0) {
            // Bytes read so far belong to the previous code page and must be decoded before it
            // changes.
            flush();
            codePage = static_cast<UINT>(number);
        } else if (word == "uc" && hasNumber) {
            stack.back().uc = static_cast<int>(std::max<long>(number, 0));
        } else if (word == "u" && hasNumber) {
            // The parameter is a signed 16-bit number, so units from 0x8000 up arrive negative:
            // -3913 + 65536 = 61623, which is 0xF0B7.
            long v = number < 0 ? number + 65536 : number;
            emitChar(static_cast<char16_t>(v));
            if (!stack.back().skip) skipChars = stack.back().uc;
            continue;
        } else if (word == "emdash") {
            emitChar(u'\u2014');
        } else if (word == "endash") {
            emitChar(u'\u2013');
        } else if (word == "lquote") {
            emitChar(u'\u2018');
        } else if (word == "rquote") {
            emitChar(u'\u2019');
        } else if (word == "ldblquote") {
            emitChar(u'\u201C');
        } else if (word == "rdblquote") {
            emitChar(u'\u201D');
        } else if (word == "bullet") {
            emitChar(u'\u2022');
        }
        skipChars = 0;
    }
    flush();
    // The system's control leaves no paragraph mark after the last paragraph of a document.
    if (!out.empty() && out.back() == u'\r') out.pop_back();
    return out;
}

std::string WriteRtf(const std::u16string& text, UINT codePage)
{
    std::string out = "{\\rtf1\\ansi\\ansicpg" + std::to_string(codePage) +
                      "\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 MS Shell Dlg;}}\r\n\\viewkind4\\uc1\\pard\\f0\\fs17 ";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'{' || c == u'}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == u'\r') {
            out += "\\par\r\n";
        } else if (c == u'\t') {
            out += "\\tab ";
        } else if (c >= 0x20 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            continue;
        } else {
            char bytes[8];
            BOOL usedDefault = FALSE;
            int n = WideCharToMultiByte(codePage, 0, &c, 1, bytes, sizeof bytes, nullptr, &usedDefault);
            if (n > 0 && !usedDefault) {
                static const char* kHex = "0123456789abcdef";
                for (int k = 0; k < n; ++k) {
                    // Unsigned, so that the shift gives a table index from 0 to 15 even for bytes
                    // above 0x7F.
                    auto b = static_cast<unsigned char>(bytes[k]);
                    out += "\\'";
                    out += kHex[b >> 4];
                    out += kHex[b & 15];
                }
            } else {
                out += "\\u" + std::to_string(static_cast<int>(static_cast<short>(c))) + "?";
            }
        }
    }
    // Closes the last paragraph. ReadRtf removes one trailing CR, so "a" written here reads back
    // as "a".
    out += "\\par\r\n}\r\n";
    return out;
}

}  // namespace

// For EM_STREAMIN and EM_STREAMOUT, lp points to the EDITSTREAM and wp holds the format flags. d
// must not be null: streaming in sets its quiet flag, and SFF_SELECTION reads its selection.
LRESULT RichEditStream(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, EditData* d)
{
    // Answered before lp is read as an EDITSTREAM, which this message does not pass.
    if (m == EM_GETTEXTLENGTHEX) return SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
    auto* es = reinterpret_cast<EDITSTREAM*>(lp);
    if (!es || !es->pfnCallback) return 0;
    es->dwError = 0;
    // The high word of wp counts only with SF_USECODEPAGE: 0xFDE9 there is 65001, UTF-8. Otherwise
    // the ANSI code page applies.
    UINT codePage = CodePageOf(wp);
    std::u16string current(static_cast<std::size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)), u'\0');
    if (!current.empty()) {
        // WM_GETTEXT also writes a terminator, hence the extra unit; the count it returns leaves
        // the terminator out.
        std::u16string buf(current.size() + 1, u'\0');
        LRESULT got = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        current.assign(buf.data(), static_cast<std::size_t>(got));
    }
    if (m == EM_STREAMIN) {
        std::string bytes;
        BYTE chunk[4096];
        // The whole stream is gathered before any decoding, so a control word or a multibyte
        // character may straddle two chunks. On a callback error the bytes received before it are
        // still put into the control, and dwError carries the error.
        for (;;) {
            LONG done = 0;
            DWORD err = es->pfnCallback(es->dwCookie, chunk, sizeof chunk, &done);
            if (err != 0) {
                es->dwError = err;
                break;
            }
            if (done <= 0) break;
            bytes.append(reinterpret_cast<const char*>(chunk),
                         static_cast<std::size_t>(std::min<LONG>(done, sizeof chunk)));
        }
        std::u16string text;
        if ((wp & 0x3) == SF_RTF || (wp & 0x3) == SF_RTFNOOBJS) {
            // Data requested as RTF but lacking the signature is taken as plain text in the code
            // page.
            if (bytes.compare(0, 5, "{\\rtf") == 0) {
                text = ReadRtf(bytes, codePage);
            } else {
                text = ToParagraphs(Decode(codePage, bytes));
            }
        } else if (wp & SF_UNICODE) {
            // Whole UTF-16 units only: of 5 bytes, 2 units are used and the last byte is dropped.
            std::u16string wide(bytes.size() / 2, u'\0');
            std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
            text = ToParagraphs(wide);
        } else {
            text = ToParagraphs(Decode(codePage, bytes));
        }
        std::u16string result = text;
        if (wp & SFF_SELECTION) {
            // The selection may run backwards or reach past the text, so its ends are ordered and
            // clamped. With "abcdefg", selStart 5 and selEnd 2, "ab" and "fg" stay around the new
            // text.
            std::size_t a = std::min(std::min(d->selStart, d->selEnd), current.size());
            std::size_t b = std::min(std::max(d->selStart, d->selEnd), current.size());
            result = current.substr(0, a) + text + current.substr(b);
        }
        // The flag must cover just this call, which resets the full text even when a selection
        // alone was replaced.
        d->quiet = true;
        SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(result.c_str()));
        d->quiet = false;
        // Counts the characters streamed in, not the length of the combined text.
        return static_cast<LRESULT>(text.size());
    }
    // EM_STREAMOUT
    std::u16string source = current;
    if (wp & SFF_SELECTION) {
        std::size_t a = std::min(std::min(d->selStart, d->selEnd), current.size());
        std::size_t b = std::min(std::max(d->selStart, d->selEnd), current.size());
        source = current.substr(a, b - a);
    }
    std::string bytes;
    if ((wp & 0x3) == SF_RTF || (wp & 0x3) == SF_RTFNOOBJS) {
        bytes = WriteRtf(source, codePage);
    } else {
        // The reverse of ToParagraphs: plain text leaves with CR LF between paragraphs.
        std::u16string withLines;
        for (char16_t c : source) {
            if (c == u'\r')
                withLines += u"\r\n";
            else
                withLines += c;
        }
        if (wp & SF_UNICODE) {
            bytes.assign(reinterpret_cast<const char*>(withLines.data()), withLines.size() * 2);
        } else {
            int n = WideCharToMultiByte(codePage, 0, withLines.data(), static_cast<int>(withLines.size()), nullptr, 0,
                                        nullptr, nullptr);
            // If the conversion yields nothing, bytes stays empty and the callback is not called.
            if (n > 0) {
                bytes.resize(static_cast<std::size_t>(n));
                WideCharToMultiByte(codePage, 0, withLines.data(), static_cast<int>(withLines.size()), bytes.data(), n,
                                    nullptr, nullptr);
            }
        }
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        LONG want = static_cast<LONG>(std::min<std::size_t>(bytes.size() - pos, 4096));
        LONG done = 0;
        DWORD err = es->pfnCallback(es->dwCookie, reinterpret_cast<LPBYTE>(bytes.data() + pos), want, &done);
        if (err != 0) {
            es->dwError = err;
            break;
        }
        if (done <= 0) break;
        // Advances by what the callback took, so after a partial write the rest is offered again.
        // A count of zero ends the loop above, which would otherwise repeat the same piece
        // forever.
        pos += static_cast<std::size_t>(done);
    }
    // Counts characters of the control's text, not bytes: "a\rb" gives 3 although its CR went out
    // as CR LF.
    return static_cast<LRESULT>(source.size());
}

}  // namespace platform::ui::detail
