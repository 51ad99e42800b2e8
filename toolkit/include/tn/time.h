// Calendar times of the toolkit. Every TnTime is UTC; a TnTime of all zeros means "no time" and
// counts as valid.
#ifndef TN_TIME_H
#define TN_TIME_H

#include <cstdint>

#include "tn/object.h"

struct TnTime {
    int32_t year;    // four digits
    int32_t month;   // 1 to 12
    int32_t day;     // 1 to 31
    int32_t hour;    // 0 to 23
    int32_t minute;  // 0 to 59
    int32_t second;  // 0 to 59
};

// The current UTC time of the system clock, whole seconds. TN_ERROR_NULL_ARG for a null context
// or out; TN_ERROR_INVALID_LIB_CTX for another object. Logged under "providers/time/tntime".
int TnGetTime(TnLibCtx* libCtx, TnTime* outTime);

#endif  // TN_TIME_H
