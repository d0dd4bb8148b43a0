#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// One model-hub repository (or one variant folder of a shared repository) and its local cache folder.
// Every column is read from the case's row of the repository table (RepoTable).
class Repo {
public:
    enum Value : std::uint8_t {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetCtcZhCn,
        senseVoiceSmall,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        magpieTts,
        styletts2,
        supertonic3,
    };
    // The last case counts them; the repository table is checked against it at compile time.
    static constexpr std::size_t caseCount = std::size_t{supertonic3} + 1;

    constexpr Repo(Value value) : value_(value) {}  // NOLINT: a Repo is its case
    constexpr operator Value() const { return value_; }

    // The exact raw value ("Tindermoorlabs/" + name) or none.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::array<Repo, caseCount>& allCases();

    // Hub name without the organisation: the repository root, or root + "/" + variant label.
    std::string name() const;
    // "Tindermoorlabs/" + name(): the case's identity.
    std::string rawValue() const;
    // "Tindermoorlabs/" + the repository root: the identifier that goes into hub addresses.
    std::string remotePath() const;
    // Folder inside the hub repository that holds this case's files, if any.
    std::optional<std::string> subPath() const;
    // Folder under the local models directory; may be two nested folders ("a/b").
    std::string folderName() const;

private:
    Value value_;
};

// The choice between the two encoder bundles of the Parakeet TDT v3 repository.
class ParakeetEncoderPrecision {
public:
    enum Value : std::uint8_t { int8, int4 };

    constexpr ParakeetEncoderPrecision(Value value) : value_(value) {}  // NOLINT
    constexpr operator Value() const { return value_; }

    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view rawValue);
    static const std::array<ParakeetEncoderPrecision, 2>& allCases();

    std::string_view rawValue() const;
    std::string_view encoderFileName() const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::Repo> {
    std::size_t operator()(sonoscribe::Repo repo) const noexcept { return static_cast<std::size_t>(repo); }
};

template <>
struct std::hash<sonoscribe::ParakeetEncoderPrecision> {
    std::size_t operator()(sonoscribe::ParakeetEncoderPrecision precision) const noexcept {
        return static_cast<std::size_t>(precision);
    }
};
