#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/CSelectDecryptorIdentityDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/Manager.h"
#include "doccom/ToskIdentityController.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrIdentityPicker.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"

namespace {

// Ends the choice with the unexpected-error box.
struct Unexpected {};

// The identity of a slate entry; an entry without encoding, or one the library cannot make into
// an identity, is unexpected.
std::shared_ptr<ToskIdentity> IdentityAt(const ToskIdentitySlate& slate, uint32_t index, ToskLib& library)
{
    const std::string encoding = slate.EncodingAt(index);
    if (encoding.empty()) throw Unexpected();
    std::shared_ptr<ToskIdentity> identity = library.NewIdentityFromEncoding(encoding);
    if (!identity) throw Unexpected();
    return identity;
}

// The key of the identity made local on this thread (the extraction already runs behind the wait
// dialog). False when the extraction is to end: the failure has been told or the user cancelled.
bool PrepareKey(HWND window, const std::shared_ptr<ToskLib>& library, const std::shared_ptr<KrStored>& store,
                const std::shared_ptr<ToskIdentity>& identity, const KrClassLog& log, bool& cancelled)
{
    using C = ToskIdentityController;
    try {
        C().PrepareIdentityForDecryption(window, library, store, identity);
        return true;
    } catch (const C::NetworkException&) {
        log(KrClassLog::kError, "Network required to obtain the decryption key");
        GlobalTools::ShowNetworkRequiredWarning(window);
    } catch (const C::KeyServerUnreachableException&) {
        log(KrClassLog::kError, "The key server did not answer while obtaining the decryption key");
        GlobalTools::ShowKeyServerNotReachedError(window);
    } catch (const C::MissingParameterException&) {
        log(KrClassLog::kError, "Key server unreachable while obtaining the decryption key");
        GlobalTools::ShowUnreachableServerWarning(window);
    } catch (const C::UntrustedDistrictException&) {
        log(KrClassLog::kError, "Key server not trusted");
        GlobalTools::ShowUntrustedKeyServerWarning(window);
    } catch (const C::UserException&) {
        log(KrClassLog::kDebug, "User cancelled while obtaining the decryption key");
        cancelled = true;
    } catch (...) {
        // No key for the identity, and whatever else the preparation meets.
        log(KrClassLog::kError, "Unexpected error while obtaining the decryption key");
        GlobalTools::ShowUnexpectedError(window);
    }
    return false;
}

}  // namespace

bool CManager::ChooseDecryptionIdentity(ToskFileReader& reader, const std::shared_ptr<ToskLib>& library,
                                        const std::shared_ptr<KrStored>& store, HWND window,
                                        const std::u16string& sourcePath, ExtractWPXResult& result)
{
    const KrClassLog log("KrCOM3.CManager.ExtractWPX");
    // A toolkit failure while the list is read is the caller's to tell.
    auto slate = std::make_shared<ToskIdentitySlate>();
    reader.FillSlate(*slate);
    try {
        log(KrClassLog::kDebug, "Running auto-picker to select decryption identity");
        int32_t index = -1;
        // A choice made while the key store was held is no choice (the keys that were there could
        // not be seen): the person is told who holds the store and the choice is read again at
        // Retry; at Cancel they pick from the list themselves, as they always could.
        for (;;) {
            const std::uint64_t heldBefore = KrStoreHeldFailuresOnThisThread();
            index = -1;
            try {
                KrIdentityPickerImpl picker;
                picker.SetStored(store);
                picker.ChooseIndex(slate, &index);
            } catch (const KrEmptyContainerException&) {
                log(KrClassLog::kError, "No active identity in the recipient list");
                GlobalTools::ShowInvalidLeafvaneError(window, sourcePath);
                return false;
            }
            if (KrStoreHeldFailuresOnThisThread() == heldBefore) break;
            log(KrClassLog::kError,
                "The key store was held by another process while the decrypting identity was chosen");
            if (!GlobalTools::AskRetryBusyKeyStore(window, KrBase::FilenameFromFilepath(sourcePath))) {
                log(KrClassLog::kDebug, "The identity is picked from the list while the key store is busy");
                index = -1;
                break;
            }
        }

        std::shared_ptr<ToskIdentity> identity;
        if (index >= 0) {
            slate->SetChosen(static_cast<uint32_t>(index));
            identity = IdentityAt(*slate, static_cast<uint32_t>(index), *library);
            log(KrClassLog::kDebug, "Auto-picker selected identity: " + identity->CommonName());
            if (!PromptForLocalPasswordIfLocked(window, store)) {
                log(KrClassLog::kDebug, "Could not unlock storage.  User may have cancelled operation.");
                result.cancelled = true;
                return false;
            }
            log(KrClassLog::kDebug, "Obtaining decryption keys");
            if (!PrepareKey(window, library, store, identity, log, result.cancelled)) return false;
        }

        // Every recipient, whoever was chosen: the callers show and edit the whole list.
        CSelectDecryptorIdentityDialog::IdentityList identities;
        const auto count = static_cast<uint32_t>(slate->Identities().size());
        for (uint32_t i = 0; i < count; ++i) {
            std::shared_ptr<ToskIdentity> entry = IdentityAt(*slate, i, *library);
            result.accessList.push_back(KrBase::WStringFromUTF8(entry->CommonName()));
            identities.push_back(std::move(entry));
        }

        if (index < 0) {
            log(KrClassLog::kDebug, "No identity found by auto-picker.  Launching identity selection dialog");
            CSelectDecryptorIdentityDialog dialog(KrBase::FilenameFromFilepath(sourcePath), identities, library, store);
            if (dialog.DoModal(window) == IDCANCEL) {
                log(KrClassLog::kDebug, "User cancelled the identity selection");
                result.cancelled = true;
                return false;
            }
            identity = dialog.ChosenIdentity();
            index = dialog.ChosenIndex();
            if (index < 0 || static_cast<uint32_t>(index) >= count) throw Unexpected();
            slate->SetChosen(static_cast<uint32_t>(index));
        }
        if (!identity) throw Unexpected();
        result.decryptor = identity;
    } catch (const ToskException&) {
        throw;
    } catch (...) {
        log(KrClassLog::kError, "Unexpected error while choosing the decryption identity");
        GlobalTools::ShowUnexpectedError(window);
        return false;
    }
    // The slate is a sorted view of the reader's list: the reader takes the entry's slot.
    reader.SetRecipientIndex(slate->ChosenListIndex());
    return true;
}
