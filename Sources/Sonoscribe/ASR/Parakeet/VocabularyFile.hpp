#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"

namespace sonoscribe {

// The id-to-piece vocabulary of a CTC model folder ("vocab.json") in either of its two layouts: an object of
// decimal token ids (an optional sign, then ASCII digits) to pieces, or an array of pieces read by position.
struct VocabularyFile {
    VocabularyFile() = delete;

    // The vocabulary of either layout; object keys that are not decimal ids are skipped. None for any other
    // document, such as an object or array holding a value that is not a text.
    static std::optional<Vocabulary> parse(const nlohmann::json& document);

    // Reads the vocabulary file at `path`. Throws AsrModelsError::modelNotFound("vocab.json", path) when nothing
    // is there, std::filesystem::filesystem_error when it cannot be read, and AsrModelsError::loadingFailed
    // ("Failed to parse vocab.json - expected array or dictionary format") when it is not JSON of either layout.
    static Vocabulary read(const std::filesystem::path& path);
};

}  // namespace sonoscribe
