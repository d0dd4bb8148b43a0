#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The static facts of a language-specific Parakeet model set: a type with these members (never instantiated).
//   blankId               the CTC or transducer blank
//   repository            the hub repository; its folder name names the set's folder
//   languageLabel         for log lines and error texts
//   loggerCategory        the loader's logger category
//   preprocessorFile, encoderFile, decoderFile, vocabularyFile
//                         file names in the folder; encoderFile is the int8 build when supportsInt8Encoder
//   jointFile             the joint bundle, none for a set without one
//   supportsInt8Encoder   encoderFile is an int8 encoder with an fp32 alternative
//   encoderFp32File       that alternative's bundle
template <typename Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankId } -> std::convertible_to<std::int64_t>;
    { Config::repository } -> std::convertible_to<Repo>;
    { Config::languageLabel } -> std::convertible_to<std::string_view>;
    { Config::loggerCategory } -> std::convertible_to<std::string_view>;
    { Config::preprocessorFile } -> std::convertible_to<std::string_view>;
    { Config::encoderFile } -> std::convertible_to<std::string_view>;
    { Config::decoderFile } -> std::convertible_to<std::string_view>;
    { Config::vocabularyFile } -> std::convertible_to<std::string_view>;
    { Config::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { Config::supportsInt8Encoder } -> std::convertible_to<bool>;
    { Config::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

// The generic loader's work, done once for every configuration from a run-time copy of its facts.
class ParakeetLanguageModelLoader {
public:
    struct Facts {
        std::int64_t blankId = 0;
        Repo repository;
        std::string_view languageLabel;
        std::string_view loggerCategory;
        std::string_view preprocessorFile;
        std::string_view encoderFile;
        std::string_view decoderFile;
        std::string_view vocabularyFile;
        std::optional<std::string_view> jointFile;
        bool supportsInt8Encoder = false;
        std::optional<std::string_view> encoderFp32File;
    };

    struct Loaded {
        std::shared_ptr<MLModel> preprocessor;
        std::shared_ptr<MLModel> encoder;
        std::shared_ptr<MLModel> decoder;
        std::shared_ptr<MLModel> joint;
        MLModelConfiguration configuration;
        Vocabulary vocabulary;
    };

    explicit ParakeetLanguageModelLoader(const Facts& facts) : facts_(facts) {}

    static MLModelConfiguration defaultConfiguration();
    std::filesystem::path defaultCacheDirectory() const;
    bool modelsExist(const std::filesystem::path& directory) const;
    std::filesystem::path download(const std::optional<std::filesystem::path>& directory, bool useInt8Encoder,
                                   bool downloadBothEncoders, bool force,
                                   const DownloadProgressHandler& progressHandler) const;
    Loaded load(const std::filesystem::path& directory, bool useInt8Encoder,
                const std::optional<MLModelConfiguration>& configuration,
                const DownloadProgressHandler& progressHandler) const;

    // The encoder bundle a load or download with this flag takes.
    std::string_view selectedEncoder(bool useInt8Encoder) const;

private:
    std::optional<std::string_view> otherEncoder(bool useInt8Encoder) const;
    Vocabulary loadVocabulary(const std::filesystem::path& directory) const;

    Facts facts_;
};

// One loaded language-specific Parakeet model set, described by `Config`. Copies share the models, which are only
// read after loading; a record is never changed after construction.
//
// A set's folder is named after its repository (the default folder always is): `download` and `load` hand the
// folder's parent to the download service, which keeps the repository in the folder of that name, while the
// presence check and the vocabulary use the given folder; any other name is refused (requireRepositoryFolder).
//
// Every operation blocks its calling thread while models are downloaded, opened or compiled. The compute units
// of a configuration are recorded; the runtime runs every model on the CPU.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;  // null when the configuration names no joint model
    MLModelConfiguration configuration;
    Vocabulary vocabulary;
    std::int64_t blankId = Config::blankId;

    // "<application support>/Sonoscribe/Models/<repository folder>"; nothing is created or checked.
    static std::filesystem::path defaultCacheDirectory() { return loader().defaultCacheDirectory(); }
    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration() { return ParakeetLanguageModelLoader::defaultConfiguration(); }

    // The preprocessor, decoder, joint (when named) and vocabulary exist in `directory`, with either encoder
    // build where the set has two; nothing is opened. Never fails.
    static bool modelsExist(const std::filesystem::path& directory) { return loader().modelsExist(directory); }

    // Fetches the set into `directory` (default: the default folder) unless it is present, opening each listed
    // bundle once to check it, and returns the folder. The encoder is the int8 build when `useInt8Encoder` (for a
    // set that has one), and both builds with `downloadBothEncoders`. With `force` the folder is removed first.
    // Throws AsrModelsError::loadingFailed for a misnamed folder, and the removal's and the service's errors.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {}) {
        return loader().download(directory, useInt8Encoder, downloadBothEncoders, force, progressHandler);
    }

    // Opens the preprocessor, the selected encoder, the decoder and the joint (when named) through the download
    // service (which fetches a missing repository and retries once after deleting it, unless offline) with the
    // configuration's compute units (default: defaultConfiguration()), and reads the vocabulary. Throws
    // AsrModelsError (a misnamed folder, a missing model or vocabulary, an unreadable vocabulary), the file
    // system's and the service's errors.
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                                       const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {}) {
        ParakeetLanguageModelLoader::Loaded set =
            loader().load(directory, useInt8Encoder, configuration, progressHandler);
        return {std::move(set.preprocessor), std::move(set.encoder),       std::move(set.decoder),
                std::move(set.joint),        std::move(set.configuration), std::move(set.vocabulary),
                Config::blankId};
    }

    // download (one encoder, not forced), then load from the folder it returns; the handler sees both in turn.
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory = std::nullopt, bool useInt8Encoder = true,
        const std::optional<MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}) {
        return load(
            download(directory, useInt8Encoder, /*downloadBothEncoders=*/false, /*force=*/false, progressHandler),
            useInt8Encoder, configuration, progressHandler);
    }

private:
    static constexpr ParakeetLanguageModelLoader::Facts facts{
        Config::blankId,          Config::repository,  Config::languageLabel, Config::loggerCategory,
        Config::preprocessorFile, Config::encoderFile, Config::decoderFile,   Config::vocabularyFile,
        Config::jointFile,        Config::supportsInt8Encoder, Config::encoderFp32File};

    static ParakeetLanguageModelLoader loader() { return ParakeetLanguageModelLoader(facts); }
};

}  // namespace sonoscribe
