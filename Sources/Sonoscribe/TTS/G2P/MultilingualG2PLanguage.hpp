#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// A language of the multilingual grapheme-to-phoneme model, named by its CharsiuG2P code. Converts to its case,
// so languages compare, hash and switch like an enumeration.
class MultilingualG2PLanguage {
public:
    enum Case : std::uint8_t {
        americanEnglish,
        britishEnglish,
        spanish,
        french,
        hindi,
        italian,
        japanese,
        brazilianPortuguese,
        mandarinChinese,
    };

    constexpr MultilingualG2PLanguage(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    // In declaration order.
    static constexpr std::array<Case, 9> allCases{americanEnglish, britishEnglish, spanish,
                                                  french,          hindi,          italian,
                                                  japanese,        brazilianPortuguese, mandarinChinese};

    // Exact, case-sensitive match of a code ("eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz",
    // "cmn").
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue) noexcept;
    // The language of a Kokoro voice by its first two characters ("af_heart": americanEnglish, "zf_001":
    // mandarinChinese), compared case-sensitively; none for a shorter or unknown name.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    std::string_view charsiuCode() const noexcept;
    std::string_view rawValue() const noexcept { return charsiuCode(); }
    // "<" + code + ">: ", which the model reads before the word.
    std::string prefix() const;

private:
    Case value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::MultilingualG2PLanguage> {
    std::size_t operator()(sonoscribe::MultilingualG2PLanguage language) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonoscribe::MultilingualG2PLanguage::Case>(language)));
    }
};
