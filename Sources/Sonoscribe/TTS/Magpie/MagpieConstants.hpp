#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonoscribe {

// Magpie's built-in numbers and names: model dimensions, special audio codes, synthesis limits and defaults, and
// the entries of the model folder.
namespace MagpieConstants {

inline constexpr std::int64_t audioSampleRate = 22050;
inline constexpr std::int64_t codecSamplesPerFrame = 1024;
inline constexpr float peakTarget = 0.9f;

inline constexpr std::int64_t dModel = 768;
inline constexpr std::int64_t numDecoderLayers = 12;
inline constexpr std::int64_t numHeads = 12;
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t maxCacheLength = 512;
inline constexpr std::int64_t maxTextLength = 256;
inline constexpr std::int64_t numCodebooks = 8;
inline constexpr std::int64_t numCodesPerCodebook = 2024;
inline constexpr std::int64_t maxNanocodecFrames = 256;

inline constexpr std::int32_t audioBosId = 2016;
inline constexpr std::int32_t audioEosId = 2017;
// Codes sampling never emits; the end-of-speech code is banned separately, and only early in a chunk.
inline constexpr std::array<std::int32_t, 7> forbiddenAudioIds{2016, 2018, 2019, 2020, 2021, 2022, 2023};

inline constexpr std::int64_t speakerContextLength = 110;
inline constexpr std::int64_t numSpeakers = 5;

inline constexpr std::int64_t localTransformerDim = 256;
inline constexpr std::int64_t localTransformerFfnDim = 1024;
inline constexpr std::int64_t localTransformerMaxPositions = 10;

inline constexpr std::int64_t maxSteps = 500;
inline constexpr std::int64_t minFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr std::int64_t defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;

// The hub repository of the model folder: the Magpie repository's identifier in hub addresses.
const std::string& huggingFaceRepo();

namespace Files {
inline constexpr std::string_view textEncoder = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefill = "decoder_prefill.mlmodelc";  // optional
inline constexpr std::string_view decoderStep = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder.mlmodelc";  // the legacy codec
inline constexpr std::string_view constantsDir = "constants";
inline constexpr std::string_view constantsJson = "constants.json";                  // in constants, optional
inline constexpr std::string_view tokenizerMetadataJson = "tokenizer_metadata.json";  // in constants, optional
inline constexpr std::string_view localTransformerDir = "local_transformer";         // in constants
inline constexpr std::string_view tokenizerDir = "tokenizer";

// "speaker_<index>.npy" and "audio_embedding_<codebook>.npy", in the constants folder.
std::string speakerEmbedding(std::int64_t index);
std::string audioEmbedding(std::int64_t codebook);

// The weight files in "local_transformer".
namespace LocalTransformer {
inline constexpr std::string_view inProjWeight = "in_proj_weight.npy";
inline constexpr std::string_view inProjBias = "in_proj_bias.npy";
inline constexpr std::string_view posEmb = "pos_emb.npy";
inline constexpr std::string_view norm1Weight = "norm1_weight.npy";
inline constexpr std::string_view norm2Weight = "norm2_weight.npy";
inline constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
inline constexpr std::string_view saOWeight = "sa_o_weight.npy";
inline constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
inline constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";
// "out_proj_<codebook>_weight.npy" and "out_proj_<codebook>_bias.npy".
std::string outProjWeight(std::int64_t codebook);
std::string outProjBias(std::int64_t codebook);
}  // namespace LocalTransformer

}  // namespace Files

}  // namespace MagpieConstants

}  // namespace sonoscribe
