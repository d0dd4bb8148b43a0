/*
 * Maps each KokoroAneStage case to its raw name and model bundle through one table indexed by the
 * enum value, so the row order must match the case order. allCases builds the cases at compile
 * time, and fromRawValue searches them in order.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneStage.hpp"

#include <utility>

namespace sonoscribe {

namespace {

struct StageNames {
    std::string_view rawValue;
    std::string_view bundleName;
};

constexpr auto kNames = std::to_array<StageNames>({
    {"albert", "KokoroAlbert.mlmodelc"},
    {"postAlbert", "KokoroPostAlbert.mlmodelc"},
    {"alignment", "KokoroAlignment.mlmodelc"},
    {"prosody", "KokoroProsody.mlmodelc"},
    {"noise", "KokoroNoise.mlmodelc"},
    {"vocoder", "KokoroVocoder.mlmodelc"},
    {"tail", "KokoroTail.mlmodelc"},
});

// Catches a case added without a row; it cannot catch rows in the wrong order.
static_assert(kNames.size() == KokoroAneStage::caseCount, "one name pair per stage");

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
    static constexpr std::array<KokoroAneStage, caseCount> cases =
        []<std::size_t... index>(std::index_sequence<index...>) {
            return std::array<KokoroAneStage, caseCount>{KokoroAneStage(static_cast<Value>(index))...};
        }(std::make_index_sequence<caseCount>{});
    return cases;
}

std::string_view KokoroAneStage::rawValue() const {
    return kNames[value_].rawValue;
}

std::string_view KokoroAneStage::bundleName() const {
    return kNames[value_].bundleName;
}

}  // namespace sonoscribe
