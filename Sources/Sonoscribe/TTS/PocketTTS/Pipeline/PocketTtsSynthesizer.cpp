// The synthesis loop of PocketTtsSynthesizer: set-up from the bound model store, voice and text priming, the
// frame loop with its end-of-speech rule, streams and whole-text synthesis.
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <chrono>
#include <cmath>

#include "Platform/Foundation/SystemRandom.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioWAV.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

namespace sonoscribe {

namespace {

using Synth = PocketTtsSynthesizer;
using Frames = BlockingStream<Synth::AudioFrame>;

// Width of one conditioning vector; the voice prompt, bos_before_voice and every prefill buffer
// are measured in multiples of it.
constexpr std::size_t kWidth = PocketTtsConstants::embeddingDim;

// Per thread, so a store bound by withModelStore on one thread is invisible to every other thread.
// Generation threads never read it, because the streaming entry point copies what they need into
// the generator before the thread starts.
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

// A function-local static, built once on first use. Its initialisation is thread-safe under C++11,
// so generation threads may log concurrently.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Works for anything testable as bool, such as shared_ptr or optional. It hands back the same
// reference so callers can dereference an optional straight away. When the value is empty it
// throws modelNotFound carrying the given text.
template <typename Value>
const Value& required(const Value& value, std::string_view missing) {
    if (!value) throw PocketTTSError::modelNotFound(std::string(missing));
    return value;
}

// Element 0 of the first layer's position.
float positionOf(const Synth::KVCacheState& state) {
    // With no layers, or a null first position, this reads 0, so a fresh state logs and compares
    // as position 0.
    if (state.positions.empty() || !state.positions[0]) return 0;
    // Reads a single float32 value; readFloatArray throws for any other element type.
    return Synth::readFloatArray(*state.positions[0], 1, "position0")[0];
}

// Finite positions below 1e9 print as truncated integers, so 37.0 and 37.6 both give "37". NaN,
// infinities and huge values go to floatDecimalText, which keeps them out of a cast to long long
// that the language leaves undefined.
std::string positionText(float position) {
    return std::isfinite(position) && std::fabs(position) < 1e9f ? std::to_string(static_cast<long long>(position))
                                                                  : floatDecimalText(position);
}

// Everything one text's stream needs; runs on the stream's own thread.
struct StreamingGenerator {
    // Moved into the thread's lambda, so the Mimi state and the rng are used only by the
    // generation thread.
    Synth::Generation generation;
    // Held by value, so the thread does not depend on the caller's voice data staying alive.
    PocketTtsVoiceData voiceData;
    std::vector<Synth::TextChunk> chunks;

    // Each chunk primes the voice again from scratch, so the text of earlier chunks does not stay
    // in the cache. The Mimi state and the rng inside `generation` carry on across chunks, which
    // keeps the audio continuous. Any exception, including one from primeVoice, ends the stream
    // with that error instead of escaping the thread.
    void generate(Frames& frames, const std::stop_token& stop) {
        try {
            const int count = static_cast<int>(chunks.size());
            for (int i = 0; i < count; ++i) {
                Synth::KVCacheState state = Synth::primeVoice(voiceData, generation.models);
                if (!Synth::generateChunk(generation, chunks[static_cast<std::size_t>(i)], std::move(state), i, count,
                                          /*utteranceIndex=*/std::nullopt, frames, stop,
                                          Synth::LogStyle::stream) ||
                    stop.stop_requested()) {
                    // Two cases end the stream normally, with no error: a false return (a stop was
                    // seen inside generateChunk) or a stop seen after a chunk completed.
                    break;
                }
            }
            frames.finish();
        } catch (...) {
            frames.finish(std::current_exception());
        }
    }
};

Synth::FrameStream makeStream(StreamingGenerator generator) {
    auto frames = std::make_shared<Frames>();
    // The thread starts at once. The lambda keeps its own copy of the buffer pointer, so the
    // buffer lives until both the stream and the thread have let it go.
    std::jthread thread([frames, generator = std::move(generator)](const std::stop_token& stop) mutable {
        generator.generate(*frames, stop);
    });
    // When the reader terminates the buffer, the stop is requested, and generation notices it at
    // its next check. The copied stop_source refers to the same stop state as the thread, so it
    // stays valid after the thread is moved into the stream.
    frames->setTerminationHandler([source = thread.get_stop_source()](Frames::Termination) mutable {
        source.request_stop();
    });
    return {std::move(frames), std::move(thread)};
}

}  // namespace

// --- Model store binding ---

Synth::ModelStoreBinding::ModelStoreBinding(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

// Restores the binding saved at construction. Nested withModelStore calls therefore unwind in
// reverse order, including when an exception is thrown.
Synth::ModelStoreBinding::~ModelStoreBinding() { boundStore = std::move(previous_); }

// Null when nothing is bound on this thread.
std::shared_ptr<PocketTtsModelStore> Synth::boundModelStore() { return boundStore; }

// The returned copy keeps the store alive for the whole call, even if the binding ends meanwhile.
std::shared_ptr<PocketTtsModelStore> Synth::requireModelStore() {
    if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return boundStore;
}

// --- Frame stream ---

Synth::FrameStream::FrameStream(std::shared_ptr<Frames> frames, std::jthread generation)
    : frames_(std::move(frames)), generation_(std::move(generation)) {}

// This stream is closed first, which terminates its buffer and joins its thread, before it takes
// the other's members. Its generator therefore stops and ends before being replaced. A moved-from
// `other` is left with a null buffer and an unjoinable thread.
Synth::FrameStream& Synth::FrameStream::operator=(FrameStream&& other) noexcept {
    if (this != &other) {
        close();
        frames_ = std::move(other.frames_);
        generation_ = std::move(other.generation_);
    }
    return *this;
}

// Dropping a stream blocks until its generation thread has finished its current step.
Synth::FrameStream::~FrameStream() { close(); }

// terminate() wakes the termination handler set in makeStream. The explicit request_stop also
// covers a thread that has no handler. A moved-from stream has a null buffer and an unjoinable
// thread, so both branches are skipped.
void Synth::FrameStream::close() noexcept {
    if (frames_) frames_->terminate();
    if (generation_.joinable()) {
        generation_.request_stop();
        generation_.join();
    }
}

// --- Set-up ---

Synth::GenerationModels Synth::requireGenerationModels(const PocketTtsModelStore& store) {
    // All checks and assignments read this one copy of the contents.
    const PocketTtsModelStore::Contents contents = store.contents();
    GenerationModels models;
    models.constants = required(contents.constantsBundle, "PocketTTS constants not loaded");
    models.condModel = required(contents.condStepModel, "PocketTTS cond_step model not loaded");
    models.stepModel = required(contents.flowlmStepModel, "PocketTTS flowlm_step model not loaded");
    models.flowModel = required(contents.flowDecoderModel, "PocketTTS flow_decoder model not loaded");
    models.mimiModel = required(contents.mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
    models.condLayerKeys = *required(contents.condLayerKeys, "PocketTTS cond_step layer keys not discovered");
    // Prefill is used only when both the prefill model and its keys exist. Otherwise
    // condPrefillModel points at the step model, so it is never null.
    models.useCondPrefill = contents.condPrefillModel && contents.condPrefillLayerKeys;
    models.condPrefillModel = models.useCondPrefill ? contents.condPrefillModel : models.condModel;
    models.condPrefillLayerKeys = contents.condPrefillLayerKeys;
    models.flowlmLayerKeys = *required(contents.flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered");
    models.mimiKeys = *required(contents.mimiDecoderKeys, "PocketTTS mimi_decoder keys not discovered");
    models.languageRoot = *required(contents.languageRootDirectory, "PocketTTS repository not loaded");
    return models;
}

Synth::Generation Synth::startGeneration(GenerationModels models, const PocketTtsVoiceData& voiceData,
                                         float temperature, std::optional<std::uint64_t> seed,
                                         PocketTtsLanguage language) {
    // NaN fails the isfinite check. A temperature of 0 passes and scales the flow noise by
    // sqrt(0), which removes it.
    if (!std::isfinite(temperature) || temperature < 0) {
        throw PocketTTSError::processingFailed("Invalid temperature " + floatDecimalText(temperature) +
                                               ": it must be finite and at least 0");
    }
    // Only cloned voices, those without a snapshot, are checked. For example, promptLength 10
    // needs 10 × kWidth values. The product is widened to 64 bits before the multiplication so it
    // cannot overflow.
    if (!voiceData.cacheSnapshot && voiceData.promptLength > 0) {
        const auto needed = static_cast<std::uint64_t>(voiceData.promptLength) * kWidth;
        if (voiceData.audioPrompt.size() < needed) {
            throw PocketTTSError::processingFailed(
                "Cloned voice holds " + std::to_string(voiceData.audioPrompt.size()) + " prompt values, " +
                std::to_string(voiceData.promptLength) + " frames need " + std::to_string(needed));
        }
    }
    Generation generation;
    // Loaded afresh for every stream or session, so none of them inherits another's decoder
    // memory.
    generation.mimiState = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    generation.bosEmb = createBosEmbedding(models.constants->bosEmbedding);
    // Without a seed, a system seed is drawn, so unseeded runs differ; with a given seed the noise
    // sequence repeats.
    generation.rng = SeededRNG(seed ? *seed : systemRandomSeed());
    // Moved only after loadMimiInitialState and createBosEmbedding have read from `models`.
    generation.models = std::move(models);
    generation.temperature = temperature;
    generation.language = language;
    return generation;
}

Synth::KVCacheState Synth::primeVoice(const PocketTtsVoiceData& voiceData, const GenerationModels& models) {
    // Both the snapshot state and the empty state are sized by the conditioning model's layer
    // count.
    const int layers = static_cast<int>(models.condLayerKeys.cacheKeys.size());
    if (voiceData.cacheSnapshot) return kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers);
    KVCacheState state = emptyKVCacheState(layers);
    // A promptLength of 0 or less leaves the cache empty, at position 0.
    if (voiceData.promptLength < 1) return state;

    const auto& bos = models.constants->bosBeforeVoice;
    if (!bos) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin (added in the Sonoscribe #592 fix).");
    }
    if (bos->size() != kWidth) {
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos->size()) +
                                               " floats, expected " + std::to_string(kWidth));
    }
    const auto promptValues = static_cast<std::size_t>(voiceData.promptLength) * kWidth;
    // The prefill path passes one buffer holding bos followed by the prompt, which is promptLength
    // + 1 vectors. For example, promptLength 3 gives a buffer of 4 × kWidth values. The step path
    // feeds the same vectors one at a time.
    if (models.useCondPrefill) {
        std::vector<float> flat(*bos);
        flat.insert(flat.end(), voiceData.audioPrompt.begin(),
                    voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        runCondPrefill(flat, static_cast<int>(voiceData.promptLength) + 1, state, *models.condPrefillModel,
                       *models.condPrefillLayerKeys);
    } else {
        runCondStep(createConditioningToken(*bos, 0, kWidth), state, *models.condModel, models.condLayerKeys);
        // The offsets run 0, kWidth, 2 × kWidth and so on, covering exactly promptLength vectors,
        // which startGeneration has checked the prompt holds.
        for (std::size_t offset = 0; offset < promptValues; offset += kWidth) {
            runCondStep(createConditioningToken(voiceData.audioPrompt, offset, kWidth), state, *models.condModel,
                        models.condLayerKeys);
        }
    }
    return state;
}

// --- Frame loop ---

bool Synth::generateChunk(Generation& generation, const TextChunk& chunk, KVCacheState state, int chunkIndex,
                          int chunkCount, std::optional<int> utteranceIndex, Frames& frames, std::stop_token stop,
                          LogStyle style) {
    const GenerationModels& models = generation.models;
    const bool session = style == LogStyle::session;
    // Session labels count from 0 with no total; stream labels count from 1 and show "k/n".
    const std::string label = session ? "Session chunk " + std::to_string(chunkIndex)
                                      : "Stream chunk " + std::to_string(chunkIndex + 1);
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, generation.language);
    logger().info(label + (session ? "" : "/" + std::to_string(chunkCount)) + ": '" + normalized.text + "'");

    std::vector<std::int64_t> ids;
    // Empty normalised text yields no ids, so nothing is conditioned and the frames come from the
    // cache as it stands.
    if (!normalized.text.empty()) ids = models.constants->tokenizer.encode(normalized.text);
    const std::vector<std::vector<float>> embeddings = embedTokens(ids, *models.constants);
    if (models.useCondPrefill && models.condPrefillLayerKeys) {
        if (!embeddings.empty()) {
            std::vector<float> flat;
            flat.reserve(embeddings.size() * kWidth);
            for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());
            runCondPrefill(flat, static_cast<int>(embeddings.size()), state, *models.condPrefillModel,
                           *models.condPrefillLayerKeys);
        }
    } else {
        for (const auto& row : embeddings) {
            runCondStep(createConditioningToken(row, 0, kWidth), state, *models.condModel, models.condLayerKeys);
        }
    }
    if (!session) logger().info("KV cache prefilled to position " + positionText(positionOf(state)));

    // The budget is counted on the raw chunk text. For example, 4 words give (4 + 2) × 12.5 = 75
    // frames, or six seconds at 80 ms per frame.
    const int budget = estimateMaxFrames(chunk.text);
    const int stopDistance = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::shared_ptr<MLMultiArray> sequence = createNaNSequence();
    std::optional<int> eosStep;
    // The first step feeds the NaN sequence; every later step feeds the previous frame's latent.
    for (int step = 0; step < budget; ++step) {
        // Checked before every flow-LM step, so at most the frame already in progress finishes
        // after a stop request. The false return tells the caller the chunk was stopped.
        if (stop.stop_requested()) return false;
        // A full cache cannot take another step: the chunk ends with what it has.
        if (const float position = positionOf(state); !(position < PocketTtsConstants::kvCacheMaxLen)) {
            logger().warning(label + " reached the key-value cache capacity (position " + positionText(position) +
                             " of " + std::to_string(PocketTtsConstants::kvCacheMaxLen) + ") at step " +
                             std::to_string(step) + "; ending the chunk");
            break;
        }
        const FlowLMStepResult result =
            runFlowLMStep(sequence, generation.bosEmb, state, *models.stepModel, models.flowlmLayerKeys);
        // Only the first crossing of the threshold is recorded; later ones are ignored.
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger().info(label + " EOS at step " + std::to_string(step));
        }
        // The break comes before decoding. With EOS at step 20 and a stopDistance of 4, frames 20
        // to 23 are yielded and step 24 ends the chunk without a frame.
        if (eosStep && step >= *eosStep + stopDistance) break;

        const std::vector<float> latent =
            flowDecode(*result.transformerOut, generation.temperature, *models.flowModel, generation.rng);
        // mimiState is never reset between chunks, so the decoder's memory carries straight across
        // chunk boundaries.
        std::vector<float> samples = runMimiDecoder(latent, generation.mimiState, *models.mimiModel, models.mimiKeys);
        // The buffer is unbounded, so yield never waits for the reader.
        frames.yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        sequence = createSequenceFromLatent(latent);
    }
    // Also returned when the budget runs out or the cache fills up.
    return true;
}

// --- Entry points ---

Synth::FrameStream Synth::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requireModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    GenerationModels models = requireGenerationModels(*store);
    StreamingGenerator generator;
    // Chunking reads the tokenizer before `models` is moved into the generation.
    generator.chunks = chunkTextWithMetadata(text, models.constants->tokenizer, maxTokensPerChunk, language);
    // The argument checks run here, on the caller's thread, so invalid input throws before any
    // thread starts.
    generator.generation = startGeneration(std::move(models), voiceData, temperature, seed, language);
    generator.voiceData = voiceData;
    return makeStream(std::move(generator));
}

Synth::FrameStream Synth::synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                              std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                              PocketTtsLanguage language) {
    const PocketTtsVoiceData voiceData = requireModelStore()->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

Synth::SynthesisResult Synth::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature, std::optional<std::uint64_t> seed, bool deEss,
                                         int maxTokensPerChunk, PocketTtsLanguage language) {
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    FrameStream stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
    SynthesisResult result;
    // next() rethrows the error that ended generation. When that happens, the stream's destructor
    // still joins the thread.
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + fixedDecimalText(elapsed, 2) +
                  "s");
    // De-essing runs before WAV encoding, so both the returned samples and the audio carry it.
    if (deEss) PocketTtsManager::deEss(result.samples);
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate);
    // The duration is derived from the sample count. For example, 75 frames × 1920 samples is
    // 144000 samples, which at 24 kHz gives "6.00s".
    logger().info("Audio duration: " +
                  fixedDecimalText(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate,
                                   2) +
                  "s");
    return result;
}

Synth::SynthesisResult Synth::synthesize(std::string_view text, std::string_view voice, float temperature,
                                         std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    const PocketTtsVoiceData voiceData = requireModelStore()->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

std::shared_ptr<PocketTtsSession> Synth::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                     std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    const auto store = requireModelStore();
    // Set-up and the voice conditioning both happen here on the caller's thread, so their errors
    // throw before the session's thread exists.
    Generation generation = startGeneration(requireGenerationModels(*store), voiceData, temperature, seed, language);
    KVCacheState voiceSnapshot = primeVoice(voiceData, generation.models);
    logger().info("Session voice prefill at position " + positionText(positionOf(voiceSnapshot)));
    // Constructing the session starts its generation thread.
    return std::make_shared<PocketTtsSession>(std::move(generation), std::move(voiceSnapshot));
}

}  // namespace sonoscribe
