// Runs one synthetic conformer block of Parakeet's size through the model runtime and prints its speed
// next to what OpenBLAS sgemm alone reaches on the block's matrix products on this machine, as the median of
// repeated runs: on the runtime's threads against the best pooled sgemm, on one thread against one-thread sgemm,
// and against the memory limit (reading the block's weights once). On a busy machine the one-thread and
// memory-limit ratios hold best.
//
//     tallowin-conformer-benchmark [--iterations N] [--fp16 | --int8] [--busy N] [--threads N]
//
// --busy N spins N threads of its own beside the measured work for the whole run; --threads N fixes the runtime's
// pool at N threads (the caller included), whose width otherwise follows contention.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "BenchmarkSupport.hpp"
#include "ModelWriter.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowin::benchmark;

// Block shape: input x is [1, kFrames, kModel]. Attention splits 1024 channels into 8 heads of
// 128. The feed-forward widens to 4096, and the depthwise kernel of 9 is padded by 4 on each side,
// so all 188 frames come out.
constexpr std::int64_t kFrames = 188;
constexpr std::int64_t kModel = 1024;
constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kHidden = 4096;
constexpr std::int64_t kKernel = 9;

// Owns a directory under the system temp path, named with a random_device number, that holds the
// model bundle. The destructor removes it recursively and passes an error_code, so failures there
// are ignored rather than thrown. Copying is deleted so that only one object removes the
// directory.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("tallowin-benchmark-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    int iterations = 20;
    WeightFormat format = WeightFormat::float32;
    int busy = 0;
    // Any unrecognised argument, or a value flag at the end of argv, prints usage and returns 2.
    // atoi gives 0 for non-numeric text, so "--iterations x" runs one round after clamping, and a
    // negative --busy becomes 0.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--iterations" && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--fp16") {
            format = WeightFormat::float16;
        } else if (argument == "--int8") {
            format = WeightFormat::int8;
        } else if (argument == "--busy" && i + 1 < argc) {
            busy = std::max(0, std::atoi(argv[++i]));
        } else if (argument == "--threads" && i + 1 < argc) {
            fixPoolThreads(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--fp16 | --int8] [--busy N] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    // Read after parsing, so a --threads value has already been passed to fixPoolThreads.
    const auto threads = static_cast<int>(sonoscribe::mil::ThreadPool::shared().concurrency());

    try {
        printLoad("start", busy);
        // The spinning threads live for the whole try block, and printLoad("end") runs while they
        // still spin.
        const BusyThreads spinning(busy);
        TemporaryFolder folder;
        const auto writeStart = Clock::now();
        // The fixed seed makes the weights the same on every run. int8 still computes in fp32, so
        // only --fp16 gives fp16 input.
        ModelWriter writer(format, 42);
        const bool half = writer.dtype() == "fp16";
        writer.bundle().input("x", {writer.dtype(), {1, kFrames, kModel}});
        const std::string out = writer.conformerLayer("x", "block", kFrames, kModel, kHeads, kHidden, kKernel);
        writer.bundle().output(out);
        const fs::path bundle = writer.write(folder.path() / "ConformerBlock.mlmodelc");
        const double writeTime = secondsSince(writeStart);
        const std::vector<Product>& products = writer.products();
        const double flops = totalFlops(products);

        const auto loadStart = Clock::now();
        const std::shared_ptr<sonoscribe::MLModel> model = sonoscribe::MLModel::load(bundle);
        const double loadTime = secondsSince(loadStart);

        const auto type = half ? sonoscribe::MLMultiArrayDataType::float16 : sonoscribe::MLMultiArrayDataType::float32;
        const auto input = sonoscribe::MLMultiArray::make({1, kFrames, kModel}, type);
        // A fixed seed gives every run the same normal-distributed input.
        std::mt19937 random(1);
        std::normal_distribution<double> normal;
        for (std::int64_t i = 0; i < kFrames * kModel; ++i) {
            input->setValue(static_cast<std::size_t>(i), normal(random));
        }
        const sonoscribe::MLDictionaryFeatureProvider features(
            std::map<std::string, std::shared_ptr<sonoscribe::MLMultiArray>>{{"x", input}});

        // One untimed prediction first, so its cost stays out of the measured rounds.
        model->prediction(features);
        Figures figures;
        // Each round appends the time of one prediction, and the callback ignores its bool
        // argument.
        figures.measure(iterations, threads, products, writer.weightBytes(), 0, [&](Timings& times, bool) {
            times.seconds.push_back(repeat(1, [&] { model->prediction(features); }).seconds[0]);
        });

        std::printf("conformer block: %lld frames, %lld channels, %lld heads, feed-forward %lld, kernel %lld, "
                    "%s weights (%.1f MB as stored)\n",
                    static_cast<long long>(kFrames), static_cast<long long>(kModel), static_cast<long long>(kHeads),
                    static_cast<long long>(kHidden), static_cast<long long>(kKernel), weightFormatName(format),
                    megabytes(writer.weightBytes()));
        std::printf("threads: %d, rounds: %d (median, best), bundle written in %.2f s, loaded in %.3f s\n", threads,
                    iterations, writeTime, loadTime);
        std::printf("work: %.3f GFLOP per block (matrix products and convolutions)\n", flops * 1e-9);
        // Prints the median and best in ms and GFLOP/s from the median. A reference of 0, as the
        // sgemm rows pass, leaves out the ratio. With a median of 20 ms against a 10 ms reference
        // it prints "2.00 x".
        const auto line = [flops](const char* label, const Timings& timings, double reference, const char* against) {
            std::printf("%-24s %8.3f ms (best %8.3f) %7.1f GFLOP/s", label, timings.median() * 1e3,
                        timings.best() * 1e3, flops / timings.median() * 1e-9);
            if (reference > 0) std::printf("  %.2f x %s", timings.median() / reference, against);
            std::printf("\n");
        };
        line("runtime, pooled:", figures.pooled, figures.pooledSgemm(), "the best pooled sgemm");
        line("runtime, one thread:", figures.single, figures.sgemmOne.median(), "one-thread sgemm");
        line("sgemm, OpenBLAS threads:", figures.sgemmOwn, 0, "");
        line("sgemm, one thread:", figures.sgemmOne, 0, "");
        line("sgemm, runtime's pool:", figures.sgemmPool, 0, "");
        // The ratio compares the runtime's pooled median with the median time to read the block's
        // weights once.
        std::printf("%-24s %8.3f ms (best %8.3f) reading the weights once on %d threads; runtime pooled %.1f x it\n",
                    "memory limit:", figures.limit.median() * 1e3, figures.limit.best() * 1e3, threads,
                    figures.pooled.median() / figures.limit.median());
        std::printf("runtime's pool: %s\n", poolWidth().c_str());
        printLoad("end", busy);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
