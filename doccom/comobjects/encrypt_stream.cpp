// The stream encryption driver: identities prepared, then the clear stream written as a protected
// file, every failure told once and ended in GlobalTools::Cancel.
#include <exception>
#include <limits>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/IStreamDevices.h"
#include "doccom/KrWPXFromClear.h"
#include "doccom/ToskIdentityController.h"
#include "platform/inet.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/ToskException.h"
#include "tn/status.h"

namespace {

using C = ToskIdentityController;

// A connection that is configured but marked offline counts as absent. ShowWriterFailure asks this
// only after a failure, to choose between blaming the server and blaming the user's network.
bool InternetConnected()
{
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) && !(flags & INTERNET_CONNECTION_OFFLINE);
}

}  // namespace

namespace GlobalTools {

// Recipients are prepared before the encryptor, and a failure of either ends in Cancel after its
// own box. A user's cancellation is only logged, since the user already knows of it. A caller that
// gets the list back can therefore rely on both preparations having succeeded, and one that
// catches Cancel has no message left to show.
std::list<std::shared_ptr<ToskIdentity>> PrepareIdentitiesForEncryptionAndShowErrors(
    HWND owner, const std::shared_ptr<ToskLib>& library, const std::shared_ptr<KrStored>& store,
    const std::shared_ptr<ToskIdentity>& encryptor, const std::list<std::u16string>& addresses)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.GlobalTools.PrepareIdentitiesForEncryptionAndShowErrors", 4);
    log.Write("Called");
    std::list<std::shared_ptr<ToskIdentity>> decryptors;
    try {
        decryptors = C().getToskIdentitiesFederated(owner, library, store, addresses);
    } catch (const C::UserException&) {
        log.WriteAt(5, "User cancelled in ToskIdentityController::getToskIdentitiesFederated.");
        throw Cancel();
    } catch (const C::NoDistrictException& e) {
        log.WriteAt(2, "NoDistrictForEmail exception from ToskIdentityController::getToskIdentitiesFederated:" +
                           KrBase::UTF8StringFromW(e.emailAddress));
        ShowNoDistrictForUserError(owner, e.emailAddress);
        throw Cancel();
    } catch (const C::NetworkException&) {
        log.WriteAt(2, "Network exception from ToskIdentityController::getToskIdentitiesFederated.");
        ShowNetworkRequiredWarning(owner);
        throw Cancel();
    } catch (const C::KeyServerUnreachableException&) {
        log.WriteAt(2, "The key server did not answer ToskIdentityController::getToskIdentitiesFederated.");
        ShowKeyServerNotReachedError(owner);
        throw Cancel();
    } catch (...) {
        // This handler takes whatever the typed ones above do not. A Cancel thrown by one of them
        // does not land here, because handlers of one try block do not catch each other's
        // exceptions, so a second box cannot follow the first.
        log.WriteAt(2, "Unexpected error from getToskIdentitiesFederated.");
        ShowUnexpectedError(owner);
        throw Cancel();
    }
    log.WriteAt(5, "Decryptor identities were prepared.");

    bool prepared = false;
    try {
        prepared = C().PrepareIdentityForEncryption(owner, library, store, encryptor);
    } catch (const C::UserException&) {
        log.WriteAt(5, "User cancelled in ToskIdentityControl::PrepareIdentityForEncryption.");
        throw Cancel();
    } catch (const C::NoKeyForIdentityException& e) {
        log.WriteAt(2, "No-key-for-identity error from ToskIdentityControl::PrepareIdentityForEncryption.");
        ShowUnsupportedIdentityError(owner, e.identityName);
        throw Cancel();
    } catch (const C::NetworkException&) {
        log.WriteAt(2, "Network error from ToskIdentityControl::PrepareIdentityForEncryption.");
        ShowNetworkRequiredWarning(owner);
        throw Cancel();
    } catch (const C::KeyServerUnreachableException&) {
        log.WriteAt(2, "The key server did not answer ToskIdentityControl::PrepareIdentityForEncryption.");
        ShowKeyServerNotReachedError(owner);
        throw Cancel();
    } catch (const C::MissingParameterException&) {
        log.WriteAt(2, "Missing parameters error from ToskIdentityControl::PrepareIdentityForEncryption.");
        ShowUnreachableServerWarning(owner);
        throw Cancel();
    } catch (const C::UntrustedDistrictException&) {
        log.WriteAt(2, "Missing CA for key server.");
        ShowUntrustedKeyServerWarning(owner);
        throw Cancel();
    } catch (...) {
        log.WriteAt(2, "Unexpected error from ToskIdentityControl::PrepareIdentityForEncryption.");
        ShowUnexpectedError(owner);
        throw Cancel();
    }
    // A plain false brings no reason with it, so it is told as an unexpected error. The test
    // stands after the try block: inside it, the Cancel thrown here would be caught by the
    // catch-all and a second box shown.
    if (!prepared) {
        log.WriteAt(2, "ToskIdentityControl::PrepareIdentityForEncryption return false.");
        ShowUnexpectedError(owner);
        throw Cancel();
    }
    log.WriteAt(5, "Encryptor identity was prepared.");
    return decryptors;
}

// Sorts a stored exception by rethrowing it into typed handlers. `failure` must not be null, as
// std::rethrow_exception requires. The function returns after its box, and leaves it to the caller
// to throw Cancel.
void ShowWriterFailure(HWND owner, std::exception_ptr failure)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.GlobalTools.EncryptIStreamToWPXIStream", 4);
    try {
        std::rethrow_exception(failure);
    } catch (const KrUserCancelledException&) {
        log.WriteAt(5, "User cancelled in KrWPXFromCLEAR::SetWPXWritten.");
    } catch (const ToskException& e) {
        // The same code can come from a missing network or from a server that cannot be found, so
        // the connection state decides which warning is shown.
        if (e.Code() == TN_ERROR_UNKNOWN_DISTRICT) {
            log.WriteAt(2, "TN_ERROR_UNKNOWN_DISTRICT caught from KrWPXFromCLEAR::SetWPXWritten.");
            if (InternetConnected()) {
                log.WriteAt(5, "Network is reachable.");
                ShowUnreachableServerWarning(owner);
            } else {
                log.WriteAt(5, "Network is unreachable.");
                ShowNetworkRequiredWarning(owner);
            }
        } else if (e.Code() == TN_ERROR_NETWORK_CONNECT || e.Code() == TN_ERROR_URL) {
            log.WriteAt(2, "TN_ERROR_URL or TN_ERROR_NETWORK_CONNECT caught from KrWPXFromCLEAR::SetWPXWritten.");
            // With the network there, the key server is what does not answer.
            if (InternetConnected()) {
                ShowKeyServerNotReachedError(owner);
            } else {
                ShowNetworkRequiredWarning(owner);
            }
        } else {
            // The numeric code goes to the log alone; the box for it is the general one.
            log.WriteAt(2, "ToskException from KrWPXFromCLEAR::SetWPXWritten: " + std::to_string(e.Code()));
            ShowUnexpectedError(owner);
        }
    } catch (...) {
        log.WriteAt(2, "Unexpected error from KrWPXFromClear::SetWPXWritten.");
        ShowUnexpectedError(owner);
    }
}

// Success is the only value returned, as true; the failures handled here leave as Cancel.
// `destination` takes no part in the writing: it only selects and fills the box for a full disk,
// and may be empty. After a failure `target` may already hold part of the output.
bool EncryptIStreamToWPXIStream(HWND owner, const std::shared_ptr<ToskLib>& library,
                                const std::shared_ptr<KrStored>& store, const std::shared_ptr<ToskIdentity>& encryptor,
                                const std::list<std::u16string>& addresses, const std::u16string& clearFileName,
                                IStream* source, IStream* target, const std::u16string& destination)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.GlobalTools.EncryptIStreamToWPXIStream", 4);
    log.Write("Called");
    std::list<std::shared_ptr<ToskIdentity>> decryptors =
        PrepareIdentitiesForEncryptionAndShowErrors(owner, library, store, encryptor, addresses);
    log.WriteAt(5, "Decryptor and encryptor identities are read.");

    IStreamInput input(source);
    log.WriteAt(5, "Source io::stream is ready.");
    // These figures serve three times: as the length given to the writer, as the room needed when
    // a full disk is suspected, and as the state that ShowIfSourceChanged compares with later.
    // STATFLAG_NONAME keeps the stream from allocating a name that would have to be freed.
    STATSTG stat{};
    // The protected-file format stores the length in 32 bits: a longer source cannot be written.
    if (!source || source->Stat(&stat, STATFLAG_NONAME) != S_OK ||
        stat.cbSize.QuadPart > std::numeric_limits<uint32_t>::max()) {
        // A null source, a failed Stat and an oversized source share this exit. A length of
        // 4294967295 bytes still passes; 4294967296 is refused, so the cast to uint32_t below
        // cannot cut anything off.
        log.WriteAt(2, "Unexpected error from IStream::Stat.");
        ShowUnexpectedError(owner);
        throw Cancel();
    }
    log.WriteAt(5, "Source length is ready.");
    IStreamOutput output(target);
    log.WriteAt(5, "Target io::stream is ready.");

    try {
        // The writer takes over the recipient list, which must not be used after this. It lives
        // inside the try block, so it is already destroyed when the handler below looks at the
        // target.
        KrWPXFromClear writer(encryptor, store, std::move(decryptors), &input,
                              static_cast<uint32_t>(stat.cbSize.QuadPart), clearFileName, &output, {}, {});
        writer.Run(true);
        // Flushing belongs inside the try block, so that an exception from the last buffered bytes
        // is sorted like one from the writing itself.
        output.flush();
    } catch (...) {
        // The error code is taken before anything else in the handler, because the calls that
        // follow may overwrite it.
        const DWORD error = GetLastError();
        STATSTG written{};
        std::u16string path;
        // The default Stat flag asks for the name, which the caller must free with CoTaskMemFree.
        // A target without a name leaves `path` empty, and the search for a full disk is then
        // skipped.
        if (target && SUCCEEDED(target->Stat(&written, STATFLAG_DEFAULT)) && written.pwcsName) {
            path = written.pwcsName;
            CoTaskMemFree(written.pwcsName);
        }
        // A disk without room for the protected file says nothing of the file or the servers.
        bool writeFailed = true, cancelled = false;
        // Rethrowing here only classifies the exception. Once the inner handler ends, the outer
        // exception is current again, which is why std::current_exception() below still hands the
        // original to ShowWriterFailure. Whatever is neither a cancellation nor a ToskException
        // stays marked as a failed write.
        try {
            throw;
        } catch (const KrUserCancelledException&) {
            writeFailed = false;
            cancelled = true;
        } catch (const ToskException&) {
            writeFailed = false;
        } catch (...) {
        }
        if (writeFailed && !path.empty() && FailedForSpace(error, path, stat.cbSize.QuadPart)) {
            log.WriteAt(2, "The disk of the temporary files is full.");
            // Without a destination the temporary file is the only name that can be given to the
            // user.
            if (destination.empty()) {
                ShowMoveFileErrors(owner, ERROR_DISK_FULL, path);
            } else {
                ShowTemporariesFullError(owner, path, destination);
            }
        } else if (cancelled || !ShowIfSourceChanged(owner, source, stat)) {
            // A cancellation comes here without the source being compared, so it ends in a log
            // line and no box. Other failures arrive only when ShowIfSourceChanged has shown
            // nothing.
            ShowWriterFailure(owner, std::current_exception());
        }
        throw Cancel();
    }
    log.WriteAt(5, "WPX IStream is ready.");
    return true;
}

}  // namespace GlobalTools
