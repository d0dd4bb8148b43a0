#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"

namespace sonoscribe {

// Reads a language pack's "constants_bin" folder: the constants bundle and prepared voices (safetensors
// key-value cache snapshots). Stateless; every call reads its files again. Files that cannot be read throw
// std::filesystem::filesystem_error unchanged.
struct PocketTtsConstantsLoader {
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        static LoadError fileNotFound(const std::string& message) { return {Kind::fileNotFound, message, 0, 0}; }
        static LoadError invalidSize(const std::string& message, std::int64_t expected, std::int64_t actual) {
            return {Kind::invalidSize, message, expected, actual};
        }
        static LoadError malformed(const std::string& message) { return {Kind::malformed, message, 0, 0}; }
        static LoadError tokenizerLoadFailed(const std::string& message) {
            return {Kind::tokenizerLoadFailed, message, 0, 0};
        }

        Kind kind() const noexcept { return kind_; }
        const std::string& message() const noexcept { return message_; }
        // invalidSize only.
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }

    private:
        LoadError(Kind kind, std::string message, std::int64_t expected, std::int64_t actual);

        Kind kind_;
        std::string message_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    // One tensor of a safetensors file: its absolute byte range in the file.
    struct SafetensorsTensor {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::size_t byteOffset = 0;
        std::size_t byteCount = 0;
    };

    // The bundle of languageFolder / "constants_bin". Throws LoadError or the file error.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageFolder);
    // A prepared voice: "constants_bin/<name>.safetensors", the name kept to letters, numbers and "_".
    static PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageFolder);
    // The name kept to letters, numbers and "_", as voice files are named.
    static std::string sanitizedVoiceName(std::string_view name);

    // The optional "bos_before_voice.bin" of a "constants_bin" folder.
    static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);
    static PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& file, std::string_view voiceName);
    // The tensors of a safetensors file, each within the file; messages begin with fileLabel + ".safetensors".
    static std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view data,
                                                                    std::string_view fileLabel);
};

}  // namespace sonoscribe
