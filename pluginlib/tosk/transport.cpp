/*
 * Configures a toolkit transport with a client id, a timeout and download tracing, and turns what
 * the toolkit recorded into log lines. The getters look at the trace the toolkit still holds,
 * while the dump takes it out and clears it, so a caller that wants the last URL must ask before
 * the next dump. Setters and getters turn a nonzero status into a ToskException; the dump swallows
 * its exceptions, which lets the destructor call it.
 */
#include <string>

#include "baselib/KrLogging.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskHTTPFunction.h"
#include "pluginlib/ToskLib.h"
#include "providers/transport/transctx.h"
#include "tn/identity.h"

namespace {

constexpr uint32_t kDefaultTimeout = 5000;

struct KindLine {
    uint32_t bit;
    const char* text;
};
// Rows are tested in turn, so their order here is the order in the log. A request bit without a
// row prints nothing.
constexpr KindLine kKindLines[] = {
    {TN_DOWNLOAD_DISTRICT_PARAMETERS, "    Download Params"},
    {TN_DOWNLOAD_PRIVATE_KEY, "    Download ZUV Private Key"},
    {TN_DOWNLOAD_CERTIFICATE, "    Download Cert"},
    {TN_DOWNLOAD_SYMMETRIC_KEY, "    Download Symmetric Key"},
    {TN_DOWNLOAD_POLICY, "    Download Policy"},
};

}  // namespace

ToskTransport::ToskTransport(TnTransportCtx* handle, const std::string& clientId, uint32_t customTimeout,
                             const std::shared_ptr<ToskLib>& lib)
    : ToskHandleContext(handle, lib)
{
    try {
        // The toolkit is given a pointer into this member rather than into the caller's argument,
        // so the text lives as long as the object does.
        clientId_ = clientId;
        KrLoggingManager& log = KrLoggingManager::Module();
        logger_ = log.GetLogger("KrPluginLib.ToskTransport");
        if (log.IsInfoEnabled(logger_)) log.Info(logger_, "Constructor: Entering...");
        ToskSetTransportParam(handle, TnTransportParamComponentVersion, const_cast<char*>(clientId_.c_str()));
        if (log.IsDebugEnabled(logger_)) log.Debug(logger_, "Constructor: Setting download trace ...");
        ToskSetTransportParam(handle, TnTransportParamDownloadTrace, nullptr);
        // Zero means no custom value: 0 leaves 5000 in place, 12000 replaces it.
        uint32_t timeout = kDefaultTimeout;
        if (customTimeout != 0) {
            if (log.IsDebugEnabled(logger_))
                log.Debug(logger_, FormatString("Constructor: Custom timeout passed in = %d", customTimeout));
            timeout = customTimeout;
        }
        if (log.IsDebugEnabled(logger_))
            log.Debug(logger_, FormatString("Constructor: Setting transportTimout to = %d", timeout));
        ToskSetTransportParam(handle, TnTransportParamTimeout, &timeout);
    } catch (...) {
        // The base part is already built when this body fails, so its destructor will run although
        // ~ToskTransport will not. The handle is let go first, so that the base does not act on it
        // while the exception passes.
        Disown();
        throw;
    }
}

ToskTransport::~ToskTransport()
{
    // The toolkit transport gets its own HTTP function back before it goes.
    httpFunction_.reset();
    // Whatever was recorded since the last dump is written now; the base destructor runs after
    // this body, so Handle() can still be used.
    DumpDownloadTrace();
}

void ToskTransport::SetUserPass(const std::string& user, const std::string& password)
{
    TnTransportUserPass info{user.c_str(), password.c_str()};
    const int status = TnSetTransportParam(Handle(), TnTransportParamUserPass, &info);
    if (status != 0) throw ToskException(status, logger_);
}

// The result is borrowed from the toolkit transport and may be null. It must not be kept across a
// dump, which clears the trace.
const TnDownloadTrace* ToskTransport::GetDownloadTrace() const
{
    const TnDownloadTrace* trace = nullptr;
    const int status = TnGetTransportParam(Handle(), TnTransportParamDownloadTrace, &trace);
    if (status != 0) throw ToskException(status, logger_);
    return trace;
}

const TnDownloadTraceEntry* ToskTransport::LastDownloadElement() const
{
    const TnDownloadTrace* trace = GetDownloadTrace();
    // The count is tested before one is subtracted: with 3 entries the last is entries[2], with 0
    // there is no valid index.
    if (!trace || trace->count == 0 || !trace->entries) return nullptr;
    return &trace->entries[trace->count - 1];
}

// An empty string covers three cases alike: no trace, no entries, and a last entry without a URL.
std::string ToskTransport::LastDownloadUrl() const
{
    const TnDownloadTraceEntry* last = LastDownloadElement();
    return last && last->url ? std::string(last->url) : std::string();
}

void ToskTransport::DumpDownloadTrace() noexcept
{
    try {
        if (!Handle()) return;
        // The library's own transport is dumped by every thread that reached a key server through
        // it: the trace is taken out whole (read and cleared as one step) and written from the
        // taken copy, which no other thread's clear or addition can free under it.
        TnDownloadTrace taken{0, nullptr};
        if (TarnTakeDownloadTrace(Handle(), &taken) != 0) return;
        // Frees the taken copy on the normal path and when formatting or logging throws. It is
        // declared only after the take succeeded, so a failed take frees nothing.
        struct Owned {
            TnLibCtx* lib;
            TnDownloadTrace* trace;
            ~Owned() { TarnFreeDownloadTrace(lib, trace); }
        } owned{Handle()->header.libCtx, &taken};
        const TnDownloadTrace* trace = &taken;
        KrLoggingManager& log = KrLoggingManager::Module();
        // The level is checked here, after the caller has built the text. With debug off the trace
        // is still taken and cleared, just not written.
        auto debug = [&](const std::string& line) {
            if (log.IsDebugEnabled(logger_)) log.Debug(logger_, line);
        };
        if (trace->count > 0) {
            debug(FormatString("[DownloadTrace] (total elements %d):", trace->count));
            for (uint32_t i = 0; i < trace->count; ++i) {
                const TnDownloadTraceEntry& e = trace->entries[i];
                debug(FormatString("  DownloadTrace Element #%d:", i));
                // The flags are a bit set, so one element can print several lines: private key and
                // policy bits together give two.
                for (const KindLine& kind : kKindLines)
                    if (e.requestFlags & kind.bit) debug(kind.text);
                debug(FormatString("    URL: %s", e.url ? e.url : ""));
                if (e.domain) debug(FormatString("    Domain: %s", e.domain));
                if (e.qualifiedName) debug(FormatString("    District: %s", e.qualifiedName));
                if (e.identity) {
                    TnIdentityCommonName* name = nullptr;
                    if (TnGetIdentityParam(e.identity, TnIdentityParamCommonName, &name) == 0 && name && name->name &&
                        name->length > 0)
                        debug(FormatString("    CommonName: %s", name->name));
                }
                debug(FormatString("    responseCode: %d", e.httpStatus));
                debug(FormatString("    errorCode: %d", e.status));
            }
        }
    } catch (...) {
        // A trace that cannot be written is not worth a failure.
    }
}
