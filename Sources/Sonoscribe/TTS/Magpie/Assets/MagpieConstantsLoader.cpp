/*
 * Reads the Magpie constants folder into one bundle: the model configuration, one speaker
 * embedding table per speaker, one audio embedding table per codebook, and the text
 * end-of-sequence id. The configuration is loaded first because the expected table shapes come
 * from it. Each table is parsed from an .npy file and must match its shape exactly. The
 * configuration and the end id fall back to defaults when their files are absent or unusable,
 * while a missing table is an error.
 */
#include "Sonoscribe/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Shared/NpyReader.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is created once, on first use, with thread-safe
// initialisation.
const AppLogger& logger() {
    static const AppLogger instance("MagpieConstantsLoader");
    return instance;
}

MagpieModelConfig loadConfig(const fs::path& folder) {
    const fs::path path = folder / MagpieConstants::Files::constantsJson;
    if (!ModelFilePresence::isPresent(path)) {
        logger().warning("constants.json missing; falling back to built-in defaults");
        // A missing file is not an error: the default-constructed config is used and a warning is
        // logged.
        return {};
    }
    MagpieModelConfig config;
    try {
        config = MagpieModelConfig::decode(readFileContents(path));
    } catch (const std::exception& error) {
        // Decode errors are rethrown as invalidConstants with the file name in front.
        throw MagpieError::invalidConstants("constants.json: " + std::string(error.what()));
    }
    // A config that decodes but reports a fault through fault() is rejected with that text.
    if (const std::optional<std::string> fault = config.fault()) {
        throw MagpieError::invalidConstants("constants.json: " + *fault);
    }
    return config;
}

std::vector<float> loadTable(const fs::path& folder, const std::string& file, std::vector<std::int64_t> shape) {
    const fs::path path = folder / file;
    if (!ModelFilePresence::isPresent(path)) throw MagpieError::modelFileNotFound(file);
    NpyReader::Array array = NpyReader::parse(readFileContents(path), file);
    // The shape must match exactly, for example [speakerContextLength, dModel] for a speaker
    // table; the file name is passed along for the error.
    array.assertShape(shape, file);
    return std::move(array.data);
}

// The id under "eos_token_id", else under "text_eos_id"; none when the file does not state one.
std::optional<std::int32_t> loadTextEosId(const fs::path& folder) {
    const std::string_view file = MagpieConstants::Files::tokenizerMetadataJson;
    nlohmann::json object;
    try {
        object = JSONDocument::parse(readFileContents(folder / file), file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    for (const char* key : {"eos_token_id", "text_eos_id"}) {
        const auto found = object.find(key);
        // A key holding a non-integer, such as a string or a float, is skipped and the next key is
        // tried.
        if (found == object.end() || !found->is_number_integer()) continue;
        // Unsigned and signed JSON integers are range-checked separately, so a large unsigned
        // value is never read as int64: both 3000000000 and -3000000000 fail.
        const bool fits = found->is_number_unsigned()
                              ? found->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                              : found->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                    found->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        // An id that is present but too large throws instead of falling through to the other key.
        if (!fits) {
            throw MagpieError::invalidConstants(std::string(file) + ": " + key + " " + found->dump() +
                                                " does not fit 32 bits");
        }
        return found->get<std::int32_t>();
    }
    return std::nullopt;
}

}  // namespace

MagpieConstantsBundle MagpieConstantsLoader::load(const fs::path& constantsDirectory) {
    using MagpieConstants::Files::audioEmbedding;
    using MagpieConstants::Files::speakerEmbedding;

    MagpieConstantsBundle bundle;
    bundle.config = loadConfig(constantsDirectory);
    const MagpieModelConfig& config = bundle.config;
    // The speaker count comes from a fixed constant, the codebook count from the loaded config.
    for (std::int64_t index = 0; index < MagpieConstants::numSpeakers; ++index) {
        bundle.speakerEmbeddings.push_back(
            loadTable(constantsDirectory, speakerEmbedding(index), {config.speakerContextLength, config.dModel}));
    }
    for (std::int64_t codebook = 0; codebook < config.numCodebooks; ++codebook) {
        bundle.audioEmbeddings.push_back(
            loadTable(constantsDirectory, audioEmbedding(codebook), {config.numCodesPerCodebook, config.dModel}));
    }
    const std::optional<std::int32_t> textEosId = loadTextEosId(constantsDirectory);
    if (!textEosId) {
        // 0 is also the padding id, so a missing id is worth a look.
        logger().warning("tokenizer_metadata.json states no text end-of-sequence id; using 0");
    }
    bundle.textEosId = textEosId.value_or(0);

    logger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) + " speakers \u00d7 " +
                  std::to_string(config.speakerContextLength) + "\u00d7" + std::to_string(config.dModel) + ", " +
                  std::to_string(bundle.audioEmbeddings.size()) + " codebooks \u00d7 " +
                  std::to_string(config.numCodesPerCodebook) + "\u00d7" + std::to_string(config.dModel) +
                  ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

}  // namespace sonoscribe
