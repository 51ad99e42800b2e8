/*
 * Ties toolkit contexts to their library and turns toolkit failures into ToskException. Install
 * sets a context on the library context, and LibCtx hands that library context out. The error,
 * policy and certificate contexts configure their handle while being constructed and call Disown
 * before throwing if that fails. ToskError also serves ToskException, which fills its error stack
 * through ErrorStack while it is itself being built, so that path must not throw.
 */
#include "pluginlib/ToskContext.h"

#include <string>
#include <utility>

#include "baselib/KrLogging.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "tn/status.h"

void ToskContext::InstallInLibCtx(const std::shared_ptr<ToskLib>&) {}

// The shared_ptr taken here ends on return, so the raw pointer does not keep the library alive;
// the caller needs its own hold on it.
TnLibCtx* ToskContext::LibCtx(LONG logger) const
{
    std::shared_ptr<ToskLib> lib = Library();
    if (!lib) throw ToskException(TN_ERROR_INVALID_LIB_CTX, logger);
    return lib->LibCtx();
}

void ToskContext::Install(const std::shared_ptr<ToskLib>& lib, TnParamFunction param, void* handle)
{
    const int status = TnSetLibCtxParam(lib->LibCtx(), param, handle);
    if (status != 0) throw ToskException(status, lib->Logger());
}

std::string ToskRandom::GenerateBytes(uint32_t count)
{
    if (count == 0) throw ToskException(TN_ERROR_INVALID_INPUT_LENGTH, 0);
    // The toolkit writes straight into the string's storage. The result is binary and may contain
    // NUL bytes, so use its size() and not its C string length.
    std::string bytes(count, '\0');
    const int status = TnGenerateRandomBytes(Handle(), reinterpret_cast<unsigned char*>(bytes.data()), count);
    if (status != 0) throw ToskException(status, 0);
    return bytes;
}

ToskError::ToskError(TnErrorCtx* handle, const std::shared_ptr<ToskLib>& lib) : ToskHandleContext(handle, lib)
{
    try {
        logger_ = KrLoggingManager::Module().GetLogger("KrPluginLib.ToskError");
        // ToskException stays silent for these five statuses too; keep both lists in step. The
        // array is a member because info only points to it.
        excluded_ = {TN_ERROR_BUFFER_TOO_SMALL, TN_ERROR_CHOOSE_RECIPIENT, TN_ERROR_ASYNC_DOWNLOAD,
                     TN_ERROR_DOWNLOAD_PENDING, TN_ERROR_DOWNLOAD_PREVIOUS};
        TnExcludedErrors info{excluded_.data(), static_cast<uint32_t>(excluded_.size())};
        const int status = TnSetErrorCtxParam(handle, TnErrorCtxParamExcludedErrors, &info);
        if (status != 0) throw ToskException(status, logger_);
    } catch (...) {
        // The base part is complete by now and its destructor runs during unwinding, so Disown has
        // to come before the rethrow.
        Disown();
        throw;
    }
}

void ToskError::ErrorStack(std::list<std::list<std::string>>& out) const noexcept
{
    try {
        uint32_t count = 0;
        if (TnGetErrorCtxEntryCount(Handle(), &count) != 0) return;
        for (uint32_t index = 0; index < count; ++index) {
            TnErrorList* list = nullptr;
            if (TnGetErrorCtxEntry(Handle(), index, &list) != 0 || !list || list->count == 0 || !list->entries)
                continue;
            std::list<std::string> lines;
            for (uint32_t i = 0; i < list->count; ++i) {
                const TnErrorEntry& e = list->entries[i];
                std::string line = "[";
                line += e.nameText ? e.nameText : "Unknown Error.";
                line += "] ";
                line += e.function ? e.function : "";
                line += " - ";
                line += e.detail ? e.detail : "No Description.";
                line += " : ";
                line += e.file ? e.file : "Unknown File Name";
                line += "(";
                line += e.line != 0 ? std::to_string(e.line) : std::string("*");
                line += ").";
                lines.push_back(std::move(line));
            }
            out.push_back(std::move(lines));
        }
    } catch (...) {
        // The stack is an explanation, never a second failure.
    }
}

ToskPolicy::ToskPolicy(TnPolicyCtx* handle, std::string xml, const std::shared_ptr<ToskLib>& lib)
    : ToskHandleContext(handle, lib), xml_(std::move(xml))
{
    int32_t strict = 0;
    const int status = TnSetPolicyParam(handle, TnPolicyParamStrictParamCheck, &strict);
    if (status != 0) {
        Disown();
        throw ToskException(status, 0);
    }
}

namespace {

// Returns true only when out was set; on false or a throw, out keeps its old value.
bool PolicyText(TnPolicyCtx* policy, TnParamFunction param, const char* loggerName, std::string& out)
{
    const LONG logger = KrLoggingManager::Module().GetLogger(loggerName);
    const char* text = nullptr;
    const int status = TnGetPolicyParam(policy, param, &text);
    // Tested before the general check because a policy without this value is a normal answer, and
    // building a ToskException could log an error stack.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE) return false;
    if (status != 0) throw ToskException(status, logger);
    if (!text) return false;
    out = text;
    return true;
}

}  // namespace

bool ToskPolicy::GetBrandNameFromPolicy(std::string& out) const
{
    return PolicyText(Handle(), TnPolicyParamBrand, "ToskPolicy::GetBrandNameFromPolicy", out);
}

bool ToskPolicy::GetBrandLocaleFromPolicy(std::string& out) const
{
    return PolicyText(Handle(), TnPolicyParamLocale, "ToskPolicy::GetBrandLocaleFromPolicy", out);
}

ToskCertVerify::ToskCertVerify(TnCertVerifyCtx* handle, const std::shared_ptr<ToskLib>& lib)
    : ToskHandleContext(handle, lib)
{
    // The mode leads a record whose further fields stay 0.
    uint32_t info[4] = {TN_CERT_VERIFY_DISTRICT_STRICT, 0, 0, 0};
    const int status = TnSetCertVerifyParam(handle, TnCertVerifyParamCurrentDistrictCheck, info);
    if (status != 0) {
        Disown();
        throw ToskException(status, 0);
    }
}
