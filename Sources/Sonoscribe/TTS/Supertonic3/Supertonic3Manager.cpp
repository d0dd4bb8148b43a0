/*
 * Runs the engine around one lazily built synthesizer. initialize loads the model store under the
 * mutex, reads the character table into a Unicode processor, and publishes store and synthesizer
 * together. synthesize copies the synthesizer pointer under the lock, then checks arguments,
 * chunks the text, and refits chunks whose processed length exceeds the model row. It speaks each
 * chunk and splices fixed silence between them. cleanup unloads the store and drops both pointers,
 * while a synthesis already holding its copy keeps the synthesizer alive.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;

// Reads the character table as a flat JSON array of integers; any std::exception raised while
// reading, parsing or checking it is rethrown as unicodeIndexerLoadFailed with the original
// message.
std::vector<std::int64_t> readIndexer(const fs::path& file) {
    try {
        const nlohmann::json document = JSONDocument::parse(readFileContents(file), file.string());
        if (!document.is_array()) throw std::invalid_argument("expected a JSON array of integers");
        std::vector<std::int64_t> indexer;
        indexer.reserve(document.size());
        for (const nlohmann::json& value : document) {
            // Unsigned values above 2^63 − 1 are refused because get<std::int64_t> cannot hold
            // them; the index in the message is the entry's position, which equals the count read
            // so far.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
                throw std::invalid_argument("expected a JSON array of 64-bit integers, found " +
                                            std::string(value.type_name()) + " at index " +
                                            std::to_string(indexer.size()));
            }
            indexer.push_back(value.get<std::int64_t>());
        }
        return indexer;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

// Appends `chunk`, or the pieces of it that the chunker cuts at ever halved limits, until each piece's processed
// text fits the models' row; a piece that no limit cuts further is too long.
void appendFitting(const std::string& chunk, std::int64_t limit, const std::string& language,
                   std::vector<std::string>& fitted) {
    // Counts Unicode scalars of the preprocessed text, not bytes of the raw chunk, since that
    // processed text is what fills the 128-position row.
    const auto count = static_cast<std::int64_t>(
        UnicodeText::scalars(Supertonic3UnicodeProcessor::preprocess(chunk, language)).size());
    if (count <= Supertonic3Constants::textTFixed) {
        fitted.push_back(chunk);
        return;
    }
    // For a Latin limit of 110 this tries 55, 27, 13, 6, 3 and 1, stopping at the first limit that
    // splits the chunk. Each piece recurses with that limit, so its own retries start from half of
    // it. When no limit splits the chunk, it is reported as textTooLong with its processed count.
    for (std::int64_t smaller = limit / 2; smaller >= 1; smaller /= 2) {
        const std::vector<std::string> pieces = Supertonic3TextChunker::chunk(chunk, smaller);
        if (pieces.size() > 1) {
            for (const std::string& piece : pieces) appendFitting(piece, smaller, language, fitted);
            return;
        }
    }
    throw Supertonic3Error::textTooLong(count, Supertonic3Constants::textTFixed);
}

// Zero samples for `seconds` at `sampleRate`; none for a gap below one sample. "tts.json" gives the rate, so the
// gap is held to the budget.
std::vector<float> silence(float seconds, std::int64_t sampleRate) {
    // Zero, negative and NaN durations all give no samples, since NaN also fails the comparison.
    if (!(seconds > 0.0f)) return {};
    const float samples = seconds * static_cast<float>(sampleRate);
    // A product at or above this bound, including infinity, cannot be converted to an int64 sample
    // count.
    if (!(samples < 9223372036854775808.0f)) {  // 2^63
        throw Supertonic3Error::inferenceFailed("synthesize",
                                                "silenceDuration " + floatDecimalText(seconds) + " s is out of range");
    }
    // The gap is charged as four-byte floats, e.g. 0.3 s at 44,100 Hz is 13,230 samples or 52,920
    // bytes; excess() returns a message when the budget is exceeded.
    MemoryBudget footprint;
    footprint.add("silenceDuration × ae.sample_rate", {static_cast<std::int64_t>(samples)}, 4);
    if (const std::optional<std::string> excess = footprint.excess()) {
        throw Supertonic3Error::inferenceFailed("synthesize",
                                                "a gap of " + floatDecimalText(seconds) + " s " + *excess);
    }
    // The conversion truncates, so a fraction of a sample is dropped.
    return std::vector<float>(static_cast<std::size_t>(samples), 0.0f);
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator, UniformSource random)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      random_(std::move(random)) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator,
                                                                          UniformSource random) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator,
                                                        std::move(random));
    manager->initialize();
    return manager;
}

// The whole load runs under the lock, so a second caller waits and then returns at this check.
// store_ and synthesizer_ are set only after every step succeeds, so a throw leaves both null.
void Supertonic3Manager::initialize() {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    std::vector<std::int64_t> indexer = readIndexer(store->unicodeIndexerURL());
    store_ = store;
    synthesizer_ =
        std::make_shared<const Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), std::move(store),
                                                       Supertonic3UnicodeProcessor(std::move(indexer)), random_);
    logger_.info(
        "Supertonic-3 ready (compute units: " + std::string(computeUnitsName(computeUnits_).value_or("unknown")) + ")");
}

Supertonic3Speech Supertonic3Manager::synthesize(std::string_view text, const std::string& language,
                                                 const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                                                 float speed, float silenceDuration) const {
    // The pointer is copied under the lock and used outside it, so a concurrent cleanup cannot
    // free the synthesizer while this call runs.
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    Supertonic3Synthesizer::validate(totalSteps, speed);
    if (!std::isfinite(silenceDuration)) {
        throw Supertonic3Error::inferenceFailed(
            "synthesize", "silenceDuration must be finite, got " + floatDecimalText(silenceDuration));
    }

    // The chunk limit depends only on the code: "ja" and "ko" use 90, while "en" and any unknown
    // code use 110.
    const std::int64_t maxLen = Supertonic3Constants::isCJKLanguage(language)
                                    ? Supertonic3Constants::maxChunkLengthCJK
                                    : Supertonic3Constants::maxChunkLengthLatin;
    const std::vector<std::string> chunks = Supertonic3TextChunker::chunk(text, maxLen);
    // Emptiness is checked before the language, so empty text in an unsupported language reports
    // emptyText.
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    if (!Supertonic3Constants::isAvailableLanguage(language)) throw Supertonic3Error::unsupportedLanguage(language);
    std::vector<std::string> fitted;
    for (const std::string& chunk : chunks) appendFitting(chunk, maxLen, language, fitted);

    // The gap is built once from the loaded configuration's sample rate and reused at every join.
    const std::vector<float> gap = silence(silenceDuration, synthesizer->store()->config().ae.sampleRate);
    // A negative silence adds no samples, so the duration adds zero for it too.
    const float joinSeconds = std::max(silenceDuration, 0.0f);
    Supertonic3Speech speech = synthesizer->infer(fitted.front(), language, style, totalSteps, speed);
    // E.g. chunks of 1.2, 0.8 and 1.0 s with the default 0.3 s gap give 1.2 + (0.8 + 0.3) + (1.0 +
    // 0.3) = 3.6 s; the duration sums predictions rather than counting samples.
    for (std::size_t index = 1; index < fitted.size(); ++index) {
        const Supertonic3Speech chunk = synthesizer->infer(fitted[index], language, style, totalSteps, speed);
        speech.samples.insert(speech.samples.end(), gap.begin(), gap.end());
        speech.samples.insert(speech.samples.end(), chunk.samples.begin(), chunk.samples.end());
        speech.duration = speech.duration + (chunk.duration + joinSeconds);
    }
    return speech;
}

// Unloads the store it holds, then drops both pointers; a synthesizer copy held by a running
// synthesis keeps its own reference to that store.
void Supertonic3Manager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    if (store_) store_->unload();
    store_.reset();
    synthesizer_.reset();
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

}  // namespace sonoscribe
