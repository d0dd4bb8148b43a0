#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

namespace sonoscribe {

// Turns custom-vocabulary terms into CTC piece ids with the "tokenizer.json" of a CTC spotter model folder.
// Immutable after loading; any number of threads may share one.
class CtcTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        static Error tokenizerNotFound(const std::filesystem::path& directory);
        static Error missingFile(const std::string& name, const std::filesystem::path& directory);
        // Wraps the tokenizer loader's error; `underlying` is kept for callers that inspect it.
        static Error initializationFailed(const std::exception& error, std::exception_ptr underlying);
        static Error applicationSupportNotFound();

        Kind kind() const noexcept { return kind_; }
        std::exception_ptr underlying() const noexcept { return underlying_; }

    private:
        Error(Kind kind, const std::string& description, std::exception_ptr underlying = nullptr)
            : std::runtime_error(description), kind_(kind), underlying_(std::move(underlying)) {}
        Kind kind_;
        std::exception_ptr underlying_;
    };

    // Loads "<directory>/tokenizer.json". Throws Error::tokenizerNotFound (naming the directory) when the file is
    // missing, and Error::initializationFailed around any failure of the tokenizer loader.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& directory);
    // Loads from the default folder of the 110M CTC spotter model under the models base directory.
    static std::shared_ptr<const CtcTokenizer> load();

    // Piece ids with a leading word-boundary piece.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // Piece ids without it.
    std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
    // [encode(text)] when both forms are equal, else [encode(text), encodeWithoutBoundary(text)].
    std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}
    static std::filesystem::path getCtcModelDirectory();

    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonoscribe
