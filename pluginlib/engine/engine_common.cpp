#include "engine_common.h"

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"

namespace krengine {

namespace {

constexpr int kNoStoreTimeout = 5000;

}  // namespace

ClassLog::ClassLog(const char* name) : logger_(KrLoggingManager::Module().GetLogger(name)) {}

void ClassLog::Debug(const std::string& text) const
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
}

void ClassLog::Info(const std::string& text) const
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsInfoEnabled(logger_)) log.Info(logger_, text.c_str());
}

void ClassLog::Warn(const std::string& text) const
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsWarnEnabled(logger_)) log.Warn(logger_, text.c_str());
}

void ClassLog::Error(const std::string& text) const
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
}

int ParamTimeout(const std::shared_ptr<KrStored>& store)
{
    return store ? store->GetParamDownloadTransportTimeout() : kNoStoreTimeout;
}

std::shared_ptr<ToskTransport> NewTransport(const std::shared_ptr<ToskLib>& lib, const std::shared_ptr<KrUser>& user,
                                            int timeout)
{
    if (!lib) return {};
    HWND window = user ? user->ParentHwnd() : nullptr;
    return lib->NewTransport(window, static_cast<uint32_t>(timeout), kTransportFlags);
}

ProtectedForm FormOfName(const std::u16string& name)
{
    const std::u16string lowered = KrBase::LoweredString(name);
    if (KrBase::EndsWith(lowered, u"_wpx.html")) return ProtectedForm::kPage;
    if (KrBase::EndsWith(lowered, u".wpx")) return ProtectedForm::kFile;
    return ProtectedForm::kNone;
}

std::string ReadProtected(ProtectedForm form, const std::shared_ptr<KrStored>& store,
                          const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrInputStream>& input,
                          const std::shared_ptr<KrOutputStream>& output, const ClassLog& log, const std::string& prefix)
{
    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    if (form == ProtectedForm::kFile) {
        log.Debug(prefix + "GetOutputFromWPXInput: Constructing the Transport with DefaultTimeout...");
        std::shared_ptr<ToskTransport> transport = NewTransport(lib, user, ParamTimeout(store));
        std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
        reader->SetTransport(transport);
        GetOutputFromInput(output, input, user, store, reader);
        return reader->FileName();
    }
    log.Debug(prefix + "GetOutputFromWPXHTMLInput: Construct and provision the qln1 reader.");
    std::shared_ptr<ToskTransport> transport = NewTransport(lib, user, ParamTimeout(store));
    std::shared_ptr<ToskQLNReader> reader = lib->NewQLNReader();
    reader->SetTransport(transport);
    GetOutputFromInput(output, input, user, store, reader);
    return reader->FileName();
}

}  // namespace krengine
