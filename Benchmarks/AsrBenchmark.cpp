// Runs full-size synthetic model sets (the published sizes, random weights) through the recognisers' real code
// paths. Parakeet TDT v3 (0.6B), per weight format: seconds per 15 s window and its real-time factor, a 60 s file,
// load time, and resident memory next to the weights' bytes. The English Nemotron streaming recogniser (8-bit
// encoder), per chunk size: processing time per chunk as a fraction of the chunk's duration. Each time is taken
// in rounds beside the figures it is judged by: on the runtime's threads against OpenBLAS alone on the same
// products (its own threads, or split over the runtime's pool), pinned to one thread against one-thread sgemm,
// and against the memory limit (reading the weights once as stored); the same for one decoder and one joint call,
// the work of an emitted token. On a busy machine the one-thread and memory-limit ratios hold best.
//
//     tallowin-asr-benchmark [--cache DIR] [--formats float32,float16,int8] [--chunks 2240,1120,560]
//                            [--iterations N] [--windows-only] [--busy N] [--threads N]
//
// An empty list skips that recogniser; --windows-only times Parakeet's 15 s windows alone (for profiling);
// --busy N spins N threads of its own beside the measured work for the whole run; --threads N fixes the runtime's
// pool at N threads (the caller included), whose width otherwise follows contention.
// The bundles are written once into DIR (default $XDG_CACHE_HOME/tallowin-benchmarks), so later runs start at
// once; a Parakeet format needs about 2.5 GB (float32), 1.3 GB (float16) or 0.7 GB (int8) there, a Nemotron
// chunk size 0.7 GB.

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "BenchmarkSupport.hpp"
#include "TransducerModels.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/PCMFileWriter.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonoscribe/Repo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowin::benchmark;
using sonoscribe::MLModel;

// Wraps a loaded model and adds up its predictions and their time.
class TimedModel final : public MLModel {
public:
    // The wrapper takes the inner model's description and configuration, so it stands wherever the
    // inner model stood, and it forwards every prediction to that model. `inner` must not be null,
    // since it is dereferenced here before it is stored.
    explicit TimedModel(std::shared_ptr<MLModel> inner)
        : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

    // Called before each timed window or chunk, so that calls() and seconds() afterwards cover
    // that piece of work alone.
    void reset() {
        calls_ = 0;
        nanoseconds_ = 0;
    }
    std::int64_t calls() const { return calls_; }
    double seconds() const { return static_cast<double>(nanoseconds_) * 1e-9; }

protected:
    // Each prediction made through the wrapper is timed around the inner model's prediction alone.
    // The counters are atomics behind a const method, so calls from several threads at once add up
    // without losing counts.
    std::shared_ptr<sonoscribe::MLFeatureProvider> run(const sonoscribe::MLFeatureProvider& input,
                                                       const sonoscribe::MLPredictionOptions& options) const override {
        const auto start = Clock::now();
        auto output = inner_->prediction(input, options);
        ++calls_;
        // Overlapping calls on several threads each add their own elapsed time, so the sum can be
        // more than the wall time of the work.
        nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return output;
    }

private:
    std::shared_ptr<MLModel> inner_;
    mutable std::atomic<std::int64_t> calls_{0};
    mutable std::atomic<std::int64_t> nanoseconds_{0};
};

// Swaps the model in `field` (such as models.encoder) for a timing wrapper around it, so that
// whoever reads the field afterwards goes through the wrapper. It returns the wrapper so its
// counters can be read. It has to run before the field is handed on: runFormat wraps all four
// models before manager.loadModels(models).
std::shared_ptr<TimedModel> timed(std::shared_ptr<MLModel>& field) {
    auto wrapper = std::make_shared<TimedModel>(field);
    field = wrapper;
    return wrapper;
}

// Speech-like level noise: the recogniser does not care what it hears, only how long it is.
std::vector<float> noise(std::int64_t samples, unsigned seed) {
    // The fixed seed gives the same samples on every run, normally distributed with a standard
    // deviation of 0.1.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> values(static_cast<std::size_t>(samples));
    for (float& v : values) v = normal(random);
    return values;
}

// Writes the file once per length into the cache at 16 kHz. The samples go to a ".partial" name
// first and are renamed when complete, so an interrupted write never leaves a file that the
// exists() check would accept on a later run.
fs::path noiseFile(const fs::path& cache, std::int64_t seconds) {
    const fs::path file = cache / ("noise-" + std::to_string(seconds) + "s.wav");
    if (!fs::exists(file)) {
        const fs::path partial = file.string() + ".partial";
        const std::vector<float> samples = noise(seconds * 16000, 7);
        sonoscribe::PCMFileWriter writer(partial, 16000.0, 16000);
        writer.write(samples.data(), samples.size());
        writer.close();
        fs::rename(partial, file);
    }
    return file;
}

// Repeats each product `calls` times by scaling its count. For example, a product with count 2 and
// 40 calls becomes count 80.
std::vector<Product> times(const std::vector<Product>& products, std::int64_t calls) {
    std::vector<Product> repeated = products;
    for (Product& p : repeated) p.count *= calls;
    return repeated;
}

void append(std::vector<Product>& to, const std::vector<Product>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Splits on commas. An empty text gives no formats, so the Parakeet runs are skipped. Any other
// name, including an empty element as in "float32,,int8", throws, and main reports that and exits
// with 1.
std::vector<WeightFormat> parseFormats(const std::string& text) {
    std::vector<WeightFormat> formats;
    std::istringstream list(text);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name == "float32") formats.push_back(WeightFormat::float32);
        else if (name == "float16") formats.push_back(WeightFormat::float16);
        else if (name == "int8") formats.push_back(WeightFormat::int8);
        else throw std::invalid_argument("unknown format \"" + name + "\" (float32, float16, int8)");
    }
    return formats;
}

// Bytes of the weights that `products` read once, as stored (one weight per row of n and column of k).
std::int64_t productWeightBytes(const std::vector<Product>& products, WeightFormat format) {
    // Bytes per weight: 4, 2, or 1 for int8. For example, n = 1024, k = 640, count 2 in float16
    // gives 1024·640·2·2 = 2,621,440 bytes.
    const std::int64_t width = format == WeightFormat::float32 ? 4 : format == WeightFormat::float16 ? 2 : 1;
    std::int64_t bytes = 0;
    for (const Product& p : products) bytes += p.n * p.k * p.count * width;
    return bytes;
}

// One decoder and one joint call, the work of an emitted token, on the runtime's threads and on one, against
// reading their weights once.
void printTokenStep(const Figures& figures, double pooled, double single) {
    // The memory limit is the median time to read the decoder and joint weights once on the
    // runtime's threads, and the last figure is the pooled time divided by it.
    std::printf("  decoder + joint per emitted token: %.3f ms on the runtime's threads, %.3f ms on one; memory limit "
                "%.3f ms (%.1f MB of their weights as stored): %.1f x it\n",
                pooled * 1e3, single * 1e3, figures.partLimit.median() * 1e3, megabytes(figures.partBytes),
                pooled / figures.partLimit.median());
}

// Uses the cached model set when its record is there, and writes it otherwise. It then measures
// the load, one warm-up window, `iterations` rounds of every figure, the 60 s file with its
// memory, and finally a second load of the same files.
void runFormat(const fs::path& cache, WeightFormat format, int iterations, int threads, bool windowsOnly) {
    using sonoscribe::AsrModelVersion;
    const fs::path folder = cache / (std::string("parakeet-") + weightFormatName(format)) /
                            sonoscribe::Repo(sonoscribe::Repo::parakeetV3).folderName();
    std::printf("\n== Parakeet TDT v3, 0.6B size, %s weights ==\n", weightFormatName(format));
    // When no record is read back, the set is written, and the record that writing returns is used
    // in the same way.
    std::optional<ModelSetRecord> products = readModelSetRecord(folder);
    if (!products) {
        std::printf("writing the model set into %s ...\n", folder.string().c_str());
        std::fflush(stdout);
        const auto start = Clock::now();
        products = writeParakeetModels(folder, format);
        std::printf("written in %.1f s\n", secondsSince(start));
    }

    // The process's resident memory before loading. It is the base for both the load figure and
    // the peak figure.
    const std::int64_t before = residentBytes();
    const auto loadStart = Clock::now();
    sonoscribe::AsrModels models = sonoscribe::AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    const double loadTime = secondsSince(loadStart);
    const std::int64_t loaded = residentBytes() - before;
    // The models are wrapped after loading but before the manager gets them, so that the manager's
    // calls are timed.
    const auto preprocessor = timed(models.preprocessor);
    const auto encoder = timed(models.encoder);
    const auto decoder = timed(models.decoder);
    const auto joint = timed(models.joint);
    const std::vector<TimedModel*> all{preprocessor.get(), encoder.get(), decoder.get(), joint.get()};

    sonoscribe::AsrManager manager;
    manager.loadModels(models);
    // One window of noise with seed 11. Every round transcribes this same window.
    const std::vector<float> window = noise(ModelSize::windowSamples, 11);
    std::size_t tokens = 0;
    // Adds the window's time to `times` and each model's to `modelSeconds`.
    const auto transcribeWindow = [&](Timings& times, std::vector<double>& modelSeconds) {
        for (TimedModel* model : all) model->reset();
        const auto start = Clock::now();
        sonoscribe::TdtDecoderState state = sonoscribe::TdtDecoderState::make(manager.decoderLayerCount());
        // A result without token timings counts as zero tokens.
        tokens = manager.transcribe(window, state).tokenTimings.value_or(std::vector<sonoscribe::TokenTiming>{}).size();
        times.seconds.push_back(secondsSince(start));
        modelSeconds.resize(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) modelSeconds[i] += all[i]->seconds();
    };
    Timings warmUp;
    std::vector<double> pooledModels, singleModels, ignored;
    // This first window's time is printed as the first window after loading. Its decoder and joint
    // call counts are taken as the calls of every window, and they scale the per-call products
    // below.
    transcribeWindow(warmUp, ignored);  // buffers, caches
    const std::int64_t decoderCalls = decoder->calls();
    const std::int64_t jointCalls = joint->calls();

    // Profiling mode times only the windows: there are no sgemm or memory-limit rounds and no 60 s
    // file. Main keeps iterations at 1 or more, so pooledModels has been sized to four entries by
    // the time it is printed.
    if (windowsOnly) {
        Timings windows;
        for (int i = 0; i < iterations; ++i) transcribeWindow(windows, pooledModels);
        std::printf("15 s window: %.3f s (best %.3f), preprocessor %.3f s, encoder %.3f s, decoder %.3f s, "
                    "joint %.3f s\n",
                    windows.median(), windows.best(), pooledModels[0] / iterations, pooledModels[1] / iterations,
                    pooledModels[2] / iterations, pooledModels[3] / iterations);
        return;
    }
    // The preprocessor and encoder run once per window, and the decoder and joint once per call.
    // So the window's products are the first two as they stand, plus the last two repeated by the
    // warm-up's call counts.
    std::vector<Product> windowProducts = products->preprocessor;
    append(windowProducts, products->encoder);
    append(windowProducts, times(products->decoder, decoderCalls));
    append(windowProducts, times(products->joint, jointCalls));
    // One decoder call and one joint call, not repeated, form the part whose weights give the
    // token-step memory limit.
    std::vector<Product> tokenProducts = products->decoder;
    append(tokenProducts, products->joint);

    {
        Figures figures;
        // The one-thread rounds add their per-model seconds to singleModels, and the pooled rounds
        // add theirs to pooledModels.
        figures.measure(iterations, threads, windowProducts, products->weightBytes,
                        productWeightBytes(tokenProducts, format), [&](Timings& times, bool oneThread) {
                            transcribeWindow(times, oneThread ? singleModels : pooledModels);
                        });
        // The seconds per call of one model are the sum over the rounds, divided by the rounds,
        // divided by the warm-up's calls per window. The count is taken as at least 1, so a window
        // without calls divides by one. For example, 0.8 s over 5 rounds with 40 calls gives 4 ms.
        const auto perCall = [&](const std::vector<double>& sums, std::size_t model, std::int64_t calls) {
            return sums[model] / iterations / static_cast<double>(std::max<std::int64_t>(calls, 1));
        };
        std::printf("threads: %d, rounds: %d (median)\n", threads, iterations);
        std::printf("15 s window: %zu tokens, %lld decoder and %lld joint calls; weights %.0f MB as stored, "
                    "memory limit %.3f s (reading them once on %d threads); the first window after loading took "
                    "%.3f s\n",
                    tokens, static_cast<long long>(decoderCalls), static_cast<long long>(jointCalls),
                    megabytes(products->weightBytes), figures.limit.median(), threads, warmUp.seconds[0]);
        figures.print("window", threads, 15.0);
        std::printf("  per window on %d threads / one: preprocessor %.3f / %.3f s, encoder %.3f / %.3f s, decoder "
                    "%.3f / %.3f s, joint %.3f / %.3f s\n",
                    threads, pooledModels[0] / iterations, singleModels[0] / iterations, pooledModels[1] / iterations,
                    singleModels[1] / iterations, pooledModels[2] / iterations, singleModels[2] / iterations,
                    pooledModels[3] / iterations, singleModels[3] / iterations);
        // Indices 2 and 3 are the decoder and the joint, in the order of `all`.
        printTokenStep(figures, perCall(pooledModels, 2, decoderCalls) + perCall(pooledModels, 3, jointCalls),
                               perCall(singleModels, 2, decoderCalls) + perCall(singleModels, 3, jointCalls));
        std::printf("  runtime's pool: %s\n", poolWidth().c_str());
    }

    // Peak memory of the 60 s file alone (its parallel chunk workers), after the buffers above are gone.
    const fs::path file = noiseFile(cache, 60);
    // What the rounds above allocated and freed goes back to the system, so that it is not counted as the
    // recogniser's.
    malloc_trim(0);
    // From here the kernel's high-water mark starts again, so the peak read after the file belongs
    // to this transcription. That peak is still measured from `before`, so it includes the loaded
    // weights.
    resetPeakResident();
    // Own memory is RssAnon. The rest of the resident total is counted as pages of mapped files.
    const ResidentSampler::Sample start{ownResidentBytes(), residentBytes() - ownResidentBytes()};
    ResidentSampler::Sample sampled;
    const auto fileStart = Clock::now();
    {
        // The sampler lives only inside this scope. Its destructor stops and joins its thread when
        // the transcription ends, and the peak is read just before that.
        ResidentSampler sampler;
        sonoscribe::TdtDecoderState state = sonoscribe::TdtDecoderState::make(manager.decoderLayerCount());
        manager.transcribe(file, state);
        sampled = sampler.peak();
    }
    const double fileTime = secondsSince(fileStart);
    // Measured from before loading, so it can be compared with the size of the weights, as printed
    // below.
    const std::int64_t peak = peakResidentBytes() - before;

    // A second recogniser of the same files: its weights come from the first one's.
    const std::int64_t beforeSecond = residentBytes();
    const std::int64_t ownBeforeSecond = ownResidentBytes();
    // `second` stays alive until the function returns, so its memory is still resident when the
    // differences are taken.
    const sonoscribe::AsrModels second = sonoscribe::AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    // The part of secondBytes beyond secondOwnBytes is pages of the weight files that were already
    // resident.
    const std::int64_t secondBytes = residentBytes() - beforeSecond;
    const std::int64_t secondOwnBytes = ownResidentBytes() - ownBeforeSecond;

    std::printf("60 s file: %.3f s, real-time factor %.3f\n", fileTime, fileTime / 60.0);
    std::printf("  resident at its start: own %.0f MB, mapped %.0f MB; at its sampled peak: own %.0f MB, mapped "
                "%.0f MB (of the process, whose resident memory before loading was %.0f MB)\n",
                megabytes(start.own), megabytes(start.mapped), megabytes(sampled.own), megabytes(sampled.mapped),
                megabytes(before));
    std::printf("load: %.2f s; resident after load +%.0f MB, peak while transcribing the file +%.0f MB (%.2f x "
                "the weights); a second recogniser of the same files +%.0f MB, of which +%.0f MB its own (the rest "
                "pages of the mapped weight files, shared)\n",
                loadTime, megabytes(loaded), megabytes(peak),
                static_cast<double>(peak) / static_cast<double>(products->weightBytes), megabytes(secondBytes),
                megabytes(secondOwnBytes));
    std::fflush(stdout);
}

// Each comma-separated value is read with atoll and must be accepted by fromRawValue, or the call
// throws. An empty text gives no sizes, so the Nemotron runs are skipped.
std::vector<sonoscribe::NemotronChunkSize> parseChunkSizes(const std::string& text) {
    std::vector<sonoscribe::NemotronChunkSize> sizes;
    std::istringstream list(text);
    std::string name;
    while (std::getline(list, name, ',')) {
        const auto size = sonoscribe::NemotronChunkSize::fromRawValue(std::atoll(name.c_str()));
        if (!size) throw std::invalid_argument("unknown chunk size \"" + name + "\" (2240, 1120, 560)");
        sizes.push_back(*size);
    }
    return sizes;
}

void runNemotron(const fs::path& cache, sonoscribe::NemotronChunkSize size, int iterations, int threads) {
    // Taken as 10 ms per mel frame and 160 samples per frame at 16 kHz. For example, 2240 ms gives
    // 224 frames, and 224·160 = 35,840 samples, which is 2.24 s.
    const std::int64_t chunkMelFrames = size.rawValue() / 10;
    const double chunkSeconds = static_cast<double>(size.rawValue()) / 1000.0;
    const fs::path folder = cache / "nemotron-en" / size.subdirectory();
    std::printf("\n== Nemotron English streaming, 0.6B size, %lld ms chunks, int8 encoder ==\n",
                static_cast<long long>(size.rawValue()));
    std::optional<ModelSetRecord> products = readModelSetRecord(folder);
    if (!products) {
        std::printf("writing the model folder into %s ...\n", folder.string().c_str());
        std::fflush(stdout);
        const auto start = Clock::now();
        products = writeNemotronModels(folder, chunkMelFrames);
        std::printf("written in %.1f s\n", secondsSince(start));
    }
    const std::int64_t before = residentBytes();
    sonoscribe::StreamingNemotronAsrManager manager(std::nullopt, size);
    std::map<std::string, std::shared_ptr<TimedModel>> models;
    // Each model that the manager loads through this loader is wrapped, and the wrapper is kept
    // under its bundle's file name so timeChunk can find it by the names below. The loader must be
    // set before loadModels.
    manager.setModelLoader([&models](const fs::path& bundle, const sonoscribe::MLModelConfiguration& configuration) {
        std::shared_ptr<MLModel> model = MLModel::load(bundle, configuration);
        auto wrapper = std::make_shared<TimedModel>(model);
        models[bundle.filename().string()] = wrapper;
        return std::shared_ptr<MLModel>(wrapper);
    });
    const auto loadStart = Clock::now();
    manager.loadModels(folder);
    const double loadTime = secondsSince(loadStart);
    const std::int64_t loaded = residentBytes() - before;

    // Enough audio for 2·iterations + 1 chunks: one warm-up chunk, plus one pooled and one
    // one-thread chunk per round of measure. Each feed takes the next chunk, so feed may be called
    // at most that many times.
    const std::vector<float> audio = noise(chunkMelFrames * 160 * (2 * iterations + 1), 13);
    const auto chunkSamples = static_cast<std::uint32_t>(chunkMelFrames * 160);
    int next = 0;
    // Each call takes the next chunk of `audio`, appends it, and processes what is buffered, so
    // the chunk's whole processing falls inside the span that timeChunk times.
    const auto feed = [&] {
        auto buffer = sonoscribe::PCMBuffer::wrapping(
            sonoscribe::AudioFormat::float32(16000.0, 1), chunkSamples,
            {const_cast<float*>(audio.data() + static_cast<std::size_t>(next++) * chunkSamples)});
        manager.appendAudio(buffer);
        manager.processBufferedAudio();
    };
    // These must match the bundle file names the loader saw. models.at throws for a name that was
    // not loaded.
    const char* const names[] = {"preprocessor.mlmodelc", "encoder_int8.mlmodelc", "decoder.mlmodelc",
                                 "joint.mlmodelc"};
    // Seconds and call counts per model, summed over rounds and indexed in the order of `names`.
    struct Calls {
        std::vector<double> seconds = std::vector<double>(4);
        std::vector<std::int64_t> calls = std::vector<std::int64_t>(4);
    };
    const auto timeChunk = [&](Timings& times, Calls& sums) {
        for (auto& [name, model] : models) model->reset();
        const auto start = Clock::now();
        feed();
        times.seconds.push_back(secondsSince(start));
        for (std::size_t i = 0; i < 4; ++i) {
            sums.seconds[i] += models.at(names[i])->seconds();
            sums.calls[i] += models.at(names[i])->calls();
        }
    };
    Timings warmUp;
    Calls ignored, pooledCalls, singleCalls;
    // The warm-up chunk's decoder and joint calls, taken as at least 1, stand for every chunk when
    // its products are scaled.
    timeChunk(warmUp, ignored);
    std::vector<Product> chunkProducts = products->preprocessor;
    append(chunkProducts, products->encoder);
    append(chunkProducts, times(products->decoder, std::max<std::int64_t>(1, ignored.calls[2])));
    append(chunkProducts, times(products->joint, std::max<std::int64_t>(1, ignored.calls[3])));
    std::vector<Product> tokenProducts = products->decoder;
    append(tokenProducts, products->joint);

    Figures figures;
    // Token-step weights are counted at 4 bytes each, as float32.
    figures.measure(iterations, threads, chunkProducts, products->weightBytes,
                    productWeightBytes(tokenProducts, WeightFormat::float32),
                    [&](Timings& times, bool oneThread) { timeChunk(times, oneThread ? singleCalls : pooledCalls); });
    // Unlike runFormat, this divides by the calls actually counted over the rounds, not by the
    // warm-up's counts.
    const auto perCall = [](const Calls& sums, std::size_t model) {
        return sums.seconds[model] / static_cast<double>(std::max<std::int64_t>(sums.calls[model], 1));
    };
    const auto perChunk = [iterations](const Calls& sums, std::size_t model) { return sums.seconds[model] / iterations; };
    // The calls per chunk are the pooled rounds' totals divided by the rounds, rounded down as
    // integers.
    std::printf("threads: %d, rounds: %d (median); per chunk %lld decoder and %lld joint calls; weights %.0f MB as "
                "stored, memory limit %.3f s (reading them once on %d threads)\n",
                threads, iterations, static_cast<long long>(pooledCalls.calls[2] / iterations),
                static_cast<long long>(pooledCalls.calls[3] / iterations), megabytes(products->weightBytes),
                figures.limit.median(), threads);
    figures.print("chunk", threads, chunkSeconds);
    std::printf("  per chunk on %d threads / one: preprocessor %.3f / %.3f s, encoder %.3f / %.3f s, decoder %.3f / "
                "%.3f s, joint %.3f / %.3f s\n",
                threads, perChunk(pooledCalls, 0), perChunk(singleCalls, 0), perChunk(pooledCalls, 1),
                perChunk(singleCalls, 1), perChunk(pooledCalls, 2), perChunk(singleCalls, 2),
                perChunk(pooledCalls, 3), perChunk(singleCalls, 3));
    printTokenStep(figures, perCall(pooledCalls, 2) + perCall(pooledCalls, 3),
                           perCall(singleCalls, 2) + perCall(singleCalls, 3));
    std::printf("  runtime's pool: %s\n", poolWidth().c_str());
    std::printf("load: %.2f s; resident after load +%.0f MB\n", loadTime, megabytes(loaded));
    std::fflush(stdout);
}

}  // namespace

// An unknown option, or an option with no value after it, prints the usage and returns 2.
// Iterations are kept at 1 or more and busy threads at 0 or more.
int main(int argc, char** argv) {
    std::string cache;
    std::string formats = "float32,float16,int8";
    std::string chunkSizes = "2240,1120,560";
    int iterations = 5;
    bool windowsOnly = false;
    int busy = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--cache" && i + 1 < argc) {
            cache = argv[++i];
        } else if (argument == "--formats" && i + 1 < argc) {
            formats = argv[++i];
        } else if (argument == "--chunks" && i + 1 < argc) {
            chunkSizes = argv[++i];
        } else if (argument == "--iterations" && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--windows-only") {
            windowsOnly = true;
        } else if (argument == "--busy" && i + 1 < argc) {
            busy = std::max(0, std::atoi(argv[++i]));
        } else if (argument == "--threads" && i + 1 < argc) {
            // Applied at once while parsing, so the pool width read below already reflects it.
            fixPoolThreads(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cache DIR] [--formats float32,float16,int8] [--chunks 2240,1120,560] "
                         "[--iterations N] [--windows-only] [--busy N] [--threads N]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        const fs::path folder = cacheFolder(cache);
        fs::create_directories(folder);
        // Read once, this width is the thread count given to OpenBLAS's own-thread rounds and to
        // the memory-limit rounds.
        const auto threads = static_cast<int>(sonoscribe::mil::ThreadPool::shared().concurrency());
        std::printf("bundles in %s\n", folder.string().c_str());
        printLoad("start", busy);
        // The spinning threads start after the first load line is printed and run until the try
        // block ends, through every recogniser's run.
        const BusyThreads spinning(busy);
        for (WeightFormat format : parseFormats(formats)) runFormat(folder, format, iterations, threads, windowsOnly);
        if (!windowsOnly) {
            // Nemotron gets four times the rounds; for example, 5 iterations become 20 rounds and
            // 41 chunks of audio.
            for (const auto size : parseChunkSizes(chunkSizes)) runNemotron(folder, size, 4 * iterations, threads);
        }
        printLoad("end", busy);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        // Any exception from parsing, writing, loading or transcribing ends the run with exit code
        // 1.
        return 1;
    }
    return 0;
}
