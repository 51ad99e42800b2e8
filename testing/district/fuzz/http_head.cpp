// The HTTP head reader: bounded sizes, and a parsed request whose fields stay inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace krdistrict;
    HttpRequest r;
    size_t head = 0, body = 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (ParseHead(input, &r, &head, &body) != HeadStatus::kOk) return 0;
    if (head > size || head > kMaxHeadSize || body > kMaxBodySize) __builtin_trap();
    if (r.host.empty() || r.host.find(':') != std::string::npos || r.path.empty() || r.path[0] != '/') __builtin_trap();
    ParseForm(input.substr(head));
    return 0;
}
