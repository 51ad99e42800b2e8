// Code-page decoders and detection on arbitrary bytes. The first two bytes choose the code page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "baselib/KrBase.h"
#include "platform/core_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const UINT kCodePages[] = {65001, 1252, 1200,  1201,  932,   936,   949,
                                      950,   1251, 50220, 51932, 54936, 65000, 28592};
    if (size < 1) return 0;
    UINT codePage = kCodePages[data[0] % (sizeof kCodePages / sizeof kCodePages[0])];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::u16string wide = KrBase::WStringFromCP(bytes, codePage);
    // The Unicode forms hold every text exactly: what decodes must encode back to the same bytes.
    // UTF-8 that is not well formed is never lost: it decodes with replacement characters, at most
    // one per byte.
    std::string expected = bytes;
    if (codePage == 65001 && expected.rfind("\xEF\xBB\xBF", 0) == 0) expected.erase(0, 3);
    const bool illFormedUtf8 = codePage == 65001 && !platform::IsValidUtf8(expected);
    if (illFormedUtf8) {
        if (wide.empty() || wide.size() > expected.size() || wide.find(u'\uFFFD') == std::u16string::npos)
            __builtin_trap();
    } else if (!wide.empty() && (codePage == 65001 || codePage == 1200 || codePage == 1201)) {
        if (KrBase::CPStringFromW(wide, codePage) != expected) __builtin_trap();
    } else if (!wide.empty()) {
        KrBase::CPStringFromW(wide, codePage);
    }
    std::string target;
    KrBase::ConvertStringBetweenCodePages(bytes, target, codePage, 65001);
    KrBase::DetectCodePageInText(bytes);
    KrBase::CodepageFromCharset(bytes, 0);
    return 0;
}
