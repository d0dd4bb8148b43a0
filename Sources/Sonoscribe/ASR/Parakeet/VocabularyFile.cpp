/*
 * Reads a model folder's vocabulary from disk and parses either JSON layout into one id-to-piece
 * map, rejecting the whole file on any entry that is not text.
 */
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"

namespace sonoscribe {

std::optional<Vocabulary> VocabularyFile::parse(const nlohmann::json& document) {
    Vocabulary vocabulary;
    if (document.is_array()) {
        // In the array layout, ids are positions counted from 0, so the third piece gets id 2.
        std::int64_t id = 0;
        for (const nlohmann::json& piece : document) {
            if (!piece.is_string()) return std::nullopt;
            vocabulary[id++] = piece.get<std::string>();
        }
        return vocabulary;
    }
    if (document.is_object()) {
        for (const auto& [key, piece] : document.items()) {
            if (!piece.is_string()) return std::nullopt;
            // Keys that do not parse as integers are skipped, while a signed key such as "-1" is
            // kept as id -1.
            if (const auto id = StringUtils::integerValue(key)) {
                vocabulary[*id] = piece.get<std::string>();
            }
        }
        return vocabulary;
    }
    return std::nullopt;
}

Vocabulary VocabularyFile::read(const std::filesystem::path& path) {
    std::error_code error;
    // The error-code overload does not throw; a path whose existence cannot be checked reports
    // false and is treated as not found.
    if (!std::filesystem::exists(path, error)) {
        throw AsrModelsError::modelNotFound("vocab.json", path.string());
    }
    const std::string contents = readFileContents(path);
    nlohmann::json document;
    try {
        document = JSONDocument::parse(contents, path.string());
    } catch (const nlohmann::json::exception&) {
        // Not JSON of either layout, like any other text that is not a vocabulary.
    }
    // A failed parse leaves the document null, which parse() rejects like any other
    // non-vocabulary, so both cases reach the same loadingFailed error.
    if (auto vocabulary = parse(document)) {
        return std::move(*vocabulary);
    }
    throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
}

}  // namespace sonoscribe
