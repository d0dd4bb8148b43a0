#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonoscribe::test {

// Tiny coded Cohere models with the real feature names, shapes and types.
//
// - encoder "cohere_encoder.mlmodelc": "input_features" [1, 128, 3500] fp32 and "feature_length" [1] int32 give
//   "hidden_states" [1, 438, 1280]: row t holds input_features[0, m, t] in column m (m < 128), zeros, and
//   feature_length in column 1279.
// - decoder (either variant): the 21 inputs; "logits" [1, 1, kVocabularySize] peak at script[position_id]
//   (score(j) = -(j - id)^2), and every cache output is its input plus one.
struct CohereBundles {
    static constexpr std::int64_t kVocabularySize = 64;
    static constexpr std::int64_t kFirstWord = 20;  // ids from here on are words "▁w<id>"

    struct Decoder {
        bool staticSelfMask = true;      // v2: [1, 1, 1, 108]; v1: [1, 1, 1, 1...108]
        std::string cacheType = "fp16";  // caches and masks
        std::string logitsType = "fp32";
        std::vector<std::int64_t> script;  // token per position; positions past its end give the end token 3
        bool cacheExternal = true;         // false: no "k_cache_0" input
        std::string omittedOutput;         // a cache output left out, if any
    };

    // A script whose generated tokens (the choices from position 9 on) are `tokens`, then the end token.
    static std::vector<std::int64_t> generating(const std::vector<std::int64_t>& tokens);

    static void writeEncoder(const std::filesystem::path& bundle);
    static void writeDecoder(const std::filesystem::path& bundle, const Decoder& decoder);
    // "vocab.json": control pieces for ids below kFirstWord, "▁w<id>" up to kVocabularySize - 1.
    static std::string vocabularyJson();
    // encoder, the decoder under its variant's file name, and "vocab.json" in one folder.
    static std::filesystem::path writeFolder(const std::filesystem::path& folder, const Decoder& decoder);
};

}  // namespace sonoscribe::test
