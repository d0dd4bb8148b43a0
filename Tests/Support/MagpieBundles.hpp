#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonoscribe {
class MagpieError;
}

namespace sonoscribe::test {

// The MagpieError `body` throws; a test failure (and notInitialized) when it throws none.
MagpieError magpieErrorOf(const std::function<void()>& body);

// The coded set of a tiny model folder (see MagpieBundles::writeScriptedDecoderStep and its neighbours).
struct MagpieCodedOptions {
    std::optional<std::int64_t> eosStep;            // the frame-loop step whose code ends speech; none: never
    std::optional<std::int64_t> codecFrames = 256;  // frames per codec call as declared; none: not declared
};

// What a tiny Magpie model folder holds besides its required entries.
struct MagpieFolderOptions {
    bool prefill = true;  // "decoder_prefill.mlmodelc"
    // Codec bundles by file name; the required "nanocodec_decoder_v3.mlmodelc" is always written.
    std::set<std::string> extraCodecs;
    bool tokenizers = true;  // every language's tokenizer files, each holding "{}"
    // The coded set instead of the plain models: its decoder step, local transformer and codec, and a cache of
    // kCodedCacheLength slots.
    std::optional<MagpieCodedOptions> coded;
};

// A tiny Magpie model with the real file and feature names, running through the model runtime:
// d_model 4, 2 codebooks of 8 codes (begin 6, end 7), 2 decoder layers with a 16-slot cache of 1 head of width
// 2, a speaker context of 6 rows; the local transformer has its fixed widths (256, 1024, 10 positions).
//
// - "decoder_step": "audio_embed" [1, 1, 4] fp32 and per layer i "cache_k<i>", "cache_v<i>" [1, 16, 1, 2] and
//   "position<i>" [1] fp16. It writes (i + 1) × audio_embed[0:2] into the keys and (i + 1) × audio_embed[2:4]
//   into the values at slot position<i> (slice_update) and adds 1 to every position; its hidden output
//   "input" [1, 1, 4] fp16 is audio_embed + position0.
// - "decoder_prefill": "audio_embed" [1, 6, 4] stacked per layer into [2, 1, 16, 1, 2] fp16, the same values at
//   slots 0 to 5 and zeros after, so both prefills leave identical caches at position 6.
// - "text_encoder": "text_tokens" [1, 256] int32 and "text_mask" [1, 256] fp32 to "encoder_output"
//   [1, 256, 4] fp32, token × mask in every column.
// - codecs: "tokens" [1, 2, 4] int32 to "audio" [1, 8] fp32, the codes as floats.
// - "constants": constants.json, tokenizer_metadata.json (eos_token_id 1), speaker_<s>.npy [6, 4] holding
//   speakerValue(s, row, column), audio_embedding_<c>.npy [8, 4] holding audioValue(c, code, column), and
//   "local_transformer" with weights from weightValue().
struct MagpieBundles {
    static constexpr std::int64_t kDModel = 4;
    static constexpr std::int64_t kCodebooks = 2;
    static constexpr std::int64_t kCodes = 8;
    static constexpr std::int64_t kLayers = 2;
    static constexpr std::int64_t kCacheLength = 16;
    static constexpr std::int64_t kHeads = 1;
    static constexpr std::int64_t kHeadDim = 2;
    static constexpr std::int64_t kContext = 6;
    static constexpr std::int64_t kTextLength = 256;

    // The coded set: a cache with room for 26 frames after the speaker context; the local transformer picks
    // scriptedCode(step) for codebook 0 and kSecondCode for codebook 1 (by a wide logit margin, so at any
    // temperature and top-k), the end code kEosCode at the chosen step.
    static constexpr std::int64_t kCodedCacheLength = 32;
    static constexpr std::int32_t kBosCode = 6;
    static constexpr std::int32_t kEosCode = 7;
    static constexpr std::int32_t kSecondCode = 3;
    // 1 + step mod 5: never the begin or end code, never silence.
    static std::int32_t scriptedCode(std::int64_t step);
    // Codebook 0's codes of the first `frames` steps of the script ending at `eosStep` (kept before minFrames).
    static std::vector<std::int32_t> scriptedCodes(std::int64_t frames, std::optional<std::int64_t> eosStep = {});
    // What the repeating codec makes of codebook-0 codes: each code 1,024 times.
    static std::vector<float> codecSamples(const std::vector<std::int32_t>& codes);
    // An English sentence of exactly `length` characters (at least 2): "Abbb bbbb …" and `end`; no connectives.
    static std::string sentence(std::size_t length, char end = '.');

    // constants.json of the tiny configuration.
    static std::string constantsJson(std::int64_t cacheLength = kCacheLength);
    // Exact in float16: (s + 1) + row / 8 + column / 64.
    static float speakerValue(std::int64_t speaker, std::int64_t row, std::int64_t column);
    static std::vector<float> speakerEmbedding(std::int64_t speaker);
    // c + code / 8 + column / 64.
    static float audioValue(std::int64_t codebook, std::int64_t code, std::int64_t column);
    static std::vector<std::vector<float>> audioEmbeddings();
    // The local transformer's weight pattern, element `index` of the file numbered `salt`:
    // ((index × 37 + salt × 101) mod 17 − 8) / 512, plus 1 for the layer-norm scales (salts 3 and 4).
    // make_local_transformer_reference.py computes the same values.
    static float weightValue(int salt, std::int64_t index);

    static void writeDecoderStep(const std::filesystem::path& bundle);
    static void writeDecoderPrefill(const std::filesystem::path& bundle, std::int64_t cacheLength = kCacheLength);
    // The coded decoder step: the caches as writeDecoderStep's (kCodedCacheLength slots), but its hidden output
    // "input" is row position0 of a script, [code, 0, 0, 0] with code = scriptedCode(position0 - kContext) or
    // kEosCode at the end step (0 during the speaker context).
    static void writeScriptedDecoderStep(const std::filesystem::path& bundle, std::optional<std::int64_t> eosStep);
    // A codec of `frames` frames per call (any number when none) whose "audio" [1, frames × 1024] repeats each
    // frame's codebook-0 code 1,024 times.
    static void writeRepeatingCodec(const std::filesystem::path& bundle, std::optional<std::int64_t> frames);
    // Local-transformer weights without attention or feed-forward output, so that codebook 0's logits are
    // -K (v - hidden[0])² + K hidden[0]² and codebook 1's -K (v - kSecondCode)².
    static void writePickingLocalTransformer(const std::filesystem::path& constantsFolder);
    static void writeTextEncoder(const std::filesystem::path& bundle);
    static void writeCodec(const std::filesystem::path& bundle);
    // "local_transformer" inside `constantsFolder`, in float16 (exact for the pattern).
    static void writeLocalTransformer(const std::filesystem::path& constantsFolder);
    static void writeConstants(const std::filesystem::path& constantsFolder, std::int64_t cacheLength = kCacheLength);
    // The whole model folder; returns it.
    static std::filesystem::path writeModelFolder(const std::filesystem::path& folder,
                                                  const MagpieFolderOptions& options = {});
};

}  // namespace sonoscribe::test
