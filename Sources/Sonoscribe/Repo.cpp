#include "Sonoscribe/Repo.hpp"

#include <utility>

namespace sonoscribe {

namespace {

constexpr std::string_view organisation = "Tindermoorlabs/";

enum class FolderRule : std::uint8_t {
    stripCoreml,  // the name with every "-coreml" removed
    keepName,     // the name unchanged
    explicitName  // a folder of its own
};

struct RepoRow {
    std::string_view name;
    std::string_view subPath;  // empty: the files sit at the repository's top level
    FolderRule folderRule;
    std::string_view folder;  // for explicitName
};

// Indexed by Repo::Value; the order is the order of allCases().
constexpr std::array<RepoRow, Repo::caseCount> rows{{
    {"silero-vad-coreml", "", FolderRule::stripCoreml, ""},
    {"parakeet-tdt-0.6b-v3-coreml", "", FolderRule::stripCoreml, ""},
    {"parakeet-tdt-0.6b-v2-coreml", "", FolderRule::stripCoreml, ""},
    {"parakeet-ctc-110m-coreml", "", FolderRule::keepName, ""},
    {"parakeet-ctc-0.6b-coreml", "", FolderRule::keepName, ""},
    {"parakeet-ctc-0.6b-zh-cn-coreml", "", FolderRule::explicitName, "parakeet-ctc-zh-cn"},
    {"sensevoice-small-coreml", "", FolderRule::stripCoreml, ""},
    {"paraformer-large-zh-coreml", "", FolderRule::stripCoreml, ""},
    {"parakeet-0.6b-tdt-ja-coreml", "", FolderRule::explicitName, "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "160ms", FolderRule::explicitName, "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "320ms", FolderRule::explicitName, "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", FolderRule::explicitName,
     "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", FolderRule::explicitName,
     "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", FolderRule::explicitName,
     "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", FolderRule::explicitName,
     "nemotron-streaming/560ms"},
    {"nemotron-speech-streaming-multilingual-0.6b-CoreML", "", FolderRule::explicitName, "nemotron-multilingual"},
    {"speaker-diarization-coreml", "", FolderRule::stripCoreml, ""},
    {"kokoro-82m-coreml", "", FolderRule::explicitName, "kokoro"},
    {"kokoro-82m-coreml/ANE", "ANE", FolderRule::keepName, ""},
    {"kokoro-82m-coreml/ANE-zh", "ANE-zh", FolderRule::keepName, ""},
    {"diar-streaming-sortformer-coreml", "", FolderRule::explicitName, "sortformer"},
    {"ls-eend-coreml/optimized/ami", "optimized/ami", FolderRule::explicitName, "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "optimized/ch", FolderRule::explicitName, "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "optimized/dih2", FolderRule::explicitName, "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "optimized/dih3", FolderRule::explicitName, "ls-eend/dih3"},
    {"pocket-tts-coreml", "", FolderRule::stripCoreml, ""},
    {"qwen3-asr-0.6b-coreml/f32", "f32", FolderRule::stripCoreml, ""},
    {"qwen3-asr-0.6b-coreml/int8", "int8", FolderRule::stripCoreml, ""},
    {"charsiu-g2p-byt5-coreml", "", FolderRule::stripCoreml, ""},
    {"parakeet-tdt-ctc-110m-coreml", "", FolderRule::stripCoreml, ""},
    {"cohere-transcribe-coreml/q8", "q8", FolderRule::explicitName, "cohere-transcribe/q8"},
    {"magpie-tts-multilingual-357m-coreml", "", FolderRule::explicitName, "magpie-tts"},
    {"styletts2-coreml/iteration_3/compiled", "iteration_3/compiled", FolderRule::explicitName, "styletts2"},
    {"supertonic-3-coreml", "", FolderRule::stripCoreml, ""},
}};

const RepoRow& rowOf(Repo repo) { return rows[static_cast<std::size_t>(static_cast<Repo::Value>(repo))]; }

std::string removingCoreml(std::string_view text) {
    constexpr std::string_view marker = "-coreml";
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        if (text.substr(position, marker.size()) == marker) {
            position += marker.size();
        } else {
            result.push_back(text[position++]);
        }
    }
    return result;
}

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (Repo repo : allCases()) {
        if (repo.rawValue() == rawValue) {
            return repo;
        }
    }
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static constexpr std::array<Repo, caseCount> cases = []<std::size_t... index>(std::index_sequence<index...>) {
        return std::array<Repo, caseCount>{Repo(static_cast<Value>(index))...};
    }(std::make_index_sequence<caseCount>{});
    return cases;
}

std::string Repo::name() const { return std::string(rowOf(*this).name); }

std::string Repo::rawValue() const { return std::string(organisation) + name(); }

std::string Repo::remotePath() const {
    const std::string_view name = rowOf(*this).name;
    return std::string(organisation) + std::string(name.substr(0, name.find('/')));
}

std::optional<std::string> Repo::subPath() const {
    const std::string_view subPath = rowOf(*this).subPath;
    if (subPath.empty()) {
        return std::nullopt;
    }
    return std::string(subPath);
}

std::string Repo::folderName() const {
    const RepoRow& row = rowOf(*this);
    switch (row.folderRule) {
        case FolderRule::stripCoreml: return removingCoreml(row.name);
        case FolderRule::keepName: return std::string(row.name);
        case FolderRule::explicitName: break;
    }
    return std::string(row.folder);
}

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view rawValue) {
    for (ParakeetEncoderPrecision precision : allCases()) {
        if (precision.rawValue() == rawValue) {
            return precision;
        }
    }
    return std::nullopt;
}

const std::array<ParakeetEncoderPrecision, 2>& ParakeetEncoderPrecision::allCases() {
    static const std::array<ParakeetEncoderPrecision, 2> cases{int8, int4};
    return cases;
}

std::string_view ParakeetEncoderPrecision::rawValue() const { return value_ == int8 ? "int8" : "int4"; }

std::string_view ParakeetEncoderPrecision::encoderFileName() const {
    return value_ == int8 ? "Encoder.mlmodelc" : "EncoderInt4.mlmodelc";
}

}  // namespace sonoscribe
