/*
 * Holds the steps the engines share: level-checked logging, creating a transport, telling the
 * protected form from a file name, and reading a protected file. ReadProtected picks the reader
 * for the form, and ReadThrough gives it a transport, drives it from input to output and then
 * checks the content. The name inside the file is handed out only after that check.
 */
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

// In milliseconds, used when there is no store to ask.
constexpr int kNoStoreTimeout = 5000;

}  // namespace

ClassLog::ClassLog(const char* name) : logger_(KrLoggingManager::Module().GetLogger(name)) {}

void ClassLog::Debug(const std::string& text) const
{
    // The caller has already built the text, so the level check saves only the write.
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
    // Without a library the answer is an empty pointer, not an exception.
    if (!lib) return {};
    HWND window = user ? user->ParentHwnd() : nullptr;
    // The cast expects a time-out that is not negative; -1 would become 4294967295.
    return lib->NewTransport(window, static_cast<uint32_t>(timeout), kTransportFlags);
}

// "Report_WPX.HTML" is a page and "report.docx.wpx" a file, but "report.wpx.html" is neither,
// because the page form needs the underscore. No name can have both endings, so the order of the
// tests does not matter.
ProtectedForm FormOfName(const std::u16string& name)
{
    const std::u16string lowered = KrBase::LoweredString(name);
    if (KrBase::EndsWith(lowered, u"_wpx.html")) return ProtectedForm::kPage;
    if (KrBase::EndsWith(lowered, u".wpx")) return ProtectedForm::kFile;
    return ProtectedForm::kNone;
}

namespace {

// A template because the two readers are separate types that are used through the same calls. The
// transport has to be set before the reading starts.
template <class Reader>
std::string ReadThrough(const std::shared_ptr<Reader>& reader, const std::shared_ptr<ToskLib>& lib,
                        const std::shared_ptr<KrStored>& store, const std::shared_ptr<KrUser>& user,
                        const std::shared_ptr<KrInputStream>& input, const std::shared_ptr<KrOutputStream>& output)
{
    reader->SetTransport(NewTransport(lib, user, ParamTimeout(store)));
    GetOutputFromInput(output, input, user, store, reader);
    // The clear bytes went out as they were read, before the signature could be checked: a file
    // that does not hold what its signer signed is damaged, and its output is no result.
    if (!reader->ContentIntact()) throw KrMessageCorruptException();
    // Reached only with intact content, so the name from a damaged file never gets to the caller.
    return reader->FileName();
}

}  // namespace

// Callers rule out kNone first: whatever is not kFile is read as a page here.
std::string ReadProtected(ProtectedForm form, const std::shared_ptr<KrStored>& store,
                          const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrInputStream>& input,
                          const std::shared_ptr<KrOutputStream>& output, const ClassLog& log)
{
    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    if (form == ProtectedForm::kFile) {
        log.Debug("GetOutputFromWPXInput: Constructing the Transport with DefaultTimeout...");
        return ReadThrough(lib->NewFileReader(), lib, store, user, input, output);
    }
    log.Debug("GetOutputFromWPXHTMLInput: Construct and provision the qln1 reader.");
    return ReadThrough(lib->NewQLNReader(), lib, store, user, input, output);
}

}  // namespace krengine
