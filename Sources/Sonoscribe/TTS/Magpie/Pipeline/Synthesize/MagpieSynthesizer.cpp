/*
 * Turns text or phoneme tokens into audio samples. synthesize holds the mutex for the whole call;
 * a single chunk goes through synthesizeTokenized, which generates frames and then decodes them
 * with the codec on the calling thread. Several chunks go through synthesizeChunks, where each
 * chunk's codec decode runs on a NanocodecJob thread while the next chunk's frames are generated.
 * The chunks' audio is then joined with pauses and optionally peak-normalised as a whole. warmup
 * runs one short pass through every model.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scales every sample so the largest magnitude equals peakTarget; a peak of 0.5 multiplies all
// samples by peakTarget / 0.5. Empty or silent input is left unchanged.
void normalizePeak(std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
    if (!(peak > 0.0f)) return;
    const float scale = MagpieConstants::peakTarget / peak;
    for (float& sample : samples) sample *= scale;
}

}  // namespace

// Decodes one chunk's codes on a thread of its own at low priority; the thread is joined by value() or, at the
// latest, by the destructor, so no job outlives the call that started it.
class MagpieSynthesizer::NanocodecJob {
public:
    NanocodecJob(std::shared_ptr<MLModel> model, std::int64_t numCodebooks,
                 std::vector<std::vector<std::int32_t>> rows, std::int64_t chunkIndex)
        : thread_([this, model = std::move(model), numCodebooks, rows = std::move(rows), chunkIndex]() mutable {
              run(std::move(model), numCodebooks, rows, chunkIndex);
          }) {}
    // Destroying a job waits for its decode to finish.
    ~NanocodecJob() {
        if (thread_.joinable()) thread_.join();
    }
    NanocodecJob(const NanocodecJob&) = delete;
    NanocodecJob& operator=(const NanocodecJob&) = delete;

    // Waits for the job; its error is thrown here.
    NanocodecJobResult value() {
        // The thread is joined first, so result_ and error_ are complete before they are read.
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        return std::move(result_);
    }

private:
    void run(std::shared_ptr<MLModel> model, std::int64_t numCodebooks,
             const std::vector<std::vector<std::int32_t>>& rows, std::int64_t chunkIndex) noexcept {
        // Lowers only the decode thread's priority, leaving frame generation on the caller's
        // thread unaffected.
        applyToCurrentThread(TaskPriority::low);
        try {
            const MagpieNanocodec codec(std::move(model), numCodebooks, MagpieConstants::codecSamplesPerFrame);
            const auto start = Clock::now();
            result_.samples = codec.decode(rows);
            result_.seconds = secondsSince(start);
            result_.chunkIndex = chunkIndex;
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    NanocodecJobResult result_;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once the fields it writes exist
};

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language, const MagpieSynthesisOptions& options) {
    // The whole synthesis runs under the lock, so concurrent calls run one after another.
    const std::lock_guard lock(mutex_);
    const std::vector<MagpieTextChunk> chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(UnicodeText::graphemeCount(text)) + "-char input (lang=" +
                 std::string(language.rawValue()) + ")");
    // With zero or one chunk, the original text is tokenized whole rather than the chunk's text.
    if (chunks.size() < 2) return synthesizeTokenized(tokenizer_->tokenize(text, language, options), speaker, options);
    return synthesizeChunks(chunks, speaker, language, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) {
    const std::lock_guard lock(mutex_);
    return synthesizeTokenized(tokenizer_->pad(phonemes), speaker, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesizeTokenized(const MagpieTokenizedText& tokenized,
                                                             MagpieSpeaker speaker,
                                                             const MagpieSynthesisOptions& options) {
    ChunkFrames frames = synthesizeFrames(tokenized, speaker, options);
    const std::shared_ptr<MLModel> codecModel = store_->nanocodecDecoder();
    const std::shared_ptr<const MagpieConstantsBundle> constants = store_->constants();
    const MagpieNanocodec codec(codecModel, constants->config.numCodebooks, MagpieConstants::codecSamplesPerFrame);
    const auto start = Clock::now();
    MagpieSynthesisResult result;
    result.samples = codec.decode(frames.codebookRows);
    const double codecSeconds = secondsSince(start);
    logger_.info("nanocodec done in " + fixedDecimalText(codecSeconds * 1000.0, 1) + "ms");
    // Normalising comes after the timing stops, so codecSeconds covers decoding only.
    if (options.peakNormalize) normalizePeak(result.samples);

    result.sampleRate = MagpieConstants::audioSampleRate;
    result.codeCount = frames.numFrames;
    result.finishedOnEos = frames.finishedOnEos;
    // The field order here sets which timing is which.
    result.timings = {frames.textEncoderSeconds, frames.prefillSeconds,   frames.arLoopSeconds,
                      frames.decoderStepSeconds, frames.samplerSeconds, codecSeconds};
    return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesizeChunks(const std::vector<MagpieTextChunk>& chunks,
                                                          MagpieSpeaker speaker, MagpieLanguage language,
                                                          const MagpieSynthesisOptions& options) {
    const std::shared_ptr<MLModel> codecModel = store_->nanocodecDecoder();
    const std::int64_t numCodebooks = store_->constants()->config.numCodebooks;
    const std::size_t n = chunks.size();

    std::vector<std::vector<float>> audio(n);
    MagpieSynthesisResult result;
    MagpieSynthesisTimings& timings = result.timings;
    const auto collect = [&](NanocodecJob& job) {
        NanocodecJobResult decoded = job.value();
        // Audio lands in its chunk's slot by index, independent of collection order.
        audio[static_cast<std::size_t>(decoded.chunkIndex)] = std::move(decoded.samples);
        timings.nanocodecSeconds += decoded.seconds;
    };
    // Declared before the loop so that an error anywhere below joins it before leaving.
    std::unique_ptr<NanocodecJob> pending;
    for (std::size_t i = 0; i < n; ++i) {
        const MagpieTextChunk& chunk = chunks[i];
        logger_.info("Synthesizing chunk " + std::to_string(i + 1) + "/" + std::to_string(n) + " (" +
                     std::to_string(UnicodeText::graphemeCount(chunk.text)) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        const MagpieTokenizedText tokenized = tokenizer_->tokenize(chunk.text, language, options);
        ChunkFrames frames = synthesizeFrames(tokenized, speaker, options);
        result.codeCount += frames.numFrames;
        // Chunk i's job starts before chunk i-1's is collected, so at most two decode threads run
        // at once. Chunk i-1 decoded while chunk i's frames were generated.
        auto job = std::make_unique<NanocodecJob>(codecModel, numCodebooks, std::move(frames.codebookRows),
                                                  static_cast<std::int64_t>(i));
        if (pending) collect(*pending);
        // The codebook rows were moved into the job, but the timing fields in frames are still
        // valid.
        timings.textEncoderSeconds += frames.textEncoderSeconds;
        timings.prefillSeconds += frames.prefillSeconds;
        timings.arLoopSeconds += frames.arLoopSeconds;
        timings.decoderStepSeconds += frames.decoderStepSeconds;
        timings.samplerSeconds += frames.samplerSeconds;
        pending = std::move(job);
        // The last chunk is collected at once, and only its finishedOnEos is reported.
        if (i + 1 == n) {
            result.finishedOnEos = frames.finishedOnEos;
            collect(*pending);
            pending.reset();
        }
    }

    // Every chunk but the last is followed by silence. Negative pauses count as 0, and
    // milliseconds become samples with truncation: at 16000 Hz, 250 ms would give 4000 samples.
    std::vector<std::size_t> pauses(n, 0);
    std::size_t total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (j + 1 < n) {
            pauses[j] = static_cast<std::size_t>(std::max<std::int64_t>(chunks[j].pauseAfterMs, 0) *
                                                 MagpieConstants::audioSampleRate / 1000);
        }
        total += audio[j].size() + pauses[j];
    }
    // Reserving the summed length makes both insert loops fit a single allocation.
    result.samples.reserve(total);
    for (std::size_t j = 0; j < n; ++j) {
        result.samples.insert(result.samples.end(), audio[j].begin(), audio[j].end());
        result.samples.insert(result.samples.end(), pauses[j], 0.0f);
    }
    // One scale applies to the joined signal, so the chunks keep their relative loudness.
    if (options.peakNormalize) normalizePeak(result.samples);
    result.sampleRate = MagpieConstants::audioSampleRate;
    return result;
}

// Runs text encoding, prefill, decoder steps and the codec once on a one-character input; the
// decoded audio is discarded.
void MagpieSynthesizer::warmup() {
    const std::lock_guard lock(mutex_);
    MagpieSynthesisOptions options;
    options.temperature = 1.0f;
    options.topK = 1;
    options.maxSteps = 16;
    options.minFrames = 32;  // beyond maxSteps: the pass never ends early
    options.cfgScale = 1.0f;
    options.seed = 0;
    options.peakNormalize = false;
    options.allowIpaOverride = false;
    const MagpieTokenizedText tokenized = tokenizer_->tokenize(".", MagpieLanguage::english, options);
    const ChunkFrames frames = synthesizeFrames(tokenized, MagpieSpeaker::speaker0, options);
    const std::int64_t numCodebooks = store_->constants()->config.numCodebooks;
    const MagpieNanocodec codec(store_->nanocodecDecoder(), numCodebooks, MagpieConstants::codecSamplesPerFrame);
    codec.decode(frames.codebookRows);
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

}  // namespace sonoscribe
