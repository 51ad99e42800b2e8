// Texts between the engine's wide strings and BSTRs.
#pragma once

#include <new>
#include <string>

#include "platform/com_bstr.h"

namespace krcom2 {

// A BSTR copy up to the first NUL; an empty text gives an empty, non-null BSTR. Throws
// std::bad_alloc when memory runs out.
inline platform::com::Bstr ToBstr(const std::u16string& text)
{
    platform::com::Bstr b(text.c_str());
    if (!b.Get()) throw std::bad_alloc();
    return b;
}

// The text of a BSTR up to its first NUL; null reads as empty.
inline std::u16string FromBstr(BSTR b)
{
    return b ? std::u16string(b) : std::u16string();
}

}  // namespace krcom2
