// Base64 and the colon-separated encoded lists read from files.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "baselib/KrBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes = KrBase::Base64Decode(text);
    // Compares bytes, not texts: decoding skips foreign characters, so many texts stand for the
    // same bytes.
    if (KrBase::Base64Decode(KrBase::Base64Encode(bytes)) != bytes) __builtin_trap();
    std::list<std::string> list = KrBase::EncodedListFromString(text);
    // Nothing is compared here; the call must merely survive every decoded list.
    KrBase::StringFromEncodedList(list);
    return 0;
}
