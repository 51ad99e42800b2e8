// A process-wide map from an object's Id to what stands behind it, held weakly: the objects of the
// server find the identity or store behind an interface pointer through it, from any apartment.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/core.h"

namespace krcom3 {

template <class T>
class WeakRegistry {
public:
    // Replaces an older entry of the Id. Entries whose object is gone are dropped here, so the map
    // holds no more than the live objects plus this one.
    void Register(const std::shared_ptr<T>& object, LONG id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.expired() ? entries_.erase(it) : std::next(it);
        }
        entries_[id] = object;
    }
    // The object, or empty when the Id is unknown or its object is gone; never adds an entry.
    std::shared_ptr<T> Lookup(LONG id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : it->second.lock();
    }
    std::size_t Size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<LONG, std::weak_ptr<T>> entries_;
};

}  // namespace krcom3
