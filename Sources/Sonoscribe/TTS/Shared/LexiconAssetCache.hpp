#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonoscribe {

// A ready-made English pronunciation lexicon, read once from "us_lexicon_cache.json" in the Kokoro asset folder
// and cut down to the phoneme tokens the calling engine can use. The caller puts the file in place; nothing here
// downloads it. Each operation holds the cache's lock throughout, so a load and a lookup never overlap.
class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;

    struct Lexicons {
        Table word;           // the "lower" table
        Table caseSensitive;  // the "caseSensitive" table
    };

    LexiconAssetCache() = default;
    LexiconAssetCache(const LexiconAssetCache&) = delete;
    LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

    // Reads both tables from `kokoroDirectory`/"us_lexicon_cache.json", keeping of each word's tokens only those in
    // `allowedTokens` (in order; a word left without tokens stays, empty), unless a load already found a non-empty
    // "caseSensitive" table. Throws TTSError::processingFailed: for a missing file (tables kept), an unreadable or
    // undecodable one (tables emptied), or a "lower" table without entries (tables kept).
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens);

    // Both tables as they stand; empty before a successful load.
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonoscribe
