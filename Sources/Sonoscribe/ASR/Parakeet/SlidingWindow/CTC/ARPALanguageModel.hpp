#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonoscribe {

class ARPAError : public std::runtime_error {
public:
    enum class Kind { cannotOpen };

    // Also raised when the file cannot be read to its end, so that no model is ever silently cut short.
    static ARPAError cannotOpen(const std::filesystem::path& path) {
        return ARPAError(Kind::cannotOpen, "Cannot open ARPA file: " + path.string(), path);
    }

    Kind kind() const noexcept { return kind_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    ARPAError(Kind kind, const std::string& description, std::filesystem::path path)
        : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::filesystem::path path_;
};

// A word unigram and bigram model read from an ARPA file, scoring in natural logarithms (the file's base-10 values
// times ln 10) for the CTC prefix beam search. Higher orders are read and dropped. Words compare as exact texts.
// Scoring only reads, so a loaded model can be shared by any number of threads.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0.0f;  // natural-log probability of the n-gram
        float backoff = 0.0f;  // natural-log backoff weight of the n-gram as a context
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    // About ln(1e-10): the score of a word that is not a unigram.
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Reads "\1-grams:" and "\2-grams:" lines: fields separated by runs of tabs and spaces, read as the
    // log-probability, the section's words and an optional backoff (0 when missing or not a number). CR-LF line
    // ends load like LF. A line whose first field is not a number, or that is not valid UTF-8, is skipped with the
    // warning "Skipping malformed ARPA line: <line>"; reading stops at "\end\". Throws ARPAError::cannotOpen.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when (prev, word) is one; otherwise prev's backoff (0 without one) plus the
    // word's unigram log-probability, or unkLogProb for an unknown word.
    float score(std::string_view word, std::optional<std::string_view> prev) const;
};

}  // namespace sonoscribe
