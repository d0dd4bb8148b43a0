#pragma once

// The multilingual recogniser's stream and chunk-decoding helpers, shared by its sources; not for users of
// the recogniser.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonoscribe {

struct StreamingNemotronMultilingualAsrManager::Decoding {
    using Manager = StreamingNemotronMultilingualAsrManager;

    // One chunk's decoder state; the pipeline writes it back to the stream only when the chunk has decoded.
    struct ChunkState {
        std::int32_t currentToken = 0;
        std::shared_ptr<MLMultiArray> currentH;
        std::shared_ptr<MLMultiArray> currentC;
        std::vector<std::int64_t> newTokens;
    };

    // The vectors of one encoder frame that symbol steps read; encoderProjStep only for the layout that takes it.
    struct FrameInputs {
        std::shared_ptr<MLMultiArray> encoderStep;
        std::shared_ptr<MLMultiArray> encoderProjStep;
    };

    // One evaluation of the loaded decoder layout: the chosen token and the state after it.
    struct StepResult {
        std::int64_t token = 0;
        std::shared_ptr<MLMultiArray> h;
        std::shared_ptr<MLMultiArray> c;
    };

    // Error texts of the symbol step, which differ between per-frame decoding and the speculative drain.
    struct StepTexts {
        const char* noEncProj;
        const char* argmax;
        const char* fused;
        const char* decoder;
        const char* joint;
    };
    static const StepTexts perFrameTexts;
    static const StepTexts drainTexts;

    // Puts back what a chunk changed in the stream unless the chunk completes.
    class ChunkRollback;

    // Seeds the forced language prefix when it is on; a failure is logged, the setting stays.
    static void seedForcedPrefix(Manager& manager);

    // Decodes every full chunk from the offset, each with the one after it when that is buffered, compacting the
    // consumed prefix now and then. A failing chunk stays buffered and leaves the stream as it was before it.
    static void drainFullChunks(Manager& manager);

    // The frame's encoder vector (and projected vector when the no-encoder-projection layout is loaded and the
    // chunk has "encoder_proj"), in the step buffers when they exist.
    static FrameInputs prepareFrame(Manager& manager, const MLMultiArray& encoded, const MLMultiArray* encoderProj,
                                    std::int64_t frame);
    // Whether a symbol step feeds the preallocated token inputs (when they exist) or arrays of its own.
    enum class TokenInputs { own, preallocated };

    // One symbol step from `state`'s token and recurrent state, on the first decoder layout loaded of: the
    // fused no-projection model ("encoder_proj" [1, 1, 640]), the fused argmax model (gives "token_id"), the
    // fused model ("encoder" [1, encoderDim, 1]; gives "logits"), or the bare decoder (gives "decoder_out"
    // [1, 640, P], position 0 sliced) followed by the bare joint ("encoder" [1, encoderDim, 1], "decoder"
    // [1, 640, 1]; gives "logits"). Every decoder side takes "token" [1, 1] and "token_length" [1] int32 and
    // "h_in"/"c_in" [decoderLayers, 1, decoderHidden] float32 and gives "h_out"/"c_out" of the same shape.
    static StepResult symbolStep(Manager& manager, const FrameInputs& frame, const ChunkState& state,
                                 TokenInputs tokenInputs, const StepTexts& texts);
    // A non-blank token: appended to the chunk and the stream, the state adopted, a language tag recorded.
    static void emit(Manager& manager, ChunkState& state, StepResult&& step);

    // Greedy decoding frame by frame, at most ten symbols a frame.
    static void decodePerFrame(Manager& manager, const MLMultiArray& encoded, const MLMultiArray* encoderProj,
                               std::int64_t frames, ChunkState& state);
    // Speculative blank skipping: one decoder and one batched joint call per window of K frames; the first
    // non-blank frame of a window is finished symbol by symbol before the next window. The batched joint takes
    // "encoder_proj" [1, K, 640] float32 (the window's frames, zeros after) and the decoder's "decoder" [1, 640,
    // 1], and gives "logits" [1, K, 1, V], one row per frame.
    static void runSpeculativeBlankDecodeV2(Manager& manager, const MLMultiArray& encoded,
                                            const MLMultiArray& encoderProj, std::int64_t frames,
                                            const MLModel& decoder, const MLModel& jointBatched, ChunkState& state);
};

}  // namespace sonoscribe
