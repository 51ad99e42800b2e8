// Code pages and charsets, over the multi-language service (multilang.h).
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "multilang.h"
#include "platform/com_ptr.h"

namespace ml = krbase::multilang;

namespace {

constexpr int kDebug = 5;
constexpr int kError = 2;
constexpr char kChannel[] = "KrBaseLib";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The service as the traced functions reach it: a missing service is logged like a class that
// cannot be created.
bool CreateService(const KrScopeLogger& trace)
{
    trace.WriteAt(kDebug, "Creating instance of CLSID_CMultiLanguage");
    if (ml::Available()) return true;
    trace.WriteAt(kError, "Failed to create instance of CLSID_CMultiLanguage");
    KrLog_WriteHResult(trace, REGDB_E_CLASSNOTREG);
    return false;
}

// The code page's entry in the service's table; null (and logged) when the service or the entry
// is missing.
const ml::CodePageInfo* CodePageInfo(const KrScopeLogger& trace, UINT codePage)
{
    if (!CreateService(trace)) return nullptr;
    const ml::CodePageInfo* info = ml::FindCodePage(codePage);
    if (!info) trace.WriteAt(kError, "Failed to get code page info");
    return info;
}

// The charset's entry, as above; its name is made only once the service is there.
template <class MakeName>
const ml::CharsetInfo* CharsetInfo(const KrScopeLogger& trace, MakeName name)
{
    if (!CreateService(trace)) return nullptr;
    const ml::CharsetInfo* info = ml::FindCharset(name());
    if (!info) trace.WriteAt(kError, "Failed to get code page info");
    return info;
}

// The result is a view into the caller's text and must not outlive it. One mark at most is
// removed, and only for UTF-8: EF BB BF 41 becomes 41. Texts shorter than three bytes are fine,
// because substr stops at the end.
std::string_view WithoutUtf8Bom(std::string_view text, UINT codePage)
{
    if (codePage == CP_UTF8 && text.substr(0, 3) == kUtf8Bom) text.remove_prefix(3);
    return text;
}

// The system conversions, used when the service is missing or refuses. Text the code page does
// not allow is not refused here: the system puts its replacement character for each ill-formed
// sequence (U+FFFD in UTF-8) and converts the rest, so a body with one bad byte is still read.
bool SystemToUnicode(UINT codePage, std::string_view in, std::u16string& out)
{
    // Checked before the size is cast to int for the system call.
    if (in.size() > ml::MaxUnits()) return false;
    // MultiByteToWideChar fails for a length of 0, so empty input is answered here as a success.
    if (in.empty()) {
        out.clear();
        return true;
    }
    // The first call only counts the UTF-16 units and the second fills the buffer. For the UTF-8
    // bytes C3 BC the count is 1. The output is assigned only after both calls agree, so a failure
    // leaves it as it was.
    int n = MultiByteToWideChar(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return false;
    std::u16string text(static_cast<std::size_t>(n), u'\0');
    if (MultiByteToWideChar(codePage, 0, in.data(), static_cast<int>(in.size()), text.data(), n) != n) {
        return false;
    }
    out = std::move(text);
    return true;
}

// Stricter than the other direction: text that IsValidUtf16 rejects is refused before any
// conversion. A character the target code page lacks is no error, since without flags the system
// puts a substitute for it.
bool SystemFromUnicode(UINT codePage, std::u16string_view in, std::string& out)
{
    if (in.size() > ml::MaxUnits() || !platform::IsValidUtf16(in)) return false;
    if (in.empty()) {
        out.clear();
        return true;
    }
    int n = WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), bytes.data(), n, nullptr, nullptr) !=
        n) {
        return false;
    }
    out = std::move(bytes);
    return true;
}

// The whole stream from its start, or false when it cannot be read or is too large.
bool ReadWholeStream(IStream* stream, std::string& bytes)
{
    // Reading begins at the start wherever the caller left the position, and ends at the end of
    // the stream. Callers that hand the stream on have to rewind it.
    LARGE_INTEGER zero{};
    if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return false;
    bytes.clear();
    char block[8192];
    for (;;) {
        ULONG read = 0;
        // A stream that claims more than the block holds would have it copied from past the block.
        if (FAILED(stream->Read(block, sizeof block, &read)) || read > sizeof block) return false;
        // The end is recognised by the count and not by the result code, because a stream may
        // report it with S_OK or with S_FALSE, and neither counts as failed.
        if (read == 0) break;
        // Tested before appending, so the collected bytes never exceed the limit.
        if (bytes.size() + read > ml::MaxUnits()) return false;
        bytes.append(block, read);
    }
    return true;
}

}  // namespace

KrBase::KrBase()
{
    KrScopeLogger trace(kChannel, "KrBase::KrBase", 5);
}

KrBase::~KrBase()
{
    // Destructors are noexcept by default; an exception from the logger that left this one would
    // terminate the program.
    try {
        KrScopeLogger trace(kChannel, "KrBase::~KrBase", 5);
    } catch (...) {
    }
}

// The target is written only on success, and only after the source has been read for the last
// time, so the same string may be passed as both.
bool KrBase::ConvertStringFromCPToCP(const std::string& source, UINT sourceCodePage, std::string& target,
                                     UINT targetCodePage)
{
    KrScopeLogger trace(kChannel, "ConvertStringFromCPToCP", 5);
    if (sourceCodePage == targetCodePage) {
        trace.WriteAt(kDebug, "Input and output code pages are same");
        // With equal code pages the bytes are copied as they are, including a byte order mark.
        target = source;
        return true;
    }
    if (!CreateService(trace)) return false;
    std::string_view text = source;
    if (sourceCodePage == CP_UTF8 && text.substr(0, 3) == kUtf8Bom) {
        trace.WriteAt(kDebug, "Removing the byte order mark from the source UTF-8 string");
        text.remove_prefix(3);
    }
    // Compared with S_OK and not tested with SUCCEEDED, because S_FALSE would pass that test.
    if (ml::IsConvertible(sourceCodePage, targetCodePage) != S_OK) {
        trace.WriteAt(kError, "Source string cannot be converted to the required code page");
        return false;
    }
    std::string converted;
    HRESULT hr = ml::Convert(sourceCodePage, targetCodePage, text, converted);
    if (FAILED(hr)) {
        trace.WriteAt(kError, "Failed to convert the source string to the required code page");
        KrLog_WriteHResult(trace, hr);
        return false;
    }
    target = std::move(converted);
    return true;
}

// Tries three routes in turn: directly, through the family code page of the source, and through
// UTF-16. A route that fails leaves the target untouched, so after a false result it still has its
// old value.
bool KrBase::ConvertStringBetweenCodePages(const std::string& source, std::string& target, UINT sourceCodePage,
                                           UINT targetCodePage)
{
    // Empty input has to be settled here, since the last route takes an empty string as a sign of
    // failure.
    if (sourceCodePage == targetCodePage || source.empty()) {
        target = source;
        return true;
    }
    if (ConvertStringFromCPToCP(source, sourceCodePage, target, targetCodePage)) return true;
    UINT family = 0;
    if (ml::Available() && SUCCEEDED(ml::GetFamilyCodePage(sourceCodePage, &family)) && family != 0 && family != 1200) {
        std::string middle, converted;
        // Both steps have to succeed. They write to local strings, so a failed second step does
        // not leave the intermediate form in the target.
        if (ConvertStringFromCPToCP(source, sourceCodePage, middle, family) &&
            ConvertStringFromCPToCP(middle, family, converted, targetCodePage)) {
            target = std::move(converted);
            return true;
        }
    }
    std::u16string wide = WStringFromCP(source, sourceCodePage);
    if (wide.empty()) return false;
    std::string converted = CPStringFromW(wide, targetCodePage);
    if (converted.empty()) return false;
    target = std::move(converted);
    return true;
}

// A failure gives an empty string, just as empty input does; a caller that needs the difference
// has to check the input first.
std::u16string KrBase::WStringFromCP(const std::string& text, UINT codePage)
{
    if (text.empty()) return {};
    std::string_view copy = WithoutUtf8Bom(text, codePage);
    std::u16string result;
    if (ml::Available()) {
        HRESULT hr = ml::ToUnicode(codePage, copy, result);
        if (SUCCEEDED(hr)) return result;
        if (hr == E_OUTOFMEMORY) return {};  // too large: the system would refuse it too
    }
    // Reached when the service is missing or has refused the text for another reason than its
    // size. The system conversion replaces whatever the service left in the result.
    if (!SystemToUnicode(codePage, copy, result)) return {};
    return result;
}

std::string KrBase::CPStringFromW(const std::u16string& text, UINT codePage)
{
    if (text.empty()) return {};
    std::string result;
    if (ml::Available()) {
        HRESULT hr = ml::FromUnicode(codePage, text, result);
        if (SUCCEEDED(hr)) return result;
        // Only E_INVALIDARG leads on to the system conversion; other errors end here with an empty
        // string. WStringFromCP is more lenient and stops only on E_OUTOFMEMORY.
        if (hr != E_INVALIDARG) return {};
    }
    if (!SystemFromUnicode(codePage, text, result)) return {};
    return result;
}

// The default is returned both when the service is missing and when the code page is unknown; only
// the log tells the two apart.
std::string KrBase::CharsetFromCodepage(UINT codePage, const std::string& defaultCharset)
{
    KrScopeLogger trace(kChannel, "KrBase::CharsetFromCodepage", 5);
    const ml::CodePageInfo* info = CodePageInfo(trace, codePage);
    return info ? AStringFromW(info->webCharset) : defaultCharset;
}

std::u16string KrBase::CharsetFromCodepage(UINT codePage, const std::u16string& defaultCharset)
{
    KrScopeLogger trace(kChannel, "KrBase::CharsetFromCodepage", 5);
    const ml::CodePageInfo* info = CodePageInfo(trace, codePage);
    return info ? info->webCharset : defaultCharset;
}

UINT KrBase::CodepageFromCharset(const std::string& charset, UINT defaultCodePage)
{
    KrScopeLogger trace(kChannel, "KrBase::CodepageFromCharset", 5);
    const ml::CharsetInfo* info = CharsetInfo(trace, [&] { return WStringFromA(charset); });
    return info ? info->internetEncoding : defaultCodePage;
}

UINT KrBase::CodepageFromCharset(const std::u16string& charset, UINT defaultCodePage)
{
    KrScopeLogger trace(kChannel, "KrBase::CodepageFromCharset", 5);
    // The written return type makes the lambda hand out a reference. Without it the return type
    // would be deduced as a value and the string copied.
    const ml::CharsetInfo* info = CharsetInfo(trace, [&]() -> const std::u16string& { return charset; });
    return info ? info->internetEncoding : defaultCodePage;
}

UINT KrBase::GetFamilyCodePage(UINT codePage)
{
    KrScopeLogger trace(kChannel, "KrBase::GetFamilyCodePage", 5);
    if (!CreateService(trace)) return codePage;
    UINT family = 0;
    HRESULT hr = ml::GetFamilyCodePage(codePage, &family);
    // A family of 0 is treated as a failure even if the call succeeded. On failure the caller gets
    // its own code page back, not 0.
    if (SUCCEEDED(hr) && family != 0) return family;
    trace.WriteAt(kError, "GetFamilyCodePage() failed");
    KrLog_WriteHResult(trace, hr);
    return codePage;
}

// A result of 0 means that nothing was detected, be it for empty input, a missing service or a
// failed detection. The true passed to DetectCodePage sets this apart from the plain-text variants
// below.
UINT KrBase::DetectCodePageInHTML(const std::string& html)
{
    KrScopeLogger trace(kChannel, "KrBase::DetectCodePageInHTML", 5);
    if (html.empty()) return 0;
    if (!CreateService(trace)) return 0;
    UINT codePage = 0;
    HRESULT hr = ml::DetectCodePage(html, true, &codePage);
    // Only S_OK counts; another success code such as S_FALSE is logged and gives 0.
    if (hr == S_OK) return codePage;
    trace.WriteAt(kError, "Unable to detect code page");
    KrLog_WriteHResult(trace, hr);
    return 0;
}

UINT KrBase::DetectCodePageInText(const std::string& text)
{
    if (text.empty() || !ml::Available()) return 0;
    UINT codePage = 0;
    return ml::DetectCodePage(text, false, &codePage) == S_OK ? codePage : 0;
}

UINT KrBase::DetectCodePageInStream(IStream* stream)
{
    if (!stream || !ml::Available()) return 0;
    std::string bytes;
    if (!ReadWholeStream(stream, bytes)) return 0;
    LARGE_INTEGER zero{};
    // Reading has moved the position to the end. It is set to the start, not to where the caller
    // had it.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    UINT codePage = 0;
    return ml::DetectCodePage(bytes, false, &codePage) == S_OK ? codePage : 0;
}

// Gives back either the source pointer itself, without an added reference, or a new stream whose
// reference the caller takes over. Comparing the result with the source tells which, and so
// whether there is a second stream to release.
IStream* KrBase::ConvertStreamToCodePage(IStream* source, UINT sourceCodePage, UINT targetCodePage)
{
    if (!source) return nullptr;
    platform::com::ComPtr<IStream> target;
    // TRUE ties the memory block to the stream, so the last release frees it too.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &target)) || !target || !ml::Available()) return source;

    std::string bytes;
    bool read = ReadWholeStream(source, bytes);
    LARGE_INTEGER zero{};
    // Done before the read result is looked at, so a source that is handed back after a failed
    // read is rewound as well.
    source->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (!read) return source;
    UINT from = sourceCodePage;
    // A source code page that is in the table is used as given. Otherwise detection overwrites it
    // with its own finding, and the source is returned if there is none.
    if (!ml::FindCodePage(from) && ml::DetectCodePage(bytes, false, &from) != S_OK) return source;

    std::string converted;
    if (FAILED(ml::Convert(from, targetCodePage, bytes, converted))) return source;
    ULONG written = 0;
    // Write may succeed and still take fewer bytes, so the count is compared too. An empty
    // conversion skips the write and yields an empty new stream.
    if (!converted.empty() &&
        (FAILED(target->Write(converted.data(), static_cast<ULONG>(converted.size()), &written)) ||
         written != converted.size())) {
        return source;
    }
    // Detach gives up the pointer without releasing it; on the earlier returns the ComPtr releases
    // the unused stream.
    return target.Detach();
}
