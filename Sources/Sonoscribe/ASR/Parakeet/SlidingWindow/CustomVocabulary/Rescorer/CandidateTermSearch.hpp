#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonoscribe {

// Finds the vocabulary terms a transcript word resembles in spelling, alone, glued to its next one or two words
// (a compound the recogniser split), or as a phrase with its next one to three words. Searches the rescorer's
// BK-tree when it has one, else compares with every term.
class CandidateTermSearch {
public:
    using CandidateMatch = VocabularyRescorer::CandidateMatch;

    explicit CandidateTermSearch(const VocabularyRescorer& rescorer) : rescorer_(rescorer) {}

    // The matches at `minSimilarity` or more; best first, longer spans first among equals.
    std::vector<CandidateMatch> find(std::string_view normalizedWord, std::span<const std::string> adjacentNormalized,
                                     float minSimilarity) const;

private:
    // The strings one word is compared as.
    struct Queries {
        std::string word;
        std::optional<std::string> glued2;  // the word and the next one without a space
        std::optional<std::string> glued3;  // the word and the next two, when longer than five characters
        std::vector<std::string> phrases;   // phrases[k] spans k + 2 words
    };

    void searchTree(const BKTree& tree, const Queries& queries, float minSimilarity,
                    std::vector<CandidateMatch>& found) const;
    void scanVocabulary(const Queries& queries, float minSimilarity, std::vector<CandidateMatch>& found) const;

    const VocabularyRescorer& rescorer_;
};

}  // namespace sonoscribe
