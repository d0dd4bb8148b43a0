#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Runtime/MILProgram.hpp"

namespace sonoscribe::mil {

enum class TokenKind { Identifier, Number, String, Punct, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // identifier, number spelling, unescaped string, or the punctuation (one char or "->")
    SourceLocation location;
};

// Throws RuntimeError whose message starts with "line L, column C: ".
[[noreturn]] void failAt(SourceLocation location, const std::string& message);

// Splits MIL text into tokens, dropping blanks and // comments; always ends with one End token.
std::vector<Token> tokenize(std::string_view text);

// Reads a number token's spelling (decimal, hex float, inf, nan, with an optional sign); false when malformed.
bool parseNumberText(const std::string& spelling, double& value);

}  // namespace sonoscribe::mil
