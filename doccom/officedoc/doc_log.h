// The log lines of the Office-document code: one logger per log tag ("KrCOM3.<class>.<method>"),
// "Entering" and "Exiting" and detail notes at the debug level, failures at the error level.
#pragma once

#include <string>

#include "baselib/KrLogging.h"

class KrDocLog {
public:
    explicit KrDocLog(const char* tag) : logger_(KrLoggingManager::Module().GetLogger(tag)) {}

    void Trace(const char* text) const
    {
        if (logger_ && KrLoggingManager::Module().IsDebugEnabled(logger_))
            KrLoggingManager::Module().Debug(logger_, text);
    }
    void Detail(const char* text) const { Trace(text); }
    void Error(const char* text) const
    {
        if (logger_ && KrLoggingManager::Module().IsErrorEnabled(logger_))
            KrLoggingManager::Module().Error(logger_, text);
    }

private:
    LONG logger_;
};

// "Entering" when made, "Exiting" by Exit() on the way out of a successful call.
class KrDocTrace {
public:
    explicit KrDocTrace(const char* tag) : log_(tag) { log_.Trace("Entering"); }
    void Exit() const { log_.Trace("Exiting"); }
    const KrDocLog& Log() const { return log_; }

private:
    KrDocLog log_;
};
