#include <limits>
#include <map>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualDecoding.hpp"

namespace sonoscribe {
namespace {

// ".", "!", "?", "。", "！", "？" and "…".
bool isTerminal(UChar32 c) {
    return c == u'.' || c == u'!' || c == u'?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F || c == 0x2026;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& languageCode) {
    std::lock_guard lock(mutex_);
    // The configuration reader bounds every prompt id to 32 bits.
    language_.currentPromptId = static_cast<std::int32_t>(config_.promptId(languageCode));
    language_.currentLanguageCode = languageCode;
    logger_.info("Prompt id set to " + std::to_string(language_.currentPromptId) + " for language " +
                 languageCode.value_or("auto"));
    Decoding::seedForcedPrefix(*this);
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int32_t promptId) {
    std::lock_guard lock(mutex_);
    language_.currentPromptId = promptId;
}

std::int32_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return language_.currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return stream_.firstDetectedLanguage;
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    language_.useForcedPrefix = enabled;
    logger_.info(enabled ? "Forced prefix enabled" : "Forced prefix disabled");
    Decoding::seedForcedPrefix(*this);
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return language_.useForcedPrefix;
}

void StreamingNemotronMultilingualAsrManager::Decoding::seedForcedPrefix(Manager& m) {
    if (!m.language_.useForcedPrefix) return;
    try {
        m.applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        m.logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Seeds the decoder with the language's tag token, so decoding starts as if the model had emitted it.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    if (!language_.useForcedPrefix || !language_.currentLanguageCode || !models_.tokenizer || !models_.decoder ||
        !decoderState_.hState || !decoderState_.cState) {
        return;
    }
    const auto tag = models_.tokenizer->langTagTokenId(*language_.currentLanguageCode);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *language_.currentLanguageCode + "; skipping seed");
        return;
    }
    if (*tag < 0 || *tag > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Language tag id " + std::to_string(*tag) + " does not fit a token input");
    }
    const auto tagId = static_cast<std::int32_t>(*tag);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    token->storage<std::int32_t>()[0] = tagId;
    auto tokenLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    tokenLength->storage<std::int32_t>()[0] = 1;
    const auto output = models_.decoder->prediction(MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"token", token},
                                                             {"token_length", tokenLength},
                                                             {"h_in", decoderState_.hState},
                                                             {"c_in", decoderState_.cState}}));
    const auto h = output->featureValue("h_out");
    const auto c = output->featureValue("c_out");
    if (!h || !h->multiArrayValue() || !c || !c->multiArrayValue()) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    decoderState_.hState = h->multiArrayValue();
    decoderState_.cState = c->multiArrayValue();
    decoderState_.lastToken = tagId;
    if (!stream_.firstDetectedLanguage) stream_.firstDetectedLanguage = language_.currentLanguageCode;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) + " for " +
                 *language_.currentLanguageCode);
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::int32_t start = 0;
    std::int32_t end = unicode.length();
    while (start < end && u_isUWhiteSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
    while (end > start && u_isUWhiteSpace(unicode.char32At(unicode.moveIndex32(end, -1)))) {
        end = unicode.moveIndex32(end, -1);
    }
    if (start == end) return text;
    const std::int32_t secondChar = unicode.moveIndex32(start, 1);
    icu::UnicodeString first(unicode, start, secondChar - start);
    // The full mapping of one character, which may be longer ("ß" becomes "SS").
    first.toUpper(icu::Locale::getRoot());
    std::string result = toUTF8(first) + toUTF8(icu::UnicodeString(unicode, secondChar, end - secondChar));
    if (isTerminal(unicode.char32At(unicode.moveIndex32(end, -1)))) return result;
    const bool fullWidth = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (fullWidth ? "\u3002" : ".");
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    std::int64_t id, const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[] = {id};
    NemotronMultilingualDecoded decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

}  // namespace sonoscribe
