// Address syntax checks and identity-name splitting on arbitrary UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "baselib/KrBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Every valid address also passes the quick test.
    if (KrBase::IsValidEmailAddress(text) && !KrBase::LooksLikeEmailAddress(text)) __builtin_trap();
    std::u16string account, district;
    KrBase::SplitAccountAndDistrict(text, account, district);
    if (text.find(u'!') != std::u16string::npos && KrBase::JoinAccountAndDistrict(account, district) != text) {
        __builtin_trap();
    }
    KrBase::EmailAddressLess(text, u"a@b.c");
    return 0;
}
