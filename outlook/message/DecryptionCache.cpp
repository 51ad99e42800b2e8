/*
 * Keeps decryption contexts in one process-wide table keyed by entry id, and logs each operation.
 * Setting files, replaces or removes an entry depending on its arguments, and lookups share
 * ownership of what was filed. No lock is taken here, so calls must not overlap on different
 * threads.
 */
#include "outlook/DecryptionCache.h"

#include <map>
#include <string>

#include "OlLog.h"

namespace {

using outlook::OlLog;
using outlook::OlScope;

const OlLog& Log()
{
    static const OlLog log("KROL.DecryptionCache");
    return log;
}

// Keys are the entry id's bytes, zero bytes included, compared byte by byte.
std::map<std::string, std::shared_ptr<DecryptionContext>>& Table()
{
    static std::map<std::string, std::shared_ptr<DecryptionContext>> table;
    return table;
}

std::string Key(const DecryptionCache::EntryId& entryId)
{
    return std::string(entryId.begin(), entryId.end());
}

}  // namespace

// Null means either an empty id or nothing filed. A context handed out stays alive with the caller
// even if its entry is later removed.
std::shared_ptr<DecryptionContext> DecryptionCache::FindDecryptionContext(EntryId entryId)
{
    OlScope scope(Log(), "FindDecryptionContext");
    if (entryId.empty()) return {};
    Log()(OlLog::kDebug, "FindDecryptionContext: Looking up the entry id.");
    auto it = Table().find(Key(entryId));
    return it != Table().end() ? it->second : nullptr;
}

void DecryptionCache::SetDecryptionContext(EntryId entryId, std::shared_ptr<DecryptionContext> context)
{
    OlScope scope(Log(), "SetDecryptionContext");
    // An empty id empties the whole table, even when a context is passed with it.
    if (entryId.empty()) {
        Clear();
        return;
    }
    std::string key = Key(entryId);
    // A null context removes the entry, so a found entry never holds null.
    if (!context) {
        Log()(OlLog::kDebug, "SetDecryptionContext: Removing the entry id.");
        Table().erase(key);
        return;
    }
    auto it = Table().find(key);
    if (it != Table().end() && it->second == context) return;
    Log()(OlLog::kDebug, "SetDecryptionContext: Filing the context.");
    Table()[key] = std::move(context);
}

void DecryptionCache::Clear()
{
    OlScope scope(Log(), "Clear");
    Log()(OlLog::kDebug, "Clear: Emptying the table.");
    Table().clear();
}
