/*
 * Declares the exact file and folder names each model family's repository holds, as compile-time
 * string_view constants, with functions that return the sets of names a folder must contain. Base
 * names without an extension sit beside their ".mlmodelc" bundle names; a few names include a
 * sub-folder or name a plain folder. Sortformer and LS-EEND wrap small enums in classes that
 * convert implicitly to and from the enum, so enumerators can be passed directly and the classes
 * switched on. Their required sets are generated from every case. getRequiredModelNames picks a
 * set by repository.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/ModelNameSet.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// Named by the few members below that take them; those members are defined with the types, in their families.
struct SortformerConfig;
// An opaque enum declaration with a fixed underlying type, enough to take the precision by value
// in the PocketTTS declarations without its full definition.
enum class PocketTtsPrecision : std::uint8_t;

// The exact names of the files inside the model repositories, one namespace per model family.
// Constant sets are built once, on first use, and shared.
namespace ModelNames {

// The names that must exist in `repo`'s local folder; `variant` selects within a family, by exact text.
// Read from the repository's row of the repository table.
ModelNameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

// Parakeet TDT transducers (parakeetV3, parakeetV2, parakeetTdtCtc110m).
namespace ASR {
// Base names without an extension. The matching *File constants add ".mlmodelc" and are the ones
// the required sets use.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// Only requiredModelsV3 uses this joint; the other two sets keep JointDecision.mlmodelc.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// A JSON file, not a bundle, and not in any of this family's required sets; vocabulary() returns
// it.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// Preprocessor, encoder, decoder and joint: four bundles.
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsFused();  // no separate encoder
// Returned by value because the encoder name comes from the precision and is built per call.
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string_view vocabulary(Repo repo);  // the same file for every repository
}  // namespace ASR

// CTC keyword spotting (parakeetCtc110m, parakeetCtc06b).
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
// Named *Path rather than *File, but it holds the same kind of bundle name.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
// Not in requiredModels, which holds only the two bundles.
inline constexpr std::string_view vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

// Mandarin CTC (parakeetCtcZhCn).
namespace CTCZhCn {
inline constexpr std::string_view preprocessor = "Preprocessor";
// The base name itself carries the version and precision; requiredModels lists both this int8
// encoder and the fp32 one.
inline constexpr std::string_view encoder = "Encoder-v2-int8";
inline constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTCZhCn

// SenseVoice (senseVoiceSmall).
namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
// Three encoder precisions sit side by side, and requiredModels asks for all of them.
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace SenseVoice

// Paraformer large, Mandarin (paraformerLargeZh).
namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
// requiredModels asks for both the float and the int8 form of the encoder and of the decoder, plus
// the CIF alphas bundle and the preprocessor: six bundles.
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace ParaformerZh

// Japanese TDT (parakeetJa).
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// The decoder and joint names differ from the ASR family's; the preprocessor and encoder file
// names are the same text as ASR's.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

// End-of-utterance streaming (parakeetEou160, parakeetEou320, parakeetEou1280).
namespace ParakeetEOU {
// Lower-case names, unlike the other Parakeet families.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
// Already carries its extension; requiredModels uses it directly next to the three bundles.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

// English cache-aware streaming (nemotronStreaming2240, 1120, 560).
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The only name here with a folder part; the 8-bit encoder is looked for at
// encoder/encoder_int8.mlmodelc.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// A combined decoder-and-joint bundle, required together with the separate decoder and joint
// bundles.
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const ModelNameSet& requiredModels();  // names the 8-bit encoder in its sub-folder
}  // namespace NemotronStreaming

// Multilingual streaming (nemotronMultilingual); no required set of its own.
namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// Uncompiled .mlpackage counterparts of the four compiled bundles above.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

// Qwen3 speech recognition (qwen3Asr, qwen3AsrInt8).
namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
// A compiled bundle. embeddingsFile below, one letter longer, is a raw .bin table that
// requiredModelsFull uses instead of it.
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
const ModelNameSet& requiredModels();      // with the embedding bundle
const ModelNameSet& requiredModelsFull();  // with the raw embedding table instead
}  // namespace Qwen3ASR

// Cohere transcription (cohereTranscribeCoreml).
namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
// Used by requiredModelsLegacy; requiredModels takes the v2 decoder on the next line instead.
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
// Required by both Cohere sets next to the encoder and one decoder.
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

// Silero voice activity (vad).
namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
// The whole versioned name is one string; the file name only appends ".mlmodelc".
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

// The online pair of the diarizer repository.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
// Shares no file names with OfflineDiarizer, though both sets serve the same repository.
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace Diarizer

// The offline set of the diarizer repository.
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
// A JSON file used as it stands in requiredModels; there is no separate base name for it.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Each *Path alias is the same text as the *File before it, so either name refers to one file.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

// Streaming Sortformer (sortformer): one bundle per variant.
namespace Sortformer {
class Variant {
public:
    // The enumerator order is the order allCases returns, and name() maps each enumerator to its
    // bundle base name.
    enum Value : std::uint8_t { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };

    // Implicit, with the lint check suppressed, so an enumerator such as fastV2 converts to a
    // Variant wherever one is expected.
    constexpr Variant(Value value) : value_(value) {}  // NOLINT
    // Converting back to Value lets a Variant be used in switch statements and compared with
    // enumerators.
    constexpr operator Value() const { return value_; }

    // Six cases in enum order, in a static array shared by every caller.
    static const std::array<Variant, 6>& allCases();

    // From "Sortformer_v2" for fastV2 to "SortformerNvidiaHigh_v2.1" for highContextV2_1.
    std::string_view name() const;
    std::string fileName() const;  // name + ".mlmodelc"
    // The SortformerConfig preset of the same name.
    const SortformerConfig& defaultConfiguration() const;
    // Same total window in encoder input frames, same FIFO and same speaker-cache length as the preset.
    bool isCompatible(const SortformerConfig& config) const;

private:
    Value value_;
};

// fastV2_1. defaultBundle is the literal that fileName() gives for it, so the two must change
// together.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
// The variant's fileName(), e.g. "Sortformer_v2.1.mlmodelc" for the default.
std::string bundle(Variant variant);
std::optional<std::string> bundle(const SortformerConfig& config);  // none without a model variant
ModelNameSet requiredModels();                                      // all six bundles
}  // namespace Sortformer

// LS-EEND (lseendAmi, lseendCallHome, lseendDihard2, lseendDihard3): one bundle per variant and step size.
namespace LSEEND {
class StepSize {
public:
    // Starting at 1 makes each raw value the step in hundreds of milliseconds, which description()
    // and fromRawValue rely on.
    enum Value : std::uint8_t { step100ms = 1, step200ms, step300ms, step400ms, step500ms };

    // Implicit in both directions, as with the Sortformer variant, so enumerators can be passed
    // and switched on directly.
    constexpr StepSize(Value value) : value_(value) {}  // NOLINT
    constexpr operator Value() const { return value_; }

    static std::optional<StepSize> fromRawValue(int rawValue);  // 1 to 5
    // The five steps in ascending order.
    static const std::array<StepSize, 5>& allCases();

    // e.g. step400ms gives 4.
    int rawValue() const { return static_cast<int>(value_); }
    std::string description() const;  // "100ms" … "500ms"

private:
    Value value_;
};

class Variant {
public:
    // The order of allCases; each enumerator has its own base name and repository.
    enum Value : std::uint8_t { ami, callhome, dihard2, dihard3 };

    constexpr Variant(Value value) : value_(value) {}  // NOLINT
    constexpr operator Value() const { return value_; }

    static const std::array<Variant, 4>& allCases();

    std::string_view name() const;
    // Same text as name(), e.g. "ls_eend_ch" for callhome.
    std::string_view description() const { return name(); }
    // One repository per variant; the four LS-EEND repositories match the four enumerators.
    Repo repo() const;
    std::string name(StepSize step) const;      // "ls_eend_ami_100ms"
    std::string fileName(StepSize step) const;  // "100ms/ls_eend_ami_100ms.mlmodelc"

private:
    Value value_;
};

// With these defaults, defaultBundle() gives {"100ms/ls_eend_dih3_100ms.mlmodelc"}.
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
std::vector<std::string> bundle(Variant variant, StepSize step);  // the one file name, as a list
std::vector<std::string> defaultBundle();
ModelNameSet requiredModels();  // all 20 bundles of every variant and step size
}  // namespace LSEEND

// English grapheme-to-phoneme models (kokoro).
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
// The base name; vocabularyFile adds ".json" rather than ".mlmodelc".
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
// Both bundles plus the vocabulary JSON: three names.
const ModelNameSet& requiredModels();
}  // namespace G2P

// CharsiuG2P multilingual grapheme-to-phoneme models (multilingualG2p).
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
// Only the two bundles; this family requires no vocabulary file.
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

// Kokoro Neural-Engine stage models (kokoroAne, kokoroAneZh); the stage names carry ".mlmodelc".
namespace KokoroAne {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// A top-level voice file required by requiredModels.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
// The Chinese default voice lives under voices/. Only requiredModelsZh requires it, together with
// the g2pw bundle in its own folder.
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
ModelNameSet requiredCoreMLModels();  // the seven stage bundles
// The seven stage bundles plus vocab.json and the default voice: nine names.
ModelNameSet requiredModels();
// The stages, vocab.json, the Chinese voice and the g2pw bundle: ten names.
ModelNameSet requiredModelsZh();
}  // namespace KokoroAne

// PocketTTS (pocketTts).
namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
// The fixed requiredModels set names flowlm_step.mlmodelc, not this v2 form.
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";  // a folder
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);
// Five names: the prefill, step, fused flow decoder and mimi decoder bundles plus the
// constants_bin folder.
const ModelNameSet& requiredModels();
ModelNameSet requiredModels(PocketTtsPrecision precision);
}  // namespace PocketTTS

// Magpie (magpieTts).
namespace Magpie {
inline constexpr std::string_view textEncoder = "text_encoder";
inline constexpr std::string_view decoderPrefill = "decoder_prefill";
inline constexpr std::string_view decoderStep = "decoder_step";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder";
inline constexpr std::string_view nanocodecDecoderV2 = "nanocodec_decoder_v2";
// Several nanocodec decoder versions are named; requiredModels asks for v3 only.
inline constexpr std::string_view nanocodecDecoderV3 = "nanocodec_decoder_v3";
inline constexpr std::string_view nanocodecDecoderV4 = "nanocodec_decoder_v4";
inline constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV2File = "nanocodec_decoder_v2.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV3File = "nanocodec_decoder_v3.mlmodelc";
inline constexpr std::string_view nanocodecDecoderV4File = "nanocodec_decoder_v4.mlmodelc";
inline constexpr std::string_view constantsDir = "constants";  // a folder
inline constexpr std::string_view tokenizerDir = "tokenizer";  // a folder
// Four names: the text encoder, the decoder step, the v3 nanocodec decoder and the constants
// folder. The prefill bundle and the tokenizer folder are not among them.
const ModelNameSet& requiredModels();
}  // namespace Magpie

// StyleTTS 2 (styletts2).
namespace StyleTTS2 {
// Base names carry the precision in their text, except fusedF0nHarSource.
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// Token-length variants of the bert and sampler bundles for 64, 128 and 256 tokens. bucketModels
// returns the pair for one length, and allModels returns all six.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// Eight bundles, none of them a bucket variant.
const ModelNameSet& requiredModels();
const ModelNameSet& allModels();                // requiredModels plus the six bucket bundles
ModelNameSet bucketModels(std::int64_t tokens);  // 64, 128 or 256; otherwise empty
}  // namespace StyleTTS2

// Supertonic 3 (supertonic3).
namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
// JSON configuration. With unicodeIndexerFile it forms companionFiles, which are required whatever
// vector-estimator variant is chosen.
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// The folder holding every vector-estimator variant; vectorEstimatorFileFor puts a name under it
// whenever a precision suffix or a bucket is given.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// The buckets an "ane-" variant needs, one bundle each, in ascending order.
inline constexpr std::array<std::int64_t, 3> aneBuckets{128, 256, 512};
const ModelNameSet& requiredModels();
const ModelNameSet& requiredFiles();  // requiredModels plus the two companion files
// Text encoder, duration predictor and vocoder: the bundles every variant shares.
const ModelNameSet& sharedModelFiles();
// tts.json and unicode_indexer.json.
const ModelNameSet& companionFiles();
// Builds only the base name, bucket before suffix, e.g. "VectorEstimator_L128_fp16".
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                std::optional<std::int64_t> bucket);
// The relative path of the bundle for a suffix and bucket; with neither, the top-level
// VectorEstimator.mlmodelc.
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix,
                                   std::optional<std::int64_t> bucket);
// "dyn-<suffix>" selects one unbucketed variant and "ane-<suffix>" one per ANE bucket; anything
// else, including none, selects the top-level estimator.
ModelNameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

}  // namespace ModelNames

}  // namespace sonoscribe
