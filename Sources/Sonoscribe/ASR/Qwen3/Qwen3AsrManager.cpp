/*
 * Runs Qwen3 speech recognition end to end. Samples become a log-mel spectrogram, and encodeAudio
 * turns its 100-frame windows into encoder rows. buildPromptTokens lays out a chat prompt with one
 * audio placeholder per row, and embedAndMerge swaps those placeholders' embeddings for the rows.
 * generate prefills the stateful decoder and decodes greedily, and decodeTokens maps the ids back
 * through the byte-level vocabulary to text. Each public transcribe takes mutex_ and then calls
 * transcribeLocked, which expects the lock to be held; loadModels swaps the shared model set under
 * the same lock.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;
using Config = Qwen3AsrConfig;

constexpr std::size_t kHidden = Config::hiddenSize;
constexpr std::size_t kHeadDim = Config::headDim;
// Written into attention mask entries that must not be attended; large enough in magnitude that
// those positions get effectively no weight after softmax.
constexpr float kMasked = -1.0e9F;

const AppLogger& logger() {
    static const AppLogger instance(std::string(Config::logSubsystem), "Qwen3AsrManager", AppLogger::Mirror::off);
    return instance;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// The named multi-array output, or none when it is missing or not an array.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, std::string_view name) {
    const std::optional<MLFeatureValue> value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The index of the largest of the first `count` values; the lowest index among equals.
std::int32_t argmax(const MLMultiArray& scores, std::size_t count) {
    // std::max_element returns the first of equal maxima, so ties resolve to the lowest token id.
    const auto best = [](const float* values, std::size_t n) {
        return static_cast<std::int32_t>(std::max_element(values, values + n) - values);
    };
    // Fast path: float32 contiguous storage is scanned in place; any other type or layout is first
    // converted into a temporary vector. Only the first `count` values are considered, so logits
    // past the vocabulary are ignored.
    const bool flat = scores.dataType() == MLMultiArrayDataType::float32 && scores.isContiguous();
    if (flat) return best(static_cast<const float*>(scores.dataPointer()), count);
    const std::vector<float> values = readFloat32Values(scores, count, "logits");
    return best(values.data(), count);
}

// The length of an incomplete but so far well-formed UTF-8 sequence at the end of `bytes` (generation that
// stopped inside a character), else 0.
std::size_t incompleteTailLength(std::string_view bytes) {
    // An incomplete sequence of a four-byte character has at most three bytes, so no more than
    // three bytes are examined.
    const std::size_t lookBack = std::min<std::size_t>(3, bytes.size());
    // Example: bytes ending "E2 82" give a continuation at tail 1 and lead E2 (length 3 > 2) at
    // tail 2 whose second byte 82 is in 80..BF, so 2 is returned. For a complete "E2 82 AC" the
    // lead is found at tail 3 with length 3 <= 3, giving 0.
    for (std::size_t tail = 1; tail <= lookBack; ++tail) {
        const auto lead = static_cast<unsigned char>(bytes[bytes.size() - tail]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // ASCII bytes and the bytes C0, C1 and F5..FF get length 0, so they return 0 below.
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        // The sequence starting here is already complete, or the byte starts none, so nothing is
        // trimmed and validUTF8 handles the rest.
        if (length <= tail) return 0;
        // With only the lead present (tail 1) there is no second byte to check, and the lone lead
        // counts as incomplete.
        if (tail >= 2) {
            // The second byte's range depends on the lead (no overlongs, surrogates or values past U+10FFFF).
            const auto second = static_cast<unsigned char>(bytes[bytes.size() - tail + 1]);
            // Example: "ED A0" gives the range 80..9F, so A0 fails and 0 is returned, leaving
            // those bytes for validUTF8 to replace.
            const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high) return 0;
        }
        return tail;
    }
    return 0;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

const std::map<Qwen3AsrManager::Language, std::vector<std::int32_t>>& Qwen3AsrManager::taskTokens() {
    // Built once, on first call. Each instruction is five fixed ids, then the language's ids, then
    // two fixed ids. That gives eight ids for most languages and nine for cantonese and
    // macedonian.
    static const std::map<Language, std::vector<std::int32_t>> tokens = [] {
        const std::map<Language, std::vector<std::int32_t>> languageIds{
            {Language::chinese, {8449}},      {Language::english, {6364}},   {Language::cantonese, {56782, 26730}},
            {Language::arabic, {17900}},      {Language::german, {6581}},    {Language::french, {8620}},
            {Language::spanish, {14610}},     {Language::portuguese, {42322}}, {Language::indonesian, {66986}},
            {Language::italian, {15333}},     {Language::korean, {15791}},   {Language::russian, {10479}},
            {Language::thai, {40764}},        {Language::vietnamese, {48416}}, {Language::japanese, {11411}},
            {Language::turkish, {38703}},     {Language::hindi, {43083}},    {Language::malay, {80985}},
            {Language::dutch, {19227}},       {Language::swedish, {54259}},  {Language::danish, {39093}},
            {Language::finnish, {56391}},     {Language::polish, {34827}},   {Language::czech, {51728}},
            {Language::filipino, {66847}},    {Language::persian, {59181}},  {Language::greek, {18173}},
            {Language::hungarian, {57751}},   {Language::macedonian, {17067, 103881}}, {Language::romanian, {56949}},
        };
        std::map<Language, std::vector<std::int32_t>> instructions;
        for (const auto& [language, ids] : languageIds) {
            std::vector<std::int32_t> instruction{3246, 56541, 279, 7461, 311};
            instruction.insert(instruction.end(), ids.begin(), ids.end());
            instruction.insert(instruction.end(), {1467, 13});
            instructions.emplace(language, std::move(instruction));
        }
        return instructions;
    }();
    return tokens;
}

const std::unordered_map<char32_t, std::uint8_t>& Qwen3AsrManager::bpeUnicodeToByte() {
    // Bytes 33..126, 161..172 and 174..255 stand for themselves; each remaining byte, in ascending
    // order, takes the next scalar from 256 up. So bytes 0..32 become U+0100..U+0120 (space is
    // U+0120), and 127, the 34th such byte, becomes U+0121. The map stores that assignment
    // inverted.
    static const std::unordered_map<char32_t, std::uint8_t> map = [] {
        std::unordered_map<char32_t, std::uint8_t> inverted;
        char32_t next = 256;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            inverted.emplace(printable ? static_cast<char32_t>(byte) : next++, static_cast<std::uint8_t>(byte));
        }
        return inverted;
    }();
    return map;
}

// MARK: - Models

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits,
                                 const Qwen3AsrModels::PackageCompiler& compiler) {
    // Loading and any compiling run without the lock, so transcriptions continue with the previous
    // set meanwhile; if load throws, models_ is left unchanged.
    auto models = std::make_shared<const Qwen3AsrModels>(Qwen3AsrModels::load(folder, computeUnits, compiler));
    {
        const std::lock_guard lock(mutex_);
        // Swapped under the lock, so a running transcription finishes with the set it started
        // with.
        models_ = std::move(models);
    }
    logger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// MARK: - Transcription

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        const std::optional<std::string>& language, int maxNewTokens) {
    // The mel extractor is a member, so its computation also runs under the lock.
    const std::lock_guard lock(mutex_);
    const MelSpectrogram mel = melExtractor_.compute(audioSamples);
    // Per the class comment, an empty spectrogram comes from fewer than 160 samples.
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribeLocked(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, std::optional<Language> language,
                                        int maxNewTokens) {
    // The enum is turned into its English name and parsed back in transcribeLocked, so both
    // overloads share one path.
    return transcribe(audioSamples, language ? std::optional<std::string>(language->englishName()) : std::nullopt,
                      maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram,
                                        const std::optional<std::string>& language, int maxNewTokens) {
    const std::lock_guard lock(mutex_);
    return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribeLocked(const MelSpectrogram& melSpectrogram,
                                              const std::optional<std::string>& language, int maxNewTokens) {
    // Takes a reference to the current set for the whole call; it stays null until a loadModels
    // call has succeeded.
    const std::shared_ptr<const Qwen3AsrModels> models = models_;
    if (!models) throw Qwen3AsrError::generationFailed("Models not loaded");
    // Only the row count is checked. encodeAudio takes the frame count from the first row, and
    // createMelInput reads at most 128 rows.
    if (melSpectrogram.size() < static_cast<std::size_t>(Config::numMelBins)) {
        throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(melSpectrogram.size()) +
                                              " rows; " + std::to_string(Config::numMelBins) + " needed");
    }
    const auto t0 = Clock::now();
    std::optional<Language> parsed;
    if (language) {
        // An unknown name leaves `parsed` empty, so the prompt carries no language instruction and
        // the model picks the language.
        parsed = Language::from(*language);
        if (!parsed) logger().error("Unknown language '" + *language + "', using automatic detection");
    }
    const auto t1 = Clock::now();
    const std::vector<std::vector<float>> audioRows = encodeAudio(melSpectrogram, *models);
    const auto t2 = Clock::now();
    const std::vector<std::int32_t> prompt = buildPromptTokens(audioRows.size(), parsed);
    const auto t3 = Clock::now();
    const std::vector<std::vector<float>> embeddings = embedAndMerge(prompt, audioRows, *models);
    const auto t4 = Clock::now();
    // t4 and t5 are taken back to back, so "gen" measures generate alone.
    const auto t5 = Clock::now();
    const std::vector<std::int32_t> tokens =
        generate(embeddings, static_cast<std::int64_t>(prompt.size()), maxNewTokens, *models);
    const auto t6 = Clock::now();
    std::string text = decodeTokens(tokens, *models->vocabulary);
    const auto t7 = Clock::now();
    logger().debug("Timing: audio=" + fixedDecimalText(seconds(t1, t2), 3) +
                   "s embed=" + fixedDecimalText(seconds(t3, t4), 3) + "s gen=" + fixedDecimalText(seconds(t5, t6), 3) +
                   "s total=" + fixedDecimalText(seconds(t0, t7), 3) + "s prompt=" + std::to_string(prompt.size()) +
                   " decoded=" + std::to_string(tokens.size()));
    return text;
}

// MARK: - Audio encoder and prompt

std::shared_ptr<MLMultiArray> Qwen3AsrManager::createMelInput(const MelSpectrogram& melSpectrogram,
                                                              std::size_t offset, std::size_t windowSize,
                                                              std::size_t padTo) {
    constexpr auto bins = static_cast<std::size_t>(Config::numMelBins);
    auto input = floatArray({1, static_cast<std::int64_t>(bins), static_cast<std::int64_t>(padTo)});
    float* values = input->storage<float>().data();
    // Frames are copied up to the padded width at most, and fewer where a row ends before offset +
    // width.
    const std::size_t width = std::min(windowSize, padTo);
    // Bins past the spectrogram's rows, and rows no longer than offset, are left as created
    // (zeros, per the class comment).
    for (std::size_t bin = 0; bin < bins && bin < melSpectrogram.size(); ++bin) {
        const std::vector<float>& row = melSpectrogram[bin];
        if (offset >= row.size()) continue;
        const std::size_t n = std::min(width, row.size() - offset);
        // Row-major [1, bins, padTo]: mel bin b starts at b * padTo.
        std::copy_n(row.begin() + static_cast<std::ptrdiff_t>(offset), n, values + bin * padTo);
    }
    return input;
}

std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(const MelSpectrogram& melSpectrogram,
                                                             const Qwen3AsrModels& models) {
    std::vector<std::vector<float>> rows;
    // An empty spectrogram or zero frames gives no rows, so the prompt then holds no audio
    // placeholders.
    if (melSpectrogram.empty() || melSpectrogram.front().empty()) return rows;
    const std::size_t frames = melSpectrogram.front().size();
    constexpr auto window = static_cast<std::size_t>(Config::melWindowSize);
    // Example with 250 frames: windows start at 0, 100 and 200 with widths 100, 100 and 50. The
    // full windows give 13 rows each and the last gives ceil(50 / 8) = 7, 33 rows in all.
    for (std::size_t start = 0; start < frames; start += window) {
        const std::size_t width = std::min(frames, start + window) - start;
        const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"mel_input", createMelInput(melSpectrogram, start, width, window)}});
        const std::shared_ptr<MLFeatureProvider> output = models.audioEncoder->prediction(input);
        const std::shared_ptr<MLMultiArray> features = outputArray(*output, "audio_features");
        if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
        // A short window is still fed as a padded full window, but only the rows covering real
        // frames are kept, so padding never reaches the prompt.
        const std::size_t taken = width == window
                                      ? static_cast<std::size_t>(Config::outputFramesPerWindow)
                                      : (width + Config::convDownsampleFactor - 1) / Config::convDownsampleFactor;
        // Ensures the read below stays within the output's values.
        if (features->count() < taken * kHidden) {
            throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(features->count()) +
                                               " values; " + std::to_string(taken * kHidden) + " needed");
        }
        const std::vector<float> values = readFloat32Values(*features, taken * kHidden, "audio_features");
        for (std::size_t r = 0; r < taken; ++r) {
            rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(r * kHidden),
                              values.begin() + static_cast<std::ptrdiff_t>((r + 1) * kHidden));
        }
    }
    return rows;
}

std::vector<std::int32_t> Qwen3AsrManager::buildPromptTokens(std::size_t numAudioFrames,
                                                             const std::optional<Language>& language) {
    // Layout: im_start, system, newline, the optional instruction, im_end, newline, im_start,
    // user, newline, audio_start, one audio id per row, audio_end, im_end, newline, im_start,
    // assistant, newline. Without a language that is rows + 15 ids; English with 33 rows gives 15
    // + 8 + 33 = 56.
    std::vector<std::int32_t> prompt{Config::imStartTokenId, Config::systemTokenId, Config::newlineTokenId};
    if (language) {
        // at() throws std::out_of_range for a language that taskTokens does not list.
        const std::vector<std::int32_t>& instruction = taskTokens().at(*language);
        prompt.insert(prompt.end(), instruction.begin(), instruction.end());
    }
    prompt.insert(prompt.end(), {Config::imEndTokenId, Config::newlineTokenId, Config::imStartTokenId,
                                 Config::userTokenId, Config::newlineTokenId, Config::audioStartTokenId});
    prompt.insert(prompt.end(), numAudioFrames, Config::audioTokenId);
    prompt.insert(prompt.end(), {Config::audioEndTokenId, Config::imEndTokenId, Config::newlineTokenId,
                                 Config::imStartTokenId, Config::assistantTokenId, Config::newlineTokenId});
    return prompt;
}

std::vector<std::vector<float>> Qwen3AsrManager::embedAndMerge(std::span<const std::int32_t> promptTokens,
                                                               const std::vector<std::vector<float>>& audioFeatures,
                                                               const Qwen3AsrModels& models) {
    // Every prompt id is embedded, placeholders included; the placeholder rows are overwritten
    // below.
    std::vector<std::vector<float>> rows = models.embeddingWeights->embeddings(promptTokens);
    std::size_t audio = 0;
    // Placeholders take encoder rows in order. Extra placeholders keep their token embedding and
    // extra rows go unused; buildPromptTokens makes the two counts equal.
    for (std::size_t position = 0; position < promptTokens.size() && audio < audioFeatures.size(); ++position) {
        if (promptTokens[position] == Config::audioTokenId) rows[position] = audioFeatures[audio++];
    }
    return rows;
}

// MARK: - Generation

std::vector<std::int32_t> Qwen3AsrManager::generate(const std::vector<std::vector<float>>& initialEmbeddings,
                                                    std::int64_t promptLength, std::int64_t maxNewTokens,
                                                    const Qwen3AsrModels& models) const {
    const MLModel& decoder = *models.decoderStateful;
    // A new state per call, so nothing from an earlier transcription carries over.
    const std::shared_ptr<MLState> state = decoder.makeState();
    const std::int64_t length = promptLength;
    if (length < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    // Capped by both the caller's limit and the room left in the cache. A 300-position prompt with
    // the default 512 leaves min(512, 212) = 212 tokens. A maxNewTokens of zero or less also gives
    // a budget below 1 and the same error.
    const std::int64_t budget = std::min<std::int64_t>(maxNewTokens, Config::maxCacheSeqLen - length);
    if (budget < 1) {
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(length) + " exceeds cache capacity " +
                                              std::to_string(Config::maxCacheSeqLen));
    }
    // Only the first `length` embeddings are used; extra rows are ignored.
    if (initialEmbeddings.size() < static_cast<std::size_t>(length)) {
        throw Qwen3AsrError::generationFailed("Prompt of " + std::to_string(length) + " positions has " +
                                              std::to_string(initialEmbeddings.size()) + " embeddings");
    }
    const auto t0 = Clock::now();
    // Cosines and sines for positions 0..length-1, copied below as flat [length, headDim] arrays.
    const auto [cosines, sines] = rope_.computeRange(0, length);

    auto hidden = floatArray({1, length, static_cast<std::int64_t>(kHidden)});
    float* hiddenValues = hidden->storage<float>().data();
    for (std::int64_t position = 0; position < length; ++position) {
        const std::vector<float>& row = initialEmbeddings[static_cast<std::size_t>(position)];
        // A shorter row leaves the rest of that position as created; a longer one is cut at
        // kHidden.
        std::copy_n(row.begin(), std::min(row.size(), kHidden), hiddenValues + position * kHidden);
    }
    auto prefillCos = floatArray({1, length, static_cast<std::int64_t>(kHeadDim)});
    auto prefillSin = floatArray({1, length, static_cast<std::int64_t>(kHeadDim)});
    std::copy(cosines.begin(), cosines.end(), prefillCos->storage<float>().data());
    std::copy(sines.begin(), sines.end(), prefillSin->storage<float>().data());
    auto causal = floatArray({1, 1, length, length});
    float* mask = causal->storage<float>().data();
    // Only the upper triangle is set to kMasked; the rest stays zero, so position i attends to
    // 0..i. For length 3, row 0 masks columns 1 and 2, row 1 masks column 2, and row 2 masks
    // nothing.
    for (std::int64_t i = 0; i < length; ++i) {
        std::fill(mask + i * length + i + 1, mask + (i + 1) * length, kMasked);
    }

    const auto predict = [&](const std::shared_ptr<MLMultiArray>& hiddenStates,
                             const std::shared_ptr<MLMultiArray>& positionCos,
                             const std::shared_ptr<MLMultiArray>& positionSin,
                             const std::shared_ptr<MLMultiArray>& attentionMask) {
        const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"hidden_states", hiddenStates},
            {"position_cos", positionCos},
            {"position_sin", positionSin},
            {"attention_mask", attentionMask}});
        // Each prediction advances the shared decoder state, so calls must come in position order:
        // the prefill first, then one step per position.
        const std::shared_ptr<MLFeatureProvider> output = decoder.prediction(input, *state);
        const std::shared_ptr<MLMultiArray> logits = outputArray(*output, "logits");
        if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
        constexpr auto vocabulary = static_cast<std::size_t>(Config::vocabSize);
        if (logits->count() < vocabulary) {
            throw Qwen3AsrError::decoderFailed("logits holds " + std::to_string(logits->count()) + " values; " +
                                               std::to_string(vocabulary) + " needed");
        }
        return argmax(*logits, vocabulary);
    };

    // The prefill's logits score the token after the last prompt position, which is the first
    // generated token.
    std::int32_t token = predict(hidden, prefillCos, prefillSin, causal);
    // The prompt-sized input is no longer needed once the prompt positions live in the decoder
    // state.
    hidden.reset();
    // Step inputs are allocated once and overwritten on every step.
    auto stepHidden = floatArray({1, 1, static_cast<std::int64_t>(kHidden)});
    auto stepCos = floatArray({1, 1, static_cast<std::int64_t>(kHeadDim)});
    auto stepSin = floatArray({1, 1, static_cast<std::int64_t>(kHeadDim)});
    std::vector<std::int32_t> tokens;
    const bool ended = Config::isEndToken(token);
    // End tokens are never stored in the result.
    if (!ended) tokens.push_back(token);
    logger().debug("Prefill: " + fixedDecimalText(seconds(t0, Clock::now()), 4) + "s for " + std::to_string(length) +
                   " tokens");
    if (ended) return tokens;

    const auto t2 = Clock::now();
    std::int64_t position = length;
    // The prefill already used one token of the budget, so at most budget - 1 steps follow. In the
    // 212 example the last step is at position 300 + 210 = 510, with a mask of 511 columns.
    for (std::int64_t remaining = budget - 1; remaining > 0; --remaining) {
        // `tokens` is non-empty here, so back() is the token just produced, fed back as the next
        // input.
        models.embeddingWeights->copyEmbedding(tokens.back(), stepHidden->storage<float>());
        rope_.fill(position, stepCos->storage<float>().data(), stepSin->storage<float>().data());
        // A fresh mask is made each step and left at zero, so the new position sees all position +
        // 1 positions, itself included.
        auto stepMask = floatArray({1, 1, 1, position + 1});
        ++position;
        token = predict(stepHidden, stepCos, stepSin, stepMask);
        if (Config::isEndToken(token)) break;
        tokens.push_back(token);
    }
    const double decoding = seconds(t2, Clock::now());
    logger().debug("Decode: " + fixedDecimalText(decoding, 4) + "s for " + std::to_string(tokens.size()) +
                   " tokens (" + fixedDecimalText(decoding / static_cast<double>(tokens.size()) * 1000.0, 1) +
                   "ms/tok)");
    return tokens;
}

// MARK: - Text

std::string Qwen3AsrManager::decodeTokens(std::span<const std::int32_t> tokens, const Qwen3Vocabulary& vocabulary) {
    // Everything up to and including the first transcript marker is dropped; without a marker all
    // tokens are decoded.
    const auto marker = std::find(tokens.begin(), tokens.end(), Config::asrTextTokenId);
    if (marker != tokens.end()) tokens = tokens.subspan(static_cast<std::size_t>(marker - tokens.begin()) + 1);
    std::string joined;
    for (const std::int32_t id : tokens) {
        // Ids missing from the vocabulary are skipped.
        if (const auto piece = vocabulary.find(id); piece != vocabulary.end()) joined += piece->second;
    }
    const std::unordered_map<char32_t, std::uint8_t>& byteOf = bpeUnicodeToByte();
    std::string bytes;
    // Each scalar of the joined pieces maps back to one byte; scalars outside the byte-level
    // alphabet are dropped.
    for (const char32_t scalar : UnicodeText::scalars(joined)) {
        const auto byte = byteOf.find(scalar);
        if (byte != byteOf.end()) bytes.push_back(static_cast<char>(byte->second));
    }
    // Generation may stop inside a character: that tail is dropped; anything else ill-formed becomes U+FFFD.
    bytes.resize(bytes.size() - incompleteTailLength(bytes));
    const std::string text = UnicodeText::validUTF8(bytes);
    // Leading and trailing white space is removed from the result.
    return std::string(UnicodeText::trimmed(text, UnicodeText::isWhiteSpace));
}

}  // namespace sonoscribe
