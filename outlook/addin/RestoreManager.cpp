/*
 * Keeps copies of messages in their encrypted form and writes them back when their time comes. A
 * copy waits in the pending map; shouldRestore sends it to the restorer, or to the suspended map
 * if its message is marked, and suspended() lifts marks and restores what waited. A failed
 * write-back returns the copy to the pending map. One manager serves the process, created and
 * destroyed through hooks that Install must register first, and its destructor makes the last
 * attempt.
 */
#include "outlook/RestoreManager.h"

#include <algorithm>
#include <memory>

#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/ConversationIndex.h"
#include "outlook/KrMapi.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookSession.h"
#include "outlook/StoreEncrypted.h"

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.RestoreManager");
    return log;
}

const OlLog& RestoreLog()
{
    static const OlLog log("KROL.ArchivedMessageRestore");
    return log;
}

// Holds null before StartUp and again once Shutdown begins, so Instance can return null and its
// callers must check.
std::unique_ptr<RestoreManager>& Process()
{
    static std::unique_ptr<RestoreManager> manager;
    return manager;
}

// An exception counts as yes, so an unreadable policy cannot leave a message stored decrypted.
bool PolicyKeepsStoredEncrypted()
{
    try {
        return ClientOptions::StoreEncrypted();
    } catch (...) {
        // The copy exists because the policy asked for stored encryption when it was made.
        RestoreLog()(OlLog::kWarn, "restore: The client policy cannot be read; the encrypted form goes back.");
        return true;
    }
}

}  // namespace

// An empty function selects the client policy, which is asked at each restore and not once here.
ArchivedMessageRestore::ArchivedMessageRestore(IMAPISession* session, std::function<bool()> storedEncryption)
    : session_(session), storedEncryption_(storedEncryption ? std::move(storedEncryption) : PolicyKeepsStoredEncrypted)
{
}

// True tells the caller to let the copy go, false to keep it. A missing session or copy also gives
// true, since a retry could not succeed.
bool ArchivedMessageRestore::restore(const RestoreEntryId& entryId, IMessage* copy) const
{
    OlScope scope(RestoreLog(), "ArchivedMessageRestore::restore");
    if (!session_ || !copy) return true;
    ComPtr<IMessage> message;
    message.Attach(OutlookSession::editableMessage(entryId, session_));
    if (!message) {
        RestoreLog()(OlLog::kError, "restore: The message cannot be opened; its copy is kept.");
        return false;
    }
    // If the policy no longer asks for stored encryption, the decrypted content stays, but the
    // property below is still set and the message saved.
    if (storedEncryption_()) {
        // Starts as a failure, so an exception in the write-back is handled like a returned error.
        HRESULT written = E_FAIL;
        try {
            written = WriteBackKeptCopy(copy, message.Get(), RestoreLog(), "ArchivedMessageRestore::restore");
        } catch (...) {
        }
        if (FAILED(written)) {
            RestoreLog()(OlLog::kError, "restore: The copy cannot be written back; its copy is kept.");
            return false;
        }
        try {
            // A failure here costs only the mark; the content already written back is still saved.
            UnmarkConversationIndex(message.Get());
        } catch (...) {
            RestoreLog()(OlLog::kWarn, "restore: The secure-conversation mark cannot be checked.");
        }
    }
    KrSetCustomOrvantaEncryptedProperty(message.Get());
    // Anything but a plain S_OK, warnings included, leads to a second, forced save, and that one
    // decides the outcome.
    if (message->SaveChanges(0) != S_OK && FAILED(message->SaveChanges(FORCE_SAVE))) {
        RestoreLog()(OlLog::kError, "restore: The message cannot be saved; its copy is kept.");
        return false;
    }
    return true;
}

RestoreManager::RestoreManager(IMAPISession* session, std::function<bool()> storedEncryption)
    : session_(session), restorer_(session, std::move(storedEncryption))
{
    // On failure the session stays null and the destructor skips closing it; the manager works on
    // without it.
    if (FAILED(OpenIMsgSession(nullptr, 0, &msgSession_))) msgSession_ = nullptr;
}

RestoreManager::~RestoreManager()
{
    OlScope scope(Log(), "~RestoreManager");
    // Suspended copies go first because failures land in the pending map, where the next line
    // tries them once more. What is left after that is given up and logged.
    RestoreAll(suspended_);
    RestoreAll(pending_);
    if (!pending_.empty()) Log()(OlLog::kError, "~RestoreManager: Messages stay stored decrypted.");
    // The remaining copies are released before the message session closes; the map itself would be
    // destroyed only after this body.
    pending_.clear();
    if (msgSession_) CloseIMsgSession(msgSession_);
}

RestoreManager* RestoreManager::Instance()
{
    return Process().get();
}

void RestoreManager::Install()
{
    KrMapi::RestoreManagerStartUp() = StartUp;
    KrMapi::RestoreManagerCleanUp() = Shutdown;
}

void RestoreManager::StartUp(IMAPISession* session)
{
    // A second call keeps the existing manager, with its copies and its first session.
    if (!Process()) Process() = std::make_unique<RestoreManager>(session);
}

void RestoreManager::Shutdown()
{
    // Gone from the process before its copies are written back.
    std::unique_ptr<RestoreManager> manager = std::move(Process());
}

// A null copy removes the entry, and a second copy for the same id replaces the first.
void RestoreManager::Keep(CopyMap& copies, const RestoreEntryId& entryId, IMessage* copy)
{
    if (copy)
        copies[entryId] = ComPtr<IMessage>(copy);
    else
        copies.erase(entryId);
}

ComPtr<IMessage> RestoreManager::Kept(const CopyMap& copies, const RestoreEntryId& entryId)
{
    auto found = copies.find(entryId);
    return found == copies.end() ? nullptr : found->second;
}

void RestoreManager::pendingData(const RestoreEntryId& entryId, IMessage* copy)
{
    Keep(pending_, entryId, copy);
}

ComPtr<IMessage> RestoreManager::pendingData(const RestoreEntryId& entryId) const
{
    return Kept(pending_, entryId);
}

void RestoreManager::suspendedData(const RestoreEntryId& entryId, IMessage* copy)
{
    Keep(suspended_, entryId, copy);
}

ComPtr<IMessage> RestoreManager::suspendedData(const RestoreEntryId& entryId) const
{
    return Kept(suspended_, entryId);
}

// Looks at the marks, not at the suspended copies: a message can be marked before it has a copy to
// hold.
bool RestoreManager::isSuspended(const RestoreEntryId& entryId) const
{
    return std::find(marks_.begin(), marks_.end(), entryId) != marks_.end();
}

void RestoreManager::isSuspended(bool flag, const RestoreEntryId& entryId)
{
    if (flag) {
        // The check keeps each id in the list once.
        if (!isSuspended(entryId)) marks_.push_back(entryId);
    } else {
        std::erase(marks_, entryId);
    }
}

// True releases a pending copy for restoring, false calls a suspended one back to pending. An id
// without a copy in the map concerned is ignored. For a marked message, true moves the copy to the
// suspended map, and it is restored once suspended(false) lifts the mark.
void RestoreManager::shouldRestore(const RestoreEntryId& entryId, bool flag)
{
    OlScope scope(Log(), "shouldRestore");
    if (flag) {
        ComPtr<IMessage> copy = pendingData(entryId);
        if (!copy) return;
        // Erased before the restore, because RestoreNow puts the copy back under the same id if it
        // fails.
        pending_.erase(entryId);
        if (isSuspended(entryId))
            suspended_[entryId] = copy;
        else
            RestoreNow(entryId, copy);
    } else {
        ComPtr<IMessage> copy = suspendedData(entryId);
        if (!copy) return;
        suspended_.erase(entryId);
        pending_[entryId] = copy;
    }
}

void RestoreManager::suspended(bool flag, const RestoreEntryId& entryId)
{
    OlScope scope(Log(), "suspended");
    if (flag) {
        if (!entryId.empty()) isSuspended(true, entryId);
        return;
    }
    // An empty id with false lifts all marks and restores each suspended copy. With true it is
    // ignored above, so there is no way to suspend everything at once.
    if (entryId.empty()) {
        marks_.clear();
        RestoreAll(suspended_);
        return;
    }
    isSuspended(false, entryId);
    if (ComPtr<IMessage> copy = suspendedData(entryId)) {
        suspended_.erase(entryId);
        RestoreNow(entryId, copy);
    }
}

void RestoreManager::RestoreNow(const RestoreEntryId& entryId, ComPtr<IMessage> copy)
{
    Log()(OlLog::kDebug, "RestoreNow: Calling ArchivedMessageRestore::restore.");
    if (!restorer_.restore(entryId, copy.Get())) pending_[entryId] = copy;
}

void RestoreManager::RestoreAll(CopyMap& copies)
{
    CopyMap taken;
    // The map is emptied first because RestoreNow may insert into pending_, which can be the very
    // map passed in. Failed copies thus collect there without being tried again in the same run.
    taken.swap(copies);
    for (auto& [entryId, copy] : taken) RestoreNow(entryId, copy);
}
