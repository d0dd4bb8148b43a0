/*
 * Builds the text encoder's input. It picks a per-language tokenizer, building and caching it on
 * first use, and encodes the text either whole or run by run through the IPA-override splitter. It
 * then ends the ids with the end-of-sequence id, zero-pads them to the fixed length and adds a
 * mask. tokenize holds the mutex across the cache lookup and the encoding; pad reuses only the
 * padding step.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"

namespace sonoscribe {

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

// French and Hindi are encoded by character, and Mandarin has its own tokenizer. Every other
// language goes through the phoneme-dictionary tokenizer.
std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::makeTokenizer(MagpieLanguage language) const {
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return std::make_shared<const MagpieCharTokenizer>(language, tokenizerDir_);
        case MagpieLanguage::mandarin: return std::make_shared<const MagpieMandarinTokenizer>(tokenizerDir_);
        default: return std::make_shared<const MagpiePhonemeTokenizer>(language, tokenizerDir_);
    }
}

// Runs with mutex_ held by tokenize. If makeTokenizer throws, nothing is cached, so the next call
// for that language builds again.
std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    const auto cached = cache_.find(language);
    if (cached != cache_.end()) return cached->second;
    std::shared_ptr<const MagpieLanguageTokenizer> built = makeTokenizer(language);
    cache_.emplace(language, built);
    logger_.debug("Built " + std::string(language.rawValue()) + " tokenizer");
    return built;
}

MagpieTokenizedText MagpieTokenizer::tokenize(std::string_view text, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
    // The lock is held until tokenize returns, so two first uses of a language cannot both build
    // its tokenizer.
    const std::lock_guard lock(mutex_);
    const std::shared_ptr<const MagpieLanguageTokenizer> languageTokenizer = tokenizer(language);
    // With overrides off, "|" is ordinary text handed to the language tokenizer.
    if (!options.allowIpaOverride) return padded(languageTokenizer->encode(text));

    std::vector<std::int32_t> ids;
    for (const MagpieIpaOverride::Segment& segment : MagpieIpaOverride::segment(text)) {
        // Text runs go through encode, which drops anything without an id. Ipa runs go through
        // encodeIpaTokens, which throws on the first unknown symbol.
        const std::vector<std::int32_t> part = std::visit(
            [&](const auto& run) {
                if constexpr (std::is_same_v<std::decay_t<decltype(run)>, MagpieIpaOverride::Text>) {
                    return languageTokenizer->encode(run.text);
                } else {
                    return languageTokenizer->encodeIpaTokens(run.symbols);
                }
            },
            segment);
        // Runs are joined with nothing between them; any separator comes from the language
        // tokenizer itself.
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return padded(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::pad(const MagpiePhonemeTokens& phonemes) const {
    return padded(phonemes.tokenIds);
}

MagpieTokenizedText MagpieTokenizer::padded(std::vector<std::int32_t> ids) const {
    // Ids that already end in eosId_ are not extended. An empty list becomes just the end id, so
    // realLength is at least 1.
    if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
    const auto limit = static_cast<std::size_t>(MagpieConstants::maxTextLength);
    // The length check comes after the end id is added. With a limit of 256, 255 ids plus the end
    // id fit, but 256 ids that do not end in it become 257 and throw.
    if (ids.size() > limit) {
        throw MagpieError::textTooLong(static_cast<std::int64_t>(ids.size()), MagpieConstants::maxTextLength);
    }
    MagpieTokenizedText tokenized;
    tokenized.realLength = static_cast<std::int64_t>(ids.size());
    // Ids [5, 9, eos] give a mask of three 1s then 253 0s, paddedIds of the same three then 253
    // zeros, and realLength 3.
    tokenized.mask.assign(limit, 0.0f);
    std::fill_n(tokenized.mask.begin(), ids.size(), 1.0f);
    ids.resize(limit, 0);
    tokenized.paddedIds = std::move(ids);
    return tokenized;
}

}  // namespace sonoscribe
