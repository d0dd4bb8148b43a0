#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonoscribe {

// Outside text quoted in a log line or an error message is cut, so that a hostile peer cannot make one
// message as large as its input.
inline constexpr std::size_t kTextExcerptLimit = 200;

// The first `limit` bytes of `text`, cut before a partial UTF-8 sequence; a cut text ends with "…" and
// the whole length in bytes.
std::string textExcerpt(std::string_view text, std::size_t limit = kTextExcerptLimit);

// A JSON parser's error text with the input it quotes ("last read: '…'", "overflow parsing '…'") cut to
// `limit` bytes.
std::string jsonErrorExcerpt(std::string_view what, std::size_t limit = kTextExcerptLimit);

}  // namespace sonoscribe
