#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

// What every language's tokenizer does: text, or the symbols of an IPA override span, to text-token ids.
// Implementations are immutable after construction, so any thread may use them.
class MagpieLanguageTokenizer {
public:
    virtual ~MagpieLanguageTokenizer() = default;

    virtual MagpieLanguage language() const noexcept = 0;
    // Never fails: whatever has no id is left out.
    virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
    // Throws MagpieError::invalidConstants for the first symbol without an id.
    virtual std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const = 0;
};

// The form in which tokenizer dictionaries keep and look up keys: NFC (ASCII text is its own).
std::string magpieTextKey(std::string_view text);

// A dictionary keyed by text in which canonically equivalent keys are the same key (kept in NFC). Of keys that
// are equivalent, the one inserted last wins.
template <typename Value>
class MagpieTextMap {
public:
    void insert(std::string_view key, Value value) { map_.insert_or_assign(magpieTextKey(key), std::move(value)); }
    const Value* find(std::string_view key) const {
        const auto found = map_.find(magpieTextKey(key));
        return found == map_.end() ? nullptr : &found->second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool empty() const noexcept { return map_.empty(); }
    std::size_t size() const noexcept { return map_.size(); }
    const std::unordered_map<std::string, Value>& entries() const noexcept { return map_; }

private:
    std::unordered_map<std::string, Value> map_;
};

// Appends the id of each IPA symbol; the first symbol without one throws MagpieError::invalidConstants
// ("IPA override token '<symbol>' is not in <mapName> token2id map").
void appendMagpieIpaIds(const MagpieTextMap<std::int32_t>& token2id, const std::vector<std::string>& symbols,
                        std::string_view mapName, std::vector<std::int32_t>& ids);

// Reads the JSON files of the tokenizer folder. Read errors (std::filesystem::filesystem_error) and JSON errors
// (nlohmann's parse_error and type_error, naming the expected type) pass through.
struct MagpieTokenizerJson {
    // In file order: of keys that are canonically equivalent, the last one in the file wins.
    using Json = nlohmann::ordered_json;

    static Json read(const std::filesystem::path& file);
    // An object of texts to arrays of texts.
    static MagpieTextMap<std::vector<std::string>> textArrays(const Json& json);
    // An object of texts to texts.
    static MagpieTextMap<std::string> texts(const Json& json);
    // An array of texts.
    static std::vector<std::string> textList(const Json& json);
    // An object of texts to integer ids; an id beyond 32 bits throws MagpieError::invalidConstants naming
    // `fileName`.
    static MagpieTextMap<std::int32_t> tokenIds(const Json& json, const std::string& fileName);
};

}  // namespace sonoscribe
