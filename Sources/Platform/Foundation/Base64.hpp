#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// Decodes standard base64 (RFC 4648, "=" padding, length a multiple of four). With `ignoreUnknownCharacters`,
// characters outside the alphabet (line breaks, blanks) are skipped first. None for text that does not decode.
std::optional<std::string> decodeBase64(std::string_view text, bool ignoreUnknownCharacters = false);

}  // namespace sonoscribe
