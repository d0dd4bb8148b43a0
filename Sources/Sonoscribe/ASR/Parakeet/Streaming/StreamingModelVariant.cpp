/*
 * Maps each streaming variant to a fixed table row holding its identifier, display name, model
 * repository and chunk size, and builds the recogniser that row calls for. Every accessor indexes
 * the table by the enum value, so the rows must stay in the enum's declaration order. The parsers
 * search all cases by exact identifier. The engine family and the recogniser type are both chosen
 * by which chunk size the row carries: an end-of-utterance size picks the Parakeet
 * end-of-utterance manager, and otherwise the Nemotron manager is built.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace sonoscribe {
namespace {

// Debounce in milliseconds passed to every end-of-utterance recogniser this file creates.
constexpr std::int64_t eouDebounceMs = 1280;

// One variant's fixed data. Each row sets exactly one of the two chunk sizes, which engineFamily()
// and createManager() rely on.
struct VariantRow {
    std::string_view rawValue;
    std::string_view displayName;
    Repo::Value repo;
    std::optional<StreamingChunkSize> eouChunkSize;
    std::optional<NemotronChunkSize> nemotronChunkSize;
};

// Built once, on the first call, as a function-local static. Row i belongs to enum value i, so a
// new variant needs its row at the same position and both array sizes raised.
const std::array<VariantRow, 6>& rows() {
    static const std::array<VariantRow, 6> table{{
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, StreamingChunkSize::ms160, {}},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, StreamingChunkSize::ms320, {}},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, StreamingChunkSize::ms1280,
         {}},
        {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, {}, NemotronChunkSize::ms2240},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, {}, NemotronChunkSize::ms1120},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, {}, NemotronChunkSize::ms560},
    }};
    return table;
}

// Expects one of the six declared cases, because the enum value is used directly as the table
// index.
const VariantRow& row(StreamingModelVariant variant) { return rows()[static_cast<std::size_t>(variant)]; }

}  // namespace

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view rawValue) {
    // Compares against each family's own rawValue(), so the parser and rawValue() cannot disagree.
    for (EngineFamily family : {parakeetEou, nemotron}) {
        if (family.rawValue() == rawValue) {
            return family;
        }
    }
    return std::nullopt;
}

std::string_view StreamingModelVariant::EngineFamily::rawValue() const {
    // Any value other than parakeetEou maps to "nemotron".
    return value_ == parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
    // Compares the text against each row's identifier in table order, and the first exact match
    // wins.
    for (StreamingModelVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) {
            return variant;
        }
    }
    return std::nullopt;
}

const std::array<StreamingModelVariant, 6>& StreamingModelVariant::allCases() {
    static constexpr std::array<StreamingModelVariant, 6> cases{parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms,
                                                                nemotron2240ms,   nemotron1120ms,   nemotron560ms};
    return cases;
}

std::string_view StreamingModelVariant::rawValue() const { return row(*this).rawValue; }
std::string_view StreamingModelVariant::displayName() const { return row(*this).displayName; }
Repo StreamingModelVariant::repo() const { return row(*this).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return row(*this).eouChunkSize; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    return row(*this).nemotronChunkSize;
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    // A row without an end-of-utterance chunk size counts as Nemotron; for example, nemotron560ms
    // carries only a Nemotron size, so it gives nemotron.
    return eouChunkSize() ? EngineFamily::parakeetEou : EngineFamily::nemotron;
}

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<MLModelConfiguration> configuration) const {
    // A missing configuration becomes a default-constructed one here, so either manager always
    // receives a value.
    const MLModelConfiguration chosen = configuration.value_or(MLModelConfiguration{});
    // The end-of-utterance size decides the manager type, which is the same test engineFamily()
    // uses.
    if (const auto chunkSize = eouChunkSize()) {
        return std::make_unique<StreamingEouAsrManager>(chosen, *chunkSize, eouDebounceMs, /*debugFeatures=*/false);
    }
    // The optional Nemotron size is passed through unchanged; for every row in the table it is set
    // whenever this line is reached.
    return std::make_unique<StreamingNemotronAsrManager>(chosen, nemotronChunkSize());
}

}  // namespace sonoscribe
