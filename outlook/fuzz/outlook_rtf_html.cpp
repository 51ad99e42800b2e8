// HTML carried in RTF. The reader reads only the bytes it is given: with and without the NUL that
// message streams carry after their data it gives the same HTML, never longer than its input, and
// the first "\from" test agrees with a plain search. The same bytes taken as HTML make a document
// that both readers (the message layer's and the extended library's) give back, when the HTML
// holds nothing that the writer's line handling changes, and whose code page is the one its header
// names. The code page any bytes name is the one the extended library's reader decodes their text
// in, and the message layer's reader of a message's RTF body gives the same HTML as the reader.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "krfuzz.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/core_string.h"
#include "platform/mapi.h"

namespace {

std::string Read(const std::string& rtf, bool nul)
{
    std::unique_ptr<BYTE[]> buffer(new BYTE[rtf.size() + (nul ? 1 : 0) + 1]);
    std::memcpy(buffer.get(), rtf.data(), rtf.size());
    if (nul) buffer[rtf.size()] = 0;
    ULONG length = static_cast<ULONG>(rtf.size());
    KR_FUZZ_CHECK(ConvertRtfToHtml(buffer.get(), &length));
    KR_FUZZ_CHECK(length <= rtf.size());
    if (length == 0) return {};
    KR_FUZZ_CHECK(buffer[length - 1] == 0);
    return std::string(reinterpret_cast<const char*>(buffer.get()), length - 1);
}

// HTML whose every byte the writer keeps in a group and both readers return as it was: any
// printable text without line-break tags, tagged or not, with tags or comments that never end.
bool GivenBack(std::string_view html)
{
    if (html.empty()) return false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(html[i]);
        if (c < 0x20 || c >= 0x7F) return false;
        if (c == '<' && i + 2 < html.size() && (html[i + 1] | 0x20) == 'b' && (html[i + 2] | 0x20) == 'r') return false;
    }
    return true;
}

// Behind the bytes, their groups closed, a tag's byte comes out of the extended library's reader
// decoded in the code page that RtfCodePage finds in them.
void NamesTheReadersCodePage(const std::string& bytes)
{
    const UINT named = RtfCodePage(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()), 1252);
    // The space ends a control word the bytes may stop in; a brace for each they may have opened.
    const std::string probe = "\\fromhtml1 " + bytes + " " +
                              std::string(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '{')), '}') +
                              "{\\*\\htmltag0}{\\*\\htmltag0 \\uc0\\u65 \\'e9}";
    ULONG type = 0;
    const std::u16string text = platform::mail::DeencapsulateRtf(probe, 1252, &type);
    char16_t wide[4] = {};
    const int n = MultiByteToWideChar(named, 0, "\xE9", 1, wide, 4);
    const std::u16string expected = u"A" + std::u16string(wide, static_cast<std::size_t>(std::max(n, 0)));
    KR_FUZZ_CHECK(text.size() >= expected.size() &&
                  text.compare(text.size() - expected.size(), expected.size(), expected) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string html = Read(bytes, false);
    KR_FUZZ_CHECK(Read(bytes, true) == html);
    KR_FUZZ_CHECK(html.size() < std::max<std::size_t>(size, 1));

    std::size_t from = bytes.find("\\from");
    bool expected = from != std::string::npos && bytes.compare(from, 9, "\\fromhtml") == 0;
    KR_FUZZ_CHECK(RtfContainsHtml(data, static_cast<ULONG>(size)) == expected);
    // The message layer's reader of a message's RTF body gives that HTML, recoded when the bytes
    // name another code page than the message's, and never loses it.
    const std::string carried = OutlookMessage::HTMLFromRTFBody(bytes, 1252);
    if (!expected) {
        KR_FUZZ_CHECK(carried.empty());
    } else if (RtfCodePage(data, static_cast<ULONG>(size), 1252) == 1252) {
        KR_FUZZ_CHECK(carried == html);
    } else {
        KR_FUZZ_CHECK(carried.empty() == html.empty());
    }

    std::string rtf;
    RtfFromHtml(rtf, bytes, 1252);
    KR_FUZZ_CHECK(RtfContainsHtml(reinterpret_cast<const BYTE*>(rtf.data()), static_cast<ULONG>(rtf.size())));
    // Whatever the text holds, the code page the header names is the one the document's text is
    // read in.
    KR_FUZZ_CHECK(RtfCodePage(reinterpret_cast<const BYTE*>(rtf.data()), static_cast<ULONG>(rtf.size()), 0) == 1252);
    NamesTheReadersCodePage(bytes);
    if (GivenBack(bytes)) {
        KR_FUZZ_CHECK(Read(rtf, true) == bytes);
        ULONG type = 0;
        std::u16string wide = platform::mail::DeencapsulateRtf(rtf, 1252, &type);
        KR_FUZZ_CHECK(type == MAPI_NATIVE_BODY_TYPE_HTML);
        KR_FUZZ_CHECK(std::u16string(bytes.begin(), bytes.end()) == wide);
    }
    return 0;
}
