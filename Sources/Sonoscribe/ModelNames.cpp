/*
 * Builds the sets of names each model family needs in its repository folder, from the name
 * constants declared with the families. Sets that never change are function-local statics, built
 * on the first call and returned by reference. Sets that depend on an argument, such as the
 * encoder precision, token bucket or vector-estimator variant, are built on each call and returned
 * by value. Sortformer and LS-EEND sets come from walking every case of their variant and step
 * types and formatting each file name. The dispatcher at the end leaves the choice of set to the
 * repository's row in the repository table.
 */
#include "Sonoscribe/ModelNames.hpp"

#include "Sonoscribe/RepoTable.hpp"

namespace sonoscribe::ModelNames {

namespace {

// Copies each view into an owned std::string, so a name given twice is kept once. The set orders
// its names by byte-wise comparison, not by argument order.
ModelNameSet makeSet(std::initializer_list<std::string_view> names) {
    ModelNameSet set;
    for (std::string_view name : names) {
        set.emplace(name);
    }
    return set;
}

// Takes the base set by value, so adding to it leaves a caller's shared static untouched.
// KokoroAne::requiredModels, for example, starts from a fresh copy of the seven stage bundles and
// ends with nine names.
ModelNameSet united(ModelNameSet set, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        set.emplace(name);
    }
    return set;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// MARK: Recognition families

const ModelNameSet& ASR::requiredModels() {
    // Initialised once, on the first call; the language makes that initialisation thread-safe, and
    // every later caller gets a reference to the same set.
    static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const ModelNameSet& ASR::requiredModelsFused() {
    // The fused layout has no encoder file, so this set holds three names instead of four.
    static const ModelNameSet set = makeSet({preprocessorFile, decoderFile, jointFile});
    return set;
}

ModelNameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    // Rebuilt on each call because the encoder name comes from the precision; it also uses the v3
    // joint bundle instead of JointDecision.mlmodelc.
    return makeSet({preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File});
}

// The repository is ignored; every repository gets parakeet_vocab.json.
std::string_view ASR::vocabulary(Repo /*repo*/) { return vocabularyFile; }

const ModelNameSet& CTC::requiredModels() {
    static const ModelNameSet set = makeSet({melSpectrogramPath, audioEncoderPath});
    return set;
}

const ModelNameSet& CTCZhCn::requiredModels() {
    // Both the int8 and the fp32 encoder are required, so a folder missing either one is
    // incomplete.
    static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, encoderFp32File, decoderFile});
    return set;
}

const ModelNameSet& SenseVoice::requiredModels() {
    static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, encoderInt8File, encoderFp32File});
    return set;
}

const ModelNameSet& ParaformerZh::requiredModels() {
    static const ModelNameSet set = makeSet(
        {preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const ModelNameSet& TDTJa::requiredModels() {
    static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const ModelNameSet& ParakeetEOU::requiredModels() {
    // Unlike ASR::requiredModels, this set has no preprocessor bundle and counts the vocabulary
    // JSON among its required names.
    static const ModelNameSet set = makeSet({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

const ModelNameSet& NemotronStreaming::requiredModels() {
    // Requires the fused decoder_joint bundle in addition to the separate decoder and joint
    // bundles, plus the tokenizer and metadata JSON files; the top-level encoder.mlmodelc is not
    // among the seven names.
    static const ModelNameSet set = makeSet(
        {preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

const ModelNameSet& Qwen3ASR::requiredModels() {
    // Differs from requiredModelsFull only in taking the compiled embedding bundle instead of the
    // raw embeddings .bin table.
    static const ModelNameSet set = makeSet({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}

const ModelNameSet& Qwen3ASR::requiredModelsFull() {
    static const ModelNameSet set = makeSet({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}

const ModelNameSet& CohereTranscribe::requiredModels() {
    // The current set takes the v2 cache-external decoder; requiredModelsLegacy below swaps in the
    // first one and keeps the rest.
    static const ModelNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

const ModelNameSet& CohereTranscribe::requiredModelsLegacy() {
    static const ModelNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

// MARK: Voice activity and diarization

const ModelNameSet& VAD::requiredModels() {
    static const ModelNameSet set = makeSet({sileroVadFile});
    return set;
}

const ModelNameSet& Diarizer::requiredModels() {
    static const ModelNameSet set = makeSet({segmentationFile, embeddingFile});
    return set;
}

const ModelNameSet& OfflineDiarizer::requiredModels() {
    // Mixes four compiled bundles with the PLDA parameters JSON, which has no .mlmodelc form.
    static const ModelNameSet set =
        makeSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

const std::array<Sortformer::Variant, 6>& Sortformer::Variant::allCases() {
    // The array follows the enum order, so iterating it visits fast, balanced and high-context,
    // each v2 before v2.1.
    static constexpr std::array<Variant, 6> cases{fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2,
                                                  highContextV2_1};
    return cases;
}

std::string_view Sortformer::Variant::name() const {
    // highContextV2_1 breaks out to the shared return below, so every path returns a name without
    // a default label.
    switch (value_) {
        case fastV2: return "Sortformer_v2";
        case fastV2_1: return "Sortformer_v2.1";
        case balancedV2: return "SortformerNvidiaLow_v2";
        case balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case highContextV2: return "SortformerNvidiaHigh_v2";
        case highContextV2_1: break;
    }
    return "SortformerNvidiaHigh_v2.1";
}

// For fastV2_1 this gives "Sortformer_v2.1.mlmodelc", the same text as Sortformer::defaultBundle.
std::string Sortformer::Variant::fileName() const { return std::string(name()) + ".mlmodelc"; }

std::string Sortformer::bundle(Variant variant) { return variant.fileName(); }

ModelNameSet Sortformer::requiredModels() {
    ModelNameSet set;
    for (Variant variant : Variant::allCases()) {
        set.insert(variant.fileName());
    }
    return set;
}

std::optional<LSEEND::StepSize> LSEEND::StepSize::fromRawValue(int rawValue) {
    // This works because the step enum starts at 1: 0 or 6 give nullopt, while 3 casts straight to
    // step300ms.
    if (rawValue < 1 || rawValue > 5) {
        return std::nullopt;
    }
    return StepSize(static_cast<Value>(rawValue));
}

const std::array<LSEEND::StepSize, 5>& LSEEND::StepSize::allCases() {
    static constexpr std::array<StepSize, 5> cases{step100ms, step200ms, step300ms, step400ms, step500ms};
    return cases;
}

// Raw values count hundreds of milliseconds: step300ms has raw value 3 and yields "300ms".
std::string LSEEND::StepSize::description() const { return std::to_string(rawValue() * 100) + "ms"; }

const std::array<LSEEND::Variant, 4>& LSEEND::Variant::allCases() {
    static constexpr std::array<Variant, 4> cases{ami, callhome, dihard2, dihard3};
    return cases;
}

std::string_view LSEEND::Variant::name() const {
    switch (value_) {
        case ami: return "ls_eend_ami";
        case callhome: return "ls_eend_ch";
        case dihard2: return "ls_eend_dih2";
        case dihard3: break;
    }
    return "ls_eend_dih3";
}

Repo LSEEND::Variant::repo() const {
    switch (value_) {
        case ami: return Repo::lseendAmi;
        case callhome: return Repo::lseendCallHome;
        case dihard2: return Repo::lseendDihard2;
        case dihard3: break;
    }
    return Repo::lseendDihard3;
}

// For dihard3 at step100ms, "ls_eend_dih3" + "_" + "100ms" gives "ls_eend_dih3_100ms".
std::string LSEEND::Variant::name(StepSize step) const { return std::string(name()) + "_" + step.description(); }

std::string LSEEND::Variant::fileName(StepSize step) const {
    // Bundles sit in a sub-folder named after the step, e.g. "100ms/ls_eend_dih3_100ms.mlmodelc",
    // so names from different steps never collide.
    return step.description() + "/" + name(step) + ".mlmodelc";
}

std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

// With dihard3 and step100ms this returns the single name "100ms/ls_eend_dih3_100ms.mlmodelc".
std::vector<std::string> LSEEND::defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Four variants times five step sizes gives 20 distinct names, each with its step sub-folder.
ModelNameSet LSEEND::requiredModels() {
    ModelNameSet set;
    for (Variant variant : Variant::allCases()) {
        for (StepSize step : StepSize::allCases()) {
            set.insert(variant.fileName(step));
        }
    }
    return set;
}

// MARK: Synthesis families

const ModelNameSet& G2P::requiredModels() {
    static const ModelNameSet set = makeSet({encoderFile, decoderFile, vocabularyFile});
    return set;
}

const ModelNameSet& MultilingualG2P::requiredModels() {
    static const ModelNameSet set = makeSet({encoderFile, decoderFile});
    return set;
}

// Returned by value, so a new set is built on every call, including each time requiredModels or
// requiredModelsZh runs.
ModelNameSet KokoroAne::requiredCoreMLModels() {
    return makeSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
}

ModelNameSet KokoroAne::requiredModels() { return united(requiredCoreMLModels(), {vocab, defaultVoiceFile}); }

ModelNameSet KokoroAne::requiredModelsZh() {
    // The Chinese set replaces the English default voice with a voice under voices/ and adds the
    // g2pw bundle in its own folder, ten names in all.
    return united(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
}

const ModelNameSet& PocketTTS::requiredModels() {
    static const ModelNameSet set =
        makeSet({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    return set;
}

const ModelNameSet& Magpie::requiredModels() {
    static const ModelNameSet set =
        makeSet({textEncoderFile, decoderStepFile, nanocodecDecoderV3File, constantsDir});
    return set;
}

const ModelNameSet& StyleTTS2::requiredModels() {
    static const ModelNameSet set =
        makeSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                 fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

// The static inside requiredModels is initialised first and then copied by united, so the two
// statics stay separate. Its eight names plus the six bucket bundles make 14.
const ModelNameSet& StyleTTS2::allModels() {
    static const ModelNameSet set =
        united(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                  fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    return set;
}

ModelNameSet StyleTTS2::bucketModels(std::int64_t tokens) {
    // Matches the token count exactly. 100 or 512, for example, fall to the default and give an
    // empty set rather than the nearest bucket.
    switch (tokens) {
        case 64: return makeSet({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return makeSet({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return makeSet({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}

const ModelNameSet& Supertonic3::requiredModels() {
    static const ModelNameSet set =
        makeSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return set;
}

const ModelNameSet& Supertonic3::requiredFiles() {
    static const ModelNameSet set = united(requiredModels(), {configFile, unicodeIndexerFile});
    return set;
}

const ModelNameSet& Supertonic3::sharedModelFiles() {
    // Leaves out the vector estimator, whose file depends on the variant passed to
    // requiredFiles(veVariant).
    static const ModelNameSet set = makeSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const ModelNameSet& Supertonic3::companionFiles() {
    static const ModelNameSet set = makeSet({configFile, unicodeIndexerFile});
    return set;
}

// The bucket goes before the precision: suffix "int8" with bucket 256 gives
// "VectorEstimator_L256_int8"; with neither, just "VectorEstimator".
std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<std::int64_t> bucket) {
    std::string name(vectorEstimator);
    if (bucket) {
        name += "_L" + std::to_string(*bucket);
    }
    if (precisionSuffix) {
        name += "_" + *precisionSuffix;
    }
    return name;
}

std::string Supertonic3::vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix,
                                                std::optional<std::int64_t> bucket) {
    // With neither part the plain top-level bundle is used. Any variant lives under
    // VectorEstimatorVariants/, e.g. "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc".
    if (!precisionSuffix && !bucket) {
        return std::string(vectorEstimatorFile);
    }
    return std::string(variantsSubdir) + "/" + vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
}

ModelNameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    ModelNameSet set = sharedModelFiles();
    set.insert(companionFiles().begin(), companionFiles().end());
    // Both prefixes are four characters, so substr(4) yields the precision suffix: "dyn-int8" adds
    // "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc".
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        set.insert(vectorEstimatorFileFor(veVariant->substr(4), /*bucket=*/std::nullopt));
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        // One bundle per ANE bucket: "ane-fp16" adds the _L128_fp16, _L256_fp16 and _L512_fp16
        // bundles, eight names with the shared and companion files.
        for (std::int64_t bucket : aneBuckets) {
            set.insert(vectorEstimatorFileFor(veVariant->substr(4), bucket));
        }
    } else {
        // No variant, or one with neither prefix, falls back to the top-level
        // VectorEstimator.mlmodelc.
        set.emplace(vectorEstimatorFile);
    }
    return set;
}

// MARK: Dispatcher

ModelNameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    // The repository's table row picks the set; the variant is handed through unchanged.
    return repoRow(repo).requiredNames(variant);
}

}  // namespace sonoscribe::ModelNames
