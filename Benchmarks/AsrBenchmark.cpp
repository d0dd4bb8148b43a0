// Runs a full-size synthetic Parakeet TDT v3 model set (the published size of the 0.6B model, random weights)
// through the recogniser's real code path and prints, per weight format: seconds per 15 s window and its
// real-time factor, the time OpenBLAS alone needs for the same matrix products in the same run and their ratio,
// the 60 s file, load time, and peak resident memory next to the weights' bytes.
//
//     tallowin-asr-benchmark [--cache DIR] [--formats float32,float16,int8] [--iterations N] [--windows-only]
//
// --windows-only times the 15 s windows alone (for profiling the model runtime).
//
// The bundles are written once into DIR (default $XDG_CACHE_HOME/tallowin-benchmarks), so later runs start at
// once; a format needs about 2.5 GB (float32), 1.3 GB (float16) or 0.7 GB (int8) there.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "BenchmarkSupport.hpp"
#include "ParakeetModels.hpp"
#include "Platform/Audio/PCMFileWriter.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/Repo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowin::benchmark;
using sonoscribe::MLModel;

// Wraps a loaded model and adds up its predictions and their time.
class TimedModel final : public MLModel {
public:
    explicit TimedModel(std::shared_ptr<MLModel> inner)
        : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

    void reset() {
        calls_ = 0;
        nanoseconds_ = 0;
    }
    std::int64_t calls() const { return calls_; }
    double seconds() const { return static_cast<double>(nanoseconds_) * 1e-9; }

protected:
    std::shared_ptr<sonoscribe::MLFeatureProvider> run(const sonoscribe::MLFeatureProvider& input,
                                                       const sonoscribe::MLPredictionOptions& options) const override {
        const auto start = Clock::now();
        auto output = inner_->prediction(input, options);
        ++calls_;
        nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return output;
    }

private:
    std::shared_ptr<MLModel> inner_;
    mutable std::atomic<std::int64_t> calls_{0};
    mutable std::atomic<std::int64_t> nanoseconds_{0};
};

std::shared_ptr<TimedModel> timed(std::shared_ptr<MLModel>& field) {
    auto wrapper = std::make_shared<TimedModel>(field);
    field = wrapper;
    return wrapper;
}

// Speech-like level noise: the recogniser does not care what it hears, only how long it is.
std::vector<float> noise(std::int64_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> values(static_cast<std::size_t>(samples));
    for (float& v : values) v = normal(random);
    return values;
}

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

std::vector<Product> times(const std::vector<Product>& products, std::int64_t calls) {
    std::vector<Product> repeated = products;
    for (Product& p : repeated) p.count *= calls;
    return repeated;
}

void append(std::vector<Product>& to, const std::vector<Product>& more) { to.insert(to.end(), more.begin(), more.end()); }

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

void runFormat(const fs::path& cache, WeightFormat format, int iterations, int threads, bool windowsOnly) {
    using sonoscribe::AsrModelVersion;
    const fs::path folder = cache / (std::string("parakeet-") + weightFormatName(format)) /
                            sonoscribe::Repo(sonoscribe::Repo::parakeetV3).folderName();
    std::printf("\n== Parakeet TDT v3, 0.6B size, %s weights ==\n", weightFormatName(format));
    std::optional<ParakeetProducts> products = readParakeetProducts(folder);
    if (!products) {
        std::printf("writing the model set into %s ...\n", folder.string().c_str());
        std::fflush(stdout);
        const auto start = Clock::now();
        products = writeParakeetModels(folder, format);
        std::printf("written in %.1f s\n", secondsSince(start));
    }

    resetPeakResident();
    const std::int64_t before = residentBytes();
    const auto loadStart = Clock::now();
    sonoscribe::AsrModels models = sonoscribe::AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    const double loadTime = secondsSince(loadStart);
    const std::int64_t loaded = residentBytes() - before;
    const auto preprocessor = timed(models.preprocessor);
    const auto encoder = timed(models.encoder);
    const auto decoder = timed(models.decoder);
    const auto joint = timed(models.joint);
    const std::vector<TimedModel*> all{preprocessor.get(), encoder.get(), decoder.get(), joint.get()};

    sonoscribe::AsrManager manager;
    manager.loadModels(models);
    const std::vector<float> window = noise(ParakeetSize::windowSamples, 11);
    std::size_t tokens = 0;
    const auto transcribeWindow = [&] {
        sonoscribe::TdtDecoderState state = sonoscribe::TdtDecoderState::make(manager.decoderLayerCount());
        tokens = manager.transcribe(window, state).tokenTimings.value_or(std::vector<sonoscribe::TokenTiming>{}).size();
    };
    transcribeWindow();  // warm-up: buffers, caches
    for (TimedModel* model : all) model->reset();
    Timings windows;
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        transcribeWindow();
        windows.seconds.push_back(secondsSince(start));
    }
    std::vector<double> modelSeconds;
    for (const TimedModel* model : all) modelSeconds.push_back(model->seconds() / iterations);
    const std::int64_t decoderCalls = decoder->calls() / iterations;
    const std::int64_t jointCalls = joint->calls() / iterations;

    if (windowsOnly) {
        std::printf("15 s window: %.3f s (best %.3f), preprocessor %.3f s, encoder %.3f s, decoder %.3f s, joint %.3f s\n",
                    windows.median(), windows.best(), modelSeconds[0], modelSeconds[1], modelSeconds[2],
                    modelSeconds[3]);
        return;
    }
    std::vector<Product> windowProducts = products->preprocessor;
    append(windowProducts, products->encoder);
    append(windowProducts, times(products->decoder, decoderCalls));
    append(windowProducts, times(products->joint, jointCalls));
    const SgemmTimes sgemm = sgemmSeconds(windowProducts, std::max(3, iterations / 2), threads);
    const double windowTime = windows.median();

    const fs::path file = noiseFile(cache, 60);
    const auto fileStart = Clock::now();
    {
        sonoscribe::TdtDecoderState state = sonoscribe::TdtDecoderState::make(manager.decoderLayerCount());
        manager.transcribe(file, state);
    }
    const double fileTime = secondsSince(fileStart);
    const std::int64_t peak = peakResidentBytes() - before;

    // A second recogniser of the same files: its weights come from the first one's.
    const std::int64_t beforeSecond = residentBytes();
    const sonoscribe::AsrModels second = sonoscribe::AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    const std::int64_t secondBytes = residentBytes() - beforeSecond;

    std::printf("threads: %d, iterations: %d (median)\n", threads, iterations);
    std::printf("15 s window: %.3f s (best %.3f), real-time factor %.3f, %zu tokens, %lld decoder and %lld joint calls\n",
                windowTime, windows.best(), windowTime / 15.0, tokens, static_cast<long long>(decoderCalls),
                static_cast<long long>(jointCalls));
    std::printf("  preprocessor %.3f s, encoder %.3f s, decoder %.3f s, joint %.3f s\n", modelSeconds[0],
                modelSeconds[1], modelSeconds[2], modelSeconds[3]);
    std::printf("  sgemm alone, the same products: %.3f s on %d OpenBLAS threads, %.3f s on one, %.3f s over the "
                "runtime's pool (%.1f GFLOP)\n",
                sgemm.ownThreads, threads, sgemm.oneThread, sgemm.runtimePool, totalFlops(windowProducts) * 1e-9);
    std::printf("  window over the best sgemm time: %.2f\n", windowTime / sgemm.best());
    std::printf("60 s file: %.3f s, real-time factor %.3f\n", fileTime, fileTime / 60.0);
    std::printf("load: %.2f s; weights %.0f MB as stored; resident after load +%.0f MB, peak while transcribing "
                "+%.0f MB (%.2f x the weights); a second recogniser of the same files +%.0f MB\n",
                loadTime, megabytes(products->weightBytes), megabytes(loaded), megabytes(peak),
                static_cast<double>(peak) / static_cast<double>(products->weightBytes), megabytes(secondBytes));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cache;
    std::string formats = "float32,float16,int8";
    int iterations = 5;
    bool windowsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--cache" && i + 1 < argc) {
            cache = argv[++i];
        } else if (argument == "--formats" && i + 1 < argc) {
            formats = argv[++i];
        } else if (argument == "--iterations" && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--windows-only") {
            windowsOnly = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cache DIR] [--formats float32,float16,int8] [--iterations N] [--windows-only]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        const fs::path folder = cacheFolder(cache);
        fs::create_directories(folder);
        const auto threads = static_cast<int>(sonoscribe::mil::ThreadPool::shared().concurrency());
        std::printf("bundles in %s\n", folder.string().c_str());
        for (WeightFormat format : parseFormats(formats)) runFormat(folder, format, iterations, threads, windowsOnly);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
