#include "Sonoscribe/TTS/KokoroAne/KokoroAneStage.hpp"

namespace sonoscribe {

namespace {

struct StageNames {
    std::string_view rawValue;
    std::string_view bundleName;
};

constexpr std::array<StageNames, KokoroAneStage::caseCount> kNames{{
    {"albert", "KokoroAlbert.mlmodelc"},
    {"postAlbert", "KokoroPostAlbert.mlmodelc"},
    {"alignment", "KokoroAlignment.mlmodelc"},
    {"prosody", "KokoroProsody.mlmodelc"},
    {"noise", "KokoroNoise.mlmodelc"},
    {"vocoder", "KokoroVocoder.mlmodelc"},
    {"tail", "KokoroTail.mlmodelc"},
}};

}  // namespace

std::optional<KokoroAneStage> KokoroAneStage::fromRawValue(std::string_view rawValue) {
    for (const KokoroAneStage stage : allCases()) {
        if (stage.rawValue() == rawValue) {
            return stage;
        }
    }
    return std::nullopt;
}

const std::array<KokoroAneStage, KokoroAneStage::caseCount>& KokoroAneStage::allCases() {
    static const std::array<KokoroAneStage, caseCount> cases{albert,  postAlbert, alignment, prosody,
                                                             noise,   vocoder,    tail};
    return cases;
}

std::string_view KokoroAneStage::rawValue() const {
    return kNames[value_].rawValue;
}

std::string_view KokoroAneStage::bundleName() const {
    return kNames[value_].bundleName;
}

}  // namespace sonoscribe
