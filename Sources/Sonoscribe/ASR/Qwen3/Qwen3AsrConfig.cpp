/*
 * Gives each Qwen3 language its code and English name from one table indexed by the enum value,
 * and parses texts back into languages by searching all cases in order.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include <string>
#include <utility>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

struct LanguageNames {
    std::string_view code;
    std::string_view englishName;
};

// Indexed by Qwen3AsrConfig::Language::Value.
constexpr std::array<LanguageNames, 30> kNames{{
    {"zh", "Chinese"},   {"en", "English"},   {"yue", "Cantonese"},   {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},   {"pt", "Portuguese"},   {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},   {"th", "Thai"},         {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},     {"ms", "Malay"},        {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},   {"pl", "Polish"},       {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},     {"hu", "Hungarian"},    {"mk", "Macedonian"}, {"ro", "Romanian"},
}};

}  // namespace

using Language = Qwen3AsrConfig::Language;

namespace {

// Expands to Language(0) through Language(N-1), so allCases() follows the enum's order without
// listing each case by hand.
template <std::size_t... Index>
constexpr std::array<Language, sizeof...(Index)> casesInOrder(std::index_sequence<Index...>) {
    return {Language(static_cast<Language::Value>(Index))...};
}

}  // namespace

const std::array<Language, 30>& Language::allCases() {
    // Built at compile time; the count of 30 must match both the name table and the enum's number
    // of cases.
    static constexpr std::array<Language, 30> cases = casesInOrder(std::make_index_sequence<30>());
    return cases;
}

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
    for (const Language language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

// Lower-cases the input once and tries it as a code, then against each lower-cased English name.
// For example, "Fil" becomes "fil", the Filipino code, and "CANTONESE" matches Cantonese by name.
std::optional<Language> Language::from(std::string_view text) {
    const std::string lowered = UnicodeText::lowercased(text);
    if (auto language = fromRawValue(lowered)) return language;
    for (const Language language : allCases()) {
        if (UnicodeText::lowercased(language.englishName()) == lowered) return language;
    }
    return std::nullopt;
}

// Reads kNames by the enum value, so the table rows must stay in the enum's order.
std::string_view Language::rawValue() const { return kNames[value_].code; }

std::string_view Language::englishName() const { return kNames[value_].englishName; }

}  // namespace sonoscribe
