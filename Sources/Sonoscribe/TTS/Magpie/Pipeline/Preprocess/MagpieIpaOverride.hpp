#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonoscribe {

// Text may carry pronunciations of its own between "|" characters: "Hello |h ə l oʊ| world". Such a span is
// a list of IPA symbols separated by whitespace; an unclosed span reads as ordinary text, bar included.
struct MagpieIpaOverride {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Ipa {
        std::vector<std::string> symbols;
        bool operator==(const Ipa&) const = default;
    };
    using Segment = std::variant<Text, Ipa>;

    // The text's runs in order; empty runs and spans without symbols give no segment. Never fails.
    static std::vector<Segment> segment(std::string_view text);
};

}  // namespace sonoscribe
