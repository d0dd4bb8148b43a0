/*
 * Turns MIL program text into a flat list of tokens and turns number spellings into doubles.
 * tokenize walks the text once, keeping a running line and column that only the advance lambda
 * updates, so each token's location is where its first character sat. Each lexical error goes
 * through failAt with that location. Number tokens keep their raw spelling for parseNumberText to
 * read later, so a token such as "12abc" is accepted here and rejected only when its value is
 * read.
 */
#include "Platform/CoreML/Runtime/MILLexer.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "Platform/CoreML/Runtime/RuntimeError.hpp"

namespace sonoscribe::mil {

// The parser raises its errors through this too, so lexical and syntax errors share one message
// shape.
[[noreturn]] void failAt(SourceLocation location, const std::string& message) {
    throw RuntimeError("line " + std::to_string(location.line) + ", column " + std::to_string(location.column) +
                       ": " + message);
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    int line = 1;
    int column = 1;
    std::size_t i = 0;
    // Moves i forward by up to n characters but never past the end. A newline starts a new line at
    // column 1; every other byte, tabs included, counts as one column.
    auto advance = [&](std::size_t n) {
        for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    };
    auto isIdentStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto isIdentChar = [](char c) {
        // '@' may appear inside an identifier but cannot start one.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@';
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            advance(1);
            continue;
        }
        // A // comment runs to the end of its line; the newline itself is consumed as a blank on
        // the next pass.
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') advance(1);
            continue;
        }
        Token token;
        // Taken before advancing, so the location names the token's first character.
        token.location = {line, column};
        if (isIdentStart(c)) {
            std::size_t end = i;
            while (end < text.size() && isIdentChar(text[end])) ++end;
            token.kind = TokenKind::Identifier;
            token.text = std::string(text.substr(i, end - i));
            advance(end - i);
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                   (c == '-' && i + 1 < text.size() &&
                    (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.' ||
                     text[i + 1] == 'i' || text[i + 1] == 'n'))) {
            // A number starts with a digit or '+', or with '-' followed by a digit, '.', 'i' or
            // 'n'. So "-inf" and "-nan" lex as numbers while "->" and a lone '-' do not, and
            // unsigned "inf" and "nan" lex as identifiers.
            std::size_t end = i + 1;
            while (end < text.size()) {
                const char d = text[end];
                // A sign continues the token only right after an exponent letter. In "1e-5" and
                // "0x1p-3" the '-' stays inside, while "3-4" ends after '3' and "-4" becomes the
                // next token.
                const bool exponentSign = (d == '-' || d == '+') && (text[end - 1] == 'e' || text[end - 1] == 'E' ||
                                                                      text[end - 1] == 'p' || text[end - 1] == 'P');
                if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '.' || exponentSign)) break;
                ++end;
            }
            token.kind = TokenKind::Number;
            token.text = std::string(text.substr(i, end - i));
            advance(end - i);
        } else if (c == '"') {
            std::string value;
            std::size_t k = i + 1;
            bool closed = false;
            while (k < text.size()) {
                const char d = text[k];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // A raw newline leaves the string unclosed, so a string never spans lines.
                if (d == '\n') break;
                // A backslash keeps the next character literally, except n and t, which become a
                // newline and a tab. A backslash that is the text's last character is kept as it
                // is.
                if (d == '\\' && k + 1 < text.size()) {
                    const char e = text[k + 1];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    k += 2;
                    continue;
                }
                value += d;
                ++k;
            }
            if (!closed) failAt(token.location, "unterminated string");
            token.kind = TokenKind::String;
            token.text = std::move(value);
            // Consumes everything from the opening quote through the closing one, so columns
            // follow the escaped spelling, not the unescaped value.
            advance(k + 1 - i);
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
            token.kind = TokenKind::Punct;
            token.text = "->";
            advance(2);
        } else if (std::string_view("()[]{}<>,=;?*").find(c) != std::string_view::npos) {
            token.kind = TokenKind::Punct;
            token.text = std::string(1, c);
            advance(1);
        } else {
            failAt(token.location, std::string("unexpected character '") +
                                       (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                                                    : std::string("\\x")) +
                                       "'");
        }
        tokens.push_back(std::move(token));
    }
    Token end;
    end.kind = TokenKind::End;
    end.location = {line, column};
    // This End token lets the parser look past the last real token without bounds checks.
    tokens.push_back(end);
    return tokens;
}

// std::from_chars accepts neither a leading '+' nor, in hex format, the "0x" prefix, so both are
// stripped by hand. Example: "-0x1.8p1" loses '-' and "0x", from_chars reads "1.8p1" as 3.0, and
// value becomes -3.0.
bool parseNumberText(const std::string& spelling, double& value) {
    std::string_view text = spelling;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text == "inf" || text == "infinity") {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // A bare sign leaves nothing to read.
    if (text.empty()) return false;
    std::from_chars_result result{};
    double magnitude = 0;
    // Needing more than two characters keeps a lone "0x" on the general path, where the leftover
    // 'x' makes it fail.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        result = std::from_chars(text.data(), text.data() + text.size(), magnitude, std::chars_format::hex);
    } else {
        result = std::from_chars(text.data(), text.data() + text.size(), magnitude, std::chars_format::general);
    }
    // The whole spelling must be consumed: for "1.5f" from_chars reads 1.5 but leaves 'f', so the
    // text is rejected.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        // from_chars reports out-of-range for literals beyond double range; those are infinities.
        if (result.ec == std::errc::result_out_of_range && result.ptr == text.data() + text.size()) {
            magnitude = std::numeric_limits<double>::infinity();
        } else {
            return false;
        }
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace sonoscribe::mil
