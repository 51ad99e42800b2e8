/*
 * Holds signature results as small value objects and keeps them in a map by entry id. Every
 * constructor obtains a logger handle, which the getters use for debug traces. The map takes its
 * mutex in each method, and Find returns a copy, so no caller holds a reference into the map once
 * the lock is gone. An id without an entry yields the default object: not valid, signer and
 * district "unknown".
 */
#include "outlook/SignerInfo.h"

#include "OlLog.h"

namespace {

LONG NewLogger()
{
    return outlook::OlLog("KROL.SignerInfo").Handle();
}

void Trace(LONG logger, const std::string& text)
{
    // A zero handle means no logger. Exceptions from logging end here, so a getter still returns
    // its value.
    if (!logger) return;
    try {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsDebugEnabled(logger)) log.Debug(logger, text);
    } catch (...) {
    }
}

}  // namespace

SignerInfo::SignerInfo() : SignerInfo(false, "unknown", "unknown", std::string()) {}

SignerInfo::SignerInfo(bool valid, std::string signer, std::string district, std::string message)
    : valid_(valid),
      signer_(std::move(signer)),
      district_(std::move(district)),
      message_(std::move(message)),
      logger_(NewLogger())
{
}

SignerInfo::SignerInfo(const SignerInfo& other)
    : valid_(other.valid_),
      signer_(other.signer_),
      district_(other.district_),
      message_(other.message_),
      logger_(NewLogger())
{
}

// logger_ is left out: the target keeps the handle it was constructed with.
SignerInfo& SignerInfo::operator=(const SignerInfo& other)
{
    valid_ = other.valid_;
    signer_ = other.signer_;
    district_ = other.district_;
    message_ = other.message_;
    return *this;
}

bool SignerInfo::valid() const
{
    Trace(logger_, FormatString("valid: valid = %d", valid_ ? 1 : 0));
    return valid_;
}

std::string SignerInfo::signer() const
{
    Trace(logger_, FormatString("signer: signer = %s", signer_.c_str()));
    return signer_;
}

std::string SignerInfo::district() const
{
    Trace(logger_, FormatString("district: district = %s", district_.c_str()));
    return district_;
}

std::string SignerInfo::message() const
{
    Trace(logger_, FormatString("message: message = %s", message_.c_str()));
    return message_;
}

bool SignerInfoMap::Contains(EntryId entryId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer can be outdated once the lock is released; to use an entry, call Find alone.
    return map_.count(entryId) != 0;
}

SignerInfo SignerInfoMap::Find(EntryId entryId) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(entryId);
        if (it != map_.end()) return it->second;
    }
    // Built outside the locked block, so obtaining its logger does not hold up other threads.
    return SignerInfo();
}

void SignerInfoMap::Set(EntryId entryId, SignerInfo info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(entryId);
    if (it != map_.end()) {
        it->second = info;
    } else {
        map_.emplace(std::move(entryId), std::move(info));
    }
}

void SignerInfoMap::Erase(EntryId entryId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    map_.erase(entryId);
}
