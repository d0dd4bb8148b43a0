/*
 * Decodes the jieba four-state HMM over grapheme clusters with Viterbi. A forward pass stores, for
 * each character and state, the best log score and the predecessor that produced it. A backward
 * pass follows those predecessors from the last character. The characters are then joined into
 * words, each word closing at an end or single state. Scores are sums of log probabilities taken
 * from the shared tables.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <limits>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Indices into the tables' start and trans vectors and into each emission vector.
constexpr int B = static_cast<int>(JiebaHmmState::begin);
constexpr int M = static_cast<int>(JiebaHmmState::middle);
constexpr int E = static_cast<int>(JiebaHmmState::end);
constexpr int S = static_cast<int>(JiebaHmmState::single);

// Allowed predecessors of each state, in tie-breaking order.
constexpr int kPredecessors[4][2] = {{E, S}, {M, B}, {B, M}, {S, E}};

}  // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    // Zero or one character is returned as is, which also guarantees that characters[0] below
    // exists.
    if (characters.size() <= 1) {
        return characters;
    }
    const std::size_t n = characters.size();
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<int, 4>> from(n);

    const MandarinJiebaHmmTables::Vector& first = tables.emission(characters[0]);
    // A word can start only in begin or single, so middle and end are impossible for the first
    // character.
    score[0] = {tables.start[B] + first[B], minusInfinity, minusInfinity, tables.start[S] + first[S]};
    for (std::size_t t = 1; t < n; ++t) {
        const MandarinJiebaHmmTables::Vector& emission = tables.emission(characters[t]);
        for (int s = 0; s < 4; ++s) {
            // Only the two legal predecessors are compared. The first wins unless the second
            // scores strictly higher.
            int best = kPredecessors[s][0];
            double bestScore = emission[s] + (score[t - 1][best] + tables.trans[best][s]);
            const int other = kPredecessors[s][1];
            const double otherScore = emission[s] + (score[t - 1][other] + tables.trans[other][s]);
            if (otherScore > bestScore) {
                best = other;
                bestScore = otherScore;
            }
            score[t][s] = bestScore;
            from[t][s] = best;
        }
    }

    std::vector<int> states(n);
    // The last character must close a word, so only end and single are considered, and a tie goes
    // to end.
    states[n - 1] = score[n - 1][E] >= score[n - 1][S] ? E : S;
    // Walks back from n - 1 down to 1, filling states[t - 1] from the predecessor stored at t.
    for (std::size_t t = n - 1; t > 0; --t) {
        states[t - 1] = from[t][states[t]];
    }

    std::vector<std::string> words;
    std::string word;
    for (std::size_t t = 0; t < n; ++t) {
        word += characters[t];
        if (states[t] == E || states[t] == S) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace sonoscribe
