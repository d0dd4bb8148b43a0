#include "Sonoscribe/ModelNames.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using ModelNames::getRequiredModelNames;

struct RequiredCase {
    Repo repo;
    std::optional<std::string> variant;
    ModelNameSet expected;
};

const ModelNameSet v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
const ModelNameSet styleBase{"text_encoder_fp16.mlmodelc",     "bert_fp16.mlmodelc",
                             "ref_encoder_fp16.mlmodelc",      "fused_diffusion_sampler_fp16.mlmodelc",
                             "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                             "decoder_pre_fp16.mlmodelc",      "decoder_upsample_fp16.mlmodelc"};
const ModelNameSet supertonicShared{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc",
                                    "tts.json", "unicode_indexer.json"};

ModelNameSet with(ModelNameSet set, std::initializer_list<std::string> names) {
    set.insert(names.begin(), names.end());
    return set;
}

// Every family's required set, reached through the dispatcher, with the variants that select within it.
TEST(ModelNamesTests, requiredSetOfEveryRepository) {
    const ModelNameSet eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    const ModelNameSet nemotron{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                "joint.mlmodelc",        "decoder_joint.mlmodelc",         "tokenizer.json",
                                "metadata.json"};
    const ModelNameSet ctc{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
    const ModelNameSet qwen{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                            "qwen3_asr_embeddings.bin"};
    const ModelNameSet kokoroStages{"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                                    "KokoroProsody.mlmodelc", "KokoroNoise.mlmodelc",      "KokoroVocoder.mlmodelc",
                                    "KokoroTail.mlmodelc"};
    const ModelNameSet lseendAll = ModelNames::LSEEND::requiredModels();
    const std::vector<RequiredCase> cases{
        {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::parakeetV3, std::nullopt, v3Int8},
        {Repo::parakeetV3, "int8", v3Int8},
        {Repo::parakeetV3, "fp16", v3Int8},
        {Repo::parakeetV3, "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, "int4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, std::nullopt, ctc},
        {Repo::parakeetCtc06b, std::nullopt, ctc},
        {Repo::parakeetCtcZhCn, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}},
        {Repo::senseVoiceSmall, std::nullopt,
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc", "SenseVoiceSmall_int8.mlmodelc",
          "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::paraformerLargeZh, std::nullopt,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, std::nullopt, eou},
        {Repo::parakeetEou320, std::nullopt, eou},
        {Repo::parakeetEou1280, "x", eou},
        {Repo::nemotronStreaming2240, std::nullopt, nemotron},
        {Repo::nemotronStreaming1120, std::nullopt, nemotron},
        {Repo::nemotronStreaming560, std::nullopt, nemotron},
        {Repo::nemotronMultilingual, std::nullopt,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
          "plda-parameters.json"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, std::nullopt, with(kokoroStages, {"vocab.json", "af_heart.bin"})},
        {Repo::kokoroAneZh, std::nullopt,
         with(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::sortformer, std::nullopt,
         {"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc", "SortformerNvidiaLow_v2.mlmodelc",
          "SortformerNvidiaLow_v2.1.mlmodelc", "SortformerNvidiaHigh_v2.mlmodelc",
          "SortformerNvidiaHigh_v2.1.mlmodelc"}},
        {Repo::sortformer, "Sortformer_v2.mlmodelc", {"Sortformer_v2.mlmodelc"}},
        {Repo::lseendAmi, std::nullopt, lseendAll},
        {Repo::lseendCallHome, std::nullopt, lseendAll},
        {Repo::lseendDihard2, "200ms/ls_eend_dih2_200ms", {"200ms/ls_eend_dih2_200ms.mlmodelc"}},
        {Repo::lseendDihard3, std::nullopt, lseendAll},
        {Repo::lseendDihard3, "100ms/ls_eend_dih3_100ms", {"100ms/ls_eend_dih3_100ms.mlmodelc"}},
        {Repo::pocketTts, std::nullopt,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::qwen3Asr, std::nullopt, qwen},
        {Repo::qwen3AsrInt8, std::nullopt, qwen},
        {Repo::multilingualG2p, std::nullopt,
         {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, std::nullopt,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::magpieTts, std::nullopt,
         {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"}},
        {Repo::styletts2, std::nullopt, styleBase},
        {Repo::styletts2, "t512", styleBase},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "all",
         with(styleBase, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                          "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                          "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3, std::nullopt, with(supertonicShared, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "int8", with(supertonicShared, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn-int8",
         with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
        {Repo::supertonic3, "ane-int8",
         with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"})},
    };
    std::set<Repo::Value> covered;
    for (const RequiredCase& c : cases) {
        SCOPED_TRACE(Repo(c.repo).rawValue() + " / " + c.variant.value_or("<none>"));
        EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
        covered.insert(c.repo);
    }
    EXPECT_EQ(covered.size(), Repo::caseCount);
}

TEST(ModelNamesTests, familyMembersOutsideTheDispatcher) {
    EXPECT_EQ(ModelNames::ASR::requiredModels().size(), 4U);
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::vad), "parakeet_vocab.json");
    EXPECT_EQ(ModelNames::Qwen3ASR::requiredModels().count("qwen3_asr_embedding.mlmodelc"), 1U);
    EXPECT_EQ(ModelNames::CohereTranscribe::requiredModelsLegacy().count("cohere_decoder_cache_external.mlmodelc"), 1U);
    EXPECT_EQ(ModelNames::KokoroAne::requiredModelsZh().size(), 10U);
    EXPECT_EQ(ModelNames::KokoroAne::requiredModelsZh().count("af_heart.bin"), 0U);
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(96).empty());
    EXPECT_EQ(ModelNames::StyleTTS2::bucketModels(64).size(), 2U);
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorFileFor(std::nullopt, 128),
              "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(ModelNames::Supertonic3::requiredFiles().size(), 6U);
}

TEST(ModelNamesTests, lseendBundles) {
    using namespace ModelNames::LSEEND;
    const ModelNameSet all = requiredModels();
    EXPECT_EQ(all.size(), 20U);
    for (const std::string& name : all) {
        EXPECT_TRUE(name.starts_with(name.substr(0, name.find('/')) + "/ls_eend_")) << name;
    }
    EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(Variant(Variant::ami).fileName(StepSize::step100ms), "100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(Variant(Variant::callhome).name(StepSize::step500ms), "ls_eend_ch_500ms");
    EXPECT_EQ(Variant(Variant::dihard2).repo(), Repo::lseendDihard2);
    EXPECT_EQ(StepSize::fromRawValue(3), StepSize::step300ms);
    EXPECT_FALSE(StepSize::fromRawValue(0));
    EXPECT_FALSE(StepSize::fromRawValue(6));
}

}  // namespace
}  // namespace sonoscribe
