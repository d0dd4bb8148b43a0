/*
 * Holds the shared tokenizer helpers: the key form used by MagpieTextMap, the IPA symbol lookup
 * every tokenizer calls, and the readers that turn the tokenizer folder's JSON into typed maps.
 * The readers check each value's JSON type as they go and throw nlohmann's type_error on a
 * mismatch. A malformed file therefore fails when a tokenizer is constructed, not later during a
 * lookup. Because keys are normalised on insert, keys in a file that are canonically equivalent
 * collapse into one entry.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"

namespace sonoscribe {

namespace {

using Json = MagpieTokenizerJson::Json;

// Builds type_error 302 with the expected and actual type names. A number where a string is
// expected reads "type must be string, but is number".
[[noreturn]] void wrongType(const Json& json, const std::string& expected) {
    throw Json::type_error::create(302, "type must be " + expected + ", but is " + json.type_name(), &json);
}

const Json& object(const Json& json) {
    if (!json.is_object()) wrongType(json, "object");
    return json;
}

std::string text(const Json& json) {
    if (!json.is_string()) wrongType(json, "string");
    return json.get<std::string>();
}

}  // namespace

// ASCII is already in NFC, so only text with a byte at or above 0x80 is normalised. For example,
// "e" followed by a combining acute becomes the single precomposed "é".
std::string magpieTextKey(std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(text) : UnicodeText::nfc(text);
}

void appendMagpieIpaIds(const MagpieTextMap<std::int32_t>& token2id, const std::vector<std::string>& symbols,
                        std::string_view mapName, std::vector<std::int32_t>& ids) {
    // Stops at the first symbol with no id. Ids appended before it stay in `ids`, but every caller
    // here passes a local vector that the throw discards.
    for (const std::string& symbol : symbols) {
        const std::int32_t* id = token2id.find(symbol);
        if (!id) {
            throw MagpieError::invalidConstants("IPA override token '" + symbol + "' is not in " +
                                                std::string(mapName) + " token2id map");
        }
        ids.push_back(*id);
    }
}

Json MagpieTokenizerJson::read(const std::filesystem::path& file) {
    // Ordered parsing keeps keys in file order, which is what makes the later of two equivalent
    // keys the one that survives insert.
    return JSONDocument::parseOrdered(readFileContents(file), file.string());
}

MagpieTextMap<std::vector<std::string>> MagpieTokenizerJson::textArrays(const Json& json) {
    MagpieTextMap<std::vector<std::string>> map;
    for (const auto& [key, value] : object(json).items()) map.insert(key, textList(value));
    return map;
}

MagpieTextMap<std::string> MagpieTokenizerJson::texts(const Json& json) {
    MagpieTextMap<std::string> map;
    for (const auto& [key, value] : object(json).items()) map.insert(key, text(value));
    return map;
}

std::vector<std::string> MagpieTokenizerJson::textList(const Json& json) {
    if (!json.is_array()) wrongType(json, "array");
    std::vector<std::string> list;
    list.reserve(json.size());
    for (const Json& element : json) list.push_back(text(element));
    return list;
}

// Each value must be a JSON integer that fits std::int32_t. Non-integers throw type_error, and
// out-of-range values throw invalidConstants.
MagpieTextMap<std::int32_t> MagpieTokenizerJson::tokenIds(const Json& json, const std::string& fileName) {
    MagpieTextMap<std::int32_t> map;
    for (const auto& [key, value] : object(json).items()) {
        if (!value.is_number_integer()) wrongType(value, "integer");
        // Unsigned values are compared as uint64_t so that values beyond the int64 range are not
        // misread as negative. 2147483647 and -1 pass; 2147483648 fails.
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                              : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                    value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (!fits) {
            // The error shows the value in its own signedness and only an excerpt of the key.
            const std::string id = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                              : std::to_string(value.get<std::int64_t>());
            throw MagpieError::invalidConstants("token id " + id + " of '" + textExcerpt(key) + "' in " + fileName +
                                                " does not fit 32 bits");
        }
        // After the range check, reading as int64_t and narrowing gives the exact value for signed
        // and unsigned entries alike.
        map.insert(key, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }
    return map;
}

}  // namespace sonoscribe
