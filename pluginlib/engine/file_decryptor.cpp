/*
 * Decrypts a protected file, known by its name, into an output stream and returns a usable form of
 * the name stored inside. Failures end in an empty result and a log entry, and for damaged or
 * invalid files also in a text for the user in errorDetail_. A pending key download is the
 * exception: it leaves as ExceptionRedirectFromKeyServer.
 */
#include "pluginlib/KrFileDecryptor.h"

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "engine_common.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/ToskException.h"
#include "tn/status.h"

KrFileDecryptorImpl::KrFileDecryptorImpl()
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrFileDecryptorImpl"))
{
}

std::u16string KrFileDecryptorImpl::DecryptToOutputStream(const std::shared_ptr<KrOutputStream>& output)
{
    KrScopeLogger trace("KrPluginLib", "KrFileDecryptorImpl::DecryptToOutputStream");
    const krengine::ClassLog log(logger_);
    std::u16string result;
    log.Debug("DecryptToOutputStream: Checking file format...");
    const krengine::ProtectedForm form = krengine::FormOfName(inputName_);
    if (form == krengine::ProtectedForm::kNone || !input_ || !output) {
        log.Debug("DecryptToOutputStream: Not a protected file name, or no streams. Nothing to do.");
        return result;
    }
    try {
        const std::string inner = krengine::ReadProtected(form, store_, user_, input_, output, log);
        result = KrSafeFileName(KrBase::WStringFromUTF8(inner));
    } catch (const ToskException& e) {
        const int code = e.Code();
        if (code == TN_ERROR_ASYNC_DOWNLOAD) {
            log.Info("DecryptToOutputStream: Async Auth exception caught. Throwing ExceptionRedirectFromKeyServer");
            // Thrown from inside a handler, this is not caught by the catch (...) below and does
            // reach the caller.
            throw ExceptionRedirectFromKeyServer(e);
        }
        // The test covers a whole run of status codes, both ends included, so it depends on their
        // order in tn/status.h.
        if (code >= TN_ERROR_INVALID_POSTVANE_OBJ && code <= TN_ERROR_INVALID_QLN_MSG) {
            log.Error(FormatString("DecryptToOutputStream: Invalid protected object. Status code = %d", code));
            if (user_) errorDetail_ = user_->InvalidSecureObjectText();
        } else {
            log.Error(FormatString("DecryptToOutputStream: Caught ToskException. Status code = %d", code));
        }
    } catch (const KrMessageCorruptException&) {
        // By now the output has already received bytes; the empty result tells the caller not to
        // use them.
        log.Error("DecryptToOutputStream: The content does not match its signature: the file is damaged.");
        if (user_) errorDetail_ = user_->InvalidSecureObjectText();
    } catch (...) {
        log.Error("DecryptToOutputStream: Unknown exception caught.");
    }
    return result;
}
