/*
 * Reads and writes the model configuration. decode parses the text under the name "tts.json" and
 * passes the object to fromJSON. fromJSON requires the "ae" and "ttl" sections and reads four
 * integers, each checked to be at least 1. toJSON writes the same four keys back under the same
 * section names.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Config.hpp"

#include <string>

#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

// Reads one integer and refuses zero and negatives with a message naming the dotted key, e.g. a
// sample_rate of 0 in "ae" gives "ae.sample_rate is 0; it must be at least 1".
std::int64_t readPositive(const nlohmann::json& section, std::string_view sectionKey, std::string_view key) {
    const std::int64_t value = JSONFields::readInteger(section, key);
    if (value < 1) {
        throw Supertonic3Error::configLoadFailed(std::string(sectionKey) + "." + std::string(key) + " is " +
                                                 std::to_string(value) + "; it must be at least 1");
    }
    return value;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    return fromJSON(JSONDocument::parse(json, "tts.json"));
}

// Both sections are looked up before any value is read, so a missing "ttl" is reported even when
// an "ae" value is below 1.
Supertonic3Config Supertonic3Config::fromJSON(const nlohmann::json& object) {
    const nlohmann::json& ae = JSONFields::require(object, "ae");
    const nlohmann::json& ttl = JSONFields::require(object, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = readPositive(ae, "ae", "sample_rate");
    config.ae.baseChunkSize = readPositive(ae, "ae", "base_chunk_size");
    config.ttl.chunkCompressFactor = readPositive(ttl, "ttl", "chunk_compress_factor");
    config.ttl.latentDim = readPositive(ttl, "ttl", "latent_dim");
    return config;
}

JSONFields::Object Supertonic3Config::toJSON() const {
    JSONFields::Object object;
    object["ae"]["sample_rate"] = ae.sampleRate;
    object["ae"]["base_chunk_size"] = ae.baseChunkSize;
    object["ttl"]["chunk_compress_factor"] = ttl.chunkCompressFactor;
    object["ttl"]["latent_dim"] = ttl.latentDim;
    return object;
}

}  // namespace sonoscribe
