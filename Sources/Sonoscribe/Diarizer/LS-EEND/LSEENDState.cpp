/*
 * Builds, clears and duplicates the six arrays of an LSEENDState. Every array made here is an
 * aligned, zero-cleared array, and values move between arrays only through strideAwareCopy.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDState.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

namespace sonoscribe {

namespace {

std::shared_ptr<MLMultiArray> zeroed(const std::vector<std::int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, /*zeroClear=*/true);
}

// Zero-cleared before the copy, so any bytes the copy does not write hold zeros.
std::shared_ptr<MLMultiArray> duplicate(const MLMultiArray& source) {
    auto array = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), /*zeroClear=*/true);
    ANEMemoryUtils::strideAwareCopy(source, *array);
    return array;
}

// Turns a null array into std::invalid_argument while the state is built.
std::shared_ptr<MLMultiArray> required(std::shared_ptr<MLMultiArray> array) {
    if (!array) throw std::invalid_argument("LSEENDState: a state array is missing");
    return array;
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& metadata) {
    // Validated first, so no array is allocated for sizes that validated() rejects; m refers to
    // the same metadata.
    const LSEENDMetadata& m = metadata.validated();
    const std::int64_t head = m.headDim();
    encRetKv = zeroed({m.encNLayers, 1, m.nHeads, head, head});
    encRetScale = zeroed({m.encNLayers, 1});
    encConvCache = zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits});
    cnnWindow = zeroed({1, m.nUnits, 2 * m.convDelay});
    decRetKv = zeroed({m.decNLayers, m.maxNspks, m.nHeads, head, head});
    decRetScale = zeroed({m.decNLayers, 1});
}

LSEENDState::LSEENDState(std::shared_ptr<MLMultiArray> encRetKv, std::shared_ptr<MLMultiArray> encRetScale,
                         std::shared_ptr<MLMultiArray> encConvCache, std::shared_ptr<MLMultiArray> cnnWindow,
                         std::shared_ptr<MLMultiArray> decRetKv, std::shared_ptr<MLMultiArray> decRetScale)
    : encRetKv(required(std::move(encRetKv))),
      encRetScale(required(std::move(encRetScale))),
      encConvCache(required(std::move(encConvCache))),
      cnnWindow(required(std::move(cnnWindow))),
      decRetKv(required(std::move(decRetKv))),
      decRetScale(required(std::move(decRetScale))) {}

void LSEENDState::reset() {
    // Clears each array's storage bytewise; all-zero bytes read as 0.0f in float32.
    forEachArray([](MLMultiArray& array) { std::memset(array.dataPointer(), 0, array.storageBytes()); });
}

LSEENDState LSEENDState::copy() const {
    // Builds through the six-array constructor; if one duplicate throws, the arrays already made
    // are released with their shared_ptrs.
    return {duplicate(*encRetKv),    duplicate(*encRetScale), duplicate(*encConvCache),
            duplicate(*cnnWindow),   duplicate(*decRetKv),    duplicate(*decRetScale)};
}

void LSEENDState::copy(LSEENDState& to) const {
    // Copied in declaration order; when one copy throws, the arrays before it already hold the new
    // values.
    ANEMemoryUtils::strideAwareCopy(*encRetKv, *to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(*encRetScale, *to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(*encConvCache, *to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(*cnnWindow, *to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(*decRetKv, *to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(*decRetScale, *to.decRetScale);
}

}  // namespace sonoscribe
