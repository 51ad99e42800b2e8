#include "pluginlib/ToskException.h"

#include "baselib/KrLogging.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"
#include "tn/status.h"

namespace {

// Set while this thread collects an error stack: an exception made on the way (by the library or
// the logging) must not start a second collection.
thread_local bool tCollecting = false;

}  // namespace

ToskException::ToskException(int status, LONG logger) : code_(status)
{
    switch (status) {
        case 0:
        case TN_ERROR_BUFFER_TOO_SMALL:
        case TN_ERROR_CHOOSE_RECIPIENT:
        case TN_ERROR_ASYNC_DOWNLOAD:
        case TN_ERROR_DOWNLOAD_PENDING:
        case TN_ERROR_DOWNLOAD_PREVIOUS:
        case TN_ERROR_END_OF_STREAM:
            return;
        case TN_ERROR_NOT_SPECIFIED_FORMAT: {
            KrLoggingManager& log = KrLoggingManager::Module();
            if (log.IsDebugEnabled(logger))
                log.DebugW(logger, u"InSecure Email: Unsupported message format error code returned by Toolkit.");
            return;
        }
        default:
            Report(logger);
    }
}

void ToskException::Report(LONG logger)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsErrorEnabled(logger)) log.ErrorW(logger, u"ToskToolkit error. Error Stack Listed Below:");
    CollectStack();
    int number = 1;
    for (const std::list<std::string>& entry : errorStack_) {
        if (log.IsErrorEnabled(logger)) log.ErrorW(logger, FormatStringW(u"ToskToolKit ErrorStack #%d:", number));
        for (const std::string& line : entry) {
            if (log.IsErrorEnabled(logger)) log.Error(logger, FormatString("    %s", line.c_str()));
        }
        ++number;
    }
}

void ToskException::CollectStack() noexcept
{
    errorStack_.clear();
    if (tCollecting) return;
    tCollecting = true;
    try {
        // Only a library that exists can hold this thread's failure: one built now could not.
        std::shared_ptr<ToskLib> lib = PeekSharedToskLib();
        if (lib) {
            if (std::shared_ptr<ToskError> error = lib->Error()) error->ErrorStack(errorStack_);
        }
    } catch (...) {
        // Without a library there is no stack to show; the exception keeps its own status.
        errorStack_.clear();
    }
    tCollecting = false;
}

std::string ToskException::Property(const std::string& name)
{
    return properties_[name];
}

void ToskException::SetProperty(const std::string& name, const std::string& value)
{
    properties_[name] = value;
}
