/*
 * Refines a speaker partition of embedding features with a variational Bayes loop.
 * refineWithConstraints runs refine; when the resulting count falls outside the requested bounds,
 * it re-clusters the training embeddings with k-means at the nearest bound. refine wraps
 * refineChecked, which validates the inputs, turns the warm-start labels into initial
 * responsibilities and calls runVBx. Any failure on that path falls back to the warm-start labels.
 * runVBx alternates speaker, responsibility and mixture-weight updates through BLAS until the ELBO
 * settles, and reshapeGamma splits its flat frame-by-speaker matrix into rows.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <cblas.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// ln(2π), the per-dimension constant of a Gaussian log density, used in G below.
constexpr double lnTwoPi = 1.8378770664093453;

// Divides every entry by the row's sum; a sum that is not positive and finite gives the uniform row.
void normalizeRow(double* row, std::size_t count) {
    // With count 0 nothing is touched. Example: 2, 6 becomes 0.25, 0.75, while 0, 0 or a row
    // holding NaN gives the uniform row.
    double sum = 0.0;
    for (std::size_t s = 0; s < count; ++s) {
        sum += row[s];
    }
    const bool usable = sum > 0.0 && std::isfinite(sum);
    for (std::size_t s = 0; s < count; ++s) {
        row[s] = usable ? row[s] / sum : 1.0 / static_cast<double>(count);
    }
}

// exp(row - max) / sum in place; returns max + ln(sum), or max alone when the sum is unusable (uniform row).
double softmaxRow(double* row, std::size_t count) {
    // Subtracting the maximum keeps exp from overflowing. A row of all -infinity gives NaN
    // differences, so it falls back to uniform and returns -infinity.
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < count; ++s) {
        maximum = std::max(maximum, row[s]);
    }
    double sum = 0.0;
    for (std::size_t s = 0; s < count; ++s) {
        row[s] = std::exp(row[s] - maximum);
        sum += row[s];
    }
    if (sum > 0.0 && std::isfinite(sum)) {
        for (std::size_t s = 0; s < count; ++s) {
            row[s] /= sum;
        }
        // max + ln(sum) is the log of the sum of exp(row), which runVBx adds into its evidence.
        return maximum + std::log(sum);
    }
    for (std::size_t s = 0; s < count; ++s) {
        row[s] = 1.0 / static_cast<double>(count);
    }
    return maximum;
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform)
    : config_(std::move(config)), pldaTransform_(std::move(pldaTransform)), logger_("OfflineVBx") {}

// Wraps the warm-start labels as the single entry of hardClusters, with a cluster count of the
// largest label plus one; no labels give 0 clusters.
VBxOutput VBxClustering::warmStartOutput(const std::vector<std::int64_t>& initialClusters) {
    VBxOutput output;
    output.hardClusters = {initialClusters};
    output.numClusters =
        initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const
    noexcept {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    const std::int64_t count = output.numClusters;
    // numClusters from refine is the number of distinct warm-start labels, or the largest label
    // plus one after a fallback, not the number of labels VBx actually uses.
    if (!constraints || (constraints->minSpeakers <= count && count <= constraints->maxSpeakers)) {
        return output;
    }
    // Targets the nearest bound: with bounds [2, 4], a count of 1 targets 2 and a count of 6
    // targets 4.
    const std::int64_t target = count < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    try {
        logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" +
                     std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                     "]; re-clustering to " + std::to_string(target));
        // Runs on the training embeddings, not the rho features, and without a seed, so repeated
        // calls can differ. gamma, pi and elbos in the output still come from the VBx run.
        KMeansClustering::Result kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100);
        output.hardClusters = {std::move(kmeans.clusters)};
        output.centroids = std::move(kmeans.centroids);
        output.numClusters = target;
        output.wasAdjusted = true;
        output.originalClusterCount = count;
    } catch (const std::exception& error) {
        // A failure here leaves the VBx output unchanged.
        logger_.error(std::string("K-means re-clustering failed: ") + error.what());
    }
    return output;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const noexcept {
    try {
        return refineChecked(rhoFeatures, initialClusters);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx refinement failed: ") + error.what() + "; keeping the warm-start partition");
    }
    try {
        // If rebuilding the warm-start output throws too, an empty output is returned.
        return warmStartOutput(initialClusters);
    } catch (...) {
        return {};
    }
}

VBxOutput VBxClustering::refineChecked(const std::vector<std::vector<double>>& rhoFeatures,
                                       const std::vector<std::int64_t>& initialClusters) const {
    // No frames give an empty output, and empty rows do too. Ragged rows or more labels than
    // frames return the warm-start labels.
    if (rhoFeatures.empty()) {
        return {};
    }
    const std::size_t dimension = rhoFeatures.front().size();
    if (dimension == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    const std::size_t frames = rhoFeatures.size();
    for (std::size_t t = 1; t < frames; ++t) {
        if (rhoFeatures[t].size() != dimension) {
            logger_.error("VBx feature vector " + std::to_string(t) + " has " +
                          std::to_string(rhoFeatures[t].size()) + " values, expected " + std::to_string(dimension) +
                          "; keeping the warm-start partition");
            return warmStartOutput(initialClusters);
        }
    }
    // Fewer labels than frames is accepted: the unlabelled frames start as all-zero rows, which
    // the smoothing softmax in runVBx turns uniform.
    if (initialClusters.size() > frames) {
        logger_.error("VBx received " + std::to_string(initialClusters.size()) + " labels for " +
                      std::to_string(frames) + " feature vectors; keeping the warm-start partition");
        return warmStartOutput(initialClusters);
    }

    std::vector<double> phi = pldaTransform_.psi();
    if (phi.size() != dimension) {
        logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                        std::to_string(dimension) + "); falling back to identity");
        // A psi of all ones leaves the features unscaled.
        phi.assign(dimension, 1.0);
    }
    // The speaker count is the number of distinct warm-start labels, at least 1.
    const std::size_t speakers =
        std::max<std::size_t>(std::set<std::int64_t>(initialClusters.begin(), initialClusters.end()).size(), 1);
    logger_.debug("VBx warm start clusters: " + std::to_string(speakers) +
                  " histogram: " + describeLabelCounts(initialClusters));

    // Flattened row-major as T x D, the layout the BLAS calls expect.
    std::vector<double> features(frames * dimension);
    for (std::size_t t = 0; t < frames; ++t) {
        std::copy(rhoFeatures[t].begin(), rhoFeatures[t].end(), features.begin() + static_cast<long>(t * dimension));
    }
    std::vector<double> initialGamma(frames * speakers, 0.0);
    // With no labels at all, speakers is 1 and every frame starts with weight 1 on it.
    if (initialClusters.empty()) {
        std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(speakers));
    } else {
        for (std::size_t j = 0; j < initialClusters.size(); ++j) {
            // Labels are taken to run from 0 to speakers - 1, and any label outside that range is
            // clamped. So labels 0 and 5 give 2 speakers, with 5 mapped to 1.
            const auto label = std::clamp<std::int64_t>(initialClusters[j], 0, static_cast<std::int64_t>(speakers) - 1);
            initialGamma[j * speakers + static_cast<std::size_t>(label)] = 1.0;
        }
    }

    // The warm start's hard labels are softened (a frame's label weighs e^7 times each other speaker), so VBx
    // can still move a frame the agglomerative pass put with the wrong speaker.
    RunResult run;
    try {
        // initialGamma is an lvalue passed to a by-value parameter, so it is copied and still
        // holds the hard 0/1 rows for the fallback below.
        run = runVBx(features, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(dimension), phi,
                     initialGamma, static_cast<std::int64_t>(speakers), config_.vbx.maxIterations,
                     config_.vbx.convergenceTolerance, config_.clustering.warmStartFa,
                     config_.clustering.warmStartFb, /*initSmoothing=*/7.0);
    } catch (const ASRError& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // The fallback keeps the unsmoothed warm-start responsibilities, uniform weights and no
        // ELBO values.
        run = {std::move(initialGamma), std::vector<double>(speakers, 1.0 / static_cast<double>(speakers)), {}};
    }

    VBxOutput output;
    output.gamma = reshapeGamma(run.gamma, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(speakers));
    std::vector<std::int64_t> labels;
    labels.reserve(frames);
    for (const std::vector<double>& row : output.gamma) {
        // Each frame's label is the speaker with the highest responsibility; a row with one entry
        // or none gives 0.
        const auto best = std::max_element(row.begin(), row.end());  // the first of equal maxima
        labels.push_back(row.size() <= 1 ? 0 : static_cast<std::int64_t>(best - row.begin()));
    }
    if (run.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [smallest, largest] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + decimalText(*smallest) + ", max: " +
                      decimalText(*largest) + ", count: " + std::to_string(run.pi.size()));
    }
    output.pi = std::move(run.pi);
    output.hardClusters = {std::move(labels)};
    // The count stays the warm-start speaker count even when some speaker wins no frame.
    output.numClusters = static_cast<std::int64_t>(speakers);
    output.elbos = std::move(run.elbos);
    return output;
}

VBxClustering::RunResult VBxClustering::runVBx(std::span<const double> features, std::int64_t frameCount,
                                               std::int64_t dimension, std::span<const double> phi,
                                               std::vector<double> initialGamma, std::int64_t speakerCount,
                                               std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
    // Every size must fit an int for CBLAS, S * D included, so the casts to int below lose
    // nothing.
    constexpr std::int64_t limit = std::numeric_limits<int>::max();
    if (frameCount < 0 || frameCount > limit) {
        throw ASRError::processingFailed("VBx frame count exceeds supported range");
    }
    if (speakerCount < 1 || speakerCount > limit) {
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    }
    if (dimension < 1 || dimension > limit || speakerCount * dimension > limit) {
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    }
    const auto T = static_cast<std::size_t>(frameCount);
    const auto S = static_cast<std::size_t>(speakerCount);
    const auto D = static_cast<std::size_t>(dimension);
    // A thrown ASRError is what refineChecked turns into its warm-start fallback.
    if (features.size() < T * D || phi.size() < D || initialGamma.size() < T * S) {
        throw ASRError::processingFailed("VBx inputs are shorter than their sizes");
    }
    const int t32 = static_cast<int>(T);
    const int s32 = static_cast<int>(S);
    const int d32 = static_cast<int>(D);
    const double uniform = 1.0 / static_cast<double>(S);

    RunResult result;
    std::vector<double>& gamma = result.gamma;
    gamma = std::move(initialGamma);
    // Cuts off any entries past T * S; the check above rules out fewer.
    gamma.resize(T * S);
    for (std::size_t t = 0; t < T; ++t) {
        double* row = gamma.data() + t * S;
        // With initSmoothing 7, a one-hot row 1, 0, 0 becomes about 0.998, 0.0009, 0.0009. A
        // negative initSmoothing skips the softmax and only normalises.
        if (initSmoothing >= 0.0) {
            for (std::size_t s = 0; s < S; ++s) {
                row[s] *= initSmoothing;
            }
            softmaxRow(row, S);
        }
        normalizeRow(row, S);
    }
    std::vector<double>& pi = result.pi;
    pi.assign(S, uniform);

    std::vector<double> phiC(D);
    std::vector<double> rho(T * D);
    std::vector<double> G(T);
    // Floors here and below keep every square root, division and logarithm finite for degenerate inputs.
    for (std::size_t d = 0; d < D; ++d) {
        phiC[d] = phi[d] > 1e-12 ? phi[d] : 1e-12;
    }
    for (std::size_t t = 0; t < T; ++t) {
        double squares = 0.0;
        for (std::size_t d = 0; d < D; ++d) {
            const double x = features[t * D + d];
            // rho scales each dimension by sqrt(psi); G[t] is the log density of the unscaled
            // frame under a zero-mean, unit-variance Gaussian.
            rho[t * D + d] = x * std::sqrt(phiC[d]);
            squares += x * x;
        }
        G[t] = -0.5 * (squares + static_cast<double>(D) * lnTwoPi);
    }

    const double ratio = Fa / Fb;
    const std::vector<double> ones(T, 1.0);
    std::vector<double> counts(S);
    std::vector<double> invL(S * D);
    std::vector<double> alpha(S * D);
    std::vector<double> q(S);
    std::vector<double> L(T * S);
    std::vector<double> logPi(S);
    double previous = -std::numeric_limits<double>::max();
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // N = gamma^T 1; invL; alpha = ratio * invL .* (gamma^T rho).
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, counts.data(),
                    1);
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, d32, t32, 1.0, gamma.data(), s32, rho.data(), d32,
                    0.0, alpha.data(), d32);
        for (std::size_t s = 0; s < S; ++s) {
            q[s] = 0.0;
            for (std::size_t d = 0; d < D; ++d) {
                // The denominator grows with the speaker's soft frame count. With ratio 1, count 4
                // and psi 0.5 it is 3, so invL is 1/3.
                const double denominator = 1.0 + ratio * counts[s] * phiC[d];
                const double inverse = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
                invL[s * D + d] = inverse;
                const double a = ratio * inverse * alpha[s * D + d];
                alpha[s * D + d] = a;
                q[s] += (inverse + a * a) * phiC[d];
            }
            // pi comes from the previous iteration and is uniform on the first; the 1e-8 floor
            // keeps a speaker with no weight at a finite log weight.
            logPi[s] = std::log(std::max(pi[s], 1e-8));
        }
        // L = Fa (rho alpha^T - q / 2 + G); responsibilities by a per-frame softmax with the weights' log prior.
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32,
                    0.0, L.data(), s32);
        double evidence = 0.0;
        for (std::size_t t = 0; t < T; ++t) {
            double* row = L.data() + t * S;
            for (std::size_t s = 0; s < S; ++s) {
                row[s] = Fa * (row[s] - 0.5 * q[s] + G[t]) + logPi[s];
            }
            // softmaxRow turns each row into responsibilities and returns its log-sum-exp, which
            // adds into the evidence.
            evidence += softmaxRow(row, S);
        }
        // L now holds the new responsibilities in gamma's T x S shape, so it replaces gamma whole;
        // pi below must be computed from these.
        std::copy(L.begin(), L.end(), gamma.begin());

        // The column sums of the new gamma, once normalised, become the new mixture weights.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, pi.data(), 1);
        normalizeRow(pi.data(), S);

        double logSum = 0.0;
        double invSum = 0.0;
        double alphaSquares = 0.0;
        for (std::size_t i = 0; i < S * D; ++i) {
            logSum += std::log(invL[i]);
            invSum += invL[i];
            alphaSquares += alpha[i] * alpha[i];
        }
        // The ELBO uses the invL and alpha computed from the gamma held before this iteration's
        // update.
        const double elbo =
            evidence + (Fb / 2.0) * (logSum - invSum - alphaSquares + static_cast<double>(S) * static_cast<double>(D));
        result.elbos.push_back(elbo);
        // Stops once successive ELBOs differ by less than epsilon. maxIterations <= 0 returns the
        // smoothed initial gamma, uniform pi and no ELBOs.
        if (iteration > 0 && std::abs(elbo - previous) < epsilon) {
            break;
        }
        previous = elbo;
    }
    return result;
}

std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma,
                                                             std::int64_t frameCount, std::int64_t speakerCount) {
    std::vector<std::vector<double>> rows;
    // Rows stop early when gamma is shorter than frameCount x speakerCount, and a speakerCount of
    // 0 gives frameCount empty rows.
    if (frameCount <= 0 || speakerCount < 0) {
        return rows;
    }
    const auto S = static_cast<std::size_t>(speakerCount);
    rows.reserve(static_cast<std::size_t>(frameCount));
    for (std::size_t t = 0; t < static_cast<std::size_t>(frameCount) && (t + 1) * S <= gamma.size(); ++t) {
        rows.emplace_back(gamma.begin() + static_cast<long>(t * S), gamma.begin() + static_cast<long>((t + 1) * S));
    }
    return rows;
}

}  // namespace sonoscribe
