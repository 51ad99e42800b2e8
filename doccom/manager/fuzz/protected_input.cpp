// The recorded name and the marker text as a sender may write them. The first byte chooses:
//   - even: the bytes are a recorded name; the clear file's name made of it is one plain file
//     name in the folder (no separator, no character of the removed ones, no control character,
//     never "." or "..", never ending in a dot or blank, at most 255 bytes), and the same for the
//     same input;
//   - odd: the bytes are a marker text; a marker read as supported has a second part that starts
//     with the digit 0 or 1, and so does every marker that only adds text after it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "../protected_input.h"
#include "baselib/KrBase.h"
#include "krfuzz.h"

namespace {

constexpr std::u16string_view kRemoved = u"\t\n\r?[]/\\=+<>:;\"*|";

void CheckName(const std::string& recorded)
{
    const std::u16string name = krmanager::ContentFilename(recorded, u"/docs/in.wpx");
    KR_FUZZ_CHECK(name == krmanager::ContentFilename(recorded, u"/docs/in.wpx"));
    KR_FUZZ_CHECK(!name.empty() && name != u"." && name != u"..");
    KR_FUZZ_CHECK(name.back() != u'.' && name.back() != u' ');
    KR_FUZZ_CHECK(KrBase::UTF8StringFromW(name).size() <= 255);
    for (char16_t c : name) {
        KR_FUZZ_CHECK(kRemoved.find(c) == std::u16string_view::npos);
        KR_FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
    }
}

void CheckMarker(const std::string& text)
{
    const std::u16string marker = KrBase::WStringFromUTF8(text);
    if (!krmanager::IsSupportedContainerMarker(marker)) return;
    const std::list<std::u16string> parts = KrBase::SplitString(marker, u":", u" \t\n\r");
    KR_FUZZ_CHECK(parts.size() >= 2);
    const std::u16string& version = *std::next(parts.begin());
    KR_FUZZ_CHECK(version[0] == u'0' || version[0] == u'1');
    KR_FUZZ_CHECK(krmanager::IsSupportedContainerMarker(marker + u":more"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        CheckName(rest);
    else
        CheckMarker(rest);
    return 0;
}
