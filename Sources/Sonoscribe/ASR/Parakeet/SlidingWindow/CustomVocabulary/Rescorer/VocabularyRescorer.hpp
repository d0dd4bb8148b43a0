#pragma once

#include <string>
#include <unordered_set>

namespace sonoscribe {

// Rewrites transcript words into custom-vocabulary terms when the CTC evidence favours them.
class VocabularyRescorer {
public:
    using WordSet = std::unordered_set<std::string>;

    // Lowercase words that are never replaced on their own (122 words). Built once, on first use.
    static const WordSet& stopwords();
    // Lowercase words that make a multi-word span demand the higher stopword-span similarity (83 words: the
    // stopwords without their common verbs and trailing adverbs and adjectives). Built once, on first use.
    static const WordSet& multiWordStopwords();
};

}  // namespace sonoscribe
