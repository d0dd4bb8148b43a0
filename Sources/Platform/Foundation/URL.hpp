#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

struct URLComponents {
    std::string scheme;
    std::string host;
    std::optional<std::int64_t> port;  // only when the text names one
};

// True for a text that parses as an absolute or relative address: printable ASCII without blanks or the
// characters an address may never hold, percent signs only as "%" + two hex digits, and a parsable
// authority when it has a scheme.
bool isValidURLText(std::string_view text);

// The parts of an absolute address, or none when it does not parse or has no scheme.
std::optional<URLComponents> parseAbsoluteURL(std::string_view text);

// Escapes every character that may not stand in an address path ("/" stays).
std::string percentEncodePath(std::string_view path);

}  // namespace sonoscribe
