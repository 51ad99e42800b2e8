// What the extension's start-up and its send path share: their logger and the raising of a
// failed call.
#pragma once

#include "message/OlLog.h"
#include "outlook/ClientOptions.h"

namespace krextension {

inline const outlook::OlLog& Log()
{
    static const outlook::OlLog log("KROL.KrExtension");
    return log;
}

inline void Check(HRESULT hr)
{
    if (FAILED(hr)) throw OlComError(hr);
}

// The read path's process state back to the state at load.
void ResetReadState();

}  // namespace krextension
