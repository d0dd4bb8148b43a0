#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Mandarin speech to text with the Paraformer model set: preprocessor, encoder at the smallest bucket, one alpha
// per frame, integrate-and-fire into one embedding per token, and a single decoder pass read off by argmax.
//
// One utterance per call: at most 512 feature frames and 128 tokens are used, and what lies beyond is cut with a
// warning. Calls run one at a time; each starts from nothing. Failures throw ASRError::processingFailed for
// missing or unreadable model outputs; the runtime's and the audio converter's errors pass through.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // Downloads the models unless present, loads them and returns a manager holding them.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const ParaformerModels::ProgressHandler& progressHandler);

    // 16 kHz mono samples (nominal range -1 to 1) to text, possibly empty.
    std::string transcribe(std::span<const float> audio);
    // An audio file, converted to 16 kHz mono, to text.
    std::string transcribe(const std::filesystem::path& audioURL);

    const ParaformerModels& models() const noexcept { return models_; }

private:
    std::string transcribeSamples(std::span<const float> audio) const;
    // "speech" [1, bucket, 560] float32 (ParaformerModelIO::speech) and "speech_lengths" [1] int32 (validLen)
    // give "enc_out", checked to be [1, ≥ validLen, 512].
    std::shared_ptr<MLMultiArray> runEncoder(const MLMultiArray& features, std::int64_t validLen,
                                             std::int64_t bucket) const;
    // "enc_out" [1, T, 512] as the encoder gave it gives "alphas", of which the first validLen values (one
    // firing weight per encoder frame, read as float32) are returned.
    std::vector<float> runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut, std::int64_t validLen) const;
    // "enc" [1, 512, 512] float32 (the encoder rows, zeros after), "elen" [1] int32 (validLen), "ac" [1, 128,
    // 512] float32 (the first tokenCount slots hold the acoustic embeddings, zeros after) and "tn" [1] int32
    // (tokenCount) give "logits", checked to be [1, ≥ tokenCount, vocabulary].
    std::shared_ptr<MLMultiArray> runDecoder(std::span<const float> encRows, std::int64_t validLen,
                                             const std::vector<std::vector<float>>& embeds,
                                             std::int64_t tokenCount) const;
    std::string decode(const MLMultiArray& logits, std::int64_t tokenCount) const;

    const ParaformerModels models_;
    const AppLogger logger_{"ParaformerManager"};
    std::mutex mutex_;  // held through each call
};

}  // namespace sonoscribe
