// The add-in's log lines: one logger per "DeskvaneDocs.<class>.<method>", each level written only
// when the logger has it enabled.
#pragma once

#include <string>

#include "baselib/KrLogging.h"

namespace deskvane {

class AddinLog {
public:
    explicit AddinLog(const char* name) : logger_(KrLoggingManager::Module().GetLogger(name)) {}

    void Debug(const std::string& text) const
    {
        if (logger_ && Log().IsDebugEnabled(logger_)) Log().Debug(logger_, text);
    }
    void Info(const std::string& text) const
    {
        if (logger_ && Log().IsInfoEnabled(logger_)) Log().Info(logger_, text.c_str());
    }
    void Error(const std::string& text) const
    {
        if (logger_ && Log().IsErrorEnabled(logger_)) Log().Error(logger_, text);
    }

private:
    static KrLoggingManager& Log() { return KrLoggingManager::Module(); }
    LONG logger_;
};

}  // namespace deskvane
