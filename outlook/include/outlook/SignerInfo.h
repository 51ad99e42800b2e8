// Who signed a decrypted message, as the read path found it, kept per message for the session.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core_types.h"

class SignerInfo {
public:
    // valid false, signer and district "unknown", message empty.
    SignerInfo();
    SignerInfo(bool valid, std::string signer, std::string district, std::string message);
    SignerInfo(const SignerInfo& other);
    // Copies the four values; the target keeps its own logger.
    SignerInfo& operator=(const SignerInfo& other);

    bool valid() const;
    std::string signer() const;
    std::string district() const;
    std::string message() const;

private:
    bool valid_;
    std::string signer_;
    std::string district_;
    std::string message_;
    LONG logger_;
};

// The process's signer information by message entry id. Each operation holds the lock for the
// map access alone.
class SignerInfoMap {
public:
    using EntryId = std::vector<unsigned char>;

    bool Contains(EntryId entryId) const;
    // A copy of the entry, or the defaults when there is none (nothing is added).
    SignerInfo Find(EntryId entryId) const;
    void Set(EntryId entryId, SignerInfo info);
    void Erase(EntryId entryId);

private:
    mutable std::mutex mutex_;
    std::map<EntryId, SignerInfo> map_;
};
