// The encryption-rules engine: a rules file (XML, validated against the grammar of
// TgRulesGrammar.h) is loaded into a rule set, which then decides for one message at a time
// whether it is passed on, decrypted, encrypted or dropped.
//
// Plain functions over plain structures. Every function answers a status (below) and throws
// nothing. Strings are narrow, NUL-terminated; whatever the module hands out (directory groups,
// header operations, envelopes) is allocated with malloc and freed with free. A rule set is used
// by one thread at a time; the module itself keeps no global state.
#pragma once

#include <cstdint>

// Statuses.
enum {
    kTgOk = 0,
    kTgOutOfMemory = 1,
    kTgBadArguments = 2,
    kTgUnreadableRules = 9,  // the rules file cannot be read or is not well-formed XML
    kTgInvalidRules = 10,    // no grammar, no validation context, invalid document or a failed check
    kTgListFull = 17,        // a header-operation list holds more entries than its capacity
};

// Actions and fail actions.
enum { kTgPass = 1, kTgDecrypt = 2, kTgEncrypt = 3, kTgDrop = 4 };
// Kinds of header operation.
enum { kTgAddHeader = 2, kTgDeleteHeader = 4 };

struct TgPolicy;  // one loaded rule set

// Sets *result to 1 when one of the `count` addresses is a member of `group`, 0 when none is.
// A non-zero return is an error status that ends the evaluation with it.
using TgDirectoryCallback = int (*)(const char* const* addresses, int count, const char* group, void* userData,
                                    int* result);

// The envelope of one message, built with the functions below.
struct TgEnvelope {
    char* sender = nullptr;
    char** recipients = nullptr;
    int count = 0;
    int capacity = 0;
};

// The message's header addresses; entries of `to` may be null.
struct TgHeaderAddresses {
    const char* from = nullptr;
    const char* const* to = nullptr;
    int toCount = 0;
};

// The message's headers; several entries may carry the same name.
struct TgHeaderTable {
    const char* const* names = nullptr;
    const char* const* values = nullptr;
    int count = 0;
};

// Header operations chosen by an evaluation: parallel arrays with count and capacity. A list with
// capacity 0 has arrays the caller made large enough and never grows (without arrays it takes
// nothing); otherwise it grows by 10 entries (realloc) when full. The names and values appended are
// new copies.
struct TgHeaderOpList {
    char** names = nullptr;
    char** values = nullptr;
    int* kinds = nullptr;
    int count = 0;
    int capacity = 0;
};
// Frees the entries' strings and, for a growable list, the arrays; leaves an empty list.
void TgHeaderOpListFree(TgHeaderOpList* list);

// Reads the rules file, validates it against the grammar file when one is given (no grammar: no
// validation, and the root's name is not checked) and builds the rule set into *slot. 2 when slot
// or rulesPath is null or *slot already holds a rule set; 9 or 10 with one line on stderr (libxml2's
// own messages are held back). An empty file holds no rule: an empty rule set, 0, without a word.
// On any failure *slot stays empty.
int TgPolicyLoad(TgPolicy** slot, const char* rulesPath, const char* dtdPath);
// Releases the rule set and empties the slot; 2 when there is none.
int TgPolicyFree(TgPolicy** slot);
// Registers the callback asked for directory matches of slot 0 (ActiveDirectory) or 1, replacing
// an earlier one; 2 for another slot or no rule set.
int TgPolicySetDirectoryCallback(TgPolicy* policy, int slot, void* userData, TgDirectoryCallback callback);
// A new array of new copies of every directory group the rules test, in document order without
// duplicates; none: *groups null and *count 0. The caller frees each string, then the array.
int TgPolicyGetDirectoryGroups(TgPolicy* policy, char*** groups, int* count);

// An envelope without sender, with room for 10 recipients; 2 when *envelope is already set.
int TgEnvelopeNew(TgEnvelope** envelope);
// 2 when an argument is missing or a sender is already set.
int TgEnvelopeSetSender(TgEnvelope* envelope, const char* address);
// Appends a copy of the address, or of "address@domain" when the address has no '@' and a domain
// is given.
int TgEnvelopeAddRecipient(TgEnvelope* envelope, const char* address, const char* domain);
void TgEnvelopeFree(TgEnvelope** envelope);

// Evaluates the rules in order for one message; the first rule that matches decides. No rule:
// pass, fail action pass, the default logging. Inputs may be null (a rule that needs a missing
// input does not match); every output may be null. The header operations of the chosen action are
// appended to `ops` when it is given.
int TgPolicyApply(TgPolicy* policy, const TgEnvelope* envelope, const TgHeaderAddresses* addresses, const char* subject,
                  const TgHeaderTable* headers, int* action, int* failAction, int* logging, TgHeaderOpList* ops);

// Owner of one rule set: empty, loaded, released; loading again requires a release first.
class TgPolicyHandle {
public:
    TgPolicyHandle() = default;
    ~TgPolicyHandle() { Release(); }
    TgPolicyHandle(const TgPolicyHandle&) = delete;
    TgPolicyHandle& operator=(const TgPolicyHandle&) = delete;

    // TgPolicyFree's status, 0 when nothing was held.
    int Release();
    int Load(const char* rulesPath, const char* dtdPath);
    // Slot 0 only.
    int SetDirectoryHandler(int slot, void* userData, TgDirectoryCallback callback);
    int GetDirectoryGroups(char*** groups, int* count);
    // Evaluates with an envelope of the sender and the present recipients (none when there is no
    // sender and no recipient), the subject and nothing else; *action receives 1 pass, 2 decrypt,
    // 3 encrypt or 4 drop. E_INVALIDARG (0x80070057) when nothing is loaded or action is null.
    int32_t Apply(const char* subject, const char* sender, const char* const* recipients, int recipientCount,
                  int* action);

private:
    TgPolicy* policy_ = nullptr;
};
