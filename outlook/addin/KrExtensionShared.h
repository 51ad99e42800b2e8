// What the extension's start-up, its send path and the word processor's add-in share: their
// logger, the raising of a failed call and the system line of the error records.
#pragma once

#include <sys/utsname.h>

#include <cstdio>
#include <string>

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

// The system line of the error records, from the kernel's release (no service-pack text here).
inline std::string WindowsVersionText()
{
    struct utsname name {};
    int major = 0, minor = 0, build = 0;
    if (::uname(&name) == 0) std::sscanf(name.release, "%d.%d.%d", &major, &minor, &build);
    char line[64];
    std::snprintf(line, sizeof line, "Microsoft Windows v%d.%d.%d %s", major, minor, build, "");
    return line;
}

}  // namespace krextension
