#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonoscribe/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The Mandarin Parakeet CTC 0.6B set: preprocessor, encoder (8-bit quantised or 32-bit float) and CTC decoder
// head; a CTC model has no joint network.
struct CtcZhCnConfig {
    static constexpr std::int64_t blankId = 7000;
    static constexpr Repo repository = Repo::parakeetCtcZhCn;
    static constexpr std::string_view languageLabel = "CTC zh-CN";
    static constexpr std::string_view loggerCategory = "CtcZhCnModels";
    static constexpr std::string_view preprocessorFile = ModelNames::CTCZhCn::preprocessorFile;
    static constexpr std::string_view encoderFile = ModelNames::CTCZhCn::encoderFile;
    static constexpr std::string_view decoderFile = ModelNames::CTCZhCn::decoderFile;
    static constexpr std::string_view vocabularyFile = ModelNames::CTCZhCn::vocabularyFile;
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool supportsInt8Encoder = true;
    static constexpr std::optional<std::string_view> encoderFp32File = ModelNames::CTCZhCn::encoderFp32File;
};

static_assert(ParakeetLanguageModelConfig<CtcZhCnConfig>);

}  // namespace sonoscribe
