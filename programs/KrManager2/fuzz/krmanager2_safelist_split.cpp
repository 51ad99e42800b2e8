// The safe list's text as the list component returns it, split into the page's lines: no line is
// empty, the lines hold every character of the text that is not a separator between entries, in
// order, and, for a text without quotes, splitting the lines joined again gives the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "krmanager2/KrManager2.h"

namespace {

bool IsSeparator(char16_t c)
{
    return c == u',' || c == u';' || c == u'\r' || c == u'\n';
}

std::u16string WithoutSeparators(const std::u16string& text)
{
    std::u16string out;
    for (char16_t c : text)
        if (!IsSeparator(c)) out += c;
    return out;
}

}  // namespace

// The input is UTF-16LE text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const auto lines = krmanager::SplitSafeList(text);
    std::u16string joined, kept;
    for (const auto& line : lines) {
        if (line.empty()) std::abort();
        kept += line;
        joined += line + u";";
    }
    if (WithoutSeparators(kept) != WithoutSeparators(text)) std::abort();
    if (text.find(u'"') == std::u16string::npos && krmanager::SplitSafeList(joined) != lines) std::abort();
    return 0;
}
