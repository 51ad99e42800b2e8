// Evaluating a rule set for one message, the envelope it is given, the directory callbacks and the
// owner class.
#include <cstdlib>
#include <cstring>
#include <new>

#include "rules_internal.h"

namespace {

using namespace tgrules;

// This value does not fit a signed 32-bit integer, so the cast makes it negative. In this file
// only TgPolicyHandle::Apply returns it, for bad arguments; its other failures come back as kTg
// statuses.
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);

// Allocates with malloc because the free functions below release these strings with std::free.
// Gives null when memory runs out; text itself must not be null.
char* Copy(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

// Folds only the ASCII letters a to z, whatever the locale; other bytes must be equal as they
// stand. The length test comes first, so b[i] stays in range.
bool SameIgnoringCase(const char* a, const std::string& b)
{
    const size_t size = std::strlen(a);
    if (size != b.size()) return false;
    for (size_t i = 0; i < size; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool AnyPatternHits(const Match& match, const char* value)
{
    if (!value) return false;
    for (const Pattern& pattern : match.patterns)
        if (pattern.Matches(value)) return true;
    return false;
}

// No: 0, yes: 1, undecided: 2.
enum { kNo = 0, kYes = 1, kUndecided = 2 };

// Lives for one TgPolicyApply call and copies nothing: the policy and the inputs must outlast it.
class Evaluation {
public:
    Evaluation(const TgPolicy& policy, const TgEnvelope* envelope, const TgHeaderAddresses* addresses,
               const char* subject, const TgHeaderTable* headers)
        : policy_(policy), envelope_(envelope), addresses_(addresses), subject_(subject), headers_(headers)
    {
    }

    // The first matching rule, or none; a directory callback's error status in `status`.
    const Rule* FirstMatch(int& status)
    {
        status = kTgOk;
        for (const Rule& rule : policy_.rules) {
            // A rule without matches applies to every message that reaches it; another one needs
            // at least one yes.
            bool matches = rule.matches.empty();
            bool decided = true;
            for (const Match& match : rule.matches) {
                int result = kNo;
                if (!Evaluate(match, result, status)) {
                    decided = false;  // the input this match needs was not given
                    break;
                }
                // Envelope returns kNo together with a callback's error, so the status is looked
                // at before the result. Otherwise a failed lookup would pass for a plain miss and
                // a later rule could win.
                if (status != kTgOk) return nullptr;
                if (result == kNo) {
                    decided = false;
                    break;
                }
                // Undecided neither fails the rule nor satisfies it: yes with undecided matches,
                // undecided alone does not, and one no has already ended the loop.
                matches = matches || result == kYes;
            }
            if (decided && matches) return &rule;
        }
        return nullptr;
    }

private:
    // False when the match's input was not given to the evaluation.
    bool Evaluate(const Match& match, int& result, int& status)
    {
        switch (match.kind) {
            case kEnvFrom:
                // A missing sender counts as a plain no, while missing header input returns false.
                // FirstMatch drops the rule in both cases.
                if (!envelope_ || !envelope_->sender) {
                    result = kNo;
                    return true;
                }
                // The single sender is passed as an array of one, so that Envelope serves senders
                // and recipients alike.
                result = Envelope(match, &envelope_->sender, 1, status);
                return true;
            case kEnvTo:
                if (!envelope_ || envelope_->count <= 0) {
                    result = kNo;
                    return true;
                }
                result = Envelope(match, envelope_->recipients, envelope_->count, status);
                return true;
            case kHdrFrom:
                if (!addresses_) return false;
                result = AnyPatternHits(match, addresses_->from) ? kYes : kNo;
                return true;
            case kHdrTo:
                if (!addresses_) return false;
                result = kNo;
                // One address that hits is enough, so the loop stops at the first.
                for (int i = 0; i < addresses_->toCount && result == kNo; ++i)
                    if (addresses_->to && AnyPatternHits(match, addresses_->to[i])) result = kYes;
                return true;
            case kHdrSubject:
                if (!subject_) return false;
                // The condition groups as (IsUtf8 && hit) ? yes : no, so a subject that IsUtf8
                // rejects never reaches the patterns.
                result = IsUtf8(subject_) && AnyPatternHits(match, subject_) ? kYes : kNo;
                return true;
            case kCustom:
                if (!headers_) return false;
                result = kNo;
                if (!match.hasHeader) return true;
                // A header may occur several times; every entry of that name is tried until one
                // value hits.
                for (int i = 0; i < headers_->count && result == kNo; ++i) {
                    const char* name = headers_->names ? headers_->names[i] : nullptr;
                    if (name && SameIgnoringCase(name, match.header) && headers_->values &&
                        AnyPatternHits(match, headers_->values[i]))
                        result = kYes;
                }
                return true;
            default:
                // An unknown kind answers no, which keeps its whole rule from matching.
                result = kNo;
                return true;
        }
    }

    // Patterns against every address; when none hits, the directory groups through the callbacks.
    int Envelope(const Match& match, char* const* addresses, int count, int& status)
    {
        // Stays undecided only when the match has no patterns and no directory callback was asked.
        int result = kUndecided;
        for (int i = 0; i < count; ++i)
            if (AnyPatternHits(match, addresses[i])) return kYes;
        if (!match.patterns.empty()) result = kNo;
        for (const DirectoryMatch& entry : match.directories) {
            // Also keeps the index inside the two directory slots before it is used on the next
            // line.
            if (entry.test != 1 || entry.directory < 0 || entry.directory > 1) continue;
            const Directory& directory = policy_.directories[entry.directory];
            // Without a callback the entry is passed over and the result stays as it was, so a
            // match made up only of such entries remains undecided.
            if (!directory.callback) continue;
            int member = 0;
            // The callback gets the whole address list in one call and gives one answer for all of
            // it. An error ends the evaluation through status.
            status = directory.callback(addresses, count, entry.group.c_str(), directory.userData, &member);
            if (status != kTgOk) return kNo;
            if (member != 0) return kYes;
            result = kNo;
        }
        return result;
    }

    const TgPolicy& policy_;
    const TgEnvelope* envelope_;
    const TgHeaderAddresses* addresses_;
    const char* subject_;
    const TgHeaderTable* headers_;
};

int Append(TgHeaderOpList& list, const HeaderOp& op, int kind)
{
    // A fixed list needs its arrays; a growable one may start without them.
    if (list.capacity == 0 && (!list.names || !list.values || !list.kinds)) return kTgBadArguments;
    if (list.capacity != 0) {
        // A count above the capacity means the list is inconsistent, so nothing is written to it.
        if (list.count > list.capacity) return kTgListFull;
        if (list.count == list.capacity) {
            // Grows in steps of ten: a full list of 10 gets room for 20.
            const size_t grown = static_cast<size_t>(list.capacity) + 10;
            char** names = static_cast<char**>(std::realloc(list.names, grown * sizeof(char*)));
            // Each new pointer is stored at once, because a successful realloc has already
            // released the old block. If a later one fails, the list still holds valid arrays and
            // the old capacity, and the next call tries again.
            if (names) list.names = names;
            char** values = static_cast<char**>(std::realloc(list.values, grown * sizeof(char*)));
            if (values) list.values = values;
            int* kinds = static_cast<int*>(std::realloc(list.kinds, grown * sizeof(int)));
            if (kinds) list.kinds = kinds;
            if (!names || !values || !kinds) return kTgOutOfMemory;
            list.capacity = static_cast<int>(grown);
        }
    }
    // Both copies are made before the list is touched, so a failure here leaves its entries and
    // count unchanged.
    char* name = Copy(op.name.c_str());
    char* value = Copy(op.value.c_str());
    if (!name || !value) {
        std::free(name);
        std::free(value);
        return kTgOutOfMemory;
    }
    // From here the list owns both strings; TgHeaderOpListFree releases them.
    list.names[list.count] = name;
    list.values[list.count] = value;
    list.kinds[list.count] = kind;
    ++list.count;
    return kTgOk;
}

void AppendOperations(const TgPolicy& policy, int action, TgHeaderOpList& list)
{
    if (action < kTgPass || action > kTgEncrypt) return;  // a drop adds and deletes nothing
    // One bit per action: action 3 gives 1 << 2 = 4, so an operation whose when is 5 (1 + 4)
    // applies to actions 1 and 3.
    const int bit = 1 << (action - 1);
    for (const HeaderOp& op : policy.added)
        if ((op.when & bit) && op.hasName) Append(list, op, kTgAddHeader);
    for (const HeaderOp& op : policy.deleted)
        if ((op.when & bit) && op.hasName) Append(list, op, kTgDeleteHeader);
}

}  // namespace

// Frees the strings of either kind of list, but the arrays only of a growable one; a fixed list's
// arrays stay with the caller, as does the list structure itself.
void TgHeaderOpListFree(TgHeaderOpList* list)
{
    if (!list) return;
    for (int i = 0; i < list->count; ++i) {
        std::free(list->names[i]);
        std::free(list->values[i]);
    }
    if (list->capacity != 0) {
        std::free(list->names);
        std::free(list->values);
        std::free(list->kinds);
        list->names = list->values = nullptr;
        list->kinds = nullptr;
        // With capacity 0 and no arrays, Append now refuses the list; the caller must set it up
        // again before reusing it.
        list->capacity = 0;
    }
    list->count = 0;
}

// Clears the caller's pointer, so a second call on the same slot is refused with kTgBadArguments
// and does not delete twice.
int TgPolicyFree(TgPolicy** slot)
{
    if (!slot || !*slot) return kTgBadArguments;
    delete *slot;
    *slot = nullptr;
    return kTgOk;
}

// Replaces whatever the slot held. A null callback switches that directory off, since Envelope
// skips it. The user data is only kept and handed back to the callback.
int TgPolicySetDirectoryCallback(TgPolicy* policy, int slot, void* userData, TgDirectoryCallback callback)
{
    if (!policy || slot < 0 || slot > 1) return kTgBadArguments;
    policy->directories[slot] = Directory{callback, userData};
    return kTgOk;
}

// The caller owns the result and frees each string and then the array with std::free. A policy
// without groups gives kTgOk with null and 0.
int TgPolicyGetDirectoryGroups(TgPolicy* policy, char*** groups, int* count)
{
    if (!policy || !groups || !count) return kTgBadArguments;
    *groups = nullptr;
    *count = 0;
    if (policy->groups.empty()) return kTgOk;
    char** copies = static_cast<char**>(std::calloc(policy->groups.size(), sizeof(char*)));
    if (!copies) return kTgOutOfMemory;
    for (size_t i = 0; i < policy->groups.size(); ++i) {
        copies[i] = Copy(policy->groups[i].c_str());
        if (!copies[i]) {
            // Only the copies before i exist, so these are freed and the caller keeps null and 0.
            for (size_t k = 0; k < i; ++k) std::free(copies[k]);
            std::free(copies);
            return kTgOutOfMemory;
        }
    }
    *groups = copies;
    *count = static_cast<int>(policy->groups.size());
    return kTgOk;
}

// The caller's pointer must be null on entry; one that already holds an envelope is refused, so it
// is not overwritten and lost.
int TgEnvelopeNew(TgEnvelope** envelope)
{
    if (!envelope || *envelope) return kTgBadArguments;
    // The zeroed memory matters: a null sender means not yet set, and the count starts at 0.
    auto* made = static_cast<TgEnvelope*>(std::calloc(1, sizeof(TgEnvelope)));
    if (!made) return kTgOutOfMemory;
    made->recipients = static_cast<char**>(std::calloc(10, sizeof(char*)));
    if (!made->recipients) {
        std::free(made);
        return kTgOutOfMemory;
    }
    made->capacity = 10;
    *envelope = made;
    return kTgOk;
}

// The sender can be set once; a second call is refused and the first address stays.
int TgEnvelopeSetSender(TgEnvelope* envelope, const char* address)
{
    if (!envelope || !address || envelope->sender) return kTgBadArguments;
    envelope->sender = Copy(address);
    return envelope->sender ? kTgOk : kTgOutOfMemory;
}

int TgEnvelopeAddRecipient(TgEnvelope* envelope, const char* address, const char* domain)
{
    if (!envelope || !address) return kTgBadArguments;
    if (envelope->count == envelope->capacity) {
        const size_t grown = static_cast<size_t>(envelope->capacity) + 10;
        // Kept apart until it is known to be good, so that a failed growth leaves the old array in
        // the envelope to be freed later.
        char** recipients = static_cast<char**>(std::realloc(envelope->recipients, grown * sizeof(char*)));
        if (!recipients) return kTgOutOfMemory;
        envelope->recipients = recipients;
        envelope->capacity = static_cast<int>(grown);
    }
    char* copy = nullptr;
    if (!std::strchr(address, '@') && domain) {
        const size_t a = std::strlen(address), d = std::strlen(domain);
        // Two bytes extra, for the "@" and the terminator: 3 + 11 + 2 = 16 for "bob" and
        // "example.com".
        copy = static_cast<char*>(std::malloc(a + d + 2));
        if (copy) {
            std::memcpy(copy, address, a);
            copy[a] = '@';
            std::memcpy(copy + a + 1, domain, d + 1);
        }
    } else {
        copy = Copy(address);
    }
    if (!copy) return kTgOutOfMemory;
    envelope->recipients[envelope->count++] = copy;
    return kTgOk;
}

void TgEnvelopeFree(TgEnvelope** envelope)
{
    if (!envelope || !*envelope) return;
    TgEnvelope* e = *envelope;
    std::free(e->sender);
    for (int i = 0; i < e->count; ++i) std::free(e->recipients[i]);
    std::free(e->recipients);
    std::free(e);
    *envelope = nullptr;
}

// Every output is optional. When no rule matches, both actions are pass and logging is the
// policy's default; the header operations for pass are still appended. A directory callback's
// error returns before any output is written.
int TgPolicyApply(TgPolicy* policy, const TgEnvelope* envelope, const TgHeaderAddresses* addresses, const char* subject,
                  const TgHeaderTable* headers, int* action, int* failAction, int* logging, TgHeaderOpList* ops)
{
    if (!policy) return kTgBadArguments;
    int status = kTgOk;
    // The Evaluation is a temporary, but the rule it returns lies in the policy and stays valid
    // after it.
    const Rule* rule = Evaluation(*policy, envelope, addresses, subject, headers).FirstMatch(status);
    if (status != kTgOk) return status;
    const int chosen = rule ? rule->action : kTgPass;
    if (action) *action = chosen;
    if (failAction) *failAction = rule ? rule->failAction : kTgPass;
    if (logging) *logging = rule ? rule->logging : policy->defaultLogging;
    if (ops) AppendOperations(*policy, chosen, *ops);
    return kTgOk;
}

// ---- The owner class ----

int TgPolicyHandle::Release()
{
    // An empty handle is fine here, whereas TgPolicyFree would refuse it, so Release can be called
    // repeatedly.
    if (!policy_) return kTgOk;
    return TgPolicyFree(&policy_);
}

int TgPolicyHandle::Load(const char* rulesPath, const char* dtdPath)
{
    if (!rulesPath) return kTgBadArguments;
    return TgPolicyLoad(&policy_, rulesPath, dtdPath);
}

// Accepts slot 0 only, although the function it calls also takes slot 1.
int TgPolicyHandle::SetDirectoryHandler(int slot, void* userData, TgDirectoryCallback callback)
{
    if (!policy_ || slot != 0) return kTgBadArguments;
    return TgPolicySetDirectoryCallback(policy_, slot, userData, callback);
}

int TgPolicyHandle::GetDirectoryGroups(char*** groups, int* count)
{
    if (!policy_ || !groups || !count) return kTgBadArguments;
    return TgPolicyGetDirectoryGroups(policy_, groups, count);
}

// Gives the evaluation only the envelope and the subject, so rules that test header addresses or
// custom headers cannot match here. On failure the action stays 0.
int32_t TgPolicyHandle::Apply(const char* subject, const char* sender, const char* const* recipients,
                              int recipientCount, int* action)
{
    if (!policy_ || !action) return kInvalidArg;
    *action = 0;
    TgEnvelope* envelope = nullptr;
    int status = kTgOk;
    // With neither sender nor recipients no envelope is made, and envelope matches then answer no.
    if (sender || (recipients && recipientCount > 0)) {
        status = TgEnvelopeNew(&envelope);
        if (status == kTgOk && sender) status = TgEnvelopeSetSender(envelope, sender);
        // Null entries are skipped. No domain is passed, so an address without "@" is kept as
        // given.
        for (int i = 0; status == kTgOk && recipients && i < recipientCount; ++i)
            if (recipients[i]) status = TgEnvelopeAddRecipient(envelope, recipients[i], nullptr);
    }
    if (status == kTgOk)
        status = TgPolicyApply(policy_, envelope, nullptr, subject, nullptr, action, nullptr, nullptr, nullptr);
    // Reached on success and failure alike, and does nothing when no envelope was made.
    TgEnvelopeFree(&envelope);
    return status;
}
