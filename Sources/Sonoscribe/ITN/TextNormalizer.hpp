#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

namespace sonoscribe {

// Hook for an inverse text normalisation library that a library user may load into the process: its C entry
// points are looked up by name, and without the essential three ("nemo_normalize", "nemo_free_string",
// "nemo_version") every operation hands its input back unchanged. Immutable after construction.
class TextNormalizer {
public:
    // Finds an entry point by name, or null.
    using SymbolLookup = std::function<void*(const char* name)>;

    // Looks the entry points up in the process's global symbol scope.
    TextNormalizer();
    explicit TextNormalizer(const SymbolLookup& lookup);

    static TextNormalizer& shared();

    // Words that may name a symbol; the sentence forms tidy the spacing of texts that hold one.
    static const std::set<std::string>& ambiguousWords();

    bool isNativeAvailable() const { return isNativeAvailable_; }
    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
    // The result with its text normalised as a sentence; unchanged when the text does not change, otherwise
    // without performance metrics (the token timings stay as they were).
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    using Normalize = char* (*)(const char*);
    using NormalizeMaxSpan = char* (*)(const char*, std::uint32_t);
    using FreeString = void (*)(char*);
    using AddRule = void (*)(const char*, const char*);
    using RemoveRule = std::int32_t (*)(const char*);
    using ClearRules = void (*)();
    using RuleCount = std::uint32_t (*)();
    using Version = const char* (*)();

    std::string call(Normalize function, const std::string& text) const;
    static std::string filterAmbiguousWords(const std::string& text);

    bool isNativeAvailable_ = false;
    Normalize nemoNormalize_ = nullptr;
    Normalize nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpan nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeString nemoFreeString_ = nullptr;
    AddRule nemoAddRule_ = nullptr;
    RemoveRule nemoRemoveRule_ = nullptr;
    ClearRules nemoClearRules_ = nullptr;
    RuleCount nemoRuleCount_ = nullptr;
    Version nemoVersion_ = nullptr;
};

}  // namespace sonoscribe
