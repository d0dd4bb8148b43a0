/*
 * Holds the compile-time repository table, one RepoRow per Repo case. Each row gives the hub name,
 * the sub-path inside the hub repository, the local folder rule, an explicit folder, and a
 * function that returns the model names the case needs for an optional variant text. repoRow
 * indexes the table by the case's numeric value, so the rows must follow the enumeration order.
 * Static assertions check this order along with the row count, the non-empty hub names, the
 * non-null name functions and the distinct hub names, so adding a Repo case without a matching row
 * fails the build. For example, the parakeetEou160 row gives hub name ".../160ms", sub-path
 * "160ms" and folder "parakeet-eou-streaming/160ms". The name functions mostly forward to
 * ModelNames, and only a few of them read the variant.
 */
#include "Sonoscribe/RepoTable.hpp"

#include <array>
#include <cstddef>

#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

namespace {

using Variant = std::optional<std::string>;
using Folder = RepoFolderRule;
namespace Names = ModelNames;

// MARK: Required names per family; a variant selects within the family, never across families.

ModelNameSet vad(const Variant&) { return Names::VAD::requiredModels(); }
// An absent variant compares unequal to "int4", so absent and any other text both select the int8
// encoder.
ModelNameSet parakeetV3(const Variant& variant) {
    return Names::ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                          : ParakeetEncoderPrecision::int8);
}
ModelNameSet parakeetV2(const Variant&) { return Names::ASR::requiredModels(); }
ModelNameSet parakeetFused(const Variant&) { return Names::ASR::requiredModelsFused(); }
// Shared by both CTC rows, which therefore need the same names and differ only in hub name and
// folder.
ModelNameSet ctc(const Variant&) { return Names::CTC::requiredModels(); }
ModelNameSet ctcZhCn(const Variant&) { return Names::CTCZhCn::requiredModels(); }
ModelNameSet senseVoice(const Variant&) { return Names::SenseVoice::requiredModels(); }
ModelNameSet paraformer(const Variant&) { return Names::ParaformerZh::requiredModels(); }
ModelNameSet tdtJa(const Variant&) { return Names::TDTJa::requiredModels(); }
// Shared by the three chunk-size rows; the variant is ignored, so the chunk size changes only the
// hub folder and the local folder.
ModelNameSet parakeetEou(const Variant&) { return Names::ParakeetEOU::requiredModels(); }
ModelNameSet nemotronStreaming(const Variant&) { return Names::NemotronStreaming::requiredModels(); }
// Spelled out inline: four names come from the family's constants and three bundle names are
// literal.
ModelNameSet nemotronMultilingual(const Variant&) {
    namespace Ml = Names::NemotronMultilingualStreaming;
    return {std::string(Ml::preprocessorFile), std::string(Ml::encoderFile), std::string(Ml::decoderFile),
            std::string(Ml::jointFile),        "decoder_joint.mlmodelc",      "decoder_joint_noencproj.mlmodelc",
            "joint_noencproj_batched.mlmodelc"};
}
// Only the exact text "offline" picks the offline set; an absent or any other variant gets the
// default set.
ModelNameSet diarizer(const Variant& variant) {
    return variant == "offline" ? Names::OfflineDiarizer::requiredModels() : Names::Diarizer::requiredModels();
}
// Used by the kokoro row, so that case fetches the G2P family's names.
ModelNameSet g2p(const Variant&) { return Names::G2P::requiredModels(); }
ModelNameSet kokoroAne(const Variant&) { return Names::KokoroAne::requiredModels(); }
ModelNameSet kokoroAneZh(const Variant&) { return Names::KokoroAne::requiredModelsZh(); }
// A variant is already the one bundle's file name.
ModelNameSet sortformer(const Variant& variant) {
    // A variant such as "X.mlmodelc" gives a set with just that name; without a variant the
    // family's default set is used.
    return variant ? ModelNameSet{*variant} : Names::Sortformer::requiredModels();
}
// A variant is the one bundle's path without its extension.
ModelNameSet lseend(const Variant& variant) {
    // A variant "v" becomes the single name "v.mlmodelc".
    return variant ? ModelNameSet{*variant + ".mlmodelc"} : Names::LSEEND::requiredModels();
}
ModelNameSet pocketTts(const Variant&) { return Names::PocketTTS::requiredModels(); }
// Both precision rows use this, so f32 and int8 need the same full name set.
ModelNameSet qwen3Asr(const Variant&) { return Names::Qwen3ASR::requiredModelsFull(); }
ModelNameSet multilingualG2p(const Variant&) { return Names::MultilingualG2P::requiredModels(); }
ModelNameSet cohere(const Variant&) { return Names::CohereTranscribe::requiredModels(); }
ModelNameSet magpie(const Variant&) { return Names::Magpie::requiredModels(); }
ModelNameSet styletts2(const Variant& variant) {
    if (variant == "all") {
        return Names::StyleTTS2::allModels();
    }
    if (variant == "t64" || variant == "t128" || variant == "t256") {
        // "t128" gives substr(1) = "128", which std::stoll turns into 128; the three literals
        // checked above keep stoll from seeing anything that is not a number.
        return Names::StyleTTS2::bucketModels(std::stoll(variant->substr(1)));
    }
    return Names::StyleTTS2::requiredModels();
}
// The variant, present or not, is passed through unchanged.
ModelNameSet supertonic3(const Variant& variant) { return Names::Supertonic3::requiredFiles(variant); }

// MARK: The table, in the order of Repo's cases

constexpr auto rows = std::to_array<RepoRow>({
    {Repo::vad, "silero-vad-coreml", "", Folder::stripCoreml, "", vad},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", Folder::stripCoreml, "", parakeetV3},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", Folder::stripCoreml, "", parakeetV2},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", Folder::keepName, "", ctc},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", Folder::keepName, "", ctc},
    {Repo::parakeetCtcZhCn, "parakeet-ctc-0.6b-zh-cn-coreml", "", Folder::explicitName, "parakeet-ctc-zh-cn",
     ctcZhCn},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "", Folder::stripCoreml, "", senseVoice},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "", Folder::stripCoreml, "", paraformer},
    {Repo::parakeetJa, "parakeet-0.6b-tdt-ja-coreml", "", Folder::explicitName, "parakeet-ja", tdtJa},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms", Folder::explicitName,
     "parakeet-eou-streaming/160ms", parakeetEou},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms", Folder::explicitName,
     "parakeet-eou-streaming/320ms", parakeetEou},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", Folder::explicitName,
     "parakeet-eou-streaming/1280ms", parakeetEou},
    // The sub-folder spells the chunk size differently from the variant label.
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     Folder::explicitName, "nemotron-streaming/2240ms", nemotronStreaming},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     Folder::explicitName, "nemotron-streaming/1120ms", nemotronStreaming},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     Folder::explicitName, "nemotron-streaming/560ms", nemotronStreaming},
    {Repo::nemotronMultilingual, "nemotron-speech-streaming-multilingual-0.6b-CoreML", "", Folder::explicitName,
     "nemotron-multilingual", nemotronMultilingual},
    {Repo::diarizer, "speaker-diarization-coreml", "", Folder::stripCoreml, "", diarizer},
    {Repo::kokoro, "kokoro-82m-coreml", "", Folder::explicitName, "kokoro", g2p},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "ANE", Folder::keepName, "", kokoroAne},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", Folder::keepName, "", kokoroAneZh},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "", Folder::explicitName, "sortformer", sortformer},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", Folder::explicitName, "ls-eend/ami", lseend},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", Folder::explicitName, "ls-eend/ch",
     lseend},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", Folder::explicitName, "ls-eend/dih2",
     lseend},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", Folder::explicitName, "ls-eend/dih3",
     lseend},
    {Repo::pocketTts, "pocket-tts-coreml", "", Folder::stripCoreml, "", pocketTts},
    {Repo::qwen3Asr, "qwen3-asr-0.6b-coreml/f32", "f32", Folder::stripCoreml, "", qwen3Asr},
    {Repo::qwen3AsrInt8, "qwen3-asr-0.6b-coreml/int8", "int8", Folder::stripCoreml, "", qwen3Asr},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "", Folder::stripCoreml, "", multilingualG2p},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", Folder::stripCoreml, "", parakeetFused},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml/q8", "q8", Folder::explicitName,
     "cohere-transcribe/q8", cohere},
    {Repo::magpieTts, "magpie-tts-multilingual-357m-coreml", "", Folder::explicitName, "magpie-tts", magpie},
    {Repo::styletts2, "styletts2-coreml/iteration_3/compiled", "iteration_3/compiled", Folder::explicitName,
     "styletts2", styletts2},
    {Repo::supertonic3, "supertonic-3-coreml", "", Folder::stripCoreml, "", supertonic3},
});

// One row per case; a missing or extra row fails the build here.
static_assert(rows.size() == Repo::caseCount, "one row per repository");

// Row i must hold case i, which is what repoRow's plain indexing relies on; a reordered or skipped
// row returns false.
constexpr bool rowsFollowTheCases() {
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (static_cast<std::size_t>(rows[index].repo) != index || rows[index].name.empty() ||
            rows[index].requiredNames == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(rowsFollowTheCases(), "row i is Repo case i, with a hub name and its required names");

// A hub name is a repository's identity: no two rows share one.
constexpr bool namesAreDistinct() {
    // Pairwise comparison over all rows, evaluated only at compile time.
    for (std::size_t first = 0; first < rows.size(); ++first) {
        for (std::size_t second = first + 1; second < rows.size(); ++second) {
            if (rows[first].name == rows[second].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(namesAreDistinct(), "hub names are distinct");

}  // namespace

// Converts the case to its enumerator and then to an index; there is no run-time bounds check,
// because the assertions above tie the table's size and order to the cases.
const RepoRow& repoRow(Repo repo) { return rows[static_cast<std::size_t>(static_cast<Repo::Value>(repo))]; }

}  // namespace sonoscribe
