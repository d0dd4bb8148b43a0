#include "BenchmarkSupport.hpp"

#include <cblas.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

namespace tallowin::benchmark {

double Timings::median() const {
    if (seconds.empty()) return 0.0;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
}

double Timings::best() const { return seconds.empty() ? 0.0 : *std::min_element(seconds.begin(), seconds.end()); }

double totalFlops(const std::vector<Product>& products) {
    double flops = 0.0;
    for (const Product& p : products) flops += p.flops();
    return flops;
}

SgemmTimes sgemmSeconds(const std::vector<Product>& products, int iterations, int threads) {
    // One set of operands per distinct shape: a model repeats a few shapes many times.
    struct Operands {
        std::vector<float> a, b, c;
    };
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Operands> operands;
    for (const Product& p : products) {
        Operands& o = operands[{p.m, p.n, p.k}];
        if (!o.c.empty()) continue;
        o.a.assign(static_cast<std::size_t>(p.m * p.k), 0.01f);
        o.b.assign(static_cast<std::size_t>(p.k * p.n), 0.02f);
        o.c.assign(static_cast<std::size_t>(p.m * p.n), 0.0f);
    }
    const auto run = [&](bool pooled) {
        return repeat(iterations, [&] {
            for (const Product& p : products) {
                Operands& o = operands[{p.m, p.n, p.k}];
                for (std::int64_t c = 0; c < p.count; ++c) {
                    if (pooled) {
                        sonoscribe::mil::gemm(false, false, p.m, p.n, p.k, 1.0f, o.a.data(), p.k, o.b.data(), p.n,
                                              0.0f, o.c.data(), p.n);
                    } else {
                        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(p.m),
                                    static_cast<blasint>(p.n), static_cast<blasint>(p.k), 1.0f, o.a.data(),
                                    static_cast<blasint>(p.k), o.b.data(), static_cast<blasint>(p.n), 0.0f,
                                    o.c.data(), static_cast<blasint>(p.n));
                    }
                }
            }
        }).median();
    };
    SgemmTimes times;
    openblas_set_num_threads(threads);
    times.ownThreads = run(false);
    openblas_set_num_threads(1);
    times.oneThread = run(false);
    times.runtimePool = run(true);
    return times;
}

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::int64_t statusBytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1) * 1024;
    }
    return 0;
}

}  // namespace

std::int64_t residentBytes() { return statusBytes("VmRSS"); }

std::int64_t ownResidentBytes() { return statusBytes("RssAnon"); }

std::int64_t peakResidentBytes() { return statusBytes("VmHWM"); }

void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::filesystem::path cacheFolder(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        return std::filesystem::path(cache) / "tallowin-benchmarks";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".cache" / "tallowin-benchmarks";
}

}  // namespace tallowin::benchmark
