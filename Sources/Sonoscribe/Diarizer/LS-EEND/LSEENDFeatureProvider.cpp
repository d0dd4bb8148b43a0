/*
 * Resamples audio outside the lock and appends it to an audio queue. Whole audio chunks then
 * become base-10 log-mels, which are normalised by a running mean per band and appended to a mel
 * queue. emitNextChunk() converts any pending audio first, loads the next mel chunk and its slice
 * of the warm-up mask into the shared input, and remembers the mask position. commitChunk()
 * applies that position and drops the chunk. Snapshots and rollback() save and restore the queues,
 * the mean and the mask position, together with a copy of the model state.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include <algorithm>

namespace sonoscribe {

namespace {

constexpr float log10Scale = 0.4342945f;  // log10(e): natural to base-10 logarithms
constexpr float logFloor = 1e-10f;  // keeps silent bands finite (ln 1e-10 ≈ -23) instead of -infinity

// Moves only the model state out of the snapshot for the input; the queues and the mean stay
// behind for the constructor body.
std::optional<LSEENDState> takeState(std::optional<LSEENDFeatureProvider::Snapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    return std::move(snapshot->state);
}

// The first convDelay output frames of a stream come before the convolution has its look-ahead: masked out as
// warm-up, then every frame counts.
std::vector<float> maskPattern(const LSEENDMetadata& metadata) {
    // Example: convDelay 9 and chunkSize 100 give 109 entries, 9 zeros then 100 ones; with
    // convDelay 0 nothing is zeroed.
    std::vector<float> mask(static_cast<std::size_t>(metadata.convDelay + metadata.chunkSize), 1.0f);
    std::fill_n(mask.begin(), metadata.convDelay, 0.0f);
    return mask;
}

}  // namespace

// metadata_ is the first member, validated before anything else is built, so unusable metadata
// throws before any array or queue exists. Flush example: hopLength 160, contextSize 7, convDelay
// 9, subsampling 10 and winLength 400 (nFFT 512) give 160 × (7 + 90) + 256 = 15776 samples.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(metadata.validated()),
      melSpectrogram_(static_cast<int>(metadata_.sampleRate), static_cast<int>(metadata_.nMels),
                      static_cast<int>(metadata_.nFFT()), static_cast<int>(metadata_.hopLength),
                      static_cast<int>(metadata_.winLength), /*preemph=*/0.0f, /*padTo=*/1, logFloor,
                      AudioMelSpectrogram::LogFloorMode::clamped, /*windowPeriodic=*/true),
      converter_(static_cast<double>(metadata_.sampleRate)),
      input_(std::make_shared<LSEENDInput>(metadata_, takeState(restoringFrom))),
      melQueue_(metadata_.chunkSize * metadata_.subsampling, metadata_.contextSize,
                metadata_.contextSize + 1 - metadata_.subsampling, metadata_.nMels),
      audioQueue_(metadata_.chunkSize * metadata_.subsampling * metadata_.hopLength, metadata_.nFFT() / 2,
                  metadata_.nFFT() / 2 - metadata_.hopLength, 1),
      cmnMean_(static_cast<std::size_t>(metadata_.nMels), 0.0f),
      decoderMask_(maskPattern(metadata_)),
      flushSampleCount_(metadata_.hopLength * (metadata_.contextSize + metadata_.convDelay * metadata_.subsampling) +
                        metadata_.nFFT() / 2) {
    // The fresh queues and mean built above are replaced by the snapshot's, resuming its stream;
    // the state already went to the input.
    if (restoringFrom) {
        melQueue_ = std::move(restoringFrom->melQueue);
        audioQueue_ = std::move(restoringFrom->audioQueue);
        cmnMean_ = std::move(restoringFrom->cmnMean);
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
    }
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> resampled;
    // Resampling runs before the lock is taken, so a converter error queues nothing; the span is
    // rebound to the local result, which lives until return.
    if (sampleRate && !samples.empty()) {
        resampled = converter_.resample(samples, *sampleRate);
        samples = resampled;
    }
    const std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    // Otherwise the audio waits until emitNextChunk() or a flush converts it.
    if (eagerPreprocessing) processAudioQueueLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const std::vector<float> samples = converter_.resampleAudioFile(file);
    const std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    const std::lock_guard guard(lock_);
    // Enough silence to carry the last real audio through the mel context and the model's delay, then up to a
    // whole chunk, since only whole chunks become mel frames.
    audioQueue_.appendZeros(flushSampleCount_);
    // Example: chunk 16000, context 256 and 40256 unread floats leave 40000 beyond the context;
    // 40000 % 16000 = 8000, so 8000 zeros make three whole chunks. An exact multiple, or nothing
    // beyond the context, adds none.
    const std::int64_t chunk = audioQueue_.chunkFloats();
    const std::int64_t beyondContext =
        std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats());
    audioQueue_.appendZeros((chunk - beyondContext % chunk) % chunk);
    if (flush) processAudioQueueLocked();
}

std::shared_ptr<LSEENDInput> LSEENDFeatureProvider::emitNextChunk() {
    const std::lock_guard guard(lock_);
    processAudioQueueLocked();
    // Forgets an earlier emitted chunk that was never committed, so commitChunk() applies only the
    // chunk loaded here.
    pendingMaskEnd_.reset();
    const auto chunk = melQueue_.peekNextChunk();
    if (!chunk) return nullptr;
    const std::int64_t frames = metadata_.chunkSize;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The window slides along decoderMask_ and stops at its end. With 109 entries (convDelay 9,
    // chunkSize 100): the first chunk takes entries 0–99 with warm-up 109 − 100 = 9; the next has
    // maskEnd min(109, 200) = 109, entries 9–108, all ones, warm-up 0, and stays there.
    const std::int64_t maskEnd = std::min(maskCount, decoderMaskEnd_ + frames);
    const std::span<const float> window =
        std::span<const float>(decoderMask_).subspan(static_cast<std::size_t>(maskEnd - frames),
                                                     static_cast<std::size_t>(frames));
    input_->loadInputs(*chunk, window, std::min(frames, maskCount - maskEnd));
    pendingMaskEnd_ = maskEnd;
    return input_;
}

void LSEENDFeatureProvider::commitChunk() {
    const std::lock_guard guard(lock_);
    // With nothing pending, a second commit or one after rollback() or reset() drops nothing.
    if (!pendingMaskEnd_) return;
    melQueue_.dropNextChunk();
    decoderMaskEnd_ = *pendingMaskEnd_;
    pendingMaskEnd_.reset();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    const std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

// The queues and the mean are copied here, so later steps leave the snapshot unchanged.
LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    const std::lock_guard guard(lock_);
    return {input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    const std::lock_guard guard(lock_);
    // With keepingState, only the queues, mean and mask position go back; the pending reset below
    // stops a chunk emitted earlier from being committed against the restored queue.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
    pendingMaskEnd_.reset();
}

void LSEENDFeatureProvider::reset() {
    const std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    pendingMaskEnd_.reset();
    audioQueue_.reset();
    melQueue_.reset();
    input_->resetState();
}

void LSEENDFeatureProvider::processAudioQueueLocked() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    // prePadded: the audio queue's context supplies the window's padding, so chunk borders join
    // into one transform.
    AudioMelSpectrogram::FlatResult mel =
        melSpectrogram_.computeFlatTransposed(*audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto bands = static_cast<std::size_t>(metadata_.nMels);
    const auto frames = static_cast<std::size_t>(mel.melLength);
    // Base-10 log-mels, each band less its running mean over the stream so far: the model was trained on
    // mean-normalised features, and a live stream cannot wait for the whole recording's mean.
    float* const mean = cmnMean_.data();
    for (std::size_t f = 0; f < frames; ++f) {
        float* const frame = mel.mel.data() + f * bands;
        // cmnCount_ counts frames over the stream, shared by all bands; mean += (x − mean) / n.
        // One band, values 2 then 4: mean 2, output 0; then mean 3, output 1. A stream's first
        // frame is therefore all zeros.
        const float weight = 1.0f / static_cast<float>(++cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            const float value = frame[b] * log10Scale;
            mean[b] += (value - mean[b]) * weight;
            frame[b] = value - mean[b];
        }
    }
    // Only melLength frames are queued, frame-major, nMels values each.
    melQueue_.append(std::span<const float>(mel.mel).first(frames * bands));
}

}  // namespace sonoscribe
