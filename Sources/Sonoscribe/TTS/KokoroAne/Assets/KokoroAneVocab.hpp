#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonoscribe {

// The Kokoro phoneme vocabulary: one id per phoneme character (extended grapheme cluster). Characters are keyed
// in NFC, so canonically equivalent spellings of a phoneme find the same id. Immutable once built.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    KokoroAneVocab() = default;
    // Keys that are not exactly one character can never match a phoneme.
    explicit KokoroAneVocab(const Map& map);

    // Reads a "vocab.json" object: each member whose key is one character and whose value is an integer within
    // 32 bits is an entry; every other member is skipped. Throws KokoroAneError::vocabMissing when nothing is at
    // the path, vocabParseFailed when the document is not an object; read and JSON syntax errors as they come.
    static KokoroAneVocab load(const std::filesystem::path& location);

    // bos, the id of every character that has one (others are dropped without a gap), eos. Throws
    // KokoroAneError::phonemeSequenceTooLong above 510 characters, counting the dropped ones.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    const Map& map() const noexcept { return map_; }
    std::size_t count() const noexcept { return map_.size(); }

private:
    Map map_;
};

}  // namespace sonoscribe
