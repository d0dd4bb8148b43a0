/*
 * Builds a Program tree from MIL text by recursive descent. A Parser tokenizes the whole text up
 * front, then walks the token vector with position_, using peek to look ahead and next to consume.
 * Neither moves past the final End token, so reading beyond the text always sees End. Recursion
 * through blocks, types and nested literal lists shares one depth_ counter kept by DepthGuard.
 * lists_ gathers the bracket structure of the literal being read until checkElementCount compares
 * it with the declared shape and clears it.
 */
#include "Platform/CoreML/Runtime/MILParser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "Platform/CoreML/Runtime/MILLexer.hpp"

namespace sonoscribe::mil {

namespace {

// Deep nesting only comes from malformed or hostile text; refuse it before the stack runs out.
constexpr int kMaxNesting = 64;

class Parser {
public:
    // Lexical errors are thrown here, before any parsing starts.
    explicit Parser(std::string_view text) : tokens_(tokenize(text)) {}

    // Expects the form program(VERSION) [attributes] { functions }. A version such as "1.3"
    // arrives as one Number token and is split at the dot into major 1 and minor 3. "1" gives
    // minor 0, and "1.3.2" fails because "3.2" is not a plain integer.
    Program parse() {
        Program program;
        expectIdentifier("program");
        expect("(");
        const Token& version = peek();
        if (version.kind != TokenKind::Number) failAt(version.location, "expected a program version");
        const std::size_t dot = version.text.find('.');
        program.majorVersion = parseSmallInt(version.text.substr(0, dot), version.location);
        program.minorVersion =
            dot == std::string::npos ? 0 : parseSmallInt(version.text.substr(dot + 1), version.location);
        next();
        expect(")");
        if (isPunct("[")) skipBalanced("[", "]");
        expect("{");
        // Cannot loop forever at the end of text: parseFunction demands "func" and fails on End.
        while (!isPunct("}")) {
            program.functions.push_back(parseFunction());
        }
        expect("}");
        if (peek().kind != TokenKind::End) fail("unexpected text after the program");
        return program;
    }

private:
    const Token& peek(std::size_t ahead = 0) const {
        // tokens_ always ends with End, so clamping to the last index turns any lookahead past the
        // text into End.
        const std::size_t index = std::min(position_ + ahead, tokens_.size() - 1);
        return tokens_[index];
    }
    const Token& next() {
        // At End, position_ stays put and End keeps coming back, so loops that consume must check
        // for End themselves. The returned reference stays valid because tokens_ is never changed
        // after construction.
        const Token& token = tokens_[position_];
        if (position_ + 1 < tokens_.size()) ++position_;
        return token;
    }
    bool isPunct(std::string_view text, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::Punct && token.text == text;
    }
    bool isIdentifier(std::string_view text, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::Identifier && token.text == text;
    }

    // Used only to word error messages.
    static std::string describe(const Token& token) {
        switch (token.kind) {
        case TokenKind::End: return "end of text";
        case TokenKind::String: return "string \"" + token.text + "\"";
        default: return "'" + token.text + "'";
        }
    }
    [[noreturn]] void fail(const std::string& message) const { failAt(peek().location, message); }
    [[noreturn]] void failExpected(const std::string& what) const {
        fail("expected " + what + ", found " + describe(peek()));
    }

    void expect(std::string_view punct) {
        if (!isPunct(punct)) failExpected("'" + std::string(punct) + "'");
        next();
    }
    void expectIdentifier(std::string_view word) {
        if (!isIdentifier(word)) failExpected("'" + std::string(word) + "'");
        next();
    }
    // what names the expected thing in the error message, e.g. "a function name".
    std::string identifier(const std::string& what) {
        if (peek().kind != TokenKind::Identifier) failExpected(what);
        return next().text;
    }
    int parseSmallInt(const std::string& text, SourceLocation location) const {
        int value = 0;
        // from_chars for int rejects a leading '+', any trailing characters and values out of int
        // range; the check after it also rejects negatives.
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0) {
            failAt(location, "malformed version number '" + text + "'");
        }
        return value;
    }

    // Counts nesting across parseBody, parseType and parseElements together, so mixing them still
    // hits the one limit of kMaxNesting. The count rises before the check, so the 65th nested
    // level fails.
    struct DepthGuard {
        explicit DepthGuard(Parser& parser) : parser_(parser) {
            if (++parser_.depth_ > kMaxNesting) parser_.fail("nesting too deep");
        }
        ~DepthGuard() { --parser_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        Parser& parser_;
    };

    // Opaque attribute lists (program buildInfo, function flexible-shape information).
    void skipBalanced(std::string_view open, std::string_view close) {
        // Only the given open and close punctuation changes the depth; other brackets inside are
        // ignored. Running out of text reports the location of the opening bracket.
        const SourceLocation start = peek().location;
        expect(open);
        int depth = 1;
        while (depth > 0) {
            const Token& token = next();
            if (token.kind == TokenKind::End) failAt(start, "unclosed '" + std::string(open) + "'");
            if (token.kind == TokenKind::Punct && token.text == open) ++depth;
            if (token.kind == TokenKind::Punct && token.text == close) --depth;
        }
    }

    // Expects func NAME<OPSET>(parameters) [attributes] { body } -> (outputs). The attribute list
    // is skipped unread.
    Function parseFunction() {
        Function function;
        function.location = peek().location;
        expectIdentifier("func");
        function.name = identifier("a function name");
        expect("<");
        function.opset = identifier("an opset name");
        expect(">");
        function.inputs = parseParameters();
        if (isPunct("[")) skipBalanced("[", "]");
        function.body = parseBody();
        return function;
    }

    // Each parameter is a type then a name, e.g. tensor<fp32, [1, 3]> x. An empty list is allowed,
    // but a trailing comma is not, since a type must follow every comma.
    std::vector<NamedType> parseParameters() {
        std::vector<NamedType> parameters;
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                NamedType parameter;
                parameter.location = peek().location;
                parameter.type = parseType();
                parameter.name = identifier("a parameter name");
                parameters.push_back(std::move(parameter));
                if (isPunct(")")) break;
                expect(",");
            }
        }
        expect(")");
        return parameters;
    }

    Block parseBody() {
        // Guarded so that blocks nested inside operations count toward the nesting limit.
        DepthGuard guard(*this);
        Block block;
        block.location = peek().location;
        expect("{");
        while (!isPunct("}")) {
            // Gives "expected '}'" at the end of text instead of a less direct error from inside
            // parseStatement.
            if (peek().kind == TokenKind::End) failExpected("'}'");
            block.operations.push_back(parseStatement());
        }
        expect("}");
        expect("->");
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                block.outputs.push_back(identifier("an output name"));
                if (isPunct(")")) break;
                expect(",");
            }
        }
        expect(")");
        // The semicolon after a block's output list is optional.
        if (isPunct(";")) next();
        return block;
    }

    // Container keywords count as types only when '<' follows; otherwise any name that
    // dataTypeFromName knows is taken as a scalar type.
    bool startsType(std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        if (token.kind != TokenKind::Identifier) return false;
        if ((token.text == "tensor" || token.text == "state" || token.text == "dict" || token.text == "list" ||
             token.text == "tuple") &&
            isPunct("<", ahead + 1)) {
            return true;
        }
        return dataTypeFromName(token.text).has_value();
    }

    // Reads one of three forms: (T a, T b) = op(...), T a = op(...), or op(...) with no results.
    // Inputs follow as name = argument, then an optional [name = binding, ...] attribute list, a
    // semicolon and any nested blocks.
    Operation parseStatement() {
        Operation operation;
        operation.location = peek().location;
        if (isPunct("(")) {
            next();
            operation.results = parseResults();
            expect(")");
            expect("=");
        } else if (startsType() && !isPunct("(", 1)) {
            operation.results = parseResults();
            expect("=");
        }
        // Reset so the operation's location is its name, not its result list.
        operation.location = peek().location;
        operation.type = identifier("an operation name");
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                std::string name = identifier("an input name");
                expect("=");
                operation.inputs.emplace_back(std::move(name), parseArgument());
                if (isPunct(")")) break;
                expect(",");
            }
        }
        expect(")");
        if (isPunct("[")) {
            next();
            if (!isPunct("]")) {
                while (true) {
                    std::string name = identifier("an attribute name");
                    expect("=");
                    operation.attributes.emplace_back(std::move(name), parseBinding());
                    if (isPunct("]")) break;
                    expect(",");
                }
            }
            expect("]");
        }
        expect(";");
        // Blocks written after the semicolon belong to this operation. Lookahead stops at the next
        // ordinary statement.
        while (startsNestedBlock()) {
            operation.blocks.push_back(parseNestedBlock());
        }
        return operation;
    }

    // Reads at least one typed result; each comma asks for another.
    std::vector<NamedType> parseResults() {
        std::vector<NamedType> results;
        while (true) {
            NamedType result;
            result.location = peek().location;
            result.type = parseType();
            result.name = identifier("a result name");
            results.push_back(std::move(result));
            if (!isPunct(",")) break;
            next();
        }
        return results;
    }

    // [IDENT] "(" params ")" "{"
    bool startsNestedBlock() const {
        // Scans ahead without consuming anything. An optional leading identifier is skipped, then
        // the parenthesised list must close at depth 0 right before '{'. Meeting ';' or '=' first
        // means a statement. E.g. foo(x = a); stops at '=', and (T a) = op(...) closes its
        // parentheses before '=', not '{', so both return false.
        std::size_t ahead = 0;
        if (peek().kind == TokenKind::Identifier) ahead = 1;
        if (!isPunct("(", ahead)) return false;
        int depth = 0;
        for (std::size_t k = ahead; position_ + k < tokens_.size(); ++k) {
            const Token& token = peek(k);
            if (token.kind == TokenKind::End) return false;
            if (token.kind != TokenKind::Punct) continue;
            if (token.text == "(") ++depth;
            if (token.text == ")" && --depth == 0) return isPunct("{", k + 1);
            if (token.text == ";" || token.text == "=") return false;
        }
        return false;
    }

    Block parseNestedBlock() {
        // The leading identifier, if any, is consumed and not kept.
        if (peek().kind == TokenKind::Identifier) next();
        std::vector<NamedType> inputs = parseParameters();
        Block block = parseBody();
        block.inputs = std::move(inputs);
        return block;
    }

    Argument parseArgument() {
        Argument argument;
        if (isPunct("(")) {
            next();
            // isTuple tells (a) apart from a, and () gives a tuple with no values.
            argument.isTuple = true;
            if (!isPunct(")")) {
                while (true) {
                    argument.values.push_back(parseBinding());
                    if (isPunct(")")) break;
                    expect(",");
                }
            }
            expect(")");
        } else {
            argument.values.push_back(parseBinding());
        }
        return argument;
    }

    Binding parseBinding() {
        Binding binding;
        binding.location = peek().location;
        // A literal starts with a type followed by '(' for a bare data type, as in fp32(1.0), or
        // '<' for a container or tensor type. Anything else must be a variable name.
        if (startsType() && (isPunct("(", 1) || isPunct("<", 1))) {
            // The literal is stored behind a shared pointer to const.
            binding.literal = std::make_shared<const Literal>(parseLiteral());
        } else {
            binding.name = identifier("a variable name or a value");
        }
        return binding;
    }

    TypeSpec parseType() {
        DepthGuard guard(*this);
        TypeSpec type;
        const Token& token = peek();
        if (token.kind != TokenKind::Identifier) failExpected("a type");
        const std::string word = token.text;
        // Reads tensor<DTYPE, [dims]>. Unknown rank, written '*', is refused. An empty dimension
        // list gives rank 0.
        if (word == "tensor" && isPunct("<", 1)) {
            next();
            next();
            type.kind = TypeSpec::Kind::Tensor;
            type.dtype = parseDataType();
            expect(",");
            if (isPunct("*")) {
                fail("tensors of unknown rank are not supported");
            }
            expect("[");
            if (!isPunct("]")) {
                while (true) {
                    type.dims.push_back(parseDimension());
                    if (isPunct("]")) break;
                    expect(",");
                }
            }
            expect("]");
            expect(">");
            return type;
        }
        if ((word == "state" || word == "dict" || word == "list" || word == "tuple") && isPunct("<", 1)) {
            next();
            next();
            type.kind = word == "state"  ? TypeSpec::Kind::State
                        : word == "dict" ? TypeSpec::Kind::Dict
                        : word == "list" ? TypeSpec::Kind::List
                                         : TypeSpec::Kind::Tuple;
            if (!isPunct(">")) {
                while (true) {
                    // In a container's argument list, numbers and '?' are skipped as lengths. E.g.
                    // list<tensor<fp32, [2]>, 4> keeps one element type and drops the 4.
                    if (peek().kind == TokenKind::Number || isPunct("?")) {
                        next();  // list length
                    } else {
                        type.elements.push_back(parseType());
                    }
                    if (isPunct(">")) break;
                    expect(",");
                }
            }
            expect(">");
            // A state must wrap exactly one tensor type. The error points at the state keyword,
            // through a reference into tokens_ that is still valid after the two next() calls.
            if (type.kind == TypeSpec::Kind::State &&
                (type.elements.size() != 1 || !type.elements[0].isTensor())) {
                failAt(token.location, "a state must wrap one tensor type");
            }
            return type;
        }
        // A bare data type name is a tensor with no dims, that is a scalar.
        type.kind = TypeSpec::Kind::Tensor;
        type.dtype = parseDataType();
        return type;
    }

    DataType parseDataType() {
        const Token& token = peek();
        if (token.kind == TokenKind::Identifier) {
            if (const auto type = dataTypeFromName(token.text)) {
                next();
                return *type;
            }
            // fail never returns, so control cannot fall off the end of this function.
            fail("unknown data type '" + token.text + "'");
        }
        failExpected("a data type");
    }

    std::int64_t parseDimension() {
        // '?' and any symbolic name stand for an unknown size, stored as -1.
        if (isPunct("?")) {
            next();
            return -1;
        }
        const Token& token = peek();
        if (token.kind != TokenKind::Identifier && token.kind != TokenKind::Number) failExpected("a dimension");
        std::int64_t value = 0;
        const auto result = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
        // Numbers must be non-negative decimal integers, so "3.5" and "-1" are malformed. An
        // identifier never parses as an integer here, so every identifier is treated as symbolic.
        if (result.ec != std::errc() || result.ptr != token.text.data() + token.text.size() || value < 0) {
            // Named symbolic dimensions ("is0") behave like "?".
            if (token.kind == TokenKind::Identifier) {
                next();
                return -1;
            }
            fail("malformed dimension '" + token.text + "'");
        }
        next();
        return value;
    }

    Literal parseLiteral() {
        Literal literal;
        literal.location = peek().location;
        literal.type = parseType();
        expect("(");
        // BLOBFILE is tested before the type kind, so it is accepted whatever the declared type.
        // Other forms are a dict body, or element values for a tensor. Any other type is refused.
        if (isIdentifier("BLOBFILE")) {
            next();
            literal.kind = Literal::Kind::Blob;
            parseBlobReference(literal);
        } else if (literal.type.kind == TypeSpec::Kind::Dict) {
            literal.kind = Literal::Kind::Dict;
            parseDictBody(literal);
        } else if (literal.type.kind != TypeSpec::Kind::Tensor) {
            fail("values of type " + literal.type.toString() + " are not supported");
        } else {
            literal.kind = Literal::Kind::Values;
            if (!isPunct(")")) parseElements(literal, 0);
            // Runs even for an empty value list, so a scalar written with empty parentheses fails
            // the count, since it needs one value.
            checkElementCount(literal);
        }
        expect(")");
        return literal;
    }

    void parseBlobReference(Literal& literal) {
        expect("(");
        bool havePath = false;
        bool haveOffset = false;
        while (true) {
            const std::string key = identifier("'path' or 'offset'");
            expect("=");
            // Each value is itself a full literal, e.g. string("...") or uint64(64), read by
            // recursion. A repeated key overwrites the earlier value.
            const Literal value = parseLiteral();
            if (key == "path") {
                if (value.strings.size() != 1) failAt(value.location, "BLOBFILE path must be one string");
                literal.blobPath = value.strings[0];
                havePath = true;
            } else if (key == "offset") {
                // The offset must be integral, non-negative and at most 9e15. 9e15 is below 2^53,
                // so every accepted double is an exact integer before the cast. The negated
                // comparison also rejects NaN.
                if (value.numbers.size() != 1 || !(value.numbers[0] >= 0) || value.numbers[0] > 9.0e15 ||
                    value.numbers[0] != std::floor(value.numbers[0])) {
                    failAt(value.location, "BLOBFILE offset must be one non-negative integer");
                }
                literal.blobOffset = static_cast<std::uint64_t>(value.numbers[0]);
                haveOffset = true;
            } else {
                fail("unknown BLOBFILE argument '" + key + "'");
            }
            if (isPunct(")")) break;
            expect(",");
        }
        expect(")");
        if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
    }

    // Expects {{key, value}, ...}. Keys and values keep their token text: strings unescaped,
    // numbers as spelled, identifiers as written.
    void parseDictBody(Literal& literal) {
        expect("{");
        if (!isPunct("}")) {
            while (true) {
                expect("{");
                std::string key = scalarText();
                expect(",");
                std::string value = scalarText();
                expect("}");
                literal.dict.emplace_back(std::move(key), std::move(value));
                if (isPunct("}")) break;
                expect(",");
            }
        }
        expect("}");
    }

    std::string scalarText() {
        const Token& token = peek();
        if (token.kind != TokenKind::String && token.kind != TokenKind::Number && token.kind != TokenKind::Identifier) {
            failExpected("a value");
        }
        return next().text;
    }

    // One bracket list inside a literal: its depth from the outermost list, its item count and its
    // opening location.
    struct ListRecord {
        std::size_t depth;
        std::size_t items;
        SourceLocation location;
    };

    // Nested brackets; their structure is checked against the declared shape afterwards.
    void parseElements(Literal& literal, std::size_t depth) {
        DepthGuard guard(*this);
        if (isPunct("[")) {
            const SourceLocation start = peek().location;
            next();
            std::size_t items = 0;
            if (!isPunct("]")) {
                while (true) {
                    parseElements(literal, depth + 1);
                    ++items;
                    if (isPunct("]")) break;
                    expect(",");
                }
            }
            expect("]");
            lists_.push_back({depth, items, start});
            return;
        }
        const Token& token = peek();
        if (literal.type.dtype == DataType::String) {
            if (token.kind != TokenKind::String) failExpected("a string");
            literal.strings.push_back(next().text);
            return;
        }
        // true and false become 1.0 and 0.0 for any non-string dtype.
        if (isIdentifier("true") || isIdentifier("false")) {
            literal.numbers.push_back(next().text == "true" ? 1.0 : 0.0);
            return;
        }
        // Unsigned inf and nan arrive as identifiers from the lexer, so they are let through here;
        // signed forms arrive as numbers.
        if (token.kind != TokenKind::Number &&
            !(token.kind == TokenKind::Identifier && (token.text == "inf" || token.text == "nan"))) {
            failExpected("a number");
        }
        double value = 0;
        if (!parseNumberText(token.text, value)) fail("malformed number '" + token.text + "'");
        next();
        literal.numbers.push_back(value);
    }

    // A nested list must follow the declared dims; one flat list of every element is tolerated too.
    void checkElementCount(Literal& literal) {
        const std::vector<std::int64_t>& dims = literal.type.dims;
        std::size_t deepest = 0;
        for (const ListRecord& list : lists_) deepest = std::max(deepest, list.depth + 1);
        if (deepest > 1) {
            if (deepest != dims.size()) {
                failAt(literal.location, "literal nesting does not match " + literal.type.toString());
            }
            for (const ListRecord& list : lists_) {
                if (dims[list.depth] >= 0 && list.items != static_cast<std::size_t>(dims[list.depth])) {
                    failAt(list.location, "list has " + std::to_string(list.items) + " entries where " +
                                              literal.type.toString() + " declares " +
                                              std::to_string(dims[list.depth]));
                }
            }
        }
        // Cleared before the early return for unknown dims, so no records carry over into the next
        // literal.
        lists_.clear();
        const std::size_t count =
            literal.type.dtype == DataType::String ? literal.strings.size() : literal.numbers.size();
        // With any unknown dim there is no total to compare.
        if (literal.type.hasUnknownDims()) return;
        std::uint64_t expected = 1;
        for (std::int64_t dim : dims) {
            // Keeps the product at most 2^40 by testing before each multiply. E.g. dims [2^20,
            // 2^20, 2] reach 2^40 after two steps, and 2^40 > 2^39 fails at the third. A zero dim
            // skips the test and makes the total 0.
            if (dim != 0 && expected > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(dim)) {
                failAt(literal.location, "literal shape too large");
            }
            expected *= static_cast<std::uint64_t>(dim);
        }
        if (count != expected) {
            failAt(literal.location, "literal has " + std::to_string(count) + " values where " +
                                         literal.type.toString() + " needs " + std::to_string(expected));
        }
    }

    // Always ends with the End token from tokenize.
    std::vector<Token> tokens_;
    // Index of the next token; next() never moves it past the last element.
    std::size_t position_ = 0;
    // Number of live DepthGuards.
    int depth_ = 0;
    // Bracket records of the literal currently being read.
    std::vector<ListRecord> lists_;
};

}  // namespace

// Each call uses a fresh Parser, so no position, depth or list state carries over between texts.
Program parseProgram(std::string_view text) { return Parser(text).parse(); }

}  // namespace sonoscribe::mil
