// How the secure-message readers and writers hand a status back: Fail starts a trail where a
// failure is found, Pass carries on one that came back from a step below. Both log under the
// module of the file that includes this header, so a file names kTarnModule before including it.
#ifndef IBE_POSTVANE_COMMON_PVSTATUS_H
#define IBE_POSTVANE_COMMON_PVSTATUS_H

#include "crypto/api/error.h"
#include "tn/postvane.h"

namespace {

inline int Fail(const void* object, int status)
{
    TARN_LOG_ORIGIN(nullptr, object, status);
    return status;
}

// A reader asks its caller to choose a recipient or to offer a larger buffer: those are answers,
// not failures, and stay out of the trail.
inline int Pass(TnPostvaneObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT && status != TN_ERROR_BUFFER_TOO_SMALL)
        TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

}  // namespace

#endif  // IBE_POSTVANE_COMMON_PVSTATUS_H
