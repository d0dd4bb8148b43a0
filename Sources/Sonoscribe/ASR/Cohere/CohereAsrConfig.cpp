/*
 * Maps each CohereAsrConfig::Language case to its two-letter code, English name and vocabulary
 * token through a table indexed by the case's numeric value, so the table rows must stay in the
 * enum's declaration order. fromRawValue scans allCases for an exact code match. promptSequence
 * builds the decoder's ten-token task prompt around the language token, which appears twice in it.
 */
#include "Sonoscribe/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonoscribe {

namespace {

// One row per language: the code used for lookup and hashing, a display name, and the vocabulary
// id placed in the prompt as the language token.
struct LanguageEntry {
    std::string_view rawValue;
    std::string_view englishName;
    std::int64_t tokenId;
};

// In declaration order of CohereAsrConfig::Language.
constexpr std::array<LanguageEntry, CohereAsrConfig::Language::caseCount> languageTable{{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

}  // namespace

// A linear scan over the fourteen cases with exact, case-sensitive comparison, so "EN" or " en"
// yields none.
std::optional<CohereAsrConfig::Language> CohereAsrConfig::Language::fromRawValue(std::string_view rawValue) {
    for (const Language language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

const std::array<CohereAsrConfig::Language, CohereAsrConfig::Language::caseCount>&
CohereAsrConfig::Language::allCases() {
    static const std::array<Language, caseCount> cases{english, french, german, spanish,  italian, portuguese, dutch,
                                                       polish,  greek,  arabic, japanese, chinese, vietnamese, korean};
    return cases;
}

// Precondition for all three accessors: value_ is one of the declared cases, because it indexes
// languageTable with no bounds check.
std::string_view CohereAsrConfig::Language::rawValue() const { return languageTable[value_].rawValue; }

std::string_view CohereAsrConfig::Language::englishName() const { return languageTable[value_].englishName; }

std::int64_t CohereAsrConfig::Language::tokenId() const { return languageTable[value_].tokenId; }

std::vector<std::int64_t> CohereAsrConfig::Language::promptSequence() const {
    using T = SpecialTokens;
    const std::int64_t language = tokenId();
    return {T::wordBoundary, T::startOfContext, T::startToken,  T::emoUndefined, language, language,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

}  // namespace sonoscribe
