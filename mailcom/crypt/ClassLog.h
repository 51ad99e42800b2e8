// One log channel of the mail COM classes: writes only at the levels the channel has enabled and
// never lets a logging failure change what a member answers.
#pragma once

#include <string>

#include "baselib/KrLogging.h"

namespace krcom2 {

class ClassLog {
public:
    enum Level { kError, kWarn, kInfo, kDebug };

    explicit ClassLog(const char* channel)
    {
        try {
            logger_ = KrLoggingManager::Module().GetLogger(channel);
        } catch (...) {
            logger_ = 0;
        }
    }

    void operator()(Level level, const std::string& text) const
    {
        if (!logger_) return;
        try {
            KrLoggingManager& log = KrLoggingManager::Module();
            switch (level) {
                case kError:
                    if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
                    break;
                case kWarn:
                    if (log.IsWarnEnabled(logger_)) log.Warn(logger_, text.c_str());
                    break;
                case kInfo:
                    if (log.IsInfoEnabled(logger_)) log.Info(logger_, text.c_str());
                    break;
                case kDebug:
                    if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
                    break;
            }
        } catch (...) {
        }
    }

private:
    LONG logger_ = 0;
};

}  // namespace krcom2
