#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonoscribe {

// One SSML tag found in a text: its kind with its attributes and content, and where the whole tag lies.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the tag names none
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    // Byte offsets [begin, end) in the parsed UTF-8 text, from "<" of the opening tag to ">" of the closing one.
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };

    TagType type;
    Range range;
};

// Finds the phoneme, sub and say-as tags of a text by regular expression, in any letter case. A tag's content
// holds no "<" (tags do not nest) and its attributes run to the first ">"; a value may open and close with either
// quote. A tag without its required attribute (ph, alias, interpret-as) is not a tag. Pure; safe from any thread.
struct SSMLTagParser {
    // The tags, ordered by start, last first.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace sonoscribe
