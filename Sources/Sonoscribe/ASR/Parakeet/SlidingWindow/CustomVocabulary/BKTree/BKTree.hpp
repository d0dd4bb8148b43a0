#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

namespace sonoscribe {

// A metric tree over custom-vocabulary terms that finds the terms within k edits of a word without measuring
// the word against every term. The metric is the edit distance over characters (grapheme clusters, canonically
// equivalent ones equal) of the terms' lowercased texts. Built once, then only searched; copies share storage
// and any number of threads may search one tree at once.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the stored lowercased term text
        std::int64_t distance = 0;   // from the lowercased query
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term whose lowercased text lies within maxDistance edits of the lowercased query, in no promised
    // order. A negative bound finds nothing.
    std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

    bool isEmpty() const noexcept { return nodes_->empty(); }
    // The terms given at construction, duplicates included.
    std::int64_t count() const noexcept { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> characters;  // what the distance compares
        // Later terms at distance 0 (the same text, or a canonically equivalent one) with their texts: kept here
        // rather than as a chain of children, so many duplicates cost one comparison each.
        std::vector<std::pair<CustomVocabularyTerm, std::string>> equivalents;
        // (distance to this node's text, index of the child node); every node below a child lies at exactly
        // that distance from this node.
        std::vector<std::pair<std::int64_t, std::size_t>> children;
    };

    // Nodes live in one array, the root first, so neither building nor tearing down a deep tree recurses.
    static std::vector<Node> buildTree(const std::vector<std::pair<CustomVocabularyTerm, std::string>>& pairs);

    std::shared_ptr<const std::vector<Node>> nodes_;
    std::int64_t termCount_ = 0;
};

}  // namespace sonoscribe
