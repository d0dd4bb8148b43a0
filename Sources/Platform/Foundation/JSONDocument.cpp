#include "Platform/Foundation/JSONDocument.hpp"

#include <string>

#include "Platform/Foundation/TextExcerpt.hpp"

namespace sonoscribe::JSONDocument {

namespace {

// "[json.exception.<kind>.<id>] [parse error at …: ]<what>" without its tag.
std::string_view untagged(std::string_view text) {
    if (const std::size_t tag = text.find("] "); text.starts_with("[json.exception") && tag != text.npos) {
        text.remove_prefix(tag + 2);
    }
    return text;
}

// The parser's error again, its quoted input cut: the same kind and id, so callers that tell a syntax error
// from a number too large still can.
[[noreturn]] void rethrowShortened(const nlohmann::json::exception& error, std::size_t position) {
    if (jsonErrorExcerpt(error.what()) == error.what()) throw;
    std::string_view text = untagged(error.what());
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) {
        throw nlohmann::json::out_of_range::create(error.id, jsonErrorExcerpt(text), nullptr);
    }
    if (const std::size_t colon = text.find(": "); text.starts_with("parse error") && colon != text.npos) {
        text.remove_prefix(colon + 2);
    }
    throw nlohmann::json::parse_error::create(error.id, position, jsonErrorExcerpt(text), nullptr);
}

template <typename Json>
Json parseChecked(std::string_view text, std::string_view source) {
    checkDepth(text, source);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        rethrowShortened(error, error.byte);
    } catch (const nlohmann::json::out_of_range& error) {
        rethrowShortened(error, 0);
    }
}

}  // namespace

void checkDepth(std::string_view text, std::string_view source) {
    // Brackets inside strings do not nest; a string ends at the first quote that no backslash escapes.
    std::size_t depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        switch (text[at]) {
            case '"':
                for (at = text.find_first_of("\"\\", at + 1); at < text.size() && text[at] == '\\';
                     at = text.find_first_of("\"\\", at + 2)) {
                }
                if (at >= text.size()) return;  // an unterminated string: the parser says so
                break;
            case '[':
            case '{':
                if (++depth > depthLimit) {
                    throw nlohmann::json::parse_error::create(
                        101, at + 1,
                        textExcerpt(source) + ": arrays and objects nested deeper than " +
                            std::to_string(depthLimit) + " levels",
                        nullptr);
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
}

std::string errorText(const std::exception& error) { return jsonErrorExcerpt(untagged(error.what())); }

nlohmann::json parse(std::string_view text, std::string_view source) {
    return parseChecked<nlohmann::json>(text, source);
}

nlohmann::ordered_json parseOrdered(std::string_view text, std::string_view source) {
    return parseChecked<nlohmann::ordered_json>(text, source);
}

}  // namespace sonoscribe::JSONDocument
