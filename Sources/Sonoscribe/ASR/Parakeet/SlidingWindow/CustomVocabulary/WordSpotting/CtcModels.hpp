#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The two Parakeet CTC acoustic models that the keyword spotter can run; every property follows the case.
class CtcModelVariant {
public:
    enum Value : std::uint8_t { ctc110m, ctc06b };

    constexpr CtcModelVariant(Value value) : value_(value) {}  // NOLINT: a variant is its case
    constexpr operator Value() const { return value_; }

    // Exactly "ctc110m" or "ctc06b" (case-sensitive); none for any other text.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
    static const std::array<CtcModelVariant, 2>& allCases();

    std::string_view rawValue() const;
    std::string_view displayName() const;
    Repo repo() const;

private:
    Value value_;
};

// One loaded CTC spotter model pair with its id-to-piece vocabulary. Copies share the two models, which are
// only read after loading, so one record can serve any number of spotters.
//
// A model folder is named after its variant's repository (the default folder always is): `download` and `load`
// refuse any other name, since the download service keeps the bundles in the folder of that name beside it and
// would load them from there while the vocabulary came from the given folder.
//
// Every operation blocks its calling thread while models are downloaded, opened or compiled.
struct CtcModels {
    std::shared_ptr<MLModel> melSpectrogram;
    std::shared_ptr<MLModel> encoder;
    MLModelConfiguration configuration;
    Vocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    // The folder the bundles and the vocabulary came from; its "tokenizer.json" belongs to the same model.
    std::filesystem::path directory;

    // "<application support>/Sonoscribe/Models/<repository folder>"; nothing is created or checked.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration();
    // Both bundles and "vocab.json" exist in `directory` (nothing is opened); never fails.
    static bool modelsExist(const std::filesystem::path& directory);

    // Fetches the variant's models into `directory` (default: the variant's default folder) unless they are
    // present, opening each bundle once to check it, and returns the folder. With `force` the folder is removed
    // first. Throws AsrModelsError::loadingFailed for a folder not named after the repository, and the removal
    // and download service errors unchanged.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force = false);
    // Opens both bundles through the download service (which fetches a missing repository and retries once
    // after deleting it, unless offline) and reads the vocabulary. Throws AsrModelsError (a folder not named
    // after the repository, a missing bundle or vocabulary, an unreadable vocabulary) and the service's errors.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant);
    // Opens the two bundles of any folder as they are, without download, deletion or retry; a bundle that does
    // not open is compiled as a model package and opened again. Throws AsrModelsError::modelNotFound for a
    // missing bundle or vocabulary, and the compilation's or the second opening's error.
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);

private:
    static Vocabulary loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace sonoscribe
