#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

namespace sonoscribe {

// Chooses the readings of polyphonic characters from the whole sentence with the g2pW classifier: one model run per
// character, the best-scoring label among that character's catalogued candidates. Operations run one at a time.
//
// Model interface: int32 inputs "input_ids", "attention_mask", "token_type_ids" of shape [1, N] and
// "target_position" of shape [1] (the character's index in the token sequence); output "logits", any numeric type
// and shape, one score per catalog label read flat.
class MandarinG2pwModel {
public:
    class InferenceError : public std::runtime_error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        // "g2pW model output '<name>' is missing"
        static InferenceError missingOutput(const std::string& name);
        // "g2pW shape mismatch: <detail>"
        static InferenceError shapeMismatch(const std::string& detail);
        Kind kind() const noexcept { return kind_; }

    private:
        InferenceError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<MLModel> model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      std::size_t maxLength = MandarinBertTokenizer::defaultMaxLength);
    MandarinG2pwModel(const MandarinG2pwModel&) = delete;
    MandarinG2pwModel& operator=(const MandarinG2pwModel&) = delete;

    // Labels (texts of the catalog's labels) for the target positions of `chars` that the model can resolve.
    // Skipped without a run: positions outside `chars` or beyond the tokenizer's maxLength - 2 characters, and
    // characters without catalogued candidates. On equal scores the earlier candidate wins. A failed run throws,
    // and the call returns nothing.
    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                     const std::vector<std::int64_t>& targets);

    // One model run; the logits as float32. Tensors, for t tokens (the characters framed by [CLS] and [SEP]):
    //   in  "input_ids", "attention_mask", "token_type_ids" int32 [1, t]; "target_position" int32 [1] (the token
    //       of the character to resolve)
    //   out "logits" [.., labels] (any element type, flattened in C order): one score per catalogued label, of
    //       which disambiguate reads only the character's candidates
    std::vector<float> runOne(const std::vector<std::int32_t>& inputIds, const std::vector<std::int32_t>& attentionMask,
                              const std::vector<std::int32_t>& tokenTypeIds, std::int32_t targetPosition) const;
    // An int32 array of the shape holding the values; throws InferenceError::shapeMismatch when they differ in count.
    static std::shared_ptr<MLMultiArray> makeInt32Array(const std::vector<std::int32_t>& values,
                                                        const std::vector<std::int64_t>& shape);
    // Every element of the array as float32, in C order through its strides.
    static std::vector<float> flatten(const MLMultiArray& array);

    const MLModel& model() const noexcept { return *model_; }
    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    std::size_t maxLength() const noexcept { return maxLength_; }

private:
    std::shared_ptr<MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::size_t maxLength_;
    std::mutex mutex_;  // held through each disambiguate
};

}  // namespace sonoscribe
