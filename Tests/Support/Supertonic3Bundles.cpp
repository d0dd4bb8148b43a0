/*
 * Writes tiny coded Supertonic3 model bundles through BundleWriter, collects them with an identity
 * unicode indexer and a config into a model folder, puts that folder and generated voice styles on
 * a fake hub, and predicts what the chain speaks for one chunk. Each writer declares the inputs
 * the synthesizer feeds and wires one or two ops whose output follows exactly from those inputs.
 * expectedChunk repeats the same chain by hand in the order the models run: duration from text
 * positions, frame count, noise, estimator passes, vocoder repetition and trimming.
 */
#include "Support/Supertonic3Bundles.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;

namespace {

// Both inputs are fixed at kTextLength (128) positions: ids as int32 [1, 128] and the mask as fp32
// [1, 1, 128].
void textInputs(BundleWriter& model) {
    model.input("text_ids", {"int32", {1, Supertonic3Bundles::kTextLength}});
    model.input("text_mask", {"fp32", {1, 1, Supertonic3Bundles::kTextLength}});
}

// Frames-long input [1, rows, frames]: fixed for a bucket, else 1 to maxFrames.
void framesInput(BundleWriter& model, const std::string& name, std::int64_t rows, std::optional<std::int64_t> bucket,
                 std::int64_t maxFrames) {
    // A bucketed input pins the frame axis to the bucket. Otherwise the default shape has one
    // frame, the first two axes are pinned to 1 and `rows`, and only the frame axis may range from
    // 1 to maxFrames.
    if (bucket) {
        model.input(name, {"fp32", {1, rows, *bucket}});
    } else {
        model.rangeInput(name, {"fp32", {1, rows, 1}}, {{1, 1}, {rows, rows}, {1, maxFrames}});
    }
}

std::vector<double> styleValues(std::int64_t count, int seed) {
    std::vector<double> values;
    // With seed 0, value 0 is (0 − 6) / 16 = −0.375 and value 1 is (7 − 6) / 16 = 0.0625.
    for (std::int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>((i * 7 + seed) % 13 - 6) / 16.0);
    return values;
}

nlohmann::json component(const std::vector<std::int64_t>& dims, int seed) {
    // Nested three deep as the files hold it; shapes of other ranks keep their count in one row per plane.
    const std::int64_t planes = dims.size() == 3 ? dims[0] : 1;
    const std::int64_t rows = dims.size() == 3 ? dims[1] : 1;
    std::int64_t count = 1;
    for (std::int64_t dim : dims) count *= dim;
    // For {1, 50, 256} this gives 1 plane of 50 rows of width 256, and for a rank-2 {1, 256} it
    // gives 1 plane of 1 row of width 256. A zero plane or row count yields width 0, which avoids
    // dividing by zero.
    const std::int64_t width = planes * rows == 0 ? 0 : count / (planes * rows);
    const std::vector<double> values = styleValues(count, seed);
    nlohmann::json data = nlohmann::json::array();
    for (std::int64_t p = 0; p < planes; ++p) {
        nlohmann::json plane = nlohmann::json::array();
        for (std::int64_t r = 0; r < rows; ++r) {
            // Values are laid out row-major, so row r of plane p starts at (p × rows + r) × width.
            const auto begin = values.begin() + (p * rows + r) * width;
            plane.push_back(std::vector<double>(begin, begin + width));
        }
        data.push_back(std::move(plane));
    }
    return {{"data", std::move(data)}, {"dims", dims}, {"type", "float32"}};
}

}  // namespace

void Supertonic3Bundles::writeDurationPredictor(const fs::path& bundle) {
    BundleWriter model;
    textInputs(model);
    model.input("style_dp", {"fp32", {1, 8, 16}});
    model.op("reduce_sum", {{"x", "text_mask"}, {"axes", model.ints({1, 2})}, {"keep_dims", model.boolean(false)}},
             {{"positions", {"fp32", {1}}}});
    model.op("mul", {{"x", "positions"}, {"y", model.scalar("fp32", kSecondsPerPosition)}},
             {{"duration", {"fp32", {1}}}});
    model.output("duration");
    model.write(bundle);
}

void Supertonic3Bundles::writeTextEncoder(const fs::path& bundle) {
    BundleWriter model;
    textInputs(model);
    model.input("style_ttl", {"fp32", {1, 50, 256}});
    // The ids are cast to floats and reshaped to [1, 1, 128], so text_emb carries the ids
    // unchanged.
    model.op("cast", {{"x", "text_ids"}, {"dtype", model.string("fp32")}}, {{"ids", {"fp32", {1, kTextLength}}}});
    model.op("reshape", {{"x", "ids"}, {"shape", model.ints({1, 1, kTextLength})}},
             {{"text_emb", {"fp32", {1, 1, kTextLength}}}});
    model.output("text_emb");
    model.write(bundle);
}

void Supertonic3Bundles::writeVectorEstimator(const fs::path& bundle, std::optional<std::int64_t> bucket,
                                              std::int64_t maxFrames) {
    BundleWriter model;
    framesInput(model, "noisy_latent", kChannels, bucket, maxFrames);
    model.input("text_emb", {"fp32", {1, 1, kTextLength}});
    model.input("style_ttl", {"fp32", {1, 50, 256}});
    framesInput(model, "latent_mask", 1, bucket, maxFrames);
    model.input("text_mask", {"fp32", {1, 1, kTextLength}});
    model.input("current_step", {"fp32", {1}});
    model.input("total_step", {"fp32", {1}});
    // latent_mask [1, 1, frames] broadcasts over all 144 channels, so each call adds one to every
    // frame the mask marks. The output's frame axis is the bucket, or −1 when the estimator is
    // dynamic.
    model.op("add", {{"x", "noisy_latent"}, {"y", "latent_mask"}},
             {{"denoised_latent", {"fp32", {1, kChannels, bucket.value_or(-1)}}}});
    model.output("denoised_latent");
    model.write(bundle);
}

void Supertonic3Bundles::writeVocoder(const fs::path& bundle) {
    BundleWriter model;
    framesInput(model, "latent", kChannels, std::nullopt, kDynamicFrames);
    // Tiling the frame axis 22 times gives [1, 144, 22 L] with each channel row repeated end to
    // end. The row-major flattening then yields channel 0's repeats first, which matches the loop
    // in expectedChunk.
    model.op("tile", {{"x", "latent"}, {"reps", model.ints({1, 1, kVocoderRepeats})}},
             {{"repeated", {"fp32", {1, kChannels, -1}}}});
    model.op("reshape", {{"x", "repeated"}, {"shape", model.ints({1, -1})}}, {{"wav", {"fp32", {1, -1}}}});
    model.output("wav");
    model.write(bundle);
}

fs::path Supertonic3Bundles::writeModelFolder(const fs::path& folder, const std::string& ttsJson) {
    writeTextEncoder(folder / Names::textEncoderFile);
    writeDurationPredictor(folder / Names::durationPredictorFile);
    writeVocoder(folder / Names::vocoderFile);
    writeVectorEstimator(folder / Names::vectorEstimatorFile, std::nullopt);
    // The int8 estimators are real models: one dynamic and one per ANE bucket. int6 and int4 get
    // only a metadata.json holding an empty array.
    writeVectorEstimator(folder / Names::vectorEstimatorFileFor("int8", std::nullopt), std::nullopt);
    for (std::int64_t bucket : Names::aneBuckets) {
        writeVectorEstimator(folder / Names::vectorEstimatorFileFor("int8", bucket), bucket);
    }
    for (const char* quantization : {"int6", "int4"}) {
        tallowin::test::writeFile(folder / Names::vectorEstimatorFileFor(quantization, std::nullopt) / "metadata.json",
                                  "[]");
        for (std::int64_t bucket : Names::aneBuckets) {
            tallowin::test::writeFile(folder / Names::vectorEstimatorFileFor(quantization, bucket) / "metadata.json",
                                      "[]");
        }
    }
    // Maps every scalar from 0 to kIndexerSize − 1 to itself.
    std::vector<std::int64_t> indexer(kIndexerSize);
    for (std::int64_t v = 0; v < kIndexerSize; ++v) indexer[static_cast<std::size_t>(v)] = v;
    tallowin::test::writeFile(folder / Names::unicodeIndexerFile, nlohmann::json(indexer).dump());
    tallowin::test::writeFile(folder / Names::configFile, ttsJson);
    return folder;
}

std::string Supertonic3Bundles::voiceStyleJson(const std::vector<std::int64_t>& ttlDims,
                                               const std::vector<std::int64_t>& dpDims, int seed) {
    // The duration component's seed is offset by 5, so its values differ from the style_ttl values
    // for the same voice.
    return nlohmann::json{{"style_ttl", component(ttlDims, seed)}, {"style_dp", component(dpDims, seed + 5)}}.dump();
}

void Supertonic3Bundles::publish(tallowin::test::FakeModelHub& hub, const fs::path& folder,
                                 const std::vector<std::string>& voices) {
    const std::string repo = Repo(Repo::supertonic3).remotePath();
    hub.addFolder(repo, "", folder);
    int seed = 0;
    // Seeds follow the order of `voices`, so by default M1 gets seed 0 and F2 gets seed 1.
    for (const std::string& voice : voices) {
        hub.addFile(repo, "voice_styles/" + voice + ".json", voiceStyleJson({1, 50, 256}, {1, 8, 16}, seed++));
    }
}

Supertonic3Speech Supertonic3Bundles::expectedChunk(std::int64_t positions, float speed, std::int64_t steps,
                                                    const std::function<float()>& source) {
    const float raw = static_cast<float>(positions) * kSecondsPerPosition;
    // Speeds at or below 0.05 are replaced by 0.05, and the duration never falls below 0.05 s. For
    // example, 20 positions at speed 1 give a raw duration of 1.05 s.
    const float duration = std::max(raw / (speed <= 0.05f ? 0.05f : speed), 0.05f);
    const auto wanted = static_cast<std::int64_t>(duration * 44100.0f);
    // Each frame covers 3072 samples, which is base_chunk_size 512 × chunk_compress_factor 6 of
    // the default configuration, and the division rounds up. For example, 1.05 s gives 46305
    // samples and 16 frames.
    const std::int64_t frames = (wanted + 3071) / 3072;
    std::vector<float> latent(static_cast<std::size_t>(kChannels * frames));
    for (float& value : latent) {
        const float u1 = source();
        const float u2 = source();
        // A Box–Muller draw that takes u1 and then u2 for each value, in that order, to match the
        // synthesizer. u1 is clamped at 0.0001 so the logarithm stays finite.
        value = std::cos(6.2831850f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
        // Each estimator pass adds the all-ones mask, so every value gains exactly `steps`.
        for (std::int64_t pass = 0; pass < steps; ++pass) value += 1.0f;
    }
    std::vector<float> wav;
    for (std::int64_t c = 0; c < kChannels; ++c) {
        const auto row = latent.begin() + c * frames;
        for (std::int64_t r = 0; r < kVocoderRepeats; ++r) wav.insert(wav.end(), row, row + frames);
    }
    // The wav is cut to the predicted samples. In the example, 144 × 22 × 16 = 50688 samples
    // shrink to 46305. The min keeps the size unchanged when the wav is already shorter.
    wav.resize(static_cast<std::size_t>(std::min<std::int64_t>(wanted, static_cast<std::int64_t>(wav.size()))));
    return {std::move(wav), duration};
}

}  // namespace sonoscribe::test
