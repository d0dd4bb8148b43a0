/*
 * Builds a BK-tree over the lowercased texts of custom-vocabulary terms and answers range queries
 * on it. The constructor pairs each term with its lowercased text, and buildTree inserts them in
 * order into one flat node array with the first term as the root. That array is shared and never
 * changed again, and search only reads it. search walks the tree with an explicit stack, measures
 * the query against each visited node and follows only the children whose edge distance can still
 * lead to a match.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include <algorithm>
#include <limits>

#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Edit distance counted in whole characters, so one grapheme cluster costs one edit however many
// bytes or scalars it has.
std::int64_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

// This counts every term given, including those later stored as equivalents rather than as nodes.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    std::vector<std::pair<CustomVocabularyTerm, std::string>> pairs;
    pairs.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) pairs.emplace_back(term, term.textLowercased());
    nodes_ = std::make_shared<const std::vector<Node>>(buildTree(pairs));
}

std::vector<BKTree::Node> BKTree::buildTree(const std::vector<std::pair<CustomVocabularyTerm, std::string>>& pairs) {
    // Inserting in order, each term descending along the child of its distance, gives the same tree as
    // partitioning the list by distance to its first term, level by level (equivalent texts aside).
    std::vector<Node> nodes;
    nodes.reserve(pairs.size());
    for (const auto& [term, text] : pairs) {
        Node node{term, text, StringUtils::canonicalCharacters(text), {}, {}};
        if (nodes.empty()) {
            nodes.push_back(std::move(node));
            continue;
        }
        // Each insertion descends from the root at index 0.
        std::size_t at = 0;
        while (true) {
            const std::int64_t key = distance(node.characters, nodes[at].characters);
            // Distance 0 means the texts' characters compare equal (e.g. two terms differing only
            // in case). The later term joins the node's equivalents instead of becoming a node.
            if (key == 0) {
                nodes[at].equivalents.emplace_back(std::move(node.term), std::move(node.normalizedText));
                break;
            }
            auto& children = nodes[at].children;
            const auto child = std::find_if(children.begin(), children.end(),
                                            [key](const auto& entry) { return entry.first == key; });
            // The new node's index is nodes.size() taken before the push, so the child entry
            // points at it.
            if (child == children.end()) {
                children.emplace_back(key, nodes.size());
                nodes.push_back(std::move(node));
                break;
            }
            // A child already holds this distance, so insertion continues from that child.
            at = child->second;
        }
    }
    return nodes;
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    // An empty tree or a negative bound returns no results without measuring the query.
    if (nodes_->empty() || maxDistance < 0) return results;
    const std::vector<std::string> characters = StringUtils::canonicalCharacters(UnicodeText::lowercased(query));
    // A stack of node indices seeded with the root; popping from the back makes the result order
    // depend on this walk.
    std::vector<std::size_t> pending{0};
    while (!pending.empty()) {
        const Node& node = (*nodes_)[pending.back()];
        pending.pop_back();
        const std::int64_t d = distance(characters, node.characters);
        if (d <= maxDistance) {
            results.push_back({node.term, node.normalizedText, d});
            // Equivalents compare equal to the node's characters, so they share its distance and
            // are reported with it.
            for (const auto& [term, text] : node.equivalents) results.push_back({term, text, d});
        }
        // By the triangle inequality nothing under any other key lies within reach.
        const std::int64_t lower = d > maxDistance ? d - maxDistance : 0;
        // E.g. d = 5 and maxDistance = 2 visit the children keyed 3 to 7. The sum saturates at the
        // int64 maximum rather than overflowing for a huge bound.
        const std::int64_t upper =
            maxDistance > std::numeric_limits<std::int64_t>::max() - d ? std::numeric_limits<std::int64_t>::max()
                                                                       : d + maxDistance;
        for (const auto& [key, child] : node.children) {
            if (key >= lower && key <= upper) pending.push_back(child);
        }
    }
    return results;
}

}  // namespace sonoscribe
