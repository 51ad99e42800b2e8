// The download traces the object layer writes to the log after every call that may have reached
// a key server: the caller's transport and the process library's, each once.
#pragma once

#include <memory>

#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"

inline void ToskDumpDownloadTraces(const std::shared_ptr<ToskTransport>& transport) noexcept
{
    if (transport) transport->DumpDownloadTrace();
    if (std::shared_ptr<ToskLib> shared = PeekSharedToskLib()) {
        if (std::shared_ptr<ToskTransport> sharedTransport = shared->Transport()) {
            if (sharedTransport != transport) sharedTransport->DumpDownloadTrace();
        }
    }
}
