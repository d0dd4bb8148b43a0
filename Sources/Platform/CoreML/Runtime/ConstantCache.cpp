#include "Platform/CoreML/Runtime/ConstantCache.hpp"

namespace sonoscribe::mil {

ConstantCache& ConstantCache::shared() {
    static ConstantCache cache;
    return cache;
}

Tensor ConstantCache::obtain(const std::string& key, const std::function<Tensor()>& make) {
    if (key.empty()) return make();
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found != entries_.end()) {
            if (std::shared_ptr<const void> storage = found->second.storage.lock()) {
                return Tensor::view(found->second.type, found->second.shape, std::move(storage), found->second.data);
            }
        }
    }
    // Decoded outside the lock: loads of other models go on meanwhile. Two loads of one constant at the same
    // time may both decode it; the first to finish is kept.
    Tensor value = make();
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    if (std::shared_ptr<const void> storage = entry.storage.lock()) {
        return Tensor::view(entry.type, entry.shape, std::move(storage), entry.data);
    }
    entry = {value.storage(), value.rawData(), value.dtype(), value.shape()};
    if (entries_.size() >= pruneAt_) prune();
    return value;
}

std::size_t ConstantCache::size() {
    const std::lock_guard lock(mutex_);
    prune();
    return entries_.size();
}

void ConstantCache::prune() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.storage.expired() ? entries_.erase(it) : std::next(it);
    }
    pruneAt_ = std::max<std::size_t>(64, 2 * entries_.size());
}

}  // namespace sonoscribe::mil
