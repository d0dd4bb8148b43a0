#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"

namespace tallowin::test {
class FakeModelHub;
}

namespace sonoscribe::test {

// The text the PocketTTSError thrown by `call` carries, after checking its kind; "no error" when none is thrown.
std::string pocketTtsError(const std::function<void()>& call, PocketTTSError::Kind kind);

// One tensor of a safetensors file: its header entry and its bytes.
struct SafetensorsEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};

// What a coded PocketTTS pack gets.
struct PocketTtsPackOptions {
    std::int64_t voiceSeqLen = 10;  // cache positions the prepared voice "alba" fills
    std::int64_t voiceOffset = 10;  // its offset in every layer
    double eosPosition = 1e6;       // the flow step at this position (or later) signals end of speech
    std::optional<int> bosBeforeVoiceLength = 1024;  // values of "bos_before_voice.bin" (none: no file)
    std::optional<float> mimiInitialCounter;          // "mimi_init_state/attn0_offset.bin" (none: no file)
};

// A tiny English PocketTTS language pack with the real feature names and shapes, computing a script:
//
// - "cond_prefill": "conditioning" [1, 256, 1024], "valid_len" [1], and per layer i of six "cache<i>"
//   [2, 1, 512, 16, 64] and "position<i>" [1]. It writes slots position to position + valid_len - 1: each
//   written key slot gains conditioning row (slot - position) element 0, each written value slot gains i + 1;
//   positions advance by valid_len.
// - "flowlm_step": "sequence" [1, 1, 32], "bos_emb" [32] and the layer inputs. Slot `position` gains -1 in the
//   keys and i + 1 in the values; positions advance by 1. The transformer output [1, 1, 1024] holds position0 +
//   bos_emb[k % 32] at k; the EOS logit [1, 1, 1] is position0 - eosPosition - 3.5, so it passes the threshold -4
//   from the step at eosPosition on.
// - Outputs carry converter-like names: layer i's cache "new_cache_<2i + 1>_x", its position "var_<57 + 41 i>"
//   (not in string order), the transformer output "input_181", the EOS logit "var_2047".
// - "flow_decoder_fused": "latent_final" [1, 32] = the head of "transformer_out" [1, 1024] + "latent_init" [1, 32].
// - "mimi_decoder": "latent" [1, 32], the frame counter "attn0_offset" [1] and the zero-size "attn0_cache"
//   [1, 0, 64]. Its audio [1, 1, 1920] holds the latent in samples 0 to 31 and the counter in the rest; the
//   counter comes back plus 1 ("var_900"), the empty state unchanged ("var_901").
// - "constants_bin": "bos_emb.bin" (0.5 + k / 32), "text_embed_table.bin" (row t holds t + 1 + k / 4096 at k),
//   "tokenizer.model" (tokenizerModel()), the prepared voice "alba.safetensors" (preparedVoice()) and
//   "bos_before_voice.bin" (0.25 each).
struct PocketTtsBundles {
    static constexpr int kLayers = 6;
    static constexpr std::int64_t kSlots = 512;
    static constexpr std::int64_t kSlotValues = 1024;

    static std::string cacheOutputName(int layer);
    static std::string positionOutputName(int layer);
    static constexpr std::string_view transformerOutputName = "input_181";
    static constexpr std::string_view eosOutputName = "var_2047";

    // The hand-built vocabulary: "<unk>", "<s>", "</s>" (control pieces), "▁" (score -5), single characters of
    // ASCII letters, digits and punctuation (-10 each), then "▁<word>" and "▁<Word>" (-1 each) for every word.
    static const std::vector<std::string>& words();
    static std::vector<std::string> vocabulary();
    static std::string tokenizerModel();
    static std::int64_t pieceId(std::string_view piece);

    // A safetensors file: the header length, `header` and `data`.
    static std::string safetensorsFile(const std::string& header, const std::string& data);
    // A well-formed file of the entries, their data in order.
    static std::string safetensors(const std::vector<SafetensorsEntry>& entries);
    static std::string floatBytes(const std::vector<float>& values);
    static std::string int64Bytes(std::int64_t value);
    // Cache and offset tensors of `layers` layers: key slot s of layer i holds 1000 (i + 1) + s in every value,
    // value slot s the negative of that; every offset is `offset`.
    static std::vector<SafetensorsEntry> voiceTensors(int layers, std::int64_t seqLen, std::int64_t offset);
    static std::string preparedVoice(int layers, std::int64_t seqLen, std::int64_t offset);
    static float voiceKey(int layer, std::int64_t slot);

    static void writeCondPrefill(const std::filesystem::path& bundle);
    // "cond_step": cond_prefill with a window of one row ("conditioning" [1, 1, 1024]) and no "valid_len".
    static void writeCondStep(const std::filesystem::path& bundle);
    static void writeFlowLMStep(const std::filesystem::path& bundle, double eosPosition);
    static void writeFlowDecoder(const std::filesystem::path& bundle, const std::string& outputName = "latent_final");
    static constexpr std::string_view mimiCounterState = "attn0_offset";
    static constexpr std::string_view mimiEmptyState = "attn0_cache";
    static constexpr std::string_view mimiAudioOutputName = "var_821";
    static void writeMimiDecoder(const std::filesystem::path& bundle);
    // "audio" [1, 1, 240000] to "conditioning" [1, 125, width]: the first 125 x width samples, frame-major.
    static void writeMimiEncoder(const std::filesystem::path& bundle, std::int64_t width = 1024);
    // Serves `pack` as "v2.1/english" with its step model in both precisions, the encoder as
    // "mimi_encoderv2.mlmodelc", and the files of skippedHubPaths().
    static void servePack(tallowin::test::FakeModelHub& hub, const std::filesystem::path& pack,
                          const std::filesystem::path& encoder);
    static const std::vector<std::string>& skippedHubPaths();
    // The whole pack in `folder` (created); returns it.
    static std::filesystem::path writeEnglishPack(const std::filesystem::path& folder,
                                                  const PocketTtsPackOptions& options = {});
};

}  // namespace sonoscribe::test
