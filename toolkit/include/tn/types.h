// Small value types shared by every toolkit interface.
#ifndef TN_TYPES_H
#define TN_TYPES_H

#include <cstddef>
#include <cstdint>

// A byte string handed across the toolkit: a data pointer and a 32-bit length. Whether the
// pointer is owned is said by the function that takes or returns the item.
struct TnItem {
    unsigned char* data;
    uint32_t len;
};

#endif  // TN_TYPES_H
