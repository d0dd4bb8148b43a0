#include "Sonoscribe/TTS/SSML/SSMLProcessor.hpp"

#include <algorithm>
#include <ranges>

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/SSML/SSMLTagParser.hpp"
#include "Sonoscribe/TTS/SSML/SayAsInterpreter.hpp"

namespace sonoscribe {

namespace {

std::string_view trimmedBlanks(std::string_view text) {
    return UnicodeText::trimmed(text, UnicodeText::isHorizontalWhiteSpace);
}

bool isApostrophe(std::string_view character) {
    const std::u32string scalars = UnicodeText::scalars(character);
    return scalars.size() == 1 && std::ranges::find(SSMLProcessor::phoneticApostropheCharacters, scalars[0]) !=
                                      SSMLProcessor::phoneticApostropheCharacters.end();
}

// Counts the words a run of characters has finished; a word still going is not counted.
struct WordCounter {
    bool inWord = false;
    std::int64_t count = 0;

    void feed(std::string_view character) {
        if (UnicodeText::isLetterCharacter(character) || UnicodeText::isNumberCharacter(character) ||
            isApostrophe(character) || SSMLProcessor::isEmoji(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
};

std::vector<std::string> phonemeTokens(std::string_view ph) {
    const std::string_view trimmed = trimmedBlanks(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    for (std::size_t start = 0; start <= trimmed.size();) {
        const std::size_t end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// Word indices of overrides whose content starts at the given byte offsets (ascending) of `text`, in one pass.
std::vector<std::int64_t> wordIndices(const std::string& text, const std::vector<std::size_t>& positions) {
    std::vector<std::int64_t> indices;
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(text);
    WordCounter counter;
    std::size_t next = 0;
    std::size_t offset = 0;  // where characters[next] starts
    for (const std::size_t position : positions) {
        while (next < characters.size() && offset + characters[next].size() <= position) {
            counter.feed(characters[next]);
            offset += characters[next++].size();
        }
        // A character the content continues (a combining mark, say) counts as its part before the content.
        WordCounter atTag = counter;
        if (offset < position) {
            for (const std::string& part : UnicodeText::graphemeClusters(text.substr(offset, position - offset))) {
                atTag.feed(part);
            }
        }
        indices.push_back(atTag.count);
    }
    return indices;
}

}  // namespace

bool SSMLProcessor::isEmoji(std::string_view character) {
    return std::ranges::any_of(UnicodeText::scalars(character), [](char32_t scalar) {
        return UnicodeText::isEmojiPresentation(scalar) || UnicodeText::isEmoji(scalar);
    });
}

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    // Offsets below must match the characters counted, so ill-formed bytes become U+FFFD first.
    const std::string text = UnicodeText::validUTF8(input);
    std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    std::ranges::reverse(tags);

    // Every tag replaced, first to last, into a new text; the same text as replacing them from the last to the first.
    std::string output;
    std::vector<TtsPhoneticOverride> overrides;
    std::vector<std::size_t> contentPositions;
    std::size_t cursor = 0;
    for (const SSMLParsedTag& tag : tags) {
        if (tag.range.begin < cursor) continue;  // overlapping matches cannot arise from the patterns
        output.append(text, cursor, tag.range.begin - cursor);
        cursor = tag.range.end;
        if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            output += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            output += sub->alias;
        } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            contentPositions.push_back(output.size());
            output += phoneme->content;
            TtsPhoneticOverride entry;
            entry.tokens = phonemeTokens(phoneme->ph);
            for (const char32_t scalar : UnicodeText::scalars(phoneme->ph)) {
                entry.scalarTokens.push_back(UnicodeText::utf8(scalar));
            }
            entry.raw = phoneme->ph;
            entry.word = std::string(trimmedBlanks(phoneme->content));
            overrides.push_back(std::move(entry));
        }
    }
    output.append(text, cursor);

    const std::vector<std::int64_t> indices = wordIndices(output, contentPositions);
    for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = indices[i];
    // Ties keep the order in which the tags are replaced: the later tag first.
    std::ranges::reverse(overrides);
    std::ranges::stable_sort(overrides, {}, &TtsPhoneticOverride::wordIndex);
    return {std::move(output), std::move(overrides)};
}

}  // namespace sonoscribe
