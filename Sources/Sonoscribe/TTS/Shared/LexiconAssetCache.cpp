/*
 * Loads a pronunciation lexicon from JSON under a mutex. ensureLoaded decodes the "lower" and
 * "caseSensitive" objects into local tables and drops the tokens outside the allowed set. Only if
 * every step succeeds are the tables moved into the members. lexicons hands out copies under the
 * same lock, so a reader never sees a half-made load.
 */
#include "Sonoscribe/TTS/Shared/LexiconAssetCache.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Shared/TTSError.hpp"

namespace sonoscribe {

namespace {

constexpr const char* kFileName = "us_lexicon_cache.json";

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One table of the file: an object of words to arrays of token texts.
LexiconAssetCache::Table decodedTable(const nlohmann::json& payload, const char* key) {
    const auto entry = payload.find(key);
    if (entry == payload.end()) throw DecodingError(std::string("No value for the key \"") + key + "\".");
    if (!entry->is_object()) throw DecodingError(std::string("The value of \"") + key + "\" is not an object.");
    LexiconAssetCache::Table table;
    for (const auto& [word, tokens] : entry->items()) {
        if (!tokens.is_array()) {
            throw DecodingError(std::string("The entry \"") + word + "\" of \"" + key + "\" is not an array.");
        }
        std::vector<std::string>& kept = table[word];
        kept.reserve(tokens.size());
        for (const auto& token : tokens) {
            if (!token.is_string()) {
                throw DecodingError(std::string("The entry \"") + word + "\" of \"" + key + "\" holds a non-text.");
            }
            kept.push_back(token.get<std::string>());
        }
    }
    return table;
}

// erase_if keeps the surviving tokens in their order; a word whose tokens all go stays with an
// empty list.
void filter(LexiconAssetCache::Table& table, const std::unordered_set<std::string>& allowedTokens) {
    for (auto& [word, tokens] : table) {
        std::erase_if(tokens, [&](const std::string& token) { return !allowedTokens.contains(token); });
    }
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // The test is on the case-sensitive table, so a cache whose last load left that table empty
    // reads the file again on each call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path file = kokoroDirectory / kFileName;
    if (!std::filesystem::exists(file)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }

    Table lower;
    Table caseSensitive;
    // The tables are decoded into locals, so a failure before the catch never leaves half a table
    // in the members.
    try {
        const nlohmann::json payload = JSONDocument::parse(readFileContents(file), file.string());
        if (!payload.is_object()) throw DecodingError("The file does not hold a JSON object.");
        lower = decodedTable(payload, "lower");
        caseSensitive = decodedTable(payload, "caseSensitive");
    } catch (const std::exception& error) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }

    filter(lower, allowedTokens);
    filter(caseSensitive, allowedTokens);
    // Only a "lower" table with no words at all counts as empty; words left without tokens still
    // count.
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

// Returns copies taken under the lock, so callers hold no reference into the cache's state.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace sonoscribe
