/*
 * Checks and splits address text. isValidURLText screens every byte and percent escape itself,
 * then passes any text with a scheme to parseAbsoluteURL. That function lets libcurl's URL parser
 * judge the text and extract the scheme, host and port. percentEncodePath works byte by byte
 * without a parser. libcurl handles, and the strings libcurl returns, are owned by unique_ptrs
 * that call libcurl's own free functions.
 */
#include "Platform/Foundation/URL.hpp"

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace sonoscribe {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

bool isHexDigit(char character) { return std::isxdigit(static_cast<unsigned char>(character)) != 0; }

// A scheme is letters, digits, "+", "-" or "." after a letter, ended by ":" before any "/", "?" or "#".
bool hasScheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    // A colon at the start, or a first character that is not a letter, means there is no scheme,
    // so "1:2" and ":x" count as relative; a "/" before the colon fails in the loop.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t index = 0; index < colon; ++index) {
        const char character = text[index];
        if (!std::isalnum(static_cast<unsigned char>(character)) && character != '+' && character != '-' &&
            character != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isValidURLText(std::string_view text) {
    constexpr std::string_view forbidden = "\"<>\\^`{|}";
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto character = static_cast<unsigned char>(text[index]);
        // Controls, the space, DEL, every non-ASCII byte and the listed delimiters are rejected.
        if (character <= 0x20 || character >= 0x7F || forbidden.find(static_cast<char>(character)) != std::string_view::npos) {
            return false;
        }
        // The bounds test comes first: "%4" at the end of the text fails before any digit is read.
        if (character == '%' &&
            (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2]))) {
            return false;
        }
    }
    // Relative text needs no further check; text with a scheme must also parse.
    return !hasScheme(text) || parseAbsoluteURL(text).has_value();
}

std::optional<URLComponents> parseAbsoluteURL(std::string_view text) {
    if (!hasScheme(text)) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, URLHandleDeleter> handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    const std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse too; `owned` supplies the NUL
    // terminator that curl_url_set needs.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        // A part the text lacks, such as a port, makes curl_url_get fail, and the lambda reports
        // that as none.
        if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) {
            return std::nullopt;
        }
        std::unique_ptr<char, CurlTextDeleter> value(raw);
        return std::string(value.get());
    };
    URLComponents components;
    components.scheme = part(CURLUPART_SCHEME).value_or("");
    components.host = part(CURLUPART_HOST).value_or("");
    if (const std::optional<std::string> port = part(CURLUPART_PORT)) {
        components.port = std::stoll(*port);
    }
    return components;
}

std::string percentEncodePath(std::string_view path) {
    constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char character : path) {
        const auto byte = static_cast<unsigned char>(character);
        // The check for bytes below 0x80 keeps a locale that classes high bytes as letters from
        // passing them through unescaped: UTF-8 é (0xC3 0xA9) becomes %C3%A9.
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            encoded.push_back(character);
        } else if (allowed.find(character) != std::string_view::npos) {
            encoded.push_back(character);
        } else {
            encoded.push_back('%');
            // The high nibble is written first, so a space (0x20) becomes %20.
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace sonoscribe
