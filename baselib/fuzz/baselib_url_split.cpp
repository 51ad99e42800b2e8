// URL splitting, quoting and the HTML page builder on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "baselib/KrBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    bool secure = false;
    std::string host, path;
    KrBase::SplitURL(text, secure, host, path);
    // Holds for refused URLs too, since their host stays empty.
    if (host.find_first_of("/?#") != std::string::npos) __builtin_trap();
    KrBase::QuotedString(text);
    // The input serves as the pattern, so that its wildcards and escapes are exercised against a
    // fixed name.
    KrBase::WildcardMatch(text, "some/file/name.txt");
    KrBase::ElementTextFromXML(KrBase::WStringFromA(text), u"a");
    return 0;
}
