/*
 * Looks up code pages and charset names in fixed tables, converts text between code pages by way
 * of UTF-16, and guesses the code page of unlabelled bytes with ICU. Convert checks both code
 * pages, then runs ToUnicode and FromUnicode in turn; each builds its result in a local buffer and
 * hands it over only when the whole text has passed. Both byte orders of UTF-16 are handled here,
 * while other code pages go to the platform's conversion calls. The size limit and the
 * availability flag are shared by the whole process; the flag is only reported, and no conversion
 * tests it.
 */
#include "multilang.h"

#include <unicode/ucsdet.h>

#include <atomic>
#include <memory>

namespace krbase::multilang {
namespace {

std::atomic<bool> g_available{true};
// The default comes to 429,496,729, far below the largest int, so the casts of a size to int and
// int32_t further down cannot overflow while it stands. Raising the limit needs a look at those
// casts.
std::atomic<std::size_t> g_maxUnits{0x7FFFFFFE / 5};

// Code page, family and the charset name that web pages and mail declare for it.
constexpr CodePageInfo kCodePages[] = {
    {874, 874, u"windows-874"},    {932, 932, u"shift_jis"},      {936, 936, u"gb2312"},
    {949, 949, u"ks_c_5601-1987"}, {950, 950, u"big5"},           {1200, 1200, u"unicode"},
    {1201, 1200, u"unicodeFFFE"},  {1250, 1250, u"windows-1250"}, {1251, 1251, u"windows-1251"},
    {1252, 1252, u"windows-1252"}, {1253, 1253, u"windows-1253"}, {1254, 1254, u"windows-1254"},
    {1255, 1255, u"windows-1255"}, {1256, 1256, u"windows-1256"}, {1257, 1257, u"windows-1257"},
    {1258, 1258, u"windows-1258"}, {20127, 1252, u"us-ascii"},    {20866, 1251, u"koi8-r"},
    {21866, 1251, u"koi8-u"},      {28591, 1252, u"iso-8859-1"},  {28592, 1250, u"iso-8859-2"},
    {28594, 1257, u"iso-8859-4"},  {28595, 1251, u"iso-8859-5"},  {28596, 1256, u"iso-8859-6"},
    {28597, 1253, u"iso-8859-7"},  {28598, 1255, u"iso-8859-8"},  {28599, 1254, u"iso-8859-9"},
    {28603, 1257, u"iso-8859-13"}, {28605, 1252, u"iso-8859-15"}, {50220, 932, u"iso-2022-jp"},
    {51932, 932, u"euc-jp"},       {51949, 949, u"euc-kr"},       {54936, 936, u"gb18030"},
    {65000, 1200, u"utf-7"},       {65001, 1200, u"utf-8"},
};

// Charset names (and common aliases) with their family code page and the code page that text
// in that charset is actually encoded in on the internet.
constexpr CharsetInfo kCharsets[] = {
    {"ascii", 1252, 20127},       {"big5", 950, 950},
    {"cp1252", 1252, 1252},       {"euc-jp", 932, 51932},
    {"euc-kr", 949, 51949},       {"gb18030", 936, 54936},
    {"gb2312", 936, 936},         {"gbk", 936, 936},
    {"ibm437", 1252, 437},        {"iso-2022-jp", 932, 50220},
    {"iso-8859-1", 1252, 28591},  {"iso-8859-13", 1257, 28603},
    {"iso-8859-15", 1252, 28605}, {"iso-8859-2", 1250, 28592},
    {"iso-8859-4", 1257, 28594},  {"iso-8859-5", 1251, 28595},
    {"iso-8859-6", 1256, 28596},  {"iso-8859-7", 1253, 28597},
    {"iso-8859-8", 1255, 28598},  {"iso-8859-9", 1254, 28599},
    {"iso_8859-1", 1252, 28591},  {"koi8-r", 1251, 20866},
    {"koi8-u", 1251, 21866},      {"ks_c_5601-1987", 949, 949},
    {"latin1", 1252, 28591},      {"shift_jis", 932, 932},
    {"sjis", 932, 932},           {"tis-620", 874, 874},
    {"unicode", 1200, 1200},      {"unicodefffe", 1200, 1201},
    {"us-ascii", 1252, 20127},    {"utf-16", 1200, 1200},
    {"utf-16be", 1200, 1201},     {"utf-16le", 1200, 1200},
    {"utf-7", 1200, 65000},       {"utf-8", 1200, 65001},
    {"windows-1250", 1250, 1250}, {"windows-1251", 1251, 1251},
    {"windows-1252", 1252, 1252}, {"windows-1253", 1253, 1253},
    {"windows-1254", 1254, 1254}, {"windows-1255", 1255, 1255},
    {"windows-1256", 1256, 1256}, {"windows-1257", 1257, 1257},
    {"windows-1258", 1258, 1258}, {"windows-874", 874, 874},
    {"x-sjis", 932, 932},
};

// ICU's detector names, mapped to code pages.
struct DetectedName {
    // Compared letter for letter, case included, so it has to be spelled just as ICU returns it.
    const char* icu;
    UINT codePage;
};
// A name that is not listed makes DetectCodePage answer S_FALSE. Two names may share a code page,
// as "ISO-8859-8" and "ISO-8859-8-I" do.
constexpr DetectedName kDetected[] = {
    {"UTF-8", 65001},       {"UTF-16LE", 1200},      {"UTF-16BE", 1201},     {"ISO-8859-1", 28591},
    {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},   {"ISO-8859-6", 28596},  {"ISO-8859-7", 28597},
    {"ISO-8859-8", 28598},  {"ISO-8859-8-I", 28598}, {"ISO-8859-9", 28599},  {"windows-1250", 1250},
    {"windows-1251", 1251}, {"windows-1252", 1252},  {"windows-1253", 1253}, {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256},  {"KOI8-R", 20866},      {"Shift_JIS", 932},
    {"EUC-JP", 51932},      {"ISO-2022-JP", 50220},  {"GB18030", 54936},     {"Big5", 950},
    {"EUC-KR", 51949},
};

// Changes A to Z only, whatever the locale, which is enough because the table's names are ASCII.
char16_t AsciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

HRESULT NoTranslation()
{
    return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
}

// 1200 stores the low byte first, 1201 the high byte.
bool IsUtf16(UINT codePage)
{
    return codePage == 1200 || codePage == 1201;
}

}  // namespace

bool Available()
{
    return g_available.load();
}

void SetAvailableForTesting(bool available)
{
    g_available.store(available);
}

std::size_t MaxUnits()
{
    return g_maxUnits.load();
}

void SetMaxUnitsForTesting(std::size_t units)
{
    g_maxUnits.store(units);
}

const CodePageInfo* FindCodePage(UINT codePage)
{
    // The pointer returned leads into the constant table, so it stays valid and must not be freed.
    for (const CodePageInfo& info : kCodePages) {
        if (info.codePage == codePage) return &info;
    }
    return nullptr;
}

const CharsetInfo* FindCharset(std::u16string_view name)
{
    for (const CharsetInfo& info : kCharsets) {
        std::string_view candidate(info.name);
        // Equal lengths are needed before the loop, both to keep candidate[i] in range and to stop
        // a name from matching on its beginning alone.
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            // Only the caller's name is lowered, so a new entry in kCharsets must be written in
            // lower case or it will not be found.
            same = AsciiLower(name[i]) == static_cast<char16_t>(candidate[i]);
        }
        if (same) return &info;
    }
    return nullptr;
}

HRESULT IsConvertible(UINT from, UINT to)
{
    // A code page outside the table still counts if the platform knows it; 437, which "ibm437"
    // maps to, depends on this. S_FALSE is a success code, so FAILED() does not catch it and
    // callers have to compare with S_OK, as Convert does.
    if (!FindCodePage(from) && !IsValidCodePage(from)) return S_FALSE;
    if (!FindCodePage(to) && !IsValidCodePage(to)) return S_FALSE;
    return S_OK;
}

HRESULT ToUnicode(UINT codePage, std::string_view in, std::u16string& out)
{
    if (in.size() > MaxUnits()) return E_OUTOFMEMORY;
    // Handled before the code page is looked at, so empty input succeeds with any code page. The
    // platform call below would refuse a length of zero.
    if (in.empty()) {
        out.clear();
        return S_OK;
    }
    if (IsUtf16(codePage)) {
        // UTF-16 comes in pairs of bytes, so an odd count means a cut or damaged text.
        if (in.size() % 2 != 0) return NoTranslation();
        std::u16string text(in.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto lo = static_cast<unsigned char>(in[2 * i]);
            auto hi = static_cast<unsigned char>(in[2 * i + 1]);
            // The pair was read low byte first. For 1201 the bytes 20 AC are swapped to lo = AC
            // and hi = 20, which gives U+20AC.
            if (codePage == 1201) std::swap(lo, hi);
            text[i] = static_cast<char16_t>(lo | (hi << 8));
        }
        // Refuses surrogates that are not properly paired.
        if (!platform::IsValidUtf16(text)) return NoTranslation();
        out = std::move(text);
        return S_OK;
    }
    // These values stand for whatever the system or thread is set to, so the same bytes could give
    // different text on different machines.
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP) return E_INVALIDARG;
    // The first call, with no buffer, only asks for the length; the second one fills a buffer of
    // exactly that size. The flag makes malformed bytes an error instead of replacing or dropping
    // them.
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    // Only malformed input is reported as untranslatable; other failures, such as a code page the
    // platform does not know, become E_INVALIDARG.
    if (n <= 0) return GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? NoTranslation() : E_INVALIDARG;
    std::u16string text(static_cast<std::size_t>(n), u'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), text.data(), n) !=
        n) {
        return NoTranslation();
    }
    out = std::move(text);
    return S_OK;
}

HRESULT FromUnicode(UINT codePage, std::u16string_view in, std::string& out)
{
    if (in.size() > MaxUnits()) return E_OUTOFMEMORY;
    // Checked here for all targets, since the platform call below is given no flag that asks for
    // it.
    if (!platform::IsValidUtf16(in)) return NoTranslation();
    if (in.empty()) {
        out.clear();
        return S_OK;
    }
    if (IsUtf16(codePage)) {
        std::string bytes(in.size() * 2, '\0');
        for (std::size_t i = 0; i < in.size(); ++i) {
            char lo = static_cast<char>(in[i] & 0xFF), hi = static_cast<char>(in[i] >> 8);
            // U+20AC becomes AC 20 for 1200 and 20 AC for 1201, the mirror of what ToUnicode
            // reads.
            bytes[2 * i] = codePage == 1201 ? hi : lo;
            bytes[2 * i + 1] = codePage == 1201 ? lo : hi;
        }
        out = std::move(bytes);
        return S_OK;
    }
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP) return E_INVALIDARG;
    // Measures first and then converts, like ToUnicode.
    int n = WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? NoTranslation() : E_INVALIDARG;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), bytes.data(), n, nullptr, nullptr) !=
        n) {
        return NoTranslation();
    }
    out = std::move(bytes);
    return S_OK;
}

HRESULT Convert(UINT from, UINT to, std::string_view in, std::string& out)
{
    if (IsConvertible(from, to) != S_OK) return E_INVALIDARG;
    // UTF-16 is the middle step even when both code pages are the same, so malformed input is
    // caught in that case too.
    std::u16string text;
    HRESULT hr = ToUnicode(from, in, text);
    if (FAILED(hr)) return hr;
    std::string bytes;
    hr = FromUnicode(to, text, bytes);
    if (FAILED(hr)) return hr;
    out = std::move(bytes);
    return S_OK;
}

HRESULT GetFamilyCodePage(UINT codePage, UINT* family)
{
    // Only the table knows families, so a code page that IsConvertible accepts through the
    // platform can still fail here. 20866 gives 1251. On failure `family` is not written.
    const CodePageInfo* info = FindCodePage(codePage);
    if (!info) return E_INVALIDARG;
    *family = info->family;
    return S_OK;
}

HRESULT DetectCodePage(std::string_view text, bool html, UINT* codePage)
{
    *codePage = 0;
    // The output was set to 0 just before, so each later return other than S_OK leaves 0 in it.
    if (text.empty()) return S_FALSE;
    if (text.size() > MaxUnits()) return E_OUTOFMEMORY;
    UErrorCode status = U_ZERO_ERROR;
    // The detector is closed on every way out. The match and its name belong to it and must not be
    // used after that.
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_FAILURE(status) || !detector) return E_OUTOFMEMORY;
    // The filter makes ICU pass over text between angle brackets, so tag names do not weigh in the
    // guess.
    ucsdet_enableInputFilter(detector.get(), html ? TRUE : FALSE);
    // ICU keeps a pointer to these bytes instead of copying them, so they have to stay in place
    // until detection is done.
    ucsdet_setText(detector.get(), text.data(), static_cast<int32_t>(text.size()), &status);
    const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(detector.get(), &status) : nullptr;
    if (U_FAILURE(status) || !match) return S_FALSE;
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || !name) return S_FALSE;
    for (const DetectedName& d : kDetected) {
        if (std::string_view(d.icu) == name) {
            *codePage = d.codePage;
            return S_OK;
        }
    }
    return S_FALSE;
}

}  // namespace krbase::multilang
