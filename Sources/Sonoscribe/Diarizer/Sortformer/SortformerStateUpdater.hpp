#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Absorbs one model step into the Sortformer streaming state: the chunk's core embeddings join the FIFO, an
// overflowing FIFO moves its oldest rows into the speaker cache (averaging its silent frames into the silence
// profile), and a cache past its capacity is compressed back to spkcacheLen rows by keeping each speaker's most
// characteristic frames plus reserved silence rows. Also splits the chunk's probabilities into its core
// (confirmed) and right-context (tentative) frames. A value; the diarizer serialises its use.
class SortformerStateUpdater {
public:
    struct TopKIndices {
        std::vector<std::int64_t> indices;  // frame per position (0 where disabled), ascending by flat index
        std::vector<bool> isDisabled;
    };

    explicit SortformerStateUpdater(const SortformerConfig& config);

    // `chunk` is the chunk's embeddings (valid frames only); `preds` the model's probabilities for the state's
    // cache rows, its FIFO rows and the chunk's frames (left context, core, right context), in that order.
    // Every length is checked first: SortformerError::insufficientChunkLength or insufficientPredsLength leave
    // the state as it was.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of the update, each over frame-major rows.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    TopKIndices getTopKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;

    const SortformerConfig& config() const noexcept { return config_; }

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

}  // namespace sonoscribe
