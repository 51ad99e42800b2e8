// The safe-list file reader on arbitrary bytes: what it reads writes back to a file that reads the
// same, a cut file is refused, and the input read as entry text splits and checks without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "user/IdListStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto entries = krcom2::DecodeIdListFile(data, size);
    if (entries) {
        std::vector<std::uint8_t> again = krcom2::EncodeIdListFile(*entries);
        auto reread = krcom2::DecodeIdListFile(again.data(), again.size());
        if (!reread || *reread != *entries) __builtin_trap();
        if (krcom2::EncodeIdListFile(*reread) != again) __builtin_trap();
        // A file that stops short anywhere is refused.
        for (std::size_t cut : {std::size_t{0}, size / 2, size - 1})
            if (cut < size && krcom2::DecodeIdListFile(data, cut)) __builtin_trap();
    }
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    std::vector<std::u16string> split;
    if (krcom2::SplitIdList(text, split) == krcom2::kIdListOk) {
        // Empty entries never reach the list.
        for (const auto& entry : split) {
            if (entry.empty()) __builtin_trap();
            if (krcom2::IsValidIdListEntry(entry)) krcom2::NormaliseIdListEntry(entry);
        }
    }
    return 0;
}
