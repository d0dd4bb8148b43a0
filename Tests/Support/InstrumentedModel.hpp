#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe::test {

// Wraps a loaded model: counts its predictions (and those made away from the creating thread) and can fail one.
class InstrumentedModel final : public MLModel {
public:
    explicit InstrumentedModel(std::shared_ptr<MLModel> inner)
        : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

    mutable std::atomic<int> calls{0};
    mutable std::atomic<int> otherThreadCalls{0};
    std::atomic<int> failAtCall{-1};
    // Refuses (without counting) every prediction that asks for output backings, as some models do.
    std::atomic<bool> refuseOutputBackings{false};
    // Sees every prediction's input and may change its outputs (on whatever thread it runs).
    std::function<void(const MLFeatureProvider&)> onInput;
    std::function<void(MLFeatureDictionary&)> rewriteOutput;
    // Outputs handed back as float16 with every element two places apart (read only through strides).
    std::set<std::string> float16Outputs;

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        if (refuseOutputBackings && !options.outputBackings.empty()) {
            throw MLModelError(MLModelError::Code::generic, "output backings refused");
        }
        count(input);
        return rewritten(inner_->prediction(input, options));
    }
    std::shared_ptr<MLFeatureProvider> runWithState(const MLFeatureProvider& input, MLState& state,
                                                    const MLPredictionOptions& options) const override {
        count(input);
        return rewritten(inner_->prediction(input, state, options));
    }
    std::shared_ptr<MLState> newState() const override { return inner_->makeState(); }

private:
    std::shared_ptr<MLFeatureProvider> rewritten(std::shared_ptr<MLFeatureProvider> output) const {
        if (!rewriteOutput && float16Outputs.empty()) return output;
        MLFeatureDictionary features;
        for (const std::string& name : output->featureNames()) {
            const MLFeatureValue value = *output->featureValue(name);
            const auto& array = value.multiArrayValue();
            if (array && float16Outputs.contains(name)) {
                features.emplace(name, MLFeatureValue(stridedFloat16(*array)));
            } else {
                features.emplace(name, value);
            }
        }
        if (rewriteOutput) rewriteOutput(features);
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
    }
    static std::shared_ptr<MLMultiArray> stridedFloat16(const MLMultiArray& source) {
        std::vector<std::int64_t> strides = contiguousStrides(source.shape());
        for (std::int64_t& stride : strides) stride *= 2;
        auto copy = MLMultiArray::make(source.shape(), MLMultiArrayDataType::float16, strides, true);
        for (std::size_t i = 0; i < source.count(); ++i) copy->setValue(i, source.value(i));
        return copy;
    }
    void count(const MLFeatureProvider& input) const {
        if (std::this_thread::get_id() != owner_) ++otherThreadCalls;
        if (calls++ == failAtCall) throw MLModelError(MLModelError::Code::generic, "injected failure");
        if (onInput) onInput(input);
    }

    std::shared_ptr<MLModel> inner_;
    std::thread::id owner_ = std::this_thread::get_id();
};

// Replaces one model field of the recogniser by an instrumented wrapper and returns the wrapper.
inline std::shared_ptr<InstrumentedModel> instrument(std::shared_ptr<MLModel>& field) {
    auto wrapper = std::make_shared<InstrumentedModel>(field);
    field = wrapper;
    return wrapper;
}

}  // namespace sonoscribe::test
