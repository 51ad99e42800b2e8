// The file name a content descriptor line carries after its "file-name=" key, read the same way
// by every reader that hands it out.
#ifndef IBE_POSTVANE_COMMON_FILENAME_H
#define IBE_POSTVANE_COMMON_FILENAME_H

#include <cstddef>
#include <cstring>

// The length of the file name at `value`: the writer ends it with ";" at the line's end, and a
// name may hold ";" itself, so that last ";" ends it; a line that goes on after the name ends it at
// its first ";"; a line with no ";" is the name whole.
inline std::size_t TarnDescriptorFileNameLength(const char* value)
{
    const std::size_t length = std::strlen(value);
    if (length != 0 && value[length - 1] == ';') return length - 1;
    const char* end = std::strchr(value, ';');
    return end ? static_cast<std::size_t>(end - value) : length;
}

#endif
