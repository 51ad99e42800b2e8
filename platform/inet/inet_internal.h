// Shared between the Internet functions' sources.
#pragma once

#include <string>
#include <string_view>

#include "platform/core.h"

namespace platform_inet {

// The canonical form of a URL or URL part (see InternetCanonicalizeUrlA), on UTF-8 text.
std::string CanonicalizeUtf8(std::string_view in, DWORD flags);

}  // namespace platform_inet
