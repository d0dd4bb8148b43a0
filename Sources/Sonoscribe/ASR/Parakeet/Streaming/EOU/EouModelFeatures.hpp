#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The feature names, shapes and special token ids of the end-of-utterance model set (streaming encoder,
// prediction network and joint network), shared by the recogniser and by whatever builds such bundles.
namespace sonoscribe::EouModelFeatures {

// Token ids the joint network answers with besides vocabulary pieces.
inline constexpr std::int32_t eouTokenId = 1024;
inline constexpr std::int32_t blankTokenId = 1026;

// Streaming encoder, "streaming_encoder.mlmodelc".
inline constexpr std::string_view audioSignal = "audio_signal";  // float32 [1, melBands, F]
inline constexpr std::string_view audioLength = "audio_length";  // int32 [1]
inline constexpr std::string_view preCache = "pre_cache";        // float32 [1, melBands, preCacheSize]
inline constexpr std::string_view cacheLastChannel = "cache_last_channel";
inline constexpr std::string_view cacheLastTime = "cache_last_time";
inline constexpr std::string_view cacheLastChannelLen = "cache_last_channel_len";
inline constexpr std::string_view encodedOutput = "encoded_output";  // float32 [1, D, T]
inline constexpr std::string_view newPreCache = "new_pre_cache";
inline constexpr std::string_view newCacheLastChannel = "new_cache_last_channel";
inline constexpr std::string_view newCacheLastTime = "new_cache_last_time";
inline constexpr std::string_view newCacheLastChannelLen = "new_cache_last_channel_len";

inline constexpr std::int64_t melBands = 128;
inline constexpr std::array<std::int64_t, 4> cacheLastChannelShape{17, 1, 70, 512};  // float32
inline constexpr std::array<std::int64_t, 4> cacheLastTimeShape{17, 1, 512, 8};      // float32
inline constexpr std::array<std::int64_t, 1> cacheLastChannelLenShape{1};            // int32

// Prediction network, "decoder.mlmodelc": one LSTM layer of 640.
inline constexpr std::string_view targets = "targets";              // int32 [1, 1]
inline constexpr std::string_view targetLength = "target_length";   // int32 [1]
inline constexpr std::string_view hIn = "h_in";                     // float32 [layers, 1, hiddenSize]
inline constexpr std::string_view cIn = "c_in";
inline constexpr std::string_view decoderOutput = "decoder";        // float32 [1, H, U]
inline constexpr std::string_view hOut = "h_out";
inline constexpr std::string_view cOut = "c_out";

inline constexpr std::int64_t decoderLayers = 1;
inline constexpr std::int64_t decoderHiddenSize = 640;

// Joint network, "joint_decision.mlmodelc": returns the chosen token itself.
inline constexpr std::string_view encoderStep = "encoder_step";  // float32 [1, D, 1]
inline constexpr std::string_view decoderStep = "decoder_step";  // float32 [1, H, 1]
inline constexpr std::string_view tokenId = "token_id";          // int32, element 0 read

}  // namespace sonoscribe::EouModelFeatures
