#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonoscribe::test {

// Bytes of a "pinyin_single.bin": one record per character, its readings in order.
std::string pinyinSinglesFile(const std::vector<std::pair<char32_t, std::vector<std::string>>>& records);
// Bytes of a "pinyin_phrases.bin".
std::string pinyinPhrasesFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& records);

// Writes a g2pW stand-in bundle with the real model's four int32 inputs ("input_ids", "attention_mask",
// "token_type_ids" [1, sequenceLength], "target_position" [1]) and "logits" fp32 [1, 1, labelCount]: one-hot at
// labelForId[id], where id is the input id at the target position (gather, one_hot), so every choice is exact.
// Ids at or beyond labelForId.size() fail the run; a label outside [0, labelCount) gives all-zero logits, as does
// `equalLogits` for every id.
std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const std::vector<int>& labelForId,
                                      int labelCount, std::int64_t sequenceLength = 512, bool equalLogits = false);

}  // namespace sonoscribe::test
