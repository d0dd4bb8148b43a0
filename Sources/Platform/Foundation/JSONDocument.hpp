#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonoscribe {

// The one way JSON from outside (files, hub answers, host lines, model metadata) becomes a value.
//
// Arrays and objects nested deeper than depthLimit are refused before anything is built: the parser itself
// copes with any depth, but copying, comparing or printing a value recurses once per level, so a hostile
// file of a few hundred kilobytes of "[[[…" could otherwise end the process with a stack overflow. Errors that
// quote the input (the token read last, a number too large) quote a short excerpt only.
namespace JSONDocument {

// Far above any real file; a value this deep is still safe to copy or print.
inline constexpr std::size_t depthLimit = 512;

// Throws nlohmann's parse_error (not JSON, or nested too deep: the text names `source` and the limit) or
// out_of_range (a number beyond a double).
nlohmann::json parse(std::string_view text, std::string_view source);
// The same, keeping the keys of each object in the order of the text, for readers where that order decides.
nlohmann::ordered_json parseOrdered(std::string_view text, std::string_view source);

// Only the depth check, for readers that take the text event by event; throws parse_error as above.
void checkDepth(std::string_view text, std::string_view source);

// A JSON error's text for a message of one's own: without the library's "[json.exception.<kind>.<id>] " tag,
// the input it quotes cut to a short excerpt.
std::string errorText(const std::exception& error);

}  // namespace JSONDocument

}  // namespace sonoscribe
