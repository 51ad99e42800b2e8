// The message layer's loggers, obtained at first use and kept for the process, and its operation
// traces.
#pragma once

#include <string>

#include "baselib/KrLogging.h"

namespace outlook {

using OlLog = KrClassLog;

// "<operation>: Entering." and "<operation>: Exiting." at information level.
class OlScope {
public:
    OlScope(const OlLog& log, const char* operation) : log_(log), operation_(operation)
    {
        log_(OlLog::kInfo, operation_ + ": Entering.");
    }
    ~OlScope() { log_(OlLog::kInfo, operation_ + ": Exiting."); }
    OlScope(const OlScope&) = delete;
    OlScope& operator=(const OlScope&) = delete;

private:
    const OlLog& log_;
    std::string operation_;
};

}  // namespace outlook
