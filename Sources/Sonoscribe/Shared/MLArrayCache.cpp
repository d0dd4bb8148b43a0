/*
 * Keeps a mutex-guarded map from shape and data type to stacks of spare arrays. getArray pops the
 * most recent spare or allocates a zeroed aligned one. returnArray zeroes an array and pushes it
 * back while its key is under its share of the budget, and prewarm fills keys ahead of use.
 * Zeroing goes through fillElements, which walks the array row by row so strided layouts touch
 * only logical elements. The shared instance is a function-local static, and reset reuses the same
 * fill for other values.
 */
#include "Sonoscribe/Shared/MLArrayCache.hpp"

#include <algorithm>
#include <cstring>

#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

namespace {

// Writes `value` to every logical element; rows with unit stride are filled as blocks.
template <typename T>
void fillElements(MLMultiArray& array, T value) {
    T* data = array.storage<T>().data();
    // An empty shape gives a zero row length, so nothing is written; the last stride is read only
    // when a last dimension exists.
    const auto rowLength = static_cast<std::size_t>(array.shape().empty() ? 0 : array.shape().back());
    const auto step = static_cast<std::size_t>(array.shape().empty() ? 1 : array.strides().back());
    array.forEachRow([&](std::size_t offset) {
        if (step == 1) {
            std::fill_n(data + offset, rowLength, value);
            return;
        }
        for (std::size_t i = 0; i < rowLength; ++i) {
            data[offset + i * step] = value;
        }
    });
}

void zeroElements(MLMultiArray& array) {
    switch (array.dataType()) {
        // Half-precision elements are filled through their 16-bit pattern, where all-zero bits are
        // +0.0 in IEEE half.
        case MLMultiArrayDataType::float16: fillElements<std::uint16_t>(array, 0); return;
        case MLMultiArrayDataType::float32: fillElements<float>(array, 0.0f); return;
        case MLMultiArrayDataType::float64: fillElements<double>(array, 0.0); return;
        case MLMultiArrayDataType::int32: fillElements<std::int32_t>(array, 0); return;
    }
}

}  // namespace

std::size_t MLArrayCache::KeyHash::operator()(const CacheKey& key) const noexcept {
    // The hash starts from the rank, folds in each dimension in order and then the data type, so
    // the order of dimensions affects the result.
    std::size_t hash = std::hash<std::size_t>{}(key.shape.size());
    for (const std::int64_t dimension : key.shape) {
        hash = hash * 1099511628211u ^ std::hash<std::int64_t>{}(dimension);
    }
    return hash * 1099511628211u ^ std::hash<std::int32_t>{}(static_cast<std::int32_t>(key.dataType));
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                     MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(CacheKey{shape, dataType}); found != cache_.end() && !found->second.empty()) {
        auto array = std::move(found->second.back());
        found->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) {
        return;
    }
    std::lock_guard lock(mutex_);
    const std::size_t keys = cache_.size();
    // The per-key limit is the budget split among the keys already present. With 100 and four
    // keys, a key keeps at most 25, while a lone key, or the first one returned, may reach 100.
    const std::size_t limit = keys <= 1 ? maxCacheSize : maxCacheSize / keys;
    CacheKey key{array->shape(), array->dataType()};
    auto found = cache_.find(key);
    const std::size_t held = found != cache_.end() ? found->second.size() : 0;
    if (held >= limit) {
        return;  // released with the last reference
    }
    // Arrays are zeroed on return, under the lock, so getArray can hand out a cached array as if
    // it were newly zero-cleared.
    zeroElements(*array);
    if (found == cache_.end()) {
        found = cache_.emplace(std::move(key), std::vector<std::shared_ptr<MLMultiArray>>{}).first;
    }
    found->second.push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    // With three pairs each key gets min(5, 33) = 5 arrays; with 40 pairs it gets min(5, 2) = 2.
    const std::size_t perShape = std::min<std::size_t>(5, maxCacheSize / shapes.size());
    for (const auto& [shape, dataType] : shapes) {
        CacheKey key{shape, dataType};
        if (shapes.size() > maxCacheSize) {
            cache_[std::move(key)].clear();
            continue;
        }
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        // Arrays are built into a local list first, so an allocation failure part way through
        // leaves the key's old list in place.
        try {
            for (std::size_t i = 0; i < perShape; ++i) {
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/true));
            }
        } catch (const std::exception&) {
            continue;  // this key keeps what it held
        }
        cache_[std::move(key)] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    return found != cache_.end() ? found->second.size() : 0;
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

void reset(MLMultiArray& array, double value) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: fillElements<float>(array, static_cast<float>(value)); return;
        case MLMultiArrayDataType::int32: fillElements<std::int32_t>(array, int32Value(value)); return;
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float64: return;
    }
}

}  // namespace sonoscribe
