// Opening the header of an existing Office document: which block is the user's, the key behind it,
// and every user's item rebuilt from the blocks.
#include <cstdint>
#include <utility>

#include "baselib/KrBase.h"
#include "doc_log.h"
#include "doccom/CAddOfficeDocumentUserListDialog.h"
#include "doccom/CSelectOfficeDocumentIdentityDialog.h"
#include "doccom/DefaultIdentityController.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/ToskIdentityController.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrIdentityPicker.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "wiped.h"

namespace {

using Ablocks = std::list<std::shared_ptr<KrDocAblock>>;
using A = KrDocAblockController;

// Builds the header's items from its blocks, in header order, around the block the user opened.
class KrDocHeaderItemBuilder {
public:
    // The content key, access key and rights are those found in the chosen block. With nonOwner
    // set, the access key is not used to open other blocks.
    KrDocHeaderItemBuilder(bool nonOwner, std::shared_ptr<ToskLib> library, std::shared_ptr<KrDocAblock> chosen,
                           std::shared_ptr<ToskIdentity> identity, std::u16string contentKey, std::u16string accessKey,
                           std::u16string rights, const KrDocLog& log)
        : library_(std::move(library)),
          chosen_(std::move(chosen)),
          identity_(std::move(identity)),
          contentKey_(std::move(contentKey)),
          accessKey_(std::move(accessKey)),
          rights_(std::move(rights)),
          nonOwner_(nonOwner),
          log_(log)
    {
    }

    // Throws std::exception for a block whose identity cannot be had.
    void AddAblock(const std::shared_ptr<KrDocAblock>& ablock)
    {
        // Compares pointers, not contents. The chosen block must be the very object from the list
        // that is being added; an equal copy would be treated as another user and Current() would
        // stay empty.
        if (ablock == chosen_) {
            current_ = std::make_shared<KrDocHeaderItem>(nonOwner_, library_, identity_, contentKey_, accessKey_,
                                                         rights_, ablock->OuterBits(), ablock->AblockXml());
            items_.push_back(current_);
            return;
        }
        // The identity is needed for the item whether or not the block opens, so a failure here
        // stops the build instead of leaving a user out.
        std::shared_ptr<ToskIdentity> identity = A().IdentityFromEncoding(library_, ablock->Encoding());
        if (!identity) throw std::runtime_error("no identity");
        if (!nonOwner_) {
            // An owner tries to open the block with the access key. An empty result is not an
            // error: the code goes on to the limited item below, so the user stays in the list.
            if (std::shared_ptr<KrDocHeaderItem> item = OwnersItem(*ablock, identity)) {
                items_.push_back(std::move(item));
                return;
            }
            log_.Error("Unreadable ablock of another user; listed without rights.");
        }
        // What a non-owner knows of another user (and an owner of a block that does not open):
        // the outer bits only.
        items_.push_back(std::make_shared<KrDocHeaderItem>(true, library_, identity, contentKey_, u"", u"",
                                                           ablock->OuterBits(), ablock->AblockXml()));
    }

    // Moves the list out, so call it once, after the last AddAblock. Current() stays valid because
    // it holds its own reference to the item.
    KrDocHeader::Items TakeItems() { return std::move(items_); }
    const std::shared_ptr<KrDocHeaderItem>& Current() const { return current_; }

private:
    // The other user's item as the access key opens it; empty when the block does not open or
    // does not belong to this document's keys.
    std::shared_ptr<KrDocHeaderItem> OwnersItem(const KrDocAblock& ablock, const std::shared_ptr<ToskIdentity>& who)
    {
        try {
            KrWipedString accessKey;
            accessKey.bytes = KrBase::Base64DecodeFromWString(accessKey_);
            if (accessKey.bytes.empty()) return nullptr;
            A::AblockValues values =
                A().OpenAblockWithAccessKey(library_, ablock.Encoding(), ablock.EnvelopeText(), accessKey.bytes);
            // A block counts as this document's only if it yields the same content key and has
            // rights. An access key is optional, but if there is one it must equal the owner's. A
            // block that opens with a different content key is therefore refused and listed by its
            // outer bits only.
            if (values.first.empty() || values.first != contentKey_ || values.third.empty() ||
                (!values.second.empty() && values.second != accessKey_)) {
                return nullptr;
            }
            // The false marks an item with known rights, in contrast to the true given to items
            // known only by their outer bits.
            return std::make_shared<KrDocHeaderItem>(false, library_, who, values.first, values.second, values.third,
                                                     ablock.OuterBits(), ablock.AblockXml());
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrDocAblock> chosen_;
    std::shared_ptr<ToskIdentity> identity_;
    // Kept as the texts that came from the block, which allows the direct comparison in
    // OwnersItem; the access key is Base64 and is decoded for each block that is opened.
    std::u16string contentKey_, accessKey_, rights_;
    bool nonOwner_;
    // A reference, so the builder must not outlive the log it was given.
    // CreateDocHeaderFromAblocks keeps both as locals, with the log declared first.
    const KrDocLog& log_;
    KrDocHeader::Items items_;
    // The same object as one of the entries in items_, not a copy, so a change made through either
    // is seen in both.
    std::shared_ptr<KrDocHeaderItem> current_;
};

// The first block, in header order, that the criteria match.
std::shared_ptr<KrDocAblock> FirstMatch(const Ablocks& ablocks, const A::BlockCriteria& criteria)
{
    // Looks only at the encoding and the outer bits, so a block can be matched before any key is
    // at hand.
    for (const auto& ablock : ablocks)
        if (A().MatchesAblock(criteria, ablock->Encoding(), ablock->OuterBits())) return ablock;
    return nullptr;
}

// The owner block the user's default enrolment names, by account and district, then by account;
// else one of the owner blocks as the identity picker chooses among them.
std::shared_ptr<KrDocAblock> ChooseFromStore(const std::shared_ptr<ToskLib>& library,
                                             const std::shared_ptr<KrStored>& store, const Ablocks& ablocks)
{
    // Without a store or a default enrolment there is nothing to choose by; the null result leads
    // the caller to the selection dialog.
    KrStored::EnrollmentPtr enrollment = store ? store->DefaultEnrollment() : nullptr;
    if (!enrollment) return nullptr;
    const std::u16string account = enrollment->AccountName(), district = enrollment->DistrictName();
    // A separate pass comes first so that a block matching account and district wins even when a
    // block matching the account alone stands earlier in the header.
    if (auto found = FirstMatch(ablocks, {library, account, district, dutOwner})) return found;
    if (auto found = FirstMatch(ablocks, {library, account, u"", dutOwner})) return found;
    try {
        // Runs in step with the identity list: both grow by one for each owner block, so a
        // position in one is valid in the other. With a viewer block followed by owner blocks B
        // and C, the candidates are B and C, and position 1 means C although it is the third block
        // in the header.
        std::vector<std::shared_ptr<KrDocAblock>> candidates;
        std::shared_ptr<ToskIdentityList> list = library->NewIdentityList();
        const A::BlockCriteria owners(library, u"", u"", dutOwner);
        for (const auto& ablock : ablocks) {
            if (!A().MatchesAblock(owners, ablock->Encoding(), ablock->OuterBits())) continue;
            list->Add(A().IdentityFromEncoding(library, ablock->Encoding()));
            candidates.push_back(ablock);
        }
        if (candidates.empty()) return nullptr;
        auto slate = std::make_shared<ToskIdentitySlate>();
        slate->SetIdentityList(list->Handle());
        KrIdentityPickerImpl picker;
        picker.SetStored(store);
        // The negative start value means no choice, so a picker that leaves it untouched ends in a
        // null result.
        int32_t index = -1;
        picker.ChooseIndex(slate, &index);
        if (index < 0) return nullptr;
        slate->SetChosen(static_cast<uint32_t>(index));
        // The picker's index refers to the slate. The slate turns it into a position in the
        // identity list, and that is what fits candidates.
        const uint32_t position = slate->ChosenListIndex();
        // The bounds test keeps a position outside the list from reading past the vector; it
        // counts as no choice.
        return position < candidates.size() ? candidates[position] : nullptr;
    } catch (...) {
        // No automatic choice: the dialog asks.
        return nullptr;
    }
}

// The automatic choice. One made while the key store was held is no choice (the default enrolment
// and the keys that were there could not be read): the person is told who holds the store and the
// choice is made again at Retry; at Cancel the dialog asks, as it always could.
std::shared_ptr<KrDocAblock> ChooseAutomatically(HWND parent, const std::shared_ptr<ToskLib>& library,
                                                 const std::shared_ptr<KrStored>& store, const Ablocks& ablocks,
                                                 const KrDocLog& log)
{
    for (;;) {
        // ChooseFromStore swallows its exceptions, so a held store cannot be told from its result.
        // The counter shows it instead: 4 before and 4 after means the choice stands, 4 before and
        // 5 after means a read failed in between and the choice is not trusted.
        const std::uint64_t heldBefore = KrStoreHeldFailuresOnThisThread();
        std::shared_ptr<KrDocAblock> chosen = ChooseFromStore(library, store, ablocks);
        // Returns null as well when the store was readable but no block fitted, and then nobody is
        // asked to retry.
        if (KrStoreHeldFailuresOnThisThread() == heldBefore) return chosen;
        log.Error("The key store was held by another process while the user's block was chosen.");
        // The host hands the header over as a stream: the document's name is not known here.
        if (!GlobalTools::AskRetryBusyKeyStore(parent, u"")) {
            log.Detail("The user's block is chosen in the dialog while the key store is busy.");
            return nullptr;
        }
    }
}

// Runs the add-users dialog in the mode; IDOK goes back to the caller, whatever else is thrown.
void RunUserListDialog(CAddOfficeDocumentUserListDialog& dialog, HWND parent, const KrDocLog& log)
{
    // The caller owns the dialog and reads its results afterwards. Since only IDOK returns
    // normally, it never reads them from a cancelled or failed dialog.
    const INT_PTR code = dialog.DoModal(parent);
    if (code == IDOK) return;
    if (code == IDCANCEL) {
        log.Detail("User cancelled from AddOfficeDocumentUserListDialog.");
        throw KrDocHeaderController::UserException();
    }
    log.Error("Error returned from AddOfficeDocumentUserListDialog.");
    throw KrDocHeaderController::UnexpectedException();
}

}  // namespace

// Makes the header for a document that has none yet: the default identity becomes its single
// owner, and the dialog then lets the person add users. Throws UserException on cancel at either
// step and UnexpectedException when an identity, header or dialog result is missing or wrong.
std::shared_ptr<KrDocHeader> KrDocHeaderController::CreateDocHeader(HWND parent, std::shared_ptr<ToskLib> library,
                                                                    std::shared_ptr<KrStored> store) const
{
    KrDocTrace trace("KrCOM3.KrDocHeaderController.CreateDocHeader");
    const KrDocLog& log = trace.Log();
    std::shared_ptr<ToskIdentity> owner;
    {
        // The controller lives only in this block and is gone before the next dialog opens; owner
        // keeps the identity alive beyond it.
        DefaultIdentityController defaults(parent, library, store);
        if (!defaults.GetDefaultIdentity()) {
            log.Detail("User cancelled DefaultIdentityController.");
            throw UserException();
        }
        owner = defaults.GetIdentity();
    }
    if (!owner) {
        log.Error("Default identity is NULL.");
        throw UnexpectedException();
    }
    // Must come before the dialog is built, because library is moved into the dialog and is empty
    // afterwards.
    std::shared_ptr<KrDocHeader> preliminary = CreateDocHeaderWithSingleOwner(library, owner);
    if (!preliminary) {
        log.Error("Preliminary docheader is NULL");
        throw UnexpectedException();
    }
    CAddOfficeDocumentUserListDialog dialog(1, std::move(preliminary), std::move(store), std::move(library));
    RunUserListDialog(dialog, parent, log);
    trace.Exit();
    return dialog.GetDocHeader();
}

// Returns the dialog's remove-encryption flag together with its header. Cancel and errors leave
// through the exceptions of RunUserListDialog, so a returned pair means the person confirmed.
std::pair<bool, std::shared_ptr<KrDocHeader>> KrDocHeaderController::EditDocHeader(
    HWND parent, std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store,
    std::shared_ptr<KrDocHeader> header) const
{
    KrDocTrace trace("KrCOM3.KrDocHeaderController.EditDocHeader");
    CAddOfficeDocumentUserListDialog dialog(0, std::move(header), std::move(store), std::move(library));
    RunUserListDialog(dialog, parent, trace.Log());
    trace.Exit();
    return {dialog.GetRemoveEncryption(), dialog.GetDocHeader()};
}

// Chooses a block, gets its key ready, opens it and rebuilds the items from the blocks.
// RepeatException stays inside and starts another round; UserException, UnexpectedException and
// MalformedHeaderException go to the caller. Returns the header together with the content key.
std::pair<std::shared_ptr<KrDocHeader>, std::u16string> KrDocHeaderController::CreateDocHeaderFromAblocks(
    HWND parent, std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store, Ablocks ablocks,
    std::u16string headerXml) const
{
    KrDocTrace trace("KrCOM3.KrDocHeaderController.CreateDocHeaderFromAblocks");
    const KrDocLog& log = trace.Log();
    using C = ToskIdentityController;
    for (int repeat = 0;; ++repeat) {
        try {
            std::shared_ptr<KrDocAblock> chosen;
            // The automatic choice is made in the first round only. Repeating it after a failure
            // would pick the same block again and never give the person a chance to select
            // another.
            if (repeat == 0) chosen = ChooseAutomatically(parent, library, store, ablocks, log);
            if (!chosen) {
                CSelectOfficeDocumentIdentityDialog dialog(library, ablocks);
                const INT_PTR code = dialog.DoModal(parent);
                // Cancelling here is the person's way out of the loop; cancelling the key
                // preparation below only comes back to this dialog.
                if (code == IDCANCEL) {
                    log.Detail("SelectOfficeDocumentIdentityDialog was cancelled.");
                    throw UserException();
                }
                if (code != IDOK) {
                    log.Error("SelectOfficeDocumentIdentityDialog returned error.");
                    throw UnexpectedException();
                }
                // Has to be one of the objects in ablocks, since the builder finds the chosen
                // block by comparing pointers.
                chosen = dialog.ChosenAblock();
                if (!chosen) {
                    log.Error("Selected Ablock is null.");
                    throw UnexpectedException();
                }
            }

            std::shared_ptr<ToskIdentity> identity = A().IdentityFromEncoding(library, chosen->Encoding());
            if (!identity) {
                log.Error("Selected ToskIdentity is null.");
                throw UnexpectedException();
            }
            try {
                // Must succeed before OpenAblock, which needs the identity's key. Failures that
                // another identity or a later try may avoid become RepeatException, most of them
                // after a message; anything unknown ends the whole operation.
                C().PrepareIdentityForDecryptionWithProgress(parent, library, store, identity);
            } catch (const C::UserException&) {
                log.Detail("User cancelled while preparing selected identity for decryption.");
                // No message is shown, because the person cancelled and knows why the selection
                // appears again.
                throw RepeatException();
            } catch (const C::NoKeyForIdentityException& e) {
                log.Error("Server refused service while preparing selected identity for decryption.");
                GlobalTools::ShowUnsupportedIdentityError(parent, e.identityName);
                throw RepeatException();
            } catch (const C::NetworkException&) {
                log.Error("Network unplugged while preparing selected identity for decryption.");
                GlobalTools::ShowNetworkRequiredWarning(parent);
                throw RepeatException();
            } catch (const C::MissingParameterException&) {
                log.Error("Missing Public Parameters for selected identity and the key server cannot be reached.");
                GlobalTools::ShowUnreachableServerWarning(parent);
                throw RepeatException();
            } catch (const C::UntrustedDistrictException&) {
                log.Error("Missing CA for key server.");
                GlobalTools::ShowUntrustedKeyServerWarning(parent);
                throw RepeatException();
            } catch (const C::KeyServerUnreachableException&) {
                log.Error("We cannot reach the key server, but the network is working.");
                GlobalTools::ShowMessage(parent, IDS_KEY_SERVER_NOT_REACHED, IDS_KEY_SERVER_NOT_REACHED_TITLE,
                                         MB_OK | MB_ICONERROR);
                throw RepeatException();
            } catch (const RepeatException&) {
                // Passes on a repeat request that comes out of the call itself; the general
                // handler below would otherwise be able to turn it into UnexpectedException.
                throw;
            } catch (const std::exception&) {
                log.Error("Unexpected error while preparing selected identity for decryption.");
                throw UnexpectedException();
            }

            A::AblockValues values;
            try {
                // From here on no failure leads to another round: a damaged block, a cancel and
                // any other error are each translated into this controller's own exception and end
                // the call.
                values = A().OpenAblock(library, chosen->EnvelopeText());
            } catch (const A::MalformedAblockException&) {
                log.Error("Invalid ablock.");
                throw MalformedHeaderException();
            } catch (const A::UserException&) {
                log.Detail("Cancel in ablock controller.");
                throw UserException();
            } catch (const A::AnyException&) {
                log.Error("Unexpected error in ablock controller.");
                throw UnexpectedException();
            }
            // The only one of the three references that is not const, because the content key is
            // moved into the result at the end.
            std::u16string& contentKey = values.first;
            const std::u16string& accessKey = values.second;
            const std::u16string& rights = values.third;
            if (contentKey.empty() || rights.empty()) {
                log.Error("No keys or rights from ablock controller.");
                throw MalformedHeaderException();
            }
            bool nonOwner = true;
            // The rights come from inside the envelope and overrule the outer bits. A block chosen
            // automatically as an owner's can therefore still turn out to be a non-owner's.
            if (DocUserTypeFromRights(rights) == dutOwner) {
                // An owner must have the access key, because the builder opens the other users'
                // blocks with it. For a non-owner an empty one is accepted.
                if (accessKey.empty()) {
                    log.Error("No escrow in selected ablock.");
                    throw MalformedHeaderException();
                }
                nonOwner = false;
            }

            // The builder takes copies of the three texts, so contentKey is still whole when it is
            // returned.
            KrDocHeaderItemBuilder builder(nonOwner, library, chosen, identity, contentKey, accessKey, rights, log);
            try {
                // Going through the blocks in their order keeps the items in header order. One
                // block without an identity makes the whole header malformed.
                for (const auto& ablock : ablocks) builder.AddAblock(ablock);
            } catch (const std::exception&) {
                log.Error("Unable to parse ablocks.");
                throw MalformedHeaderException();
            }
            std::shared_ptr<KrDocHeader> header;
            try {
                std::shared_ptr<KrDocHeaderItem> current = builder.Current();
                // Moving headerXml inside the loop is possible because no later step asks for
                // another round: a failure here throws UnexpectedException.
                header = std::make_shared<KrDocHeader>(nonOwner, library, builder.TakeItems(), std::move(current),
                                                       std::move(headerXml));
            } catch (const std::exception&) {
                log.Error("new KrDocHeader failed.");
                throw UnexpectedException();
            }
            trace.Exit();
            return {std::move(header), std::move(contentKey)};
        } catch (const RepeatException&) {
            // The dialog asks again.
        }
    }
}
