#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonoscribe {

// The Qwen3 recogniser's fixed numbers. Rows marked "network" describe the converted model and steer nothing.
struct Qwen3AsrConfig {
    Qwen3AsrConfig() = delete;

    static constexpr int sampleRate = 16000;               // Hz, of all audio
    static constexpr int numMelBins = 128;                 // mel rows of the spectrogram and the encoder input
    static constexpr int melWindowSize = 100;              // mel frames per encoder window
    static constexpr int convDownsampleFactor = 8;         // mel frames per encoder row of a partial window
    static constexpr int outputFramesPerWindow = 13;       // encoder rows taken from a full window
    static constexpr int encoderDModel = 896;              // network
    static constexpr int encoderOutputDim = 1024;          // width of an encoder row (= hiddenSize)
    static constexpr int encoderNumLayers = 18;            // network
    static constexpr int encoderNumHeads = 14;             // network
    static constexpr int hiddenSize = 1024;                // decoder width, token embedding width
    static constexpr int intermediateSize = 3072;          // network
    static constexpr int numDecoderLayers = 28;            // network
    static constexpr int numAttentionHeads = 16;           // network
    static constexpr int numKVHeads = 8;                   // network
    static constexpr int headDim = 128;                    // width of one rotary row
    static constexpr int vocabSize = 151936;               // embedding rows, scores searched per token
    static constexpr double ropeTheta = 1000000.0;         // rotary base
    static constexpr std::array<int, 3> mropeSection{24, 20, 20};  // network: the decoder takes 1-D tables
    static constexpr std::int32_t audioStartTokenId = 151669;
    static constexpr std::int32_t audioEndTokenId = 151670;
    static constexpr std::int32_t audioTokenId = 151676;   // one placeholder per encoder row
    static constexpr std::int32_t asrTextTokenId = 151704; // the transcript follows its first occurrence
    static constexpr std::array<std::int32_t, 2> eosTokenIds{151645, 151643};
    static constexpr std::int32_t imStartTokenId = 151644;
    static constexpr std::int32_t imEndTokenId = 151645;
    static constexpr std::int32_t systemTokenId = 8948;
    static constexpr std::int32_t userTokenId = 872;
    static constexpr std::int32_t assistantTokenId = 77091;
    static constexpr std::int32_t newlineTokenId = 198;
    static constexpr int maxSequenceLength = 4096;         // network
    static constexpr double maxAudioSeconds = 30.0;        // informative; nothing enforces it
    static constexpr int maxCacheSeqLen = 512;             // positions the decoder state holds

    // Qwen3 log lines go to syslog under this subsystem, never to standard error.
    static constexpr std::string_view logSubsystem = "Sonoscribe";

    static constexpr bool isEndToken(std::int64_t id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

    class Language;
};

// The 30 languages the model can be told about; the raw value is the language code.
class Qwen3AsrConfig::Language {
public:
    enum Value : std::uint8_t {
        chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
        korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
        danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
    };

    constexpr Language(Value value) : value_(value) {}  // NOLINT: a language is its case
    constexpr operator Value() const { return value_; }

    // All cases in declaration order, Chinese first.
    static const std::array<Language, 30>& allCases();
    // Exact, case-sensitive match of a code ("EN" gives none).
    static std::optional<Language> fromRawValue(std::string_view rawValue);
    // The lenient parser for callers' texts: a code or an English name in any letter case, lower-cased with
    // Unicode's full mapping and nothing trimmed ("EN", "Fil", "cantonese"; not "en " or "zh-CN").
    static std::optional<Language> from(std::string_view text);

    std::string_view rawValue() const;     // "zh", "en", "yue", ...
    std::string_view englishName() const;  // "Chinese", "English", "Cantonese", ...

private:
    Value value_;
};

}  // namespace sonoscribe
