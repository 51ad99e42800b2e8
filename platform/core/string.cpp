/*
 * Converts text between UTF-8, UTF-16 and numbered code pages, and supplies Windows-style string,
 * comparison and printf functions over 16-bit characters. The UTF-8 and UTF-16 routines rest on
 * one strict decoder and two append helpers; other code pages go through ICU converters cached per
 * thread. The two system conversions check their arguments, resolve pseudo code pages, build the
 * full result in a local string and hand it to a shared routine that applies the buffer size
 * rules. The formatter likewise builds a whole string before the bounded copy writes it out. The
 * ANSI code page is the state shared between threads.
 */
#include "platform/core_string.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core_errors.h"

namespace {

// The "ANSI" code page: KR_ANSI_CODE_PAGE when it names a number, else 1252, until
// platform::SetAnsiCodePage changes it.
UINT InitialAnsiCodePage()
{
    const char* v = std::getenv("KR_ANSI_CODE_PAGE");
    if (!v || !*v) return 1252;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The whole value has to be a number from 1 to 65535: "932" gives 932, while "932x", "0" and
    // "70000" all give 1252.
    return (*end == 0 && n > 0 && n < 65536) ? static_cast<UINT>(n) : 1252;
}
// Atomic because SetAnsiCodePage may store while other threads are converting. Resolve loads it
// once per conversion, so a conversion already past that point keeps the page it started with.
std::atomic<UINT> g_ansiCodePage{InitialAnsiCodePage()};

// Strict UTF-8 decode of one sequence starting at s[i]; returns the code point or -1. On -1, `i`
// is left at the start and `*bad` (when given) is set to the length of the maximal subpart there:
// the bytes that begin a well-formed sequence, at least one.
long DecodeUtf8(std::string_view s, std::size_t& i, std::size_t* bad = nullptr)
{
    // Set before any return, so a rejected lead byte reports a length of 1 and a replacing caller
    // still moves forward. The caller must make sure that i is inside s, since the first byte is
    // read unchecked.
    if (bad) *bad = 1;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c0 = b(i);
    if (c0 < 0x80) {
        ++i;
        return static_cast<long>(c0);
    }
    std::size_t n;
    // These bounds apply to the second byte alone, where the lead byte can narrow the range; later
    // bytes take the full 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    long cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
    // to the last branch with stray continuation bytes and leads above 0xF4.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        n = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        n = 2;
        cp = c0 & 0x0F;
        // A lower second byte would spell a code point below U+0800, which has a shorter form.
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        n = 3;
        cp = c0 & 0x07;
        // A lower second byte would spell a code point below U+10000, which fits in three bytes.
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= n; ++k) {
        // Input that ends inside a sequence is ill-formed too; `*bad` then covers the bytes that
        // were present and acceptable.
        if (i + k >= s.size()) return -1;
        unsigned c = b(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return -1;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        // Counts the lead plus the continuation bytes accepted so far. In E2 82 41 the third byte
        // fails, so the length stays 2 and 41 is left to be decoded as a character of its own.
        if (bad) *bad = k + 1;
    }
    i += n + 1;
    return cp;
}

// Splits a code point above U+FFFF into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
// top bits give D83D and low ten bits DE00. The value is not checked here, so callers must drop
// the decoder's -1 first.
void AppendUtf16(std::u16string& out, long cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Picks the shortest form by range, so U+20AC becomes E2 82 AC. A surrogate value would be encoded
// like any other; Utf16ToUtf8 rejects unpaired ones and joins pairs before calling.
void AppendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Turns the pseudo code pages into real numbers and passes others through. Both system conversions
// call this before testing for UTF-8, so an ANSI page set to CP_UTF8 takes the UTF-8 path.
UINT Resolve(UINT codePage)
{
    if (codePage == CP_ACP || codePage == CP_THREAD_ACP) return g_ansiCodePage.load();
    if (codePage == CP_OEMCP) return 437;
    return codePage;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Collects candidate ICU names for the page and returns the first one that opens, or null if none
// does. A page with a name of its own in the switch is tried under that name alone.
Converter OpenConverter(UINT codePage)
{
    std::vector<std::string> names;
    switch (codePage) {
        case 20127:
            names.push_back("US-ASCII");
            break;
        case 932:
            names.push_back("windows-31j");
            break;
        case 936:
            names.push_back("windows-936-2000");
            break;
        case 20866:
            names.push_back("KOI8-R");
            break;
        case 21866:
            names.push_back("KOI8-U");
            break;
        case 50220:
            names.push_back("ISO-2022-JP");
            break;
        case 51932:
            names.push_back("EUC-JP");
            break;
        case 51949:
            names.push_back("EUC-KR");
            break;
        case 52936:
            names.push_back("HZ");
            break;
        case 54936:
            names.push_back("GB18030");
            break;
        case 65000:
            names.push_back("UTF-7");
            break;
        case 10000:
            names.push_back("macintosh");
            break;
        default:
            break;
    }
    // The last part of the ISO name is the offset from 28590, so 28591 gives ISO-8859-1 and 28605
    // gives ISO-8859-15.
    if (codePage >= 28591 && codePage <= 28605) names.push_back("ISO-8859-" + std::to_string(codePage - 28590));
    if (names.empty()) {
        // Generic spellings, tried in this order: page 437 is looked up as windows-437, then
        // ibm-437, then cp437.
        names.push_back("windows-" + std::to_string(codePage));
        names.push_back("ibm-" + std::to_string(codePage));
        names.push_back("cp" + std::to_string(codePage));
    }
    for (const std::string& name : names) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* c = ucnv_open(name.c_str(), &status);
        if (U_SUCCESS(status) && c) return Converter(c);
        if (c) ucnv_close(c);
    }
    return nullptr;
}

// The thread's converter for a code page, opened once per thread and kept (opening one costs
// more than most conversions). Callers set the callbacks they need and reset it before use.
UConverter* ThreadConverter(UINT codePage)
{
    // An ICU converter holds callbacks and shift state that change during use, so threads must not
    // share one. The returned pointer stays valid when the vector grows, because the unique_ptr
    // moves and the converter does not; it ends with the thread.
    thread_local std::vector<std::pair<UINT, Converter>> open;
    for (auto& [page, converter] : open) {
        if (page == codePage) return converter.get();
    }
    Converter made = OpenConverter(codePage);
    // A failed open is not remembered, so the same unknown page is looked up again on the next
    // call.
    if (!made) return nullptr;
    open.emplace_back(codePage, std::move(made));
    return open.back().second.get();
}

// Code pages whose bytes 0-0x7F are ASCII both ways, where text of ASCII alone converts as it
// does in UTF-8 (most text the suite converts is ASCII, and this spares the converter). Only pages
// that exist: 28602 would be ISO-8859-12, never published, and fails whatever the text.
bool KeepsAscii(UINT cp)
{
    return (cp >= 1250 && cp <= 1258) || cp == 874 || cp == 20127 || (cp >= 28591 && cp <= 28605 && cp != 28602);
}

template <typename Ch>
bool AllAscii(std::basic_string_view<Ch> text)
{
    for (Ch c : text) {
        // Plain char may be signed: byte 0xE9 would then be -23 and pass as ASCII without the
        // cast.
        if (static_cast<std::make_unsigned_t<Ch>>(c) >= 0x80) return false;
    }
    return true;
}

// Pages that both system conversions refuse with ERROR_INVALID_PARAMETER and that IsValidCodePage
// reports as FALSE, without asking ICU whether it could open them.
bool IsUnicodeOnly(UINT cp)
{
    return cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001;
}

// Shared tail of the two system conversions: copies `result` out under the size rules.
template <typename Ch>
int Deliver(const std::basic_string<Ch>& result, Ch* dst, int dstLen)
{
    // The length is returned as an int, so a longer result cannot be reported.
    if (result.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    int n = static_cast<int>(result.size());
    // A zero dstLen is a size query: the needed count comes back and dst is ignored, even when
    // null.
    if (dstLen == 0) return n;
    if (!dst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Nothing is written when the result does not fit. "abc" converted with its terminator needs
    // 4, so a dstLen of 3 fails with the buffer untouched.
    if (n > dstLen) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added here. The output ends in one only if the source count took it in, as
    // a source length of -1 does.
    std::memcpy(dst, result.data(), result.size() * sizeof(Ch));
    return n;
}

}  // namespace

namespace platform {

// Builds into a local string and moves it out at the end, so `out` is empty after a failure and
// never holds a partial result. Reserving one unit per byte is enough, since no UTF-8 sequence
// yields more units than it has bytes.
bool Utf8ToUtf16(std::string_view in, std::u16string& out)
{
    out.clear();
    std::u16string r;
    r.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        long cp = DecodeUtf8(in, i);
        if (cp < 0) return false;
        AppendUtf16(r, cp);
    }
    out = std::move(r);
    return true;
}

// Fails on an unpaired surrogate and leaves `out` empty, as its counterpart does. The reservation
// is an estimate: characters from U+0800 to U+FFFF take three bytes per unit, so the string may
// still grow.
bool Utf16ToUtf8(std::u16string_view in, std::string& out)
{
    out.clear();
    std::string r;
    r.reserve(in.size() * 3 / 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned long c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            // Joins the pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The
            // extra increment below steps over the low half, which would otherwise be rejected as
            // unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned long>(in[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        AppendUtf8(r, c);
    }
    out = std::move(r);
    return true;
}

// Runs the strict decoder and drops the code points, so it accepts exactly what Utf8ToUtf16
// accepts. Empty text is valid.
bool IsValidUtf8(std::string_view in)
{
    for (std::size_t i = 0; i < in.size();) {
        if (DecodeUtf8(in, i) < 0) return false;
    }
    return true;
}

// Applies the same pairing rule as Utf16ToUtf8 without building any output; keep the two in step.
bool IsValidUtf16(std::u16string_view in)
{
    for (std::size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Cannot fail on ill-formed input: the decoder reports a bad length of at least 1, so the loop
// always advances. E2 82 41 becomes U+FFFD followed by 'A'.
std::u16string Utf8ToUtf16Replacing(std::string_view in)
{
    std::u16string r;
    r.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t bad = 1;
        long cp = DecodeUtf8(in, i, &bad);
        if (cp < 0) {
            r.push_back(u'\uFFFD');
            i += bad;
        } else {
            AppendUtf16(r, cp);
        }
    }
    return r;
}

// For callers that treat ill-formed text as an error: it throws std::invalid_argument where
// Utf8ToUtf16 returns false.
std::u16string U16(std::string_view utf8)
{
    std::u16string out;
    if (!Utf8ToUtf16(utf8, out)) throw std::invalid_argument("ill-formed UTF-8 text");
    return out;
}

std::string U8(std::u16string_view utf16)
{
    std::string out;
    if (!Utf16ToUtf8(utf16, out)) throw std::invalid_argument("ill-formed UTF-16 text");
    return out;
}

// Maps one unit to one unit. ASCII is handled without ICU, and surrogates come back unchanged
// because half a pair has no case, so characters above U+FFFF are not mapped. A mapping that would
// not fit in one unit also leaves the character as it was.
char16_t ToUpper(char16_t c)
{
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    UChar32 u = u_toupper(static_cast<UChar32>(c));
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

char16_t ToLower(char16_t c)
{
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    UChar32 u = u_tolower(static_cast<UChar32>(c));
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

// Works unit by unit, so the length never changes.
std::u16string UpperCase(std::u16string_view s)
{
    std::u16string r(s);
    for (auto& c : r) c = ToUpper(c);
    return r;
}

std::u16string LowerCase(std::u16string_view s)
{
    std::u16string r(s);
    for (auto& c : r) c = ToLower(c);
    return r;
}

// Compares the upper-case forms by unit value, with no locale rules. When one text is a prefix of
// the other the shorter sorts first: "abc" against "ABCD" gives -1.
int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = ToUpper(a[i]), y = ToUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::size_t WideLength(const char16_t* s)
{
    if (!s) return 0;
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Takes effect from the next Resolve or GetACP. The per-thread converters are keyed by real page
// number, so none has to be dropped.
void SetAnsiCodePage(UINT codePage)
{
    g_ansiCodePage.store(codePage);
}

// --- formatting -----------------------------------------------------------------------------

namespace {

// Pads with spaces and never truncates. A width of -1, meaning none was given, adds nothing; "ab"
// with width 5 and left set gets three spaces after it.
void Pad(std::u16string& out, const std::u16string& body, int width, bool left)
{
    int padding = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
    if (!left) out.append(static_cast<std::size_t>(padding), u' ');
    out += body;
    if (left) out.append(static_cast<std::size_t>(padding), u' ');
}

}  // namespace

// Parses each directive itself, because the size letters follow Windows. Numbers and pointers are
// handed to snprintf through a rebuilt narrow directive, while characters and strings are widened
// and padded here. Argument types must match what each directive reads, or the ones after it are
// misread. A null format gives empty text.
std::u16string VFormatW(const char16_t* format, std::va_list args)
{
    std::u16string out;
    if (!format) return out;
    std::va_list ap;
    // Reading from a copy leaves the caller's list where it was. The copy must reach va_end, so
    // the loop ends with break and not with a return.
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // Kept so that a directive that is cut short or not recognised can be copied out as
        // written.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        // A leading 0 is taken as a flag and not as part of the width: "%08d" has flag 0 and width
        // 8.
        std::string flags;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0')
            flags.push_back(static_cast<char>(*p++));
        bool left = flags.find('-') != std::string::npos;
        int width = -1;
        if (*p == u'*') {
            width = va_arg(ap, int);
            // As in C, a negative width argument means left alignment with the positive width: -5
            // acts like "%-5".
            if (width < 0) {
                left = true;
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else if (*p >= u'0' && *p <= u'9') {
            width = 0;
            while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
        }
        // -1 means no precision, while a bare "." means 0. A negative value from `*` stays
        // negative and so counts as absent in the tests below.
        int precision = -1;
        if (*p == u'.') {
            ++p;
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
            }
        }
        // Size: 0 default, 'h' narrow/short, 'H' char, 'l' 32-bit/wide, 'L' 64-bit, 'z' size_t.
        char size = 0;
        // The longer prefixes must be tested before their first letters: if 'l' were matched first
        // in "%lld", the second 'l' would be taken for the conversion.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = 'L';
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            size = 0;
            p += 3;
        } else if (*p == u'I' || *p == u'z' || *p == u'j' || *p == u't') {
            size = 'z';
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            size = 'L';
            p += 2;
        } else if (p[0] == u'h' && p[1] == u'h') {
            size = 'H';
            p += 2;
        } else if (*p == u'l' || *p == u'w') {
            size = 'l';
            ++p;
        } else if (*p == u'h') {
            size = 'h';
            ++p;
        } else if (*p == u'L') {
            size = 'D';  // long double
            ++p;
        }
        char16_t conv = *p;
        // The format ended inside a directive. What was read is copied as it stands, so "100%"
        // prints unchanged.
        if (!conv) {
            out.append(start, p);
            break;
        }
        ++p;
        // Rebuilds the directive with `*` replaced by its number and the size letters dropped,
        // since each case adds the length that matches the type it passes. "%-*I64d" with a width
        // of 8 becomes "%-8lld".
        std::string directive(1, '%');
        directive += flags;
        if (width >= 0) directive += std::to_string(width);
        if (precision >= 0) {
            directive.push_back('.');
            directive += std::to_string(precision);
        }
        char buf[512];
        auto emitNarrow = [&](int n) {
            if (n < 0) return;
            // snprintf returns the length it wanted, which can exceed what it stored. The clamp
            // keeps the copy inside buf, so one number yields at most 511 characters.
            std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buf) - 1);
            for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<unsigned char>(buf[i]));
        };
        switch (conv) {
            case u'd':
            case u'i': {
                long long v;
                if (size == 'L')
                    v = va_arg(ap, long long);
                else if (size == 'z')
                    v = static_cast<long long>(va_arg(ap, std::ptrdiff_t));
                else {
                    // 'l' ends up here too, so "%ld" reads an int, matching the 32-bit long of
                    // Windows. Short and char arguments arrive promoted to int and are cut back:
                    // 70000 under "%hd" prints 4464.
                    int iv = va_arg(ap, int);
                    v = size == 'h' ? static_cast<short>(iv) : size == 'H' ? static_cast<signed char>(iv) : iv;
                }
                emitNarrow(std::snprintf(buf, sizeof buf, (directive + "lld").c_str(), v));
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v;
                if (size == 'L')
                    v = va_arg(ap, unsigned long long);
                else if (size == 'z')
                    v = va_arg(ap, std::size_t);
                else {
                    // Narrowed like the signed case: 0x1FF under "%hhx" prints ff.
                    unsigned iv = va_arg(ap, unsigned);
                    v = size == 'h'   ? static_cast<unsigned short>(iv)
                        : size == 'H' ? static_cast<unsigned char>(iv)
                                      : iv;
                }
                emitNarrow(std::snprintf(buf, sizeof buf, (directive + "ll" + static_cast<char>(conv)).c_str(), v));
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A': {
                // long double and double are passed differently, so the size letter must decide
                // which one is read.
                if (size == 'D') {
                    long double v = va_arg(ap, long double);
                    emitNarrow(std::snprintf(buf, sizeof buf, (directive + "L" + static_cast<char>(conv)).c_str(), v));
                } else {
                    double v = va_arg(ap, double);
                    emitNarrow(std::snprintf(buf, sizeof buf, (directive + static_cast<char>(conv)).c_str(), v));
                }
                break;
            }
            case u'p': {
                void* v = va_arg(ap, void*);
                emitNarrow(std::snprintf(buf, sizeof buf, (directive + "p").c_str(), v));
                break;
            }
            case u'c':
            case u'C': {
                int v = va_arg(ap, int);
                // Lower-case c is wide unless marked 'h'; upper-case C is narrow unless marked 'l'
                // or 'w'. The s and S cases follow the same rule.
                bool narrow = (conv == u'c') ? (size == 'h') : (size != 'l');
                char16_t ch = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
                Pad(out, std::u16string(1, ch), width, left);
                break;
            }
            case u's':
            case u'S': {
                bool narrow = (conv == u's') ? (size == 'h') : (size != 'l');
                std::u16string body;
                if (narrow) {
                    const char* s = va_arg(ap, const char*);
                    if (!s) {
                        body = u"(null)";
                    } else {
                        std::string_view sv(s);
                        // For narrow text the precision counts bytes and is applied before
                        // decoding.
                        if (precision >= 0 && static_cast<std::size_t>(precision) < sv.size())
                            sv = sv.substr(0, static_cast<std::size_t>(precision));
                        if (!Utf8ToUtf16(sv, body)) {
                            // Text that is not well-formed UTF-8 is widened byte by byte instead,
                            // so byte E9 becomes U+00E9 and the argument still prints.
                            body.clear();
                            for (char c : sv) body.push_back(static_cast<unsigned char>(c));
                        }
                        // The precision has been used up in bytes; clearing it stops the cut below
                        // from applying it again in UTF-16 units.
                        precision = -1;
                    }
                } else {
                    const char16_t* s = va_arg(ap, const char16_t*);
                    body = s ? std::u16string(s) : std::u16string(u"(null)");
                }
                // Covers wide strings and the "(null)" text in both branches: a null pointer under
                // "%.3s" prints "(nu".
                if (precision >= 0 && static_cast<std::size_t>(precision) < body.size())
                    body.resize(static_cast<std::size_t>(precision));
                Pad(out, body, width, left);
                break;
            }
            // The argument is still consumed, so later directives read their own values.
            case u'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            default:
                // p is already past the conversion letter, so the unknown directive is copied
                // whole. No value is taken for it beyond any `*` arguments.
                out.append(start, p);
                break;
        }
    }
    va_end(ap);
    return out;
}

std::u16string FormatW(const char16_t* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::u16string r = VFormatW(format, args);
    va_end(args);
    return r;
}

}  // namespace platform

// --- system conversions -----------------------------------------------------------------------

UINT GetACP()
{
    return g_ansiCodePage.load();
}
UINT GetOEMCP()
{
    // Must match the page that Resolve gives for CP_OEMCP.
    return 437;
}

// The pseudo pages are reported as invalid although the conversions accept them. Opening a
// temporary converter, which closes at once, keeps a mere check from adding to the thread's cache.
BOOL IsValidCodePage(UINT codePage)
{
    if (codePage == CP_UTF8) return TRUE;
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || IsUnicodeOnly(codePage))
        return FALSE;
    return OpenConverter(codePage) ? TRUE : FALSE;
}

// Returns the number of UTF-16 units written or needed, or 0 with the last error set. Empty input
// is an error, so 0 is never a successful count.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen)
{
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dst && static_cast<const void*>(dst) == static_cast<const void*>(src))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Of the accepted flags, MB_ERR_INVALID_CHARS is the one that changes the result here.
    if (flags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS | 0x2 | 0x4)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A length of -1 includes the terminator, which is then converted and counted: "abc" gives 4.
    std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::string_view in(src, n);
    UINT cp = Resolve(codePage);
    std::u16string result;
    if (cp == CP_UTF8 || (KeepsAscii(cp) && AllAscii(in))) {
        // As the system does: ill-formed UTF-8 fails only when the caller asks for that; else each
        // maximal ill-formed subpart becomes one U+FFFD.
        if (!(flags & MB_ERR_INVALID_CHARS)) {
            result = platform::Utf8ToUtf16Replacing(in);
        } else if (!platform::Utf8ToUtf16(in, result)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        UConverter* conv = IsUnicodeOnly(cp) ? nullptr : ThreadConverter(cp);
        if (!conv) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        UErrorCode status = U_ZERO_ERROR;
        // The converter is reused by later calls on this thread, so state and callback may be left
        // over from the last one. The callback is set on each call because it depends on the
        // flags.
        ucnv_reset(conv);
        ucnv_setToUCallBack(conv,
                            (flags & MB_ERR_INVALID_CHARS) ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE,
                            nullptr, nullptr, nullptr, &status);
        status = U_ZERO_ERROR;
        // A first pass with no buffer measures the output. ICU reports the length along with
        // U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here and not a failure.
        int32_t need = ucnv_toUChars(conv, nullptr, 0, in.data(), static_cast<int32_t>(in.size()), &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        // The extra unit gives ICU room for its terminator; the last resize removes it again.
        result.resize(static_cast<std::size_t>(need) + 1);
        // ICU functions do nothing when handed a failing status, so the overflow from the
        // measuring pass has to be cleared first.
        status = U_ZERO_ERROR;
        ucnv_reset(conv);
        int32_t got = ucnv_toUChars(conv, reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                                    in.data(), static_cast<int32_t>(in.size()), &status);
        if (U_FAILURE(status)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        result.resize(static_cast<std::size_t>(got));
    }
    return Deliver(result, dst, dstLen);
}

// Converts strictly first and substitutes only when that fails, which is how it learns whether a
// default character was needed. Returns a byte count under the same rules as MultiByteToWideChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar)
{
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dst && static_cast<const void*>(dst) == static_cast<const void*>(src))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = Resolve(codePage);
    if (cp == CP_UTF8 || cp == CP_UTF7) {
        // These two pages accept neither a default character nor a request to report one; passing
        // either pointer is an error.
        if (defaultChar || usedDefaultChar) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
    } else if (flags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS | 0x200 | 0x20 | 0x40)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::size_t n = srcLen == -1 ? platform::WideLength(src) + 1 : static_cast<std::size_t>(srcLen);
    std::u16string_view in(src, n);
    std::string result;
    // Written only after the argument checks, so a call they reject leaves the caller's flag as it
    // was.
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    if (cp == CP_UTF8 || (KeepsAscii(cp) && AllAscii(in))) {
        if (!platform::Utf16ToUtf8(in, result)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        UConverter* conv = IsUnicodeOnly(cp) ? nullptr : ThreadConverter(cp);
        if (!conv) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // One complete measure-and-convert pass. With `stop` set, the first character the page
        // lacks ends it with an error; otherwise the substitute takes its place. It returns the
        // ICU status so that the caller can decide on a second pass.
        auto run = [&](bool stop, std::string& outText) -> UErrorCode {
            UErrorCode status = U_ZERO_ERROR;
            ucnv_reset(conv);
            if (stop) {
                ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
            } else {
                ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
                // One byte of the default character is used, whatever the length of the string
                // passed.
                const char* sub = defaultChar ? defaultChar : "?";
                ucnv_setSubstChars(conv, sub, 1, &status);
            }
            status = U_ZERO_ERROR;
            int32_t need = ucnv_fromUChars(conv, nullptr, 0, reinterpret_cast<const UChar*>(in.data()),
                                           static_cast<int32_t>(in.size()), &status);
            if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return status;
            outText.assign(static_cast<std::size_t>(need) + 1, '\0');
            status = U_ZERO_ERROR;
            ucnv_reset(conv);
            int32_t got =
                ucnv_fromUChars(conv, outText.data(), static_cast<int32_t>(outText.size()),
                                reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
            if (U_FAILURE(status)) return status;
            outText.resize(static_cast<std::size_t>(got));
            return U_ZERO_ERROR;
        };
        // U+20AC to page 28591 fails the strict pass, so the flag becomes TRUE and the second pass
        // writes the substitute, '?' by default. This also happens for a size query, so the flag
        // is valid there too.
        if (U_FAILURE(run(true, result))) {
            if (usedDefaultChar) *usedDefaultChar = TRUE;
            if (U_FAILURE(run(false, result))) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        }
    }
    return Deliver(result, dst, dstLen);
}

// --- string functions ---------------------------------------------------------------------------

int lstrlenW(LPCWSTR s)
{
    return static_cast<int>(platform::WideLength(s));
}
int lstrlenA(LPCSTR s)
{
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

// Null counts as empty text. Order is by unit value, and the result is reduced to -1, 0 or 1
// because compare may return any magnitude.
int lstrcmpW(LPCWSTR a, LPCWSTR b)
{
    std::u16string_view x = a ? a : u"", y = b ? b : u"";
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b)
{
    return platform::CompareNoCase(a ? a : u"", b ? b : u"");
}

// `max` counts the terminator: copying "abcd" with a max of 3 leaves "ab". A null source gives an
// empty string; a null destination or a max below 1 returns null with nothing written.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max)
{
    if (!dst || max <= 0) return nullptr;
    int i = 0;
    if (src) {
        for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

// A length of -1 means the text is null-terminated; an explicit length is taken as given, so
// embedded nulls are compared too. The CSTR results are nonzero, which leaves 0 to signal an
// error.
int CompareStringOrdinal(LPCWSTR a, int aLen, LPCWSTR b, int bLen, BOOL ignoreCase)
{
    if (!a || !b || aLen < -1 || bLen < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view x(a, aLen == -1 ? platform::WideLength(a) : static_cast<std::size_t>(aLen));
    std::u16string_view y(b, bLen == -1 ? platform::WideLength(b) : static_cast<std::size_t>(bLen));
    int c = ignoreCase ? platform::CompareNoCase(x, y) : x.compare(y);
    return c < 0 ? CSTR_LESS_THAN : c > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

namespace {
// Appends src at `start` and terminates dst on both paths. Callers must pass a non-null dst and a
// start below cchDst. One slot is held back for the terminator: "hello" into 4 units writes "hel"
// and a null, then reports the short buffer. A null src adds nothing.
template <typename Ch>
HRESULT CopyBounded(Ch* dst, size_t cchDst, const Ch* src, size_t start)
{
    size_t i = start;
    if (src) {
        for (size_t k = 0; src[k]; ++k) {
            if (i + 1 >= cchDst) {
                dst[i] = 0;
                return STRSAFE_E_INSUFFICIENT_BUFFER;
            }
            dst[i++] = src[k];
        }
    }
    dst[i] = 0;
    return S_OK;
}
// Upper limit for buffer sizes; a negative int passed as size_t turns into a huge value and is
// refused by it.
constexpr size_t kStrSafeMax = 2147483647;

template <typename Ch>
HRESULT CchCopy(Ch* dst, size_t cchDst, const Ch* src)
{
    // A size of zero is refused because not even a terminator would fit.
    if (!dst || cchDst == 0 || cchDst > kStrSafeMax) return STRSAFE_E_INVALID_PARAMETER;
    return CopyBounded(dst, cchDst, src, 0);
}

// An unterminated destination is refused rather than read past its end.
template <typename Ch>
HRESULT CchCat(Ch* dst, size_t cchDst, const Ch* src)
{
    if (!dst || cchDst == 0 || cchDst > kStrSafeMax) return STRSAFE_E_INVALID_PARAMETER;
    size_t len = 0;
    while (len < cchDst && dst[len]) ++len;
    if (len == cchDst) return STRSAFE_E_INVALID_PARAMETER;
    // The check above proves len is below cchDst, as CopyBounded requires.
    return CopyBounded(dst, cchDst, src, len);
}
}  // namespace

HRESULT StringCchCopyW(LPWSTR dst, size_t cchDst, LPCWSTR src)
{
    return CchCopy(dst, cchDst, src);
}

HRESULT StringCchCatW(LPWSTR dst, size_t cchDst, LPCWSTR src)
{
    return CchCat(dst, cchDst, src);
}

// The terminator must lie within cchMax units: "abc" gives 3 with a cchMax of 4 and is refused
// with 3. A cchMax of 0 is therefore always refused. When `length` is given it is written on every
// path, with 0 on failure.
HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length)
{
    if (!s || cchMax > kStrSafeMax) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && s[n]) ++n;
    if (n == cchMax) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (length) *length = n;
    return S_OK;
}

HRESULT StringCchCopyA(LPSTR dst, size_t cchDst, LPCSTR src)
{
    return CchCopy(dst, cchDst, src);
}

HRESULT StringCchCatA(LPSTR dst, size_t cchDst, LPCSTR src)
{
    return CchCat(dst, cchDst, src);
}

// The text is formatted in full before dst is written, so arguments may point into dst. Text that
// is too long is cut, terminated and reported with STRSAFE_E_INSUFFICIENT_BUFFER.
HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDst, LPCWSTR format, ...)
{
    if (!dst || cchDst == 0 || cchDst > kStrSafeMax) return STRSAFE_E_INVALID_PARAMETER;
    std::va_list args;
    va_start(args, format);
    std::u16string r = platform::VFormatW(format, args);
    va_end(args);
    return CopyBounded(dst, cchDst, r.c_str(), 0);
}
