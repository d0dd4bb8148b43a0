#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sonoscribe::test {

// Tiny grapheme-to-phoneme "copy" models for the synthesis front ends, run through the model runtime.
//
// English pair ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"): the encoder passes its "input_ids" on as
// "encoder_hidden_states" [1, n] (fp32); the decoder's "logits" [1, k, vocabularySize] peak at row r on the
// encoder id at position r + 1 (clamped to n - 1), so greedy decoding generates the word's own grapheme ids and
// stops on the end id the encoder input closes with. Every length is flexible.
struct EnglishCopyG2P {
    enum class Decoding {
        copy,        // the word's ids, then the end id
        endAtOnce,   // the end id at every row
        neverEnds,   // the word's ids, the last one repeated for ever (position clamped to n - 2)
    };
    enum class Logits {
        float32,
        float16,         // the same scores as float16
        lastRowMissing,  // only row 0, so every step after the first has fewer rows than its prefix
        rank2,           // [k, V]
    };
    Decoding decoding = Decoding::copy;
    Logits logits = Logits::float32;
    // When set, "causal_mask", "position_ids" and "decoder_input_ids" are compared with what a correct caller
    // sends (the mask, i + 2, the encoder ids before each row); any difference makes every row peak at this id.
    std::int64_t endId = 2;  // what endAtOnce peaks at
    std::optional<std::int64_t> inputCheckFailureId;
    std::int64_t vocabularySize = 32;

    // Writes both bundles into `folder` and returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;
};

// Multilingual pair ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"): the encoder gives
// "input_ids" times "attention_mask" as "last_hidden_state" [1, n] (fp32); the decoder's row r peaks on the id at
// encoder position r + skippedPrefix, times "encoder_attention_mask" there, passed through `remap`, or on the end
// id 1 once the position reaches n. So with skippedPrefix the language prefix's byte count, decoding copies the
// word's bytes back.
struct MultilingualCopyG2P {
    std::int64_t skippedPrefix = 10;
    // Ids the decoder gives in place of others (from an id of 0 to 258, to any id below vocabularySize).
    std::map<std::int64_t, std::int64_t> remap;
    std::int64_t vocabularySize = 320;

    std::filesystem::path write(const std::filesystem::path& folder) const;
};

// An English "g2p_vocab.json" for the copy models: the graphemes, in the map's order, take the ids 4, 5, ... and
// each id reads as the grapheme's phoneme text; ids 0 to 3 stay special (bos 1, eos 2, unk 3).
std::string englishCopyVocabularyJson(const std::map<std::string, std::string>& graphemeToPhoneme);

}  // namespace sonoscribe::test
