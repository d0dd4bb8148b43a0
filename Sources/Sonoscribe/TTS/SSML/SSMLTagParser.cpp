/*
 * Finds SSML phoneme, sub and say-as elements in text. The text is converted once to UTF-16 with a
 * map back to UTF-8 offsets, and each element pattern is matched over it. The attribute text and
 * content of every match go to a rule that extracts the required attribute or rejects the match.
 * Tags come back with UTF-8 byte ranges, sorted from the last start to the first.
 */
#include "Sonoscribe/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Regex = UnicodeText::Regex;

// The text in UTF-16, with the UTF-8 offset of every UTF-16 position (one past the end included); a position
// inside a surrogate pair has none. Each ill-formed UTF-8 sequence reads as one U+FFFD.
struct Utf16Text {
    // Marks the second unit of a surrogate pair, which has no UTF-8 offset of its own.
    static constexpr std::size_t noOffset = static_cast<std::size_t>(-1);

    explicit Utf16Text(std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        std::int32_t i = 0;
        while (i < length) {
            const std::size_t start = static_cast<std::size_t>(i);
            UChar32 c = 0;
            // U8_NEXT moves i past one scalar or one ill-formed sequence, setting c negative for
            // the latter; U+1F600 (four bytes) adds two units with offsets start and noOffset.
            U8_NEXT(bytes, i, length, c);
            if (c < 0) c = 0xFFFD;
            if (c > 0xFFFF) {
                units.push_back(static_cast<char16_t>(U16_LEAD(c)));
                units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
                offsets.push_back(start);
                offsets.push_back(noOffset);
            } else {
                units.push_back(static_cast<char16_t>(c));
                offsets.push_back(start);
            }
        }
        // This final entry lets a range that ends at the end of the text map to text.size().
        offsets.push_back(text.size());
    }

    // A match boundary between surrogate halves yields none, and the caller drops that match.
    std::optional<SSMLParsedTag::Range> range(const Regex::Range& range) const {
        const std::size_t begin = offsets[static_cast<std::size_t>(range.start)];
        const std::size_t end = offsets[static_cast<std::size_t>(range.end)];
        if (begin == noOffset || end == noOffset) return std::nullopt;
        return SSMLParsedTag::Range{begin, end};
    }
    std::u16string_view view(const Regex::Range& range) const {
        return std::u16string_view(units).substr(static_cast<std::size_t>(range.start),
                                                 static_cast<std::size_t>(range.end - range.start));
    }
    std::string text(const Regex::Range& range) const { return UnicodeText::utf8(view(range)); }

    std::u16string units;
    std::vector<std::size_t> offsets;
};

// Markup is matched whatever its case: <SAY-AS> and <say-as> are the same tag.
constexpr bool caseInsensitive = true;

struct AttributePatterns {
    // Each pattern takes the first value in single or double quotes, a value that may contain
    // neither quote; \b keeps, say, "graph=" from matching ph.
    Regex ph{u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive};
    Regex alphabet{u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive};
    Regex alias{u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive};
    Regex interpretAs{u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive};
    Regex format{u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive};
};

// Compiled once on first use; the function-local static is initialised thread-safely.
const AttributePatterns& patterns() {
    static const AttributePatterns compiled;
    return compiled;
}

// Group 1 of the pattern's first match in the attribute text.
std::optional<std::string> attribute(const Regex& pattern, std::u16string_view attributes) {
    const auto matches = pattern.matches(attributes);
    // A match that did not take part in group 1 counts as an absent attribute.
    if (matches.empty() || matches.front().size() < 2 || !matches.front()[1]) return std::nullopt;
    const auto& group = *matches.front()[1];
    return UnicodeText::utf8(attributes.substr(static_cast<std::size_t>(group.start),
                                               static_cast<std::size_t>(group.end - group.start)));
}

std::optional<SSMLParsedTag::TagType> phoneme(std::u16string_view attributes, std::string content) {
    auto ph = attribute(patterns().ph, attributes);
    // Without ph the match is rejected, so the element is not returned as a tag.
    if (!ph) return std::nullopt;
    std::string alphabet = attribute(patterns().alphabet, attributes).value_or("ipa");
    return SSMLParsedTag::Phoneme{std::move(alphabet), std::move(*ph), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> sub(std::u16string_view attributes, std::string content) {
    auto alias = attribute(patterns().alias, attributes);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> sayAs(std::u16string_view attributes, std::string content) {
    auto interpretAs = attribute(patterns().interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    // format is optional and stays absent when not given.
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(patterns().format, attributes),
                                std::move(content)};
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    using Rule = std::optional<SSMLParsedTag::TagType> (*)(std::u16string_view, std::string);
    // Content may hold no '<', so markup nested inside an element prevents its match, and the
    // attribute text cannot contain '>'.
    static const Regex phonemeTag(u"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", caseInsensitive);
    static const Regex subTag(u"<sub\\s+([^>]+)>([^<]*)</sub>", caseInsensitive);
    static const Regex sayAsTag(u"<say-as\\s+([^>]+)>([^<]*)</say-as>", caseInsensitive);
    static const std::pair<const Regex*, Rule> kinds[] = {
        {&phonemeTag, phoneme}, {&subTag, sub}, {&sayAsTag, sayAs}};

    const Utf16Text subject(text);
    std::vector<SSMLParsedTag> tags;
    // All phoneme matches are collected first, then sub, then say-as, and matches of different
    // kinds may overlap.
    for (const auto& [pattern, rule] : kinds) {
        for (const Regex::Match& match : pattern->matches(subject.units)) {
            if (match.size() < 3 || !match[0] || !match[1] || !match[2]) continue;
            const auto range = subject.range(*match[0]);
            if (!range) continue;
            if (auto type = rule(subject.view(*match[1]), subject.text(*match[2]))) {
                tags.push_back({std::move(*type), *range});
            }
        }
    }
    // Stable sorting by descending start keeps the pattern order (phoneme, sub, say-as) among tags
    // that start at the same byte.
    std::ranges::stable_sort(tags, std::greater<>{}, [](const SSMLParsedTag& tag) { return tag.range.begin; });
    return tags;
}

}  // namespace sonoscribe
