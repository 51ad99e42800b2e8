/*
 * Chooses which recipient of a protected message is to be used for reading it, trying the least
 * troublesome way first. Successive passes look for a decryption key already held, a finished
 * enrolment, a pending enrolment and a district served by a delegated adapter; after that the
 * person is asked to pick. The first candidate accepted ends the search, and its position is
 * written to the slate and, if wanted, to the caller's index. An empty list or a cancelled choice
 * ends in an exception instead.
 */
#include "pluginlib/KrIdentityPicker.h"

#include <list>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrIdentityPrinter.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"

namespace {

// What the passes read of one candidate.
struct Candidate {
    // Null marks an empty slot, which stays in the list so that positions here equal positions in
    // the slate. The pointer is borrowed from the slate.
    TnIdentityObject* handle = nullptr;
    std::string account;   // the common name (the address)
    std::string district;  // the qualified district name
    std::string domain;    // the district's domain
};

}  // namespace

KrIdentityPickerImpl::KrIdentityPickerImpl()
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrIdentityPickerImpl"))
{
}

// index may be null; the slate then carries the result alone. Throws KrEmptyContainerException for
// a null slate or one with no filled slot, and KrUserCancelledException when the person backs out.
void KrIdentityPickerImpl::ChooseIndex(const std::shared_ptr<ToskIdentitySlate>& slate, int32_t* index)
{
    KrScopeLogger trace("KrPluginLib", "KrIdentityPickerImpl::ChooseIndex");
    KrLoggingManager& log = KrLoggingManager::Module();
    auto debug = [&](const std::string& text) {
        if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
    };
    if (!slate) {
        debug("ChooseIndex: Invalid parameter");
        debug("ChooseIndex: pSlate is NULL");
        throw KrEmptyContainerException();
    }
    // Empty slots of the recipient list are never chosen.
    std::vector<Candidate> candidates;
    const std::vector<TnIdentityObject*>& entries = slate->Identities();
    const size_t n = entries.size();
    candidates.resize(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        Candidate& c = candidates[i];
        c.handle = entries[i];
        if (!c.handle) continue;
        any = true;
        c.account = ToskIdentity::CommonNameFromIdentityObject(c.handle);
        c.district = ToskIdentity::DistrictNameFromIdentityObject(c.handle);
        c.domain = ToskIdentity::DistrictDomainName(c.handle);
    }
    if (!any) {
        debug("ChooseIndex: No Active Identities. List empty. Throwing KrEmptyContainerException");
        throw KrEmptyContainerException();
    }
    auto choose = [&](size_t i, const char* why) {
        debug(why);
        slate->SetChosen(static_cast<uint32_t>(i));
        if (index) *index = static_cast<int32_t>(i);
    };
    // A refusal only moves the search on to the next candidate or pass; it does not cancel the
    // choice. Without a user object each candidate counts as accepted.
    auto confirm = [&](const Candidate& c) {
        if (!user_) {
            debug("ChooseIndex: KrUser object is NULL. Choosing this identity.");
            return true;
        }
        if (user_->ConfirmSelectedIdentity(KrBase::WStringFromA(c.account), KrBase::WStringFromA(c.domain)))
            return true;
        debug("ChooseIndex: Identity declined by client");
        return false;
    };

    if (store_) {
        std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
        // This pass runs through the whole list before enrolments are looked at, so a held key in
        // the last slot beats an enrolment in the first.
        for (size_t i = 0; i < n; ++i) {
            if (!candidates[i].handle || !lib) continue;
            std::shared_ptr<ToskIdentity> identity =
                lib->NewIdentityFromEncoding(ToskIdentity::EncodingFromIdentityObject(candidates[i].handle));
            if (identity && store_->HaveDecryptionKeyForIdentity(*identity) && confirm(candidates[i]))
                return choose(i, "ChooseIndex: Use the one with decryption key");
        }

        // n stands for "none yet", as valid positions end at n - 1. With a pending enrolment in
        // slot 0 and a finished one in slot 2, both accepted, third is 0 and second is 2, and slot
        // 2 is chosen.
        size_t second = n;
        size_t third = n;
        for (size_t i = 0; i < n && second == n; ++i) {
            const Candidate& c = candidates[i];
            if (!c.handle) continue;
            KrStored::EnrollmentPtr enrollment =
                store_->FindEnrollment(KrBase::WStringFromA(c.account), KrBase::WStringFromA(c.district));
            if (!enrollment) continue;
            if (!enrollment->IsPending()) {
                // If declined, second stays at n and the loop goes on looking.
                if (confirm(c)) second = i;
            } else if (third != n) {
                debug("ChooseIndex: Third choice exist. Ignoring this identity.");
            } else if (confirm(c)) {
                third = i;
            }
        }
        if (second < n) return choose(second, "ChooseIndex: using the second choice");
        if (third < n) {
            if (user_) {
                KrIdentityPrinterImpl printer;
                printer.SetStored(store_);
                printer.SetUser(user_);
                const std::u16string district =
                    printer.PrintDistrictName(KrBase::WStringFromA(candidates[third].district));
                // A pending enrolment has yet to be completed, so the person is asked once more.
                // Unlike a refusal in confirm, a no here ends the whole choice, and the adapters
                // are not tried.
                if (!user_->ConfirmPendingEnrollment(KrBase::WStringFromA(candidates[third].account), district)) {
                    debug("ChooseIndex: User cancelled third choice");
                    throw KrUserCancelledException();
                }
            }
            return choose(third, "ChooseIndex: user OKed third choice. User it.");
        }
    }

    std::list<std::string> adapters;
    if (std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"")) lib->SharedSecretPatterns(adapters);
    debug("Following delegated adapter districts are available:");
    for (const std::string& name : adapters) debug(FormatString("\t(%s)", name.c_str()));
    if (adapters.empty()) {
        debug("ChooseIndex: No delegated adapters set");
    } else {
        auto listed = [&](const std::string& name) {
            for (const std::string& a : adapters)
                if (a == name) return true;
            return false;
        };
        for (size_t i = 0; i < n; ++i) {
            const Candidate& c = candidates[i];
            if (!c.handle) continue;
            // An adapter may be listed under the qualified district name or under the domain
            // alone; either match will do.
            if ((listed(c.district) && confirm(c)) || (listed(c.domain) && confirm(c)))
                return choose(i, "ChooseIndex: Use the one with a delegated adapter");
        }
    }

    debug("ChooseIndex: Match not found");
    debug("ChooseIndex: No choice but to ask the user");
    if (!user_) {
        debug("ChooseIndex: No User object, so just choose the first one in the list");
        slate->SetChosen(0);
        // -1 tells the caller that no pass found a match, even though the slate has been set to
        // its first entry. Code that uses the index must expect a negative value.
        if (index) *index = -1;
        return;
    }
    KrIdentityPrinter::IdentityPairList pairs;
    // Empty slots go in as empty pairs. Leaving them out would shift the numbering: with slots A,
    // empty, B, a pick of B must come back as 2, not 1.
    for (const Candidate& c : candidates) pairs.emplace_back(c.account, c.district);
    KrIdentityPrinterImpl printer;
    printer.SetStored(store_);
    printer.SetUser(user_);
    printer.SetIdentities(std::move(pairs));
    int picked = -1;
    // A refusal, a negative index and one past the end are all treated as cancelling, so only a
    // position within the slate reaches choose.
    if (!user_->PickIdentityIndex(printer.PrintIdentities(), picked) || picked < 0 ||
        static_cast<size_t>(picked) >= n) {
        debug("ChooseIndex: User cancelled. Throw KrUserCancelledException");
        throw KrUserCancelledException();
    }
    choose(static_cast<size_t>(picked), "ChooseIndex: Use the user selected identity");
}
