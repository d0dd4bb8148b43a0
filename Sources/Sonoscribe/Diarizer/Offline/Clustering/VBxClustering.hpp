#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonoscribe/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Variational-Bayes refinement of the warm-start partition over PLDA rho features (no speaker transitions),
// with the PLDA psi vector as between-speaker variance; k-means re-clusters the training embeddings when the
// warm-start speaker count lies outside requested bounds. Nothing here throws: problems are logged and the
// warm-start partition is kept.
class VBxClustering {
public:
    // Reads vbx.maxIterations, vbx.convergenceTolerance, clustering.warmStartFa and warmStartFb, and psi.
    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform);

    // refine(), then k-means (unseeded, 100 iterations) to the nearest bound when the warm-start count
    // (numClusters) lies outside the constraints.
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const noexcept;
    // VBx warm-started from one-hot labels (clamped to [0, S - 1]; none: uniform responsibilities).
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const noexcept;

    struct RunResult {
        std::vector<double> gamma;  // T x S, row-major
        std::vector<double> pi;     // S
        std::vector<double> elbos;  // one per iteration run
    };
    // The numerical core over flat row-major T x D features and T x S initial responsibilities. Throws
    // ASRError::processingFailed for sizes beyond the 32-bit range of the BLAS arguments or inputs shorter
    // than their sizes.
    static RunResult runVBx(std::span<const double> features, std::int64_t frameCount, std::int64_t dimension,
                            std::span<const double> phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                            std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);
    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                                         std::int64_t speakerCount);

    // The labels kept as they are: one hard-cluster row, numClusters the largest label + 1 (0 for none).
    static VBxOutput warmStartOutput(const std::vector<std::int64_t>& initialClusters);

private:
    VBxOutput refineChecked(const std::vector<std::vector<double>>& rhoFeatures,
                            const std::vector<std::int64_t>& initialClusters) const;

    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_;
};

}  // namespace sonoscribe
