#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Platform/CoreML/Runtime/Tensor.hpp"

namespace sonoscribe::mil {

// Decoded constants shared by every program prepared from the same weights: a second model loaded from
// a bundle (or another function of it) takes the first one's decoded and widened weights instead of
// decoding them again. Entries are held weakly, so a constant goes away with the last program using it.
class ConstantCache {
public:
    static ConstantCache& shared();

    // The tensor cached under `key` while any holder keeps it alive, else make()'s result, which is then
    // cached. An empty key caches nothing. Keys name the bytes a tensor is decoded from (file identity,
    // offset, types and shape) so that a changed file never yields an old value.
    Tensor obtain(const std::string& key, const std::function<Tensor()>& make);

    // Live entries; for tests.
    std::size_t size();

private:
    struct Entry {
        std::weak_ptr<const void> storage;
        const void* data = nullptr;
        DataType type = DataType::Float32;
        Shape shape;
    };

    void prune();

    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t pruneAt_ = 64;
};

}  // namespace sonoscribe::mil
