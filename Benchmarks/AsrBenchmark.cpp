// Runs full-size synthetic model sets (the published sizes, random weights) through the recognisers' real code
// paths. Parakeet TDT v3 (0.6B), per weight format: seconds per 15 s window and its real-time factor, the time
// OpenBLAS alone needs for the same matrix products in the same run and their ratio, a 60 s file, load time, and
// resident memory next to the weights' bytes. The English Nemotron streaming recogniser (8-bit encoder), per chunk
// size: processing time per chunk as a fraction of the chunk's duration, next to sgemm alone.
//
//     tallowin-asr-benchmark [--cache DIR] [--formats float32,float16,int8] [--chunks 2240,1120,560]
//                            [--iterations N] [--windows-only]
//
// An empty list skips that recogniser; --windows-only times Parakeet's 15 s windows alone (for profiling).
// The bundles are written once into DIR (default $XDG_CACHE_HOME/tallowin-benchmarks), so later runs start at
// once; a Parakeet format needs about 2.5 GB (float32), 1.3 GB (float16) or 0.7 GB (int8) there, a Nemotron
// chunk size 0.7 GB.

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

void append(std::vector<Product>& to, const std::vector<Product>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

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
    std::optional<ModelSetRecord> products = readModelSetRecord(folder);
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
    const std::vector<float> window = noise(ModelSize::windowSamples, 11);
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
        std::printf("15 s window: %.3f s (best %.3f), preprocessor %.3f s, encoder %.3f s, decoder %.3f s, "
                    "joint %.3f s\n",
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
    const std::int64_t ownBeforeSecond = ownResidentBytes();
    const sonoscribe::AsrModels second = sonoscribe::AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    const std::int64_t secondBytes = residentBytes() - beforeSecond;
    const std::int64_t secondOwnBytes = ownResidentBytes() - ownBeforeSecond;

    std::printf("threads: %d, iterations: %d (median)\n", threads, iterations);
    std::printf("15 s window: %.3f s (best %.3f), real-time factor %.3f, %zu tokens, %lld decoder and %lld joint "
                "calls\n",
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
                "+%.0f MB (%.2f x the weights); a second recogniser of the same files +%.0f MB, of which +%.0f MB "
                "its own (the rest pages of the mapped weight files, shared)\n",
                loadTime, megabytes(products->weightBytes), megabytes(loaded), megabytes(peak),
                static_cast<double>(peak) / static_cast<double>(products->weightBytes), megabytes(secondBytes),
                megabytes(secondOwnBytes));
    std::fflush(stdout);
}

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

    const std::vector<float> audio = noise(chunkMelFrames * 160 * (iterations + 1), 13);
    const auto chunkSamples = static_cast<std::uint32_t>(chunkMelFrames * 160);
    const auto feed = [&](int chunk) {
        auto buffer = sonoscribe::PCMBuffer::wrapping(
            sonoscribe::AudioFormat::float32(16000.0, 1), chunkSamples,
            {const_cast<float*>(audio.data() + static_cast<std::size_t>(chunk) * chunkSamples)});
        manager.appendAudio(buffer);
        manager.processBufferedAudio();
    };
    feed(0);  // warm-up
    for (auto& [name, model] : models) model->reset();
    Timings chunks;
    for (int i = 1; i <= iterations; ++i) {
        const auto start = Clock::now();
        feed(i);
        chunks.seconds.push_back(secondsSince(start));
    }
    const auto calls = [&](const char* name) { return models.at(name)->calls() / iterations; };
    const auto modelSeconds = [&](const char* name) { return models.at(name)->seconds() / iterations; };
    std::vector<Product> chunkProducts = products->preprocessor;
    append(chunkProducts, products->encoder);
    append(chunkProducts, times(products->decoder, calls("decoder.mlmodelc")));
    append(chunkProducts, times(products->joint, calls("joint.mlmodelc")));
    const SgemmTimes sgemm = sgemmSeconds(chunkProducts, std::max(3, iterations / 2), threads);
    const double chunkTime = chunks.median();
    std::printf("threads: %d, chunks: %d (median)\n", threads, iterations);
    std::printf("per chunk: %.3f s (best %.3f) = %.3f of the chunk's %.2f s; %lld decoder and %lld joint calls\n",
                chunkTime, chunks.best(), chunkTime / chunkSeconds, chunkSeconds,
                static_cast<long long>(calls("decoder.mlmodelc")), static_cast<long long>(calls("joint.mlmodelc")));
    std::printf("  preprocessor %.3f s, encoder %.3f s, decoder %.3f s, joint %.3f s\n",
                modelSeconds("preprocessor.mlmodelc"), modelSeconds("encoder_int8.mlmodelc"),
                modelSeconds("decoder.mlmodelc"), modelSeconds("joint.mlmodelc"));
    std::printf("  sgemm alone, the same products: %.3f s on %d OpenBLAS threads, %.3f s on one, %.3f s over the "
                "runtime's pool; chunk over the best: %.2f\n",
                sgemm.ownThreads, threads, sgemm.oneThread, sgemm.runtimePool, chunkTime / sgemm.best());
    std::printf("load: %.2f s; weights %.0f MB as stored; resident after load +%.0f MB\n", loadTime,
                megabytes(products->weightBytes), megabytes(loaded));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cache;
    std::string formats = "float32,float16,int8";
    std::string chunkSizes = "2240,1120,560";
    int iterations = 5;
    bool windowsOnly = false;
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
        } else {
            std::fprintf(stderr,
                         "usage: %s [--cache DIR] [--formats float32,float16,int8] [--chunks 2240,1120,560] "
                         "[--iterations N] [--windows-only]\n",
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
        if (!windowsOnly) {
            for (const auto size : parseChunkSizes(chunkSizes)) runNemotron(folder, size, 4 * iterations, threads);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
