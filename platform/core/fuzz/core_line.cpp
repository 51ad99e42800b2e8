// A line edited key by key. The first input byte picks whether the literal-next key may be typed.
// Whatever is typed, the line holds no control byte that was not asked for with literal next, shows
// none as such, and every erase takes back no more than was shown.
#include <algorithm>
#include <string>

#include "krfuzz.h"
#include "platform/core_line.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1) return 0;
    const bool literal = data[0] & 1;
    platform::LineEditor editor;
    std::size_t shown = 0;
    for (size_t i = 1; i < size; ++i) {
        const unsigned char c = data[i];
        if (!literal && c == 0x16) continue;
        std::string erased;
        const std::size_t before = editor.Text().size();
        const platform::LineEditor::Outcome outcome = editor.Key(c, shown, &erased);
        if (outcome != platform::LineEditor::Outcome::Taken) {
            editor.Clear();
            shown = 0;
            continue;
        }
        const std::string_view text = editor.Text().View();
        // A key adds itself at most, and before it what began a sequence no key sends (`[`, `O` or
        // the Linux console's `[[` after an ESC), each then taken as typed.
        KR_FUZZ_CHECK(text.size() <= before + 3);
        // What an erase writes: "\b \b" for each column erased (two for a control byte shown as ^X),
        // only for what was shown and taken from the line.
        std::size_t columns = 0;
        for (std::size_t at = 0; at < erased.size();) {
            if (erased.compare(at, 3, "\b \b") == 0) {
                columns += 1;
                at += 3;
            } else {
                KR_FUZZ_CHECK(erased.compare(at, 6, "\b\b  \b\b") == 0);
                columns += 2;
                at += 6;
            }
        }
        KR_FUZZ_CHECK(erased.empty() || text.size() < before);
        KR_FUZZ_CHECK(columns <= 2 * (before - std::min(before, text.size())));
        const std::string showing = platform::LineEditor::Shown(text);
        for (const char ch : showing) {
            const unsigned char s = static_cast<unsigned char>(ch);
            KR_FUZZ_CHECK(s >= 0x20 && s != 0x7f);
        }
        if (!literal) {
            for (const char ch : text) {
                const unsigned char s = static_cast<unsigned char>(ch);
                KR_FUZZ_CHECK(s >= 0x20 && s != 0x7f);
            }
        }
        shown = text.size();
    }
    return 0;
}
