/*
 * Binds at construction to a native text-normalization library, looking up its C functions by name
 * through a symbol lookup. By default the lookup searches the process's global scope. The
 * normalize, free and version functions must all resolve for the instance to count as available.
 * The sentence, span and rule functions are then looked up one by one, and each method checks its
 * own pointer; when a function is missing, the method falls back to returning its input unchanged.
 * Every string the library returns is copied and then released through its free function. shared()
 * gives one process-wide instance, built on first use.
 */
#include "Sonoscribe/ITN/TextNormalizer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace sonoscribe {

namespace {

template <typename Function>
Function symbol(const TextNormalizer::SymbolLookup& lookup, const char* name) {
    // A name the lookup cannot find gives nullptr, which becomes a null function pointer that the
    // constructor tests.
    return reinterpret_cast<Function>(lookup(name));
}

}  // namespace

TextNormalizer::TextNormalizer()
    : TextNormalizer([](const char* name) -> void* {
          // The handle of the global scope needs no closing.
          static void* const process = ::dlopen(nullptr, RTLD_NOW);
          return process ? ::dlsym(process, name) : nullptr;
      }) {}

TextNormalizer::TextNormalizer(const SymbolLookup& lookup) {
    auto normalizeFunction = symbol<Normalize>(lookup, "nemo_normalize");
    auto freeFunction = symbol<FreeString>(lookup, "nemo_free_string");
    auto versionFunction = symbol<Version>(lookup, "nemo_version");
    // If any of the three is missing, the instance stays unbound: none of the looked-up pointers
    // is stored and isNativeAvailable_ is not set here.
    if (!normalizeFunction || !freeFunction || !versionFunction) {
        return;
    }
    nemoNormalize_ = normalizeFunction;
    nemoFreeString_ = freeFunction;
    nemoVersion_ = versionFunction;
    // These are optional, so each may be null on its own even when the instance is available.
    nemoNormalizeSentence_ = symbol<Normalize>(lookup, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = symbol<NormalizeMaxSpan>(lookup, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = symbol<AddRule>(lookup, "nemo_add_rule");
    nemoRemoveRule_ = symbol<RemoveRule>(lookup, "nemo_remove_rule");
    nemoClearRules_ = symbol<ClearRules>(lookup, "nemo_clear_rules");
    nemoRuleCount_ = symbol<RuleCount>(lookup, "nemo_rule_count");
    isNativeAvailable_ = true;
}

TextNormalizer& TextNormalizer::shared() {
    // A function-local static is initialised once, thread-safely, on the first call, and the
    // symbol lookup runs at that point.
    static TextNormalizer instance;
    return instance;
}

const std::set<std::string>& TextNormalizer::ambiguousWords() {
    static const std::set<std::string> words = {"period", "dash", "colon", "pipe", "slash",
                                                "dot",    "plus", "hash",  "percent"};
    return words;
}

std::string TextNormalizer::call(Normalize function, const std::string& text) const {
    char* output = function(text.c_str());
    // When the library returns null, the input is returned unchanged.
    if (output == nullptr) {
        return text;
    }
    // The library owns the buffer, so it is copied before it is released.
    std::string copy(output);
    nemoFreeString_(output);
    return copy;
}

// The text is split on single spaces only. Example: "the  Dot com" splits into
// {"the","Dot","com"}; "dot" is listed, so the result is "the Dot com". Text with no listed word
// comes back as is, extra spaces included. "dot." does not match.
std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream stream(text);
    while (std::getline(stream, piece, ' ')) {
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
    }
    // The lambda takes each word by value, so lowercasing it leaves pieces untouched.
    const bool listed = std::any_of(pieces.begin(), pieces.end(), [](std::string word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        return ambiguousWords().contains(word);
    });
    if (!listed) {
        return text;
    }
    std::string joined;
    for (const std::string& each : pieces) {
        joined += (joined.empty() ? "" : " ") + each;
    }
    return joined;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    return isNativeAvailable_ && nemoNormalize_ && nemoFreeString_ ? call(nemoNormalize_, text) : text;
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    if (!isNativeAvailable_) {
        return text;
    }
    // The sentence function is preferred, then plain normalize, then the filtered text itself.
    const std::string guarded = filterAmbiguousWords(text);
    if (nemoNormalizeSentence_ && nemoFreeString_) {
        return call(nemoNormalizeSentence_, guarded);
    }
    if (nemoNormalize_ && nemoFreeString_) {
        return call(nemoNormalize_, guarded);
    }
    return guarded;
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) {
        return text;
    }
    const std::string guarded = filterAmbiguousWords(text);
    if (nemoNormalizeSentenceMaxSpan_ && nemoFreeString_) {
        char* output = nemoNormalizeSentenceMaxSpan_(guarded.c_str(), maxSpanTokens);
        if (output == nullptr) {
            return guarded;
        }
        std::string copy(output);
        nemoFreeString_(output);
        return copy;
    }
    // The fallback filters a second time, which leaves text that is already joined with single
    // spaces unchanged.
    return normalizeSentence(guarded);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // Unchanged text returns the result as it is, metrics included; changed text drops
    // performanceMetrics.
    if (text == result.text) {
        return result;
    }
    ASRResult normalized = result;
    normalized.text = std::move(text);
    normalized.performanceMetrics.reset();
    return normalized;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_) {
        nemoAddRule_(spoken.c_str(), written.c_str());
    }
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    // Any nonzero return counts as removed; a missing function answers false.
    return nemoRemoveRule_ && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) {
        nemoClearRules_();
    }
}

std::int64_t TextNormalizer::ruleCount() const {
    return nemoRuleCount_ ? static_cast<std::int64_t>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_) {
        return std::nullopt;
    }
    // nemoVersion_ is non-null here, because it is one of the three functions required for
    // availability.
    const char* text = nemoVersion_();
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace sonoscribe
