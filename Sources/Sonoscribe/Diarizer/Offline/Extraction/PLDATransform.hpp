#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"

namespace sonoscribe {

// Projects 256-value speaker embeddings into the 128-value PLDA "rho" space with the PldaRho model
// ("embeddings" [rows, 256] float32 in, "rho" [rows, 128] out, at most 32 rows per prediction), and carries the
// PLDA psi vector for VBx. Copies share the model and the warm-up buffer; calls on one value run one at a time.
class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi);

    const std::shared_ptr<MLModel>& pldaRhoModel() const { return pldaRhoModel_; }
    const std::vector<double>& psi() const { return psi_; }
    const std::vector<double>& phiParameters() const { return psi_; }

    // One 128-value row per embedding, in order. An empty list runs nothing; otherwise a zero warm-up
    // prediction (whose failure is only logged) precedes the batches. Throws OfflineDiarizationError
    // (invalidConfiguration for an embedding that is not 256 values long, processingFailed for a missing or
    // short "rho"), the model's errors, and CancellationError before a batch.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const CancellationToken& cancellation = {}) const;
    // The row of one embedding (empty when the list form returns none).
    std::vector<double> transform(std::span<const float> embedding, const CancellationToken& cancellation = {}) const;

    // Cosine of two 128-value vectors; 0 for other lengths, different lengths or a zero vector.
    double score(std::span<const double> a, std::span<const double> b) const;

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;
    // "embeddings" [rows, 256] float32 in (rows up to maxBatchSize), "rho" [rows, 128] out.
    std::shared_ptr<MLFeatureProvider> predict(const std::shared_ptr<MLMultiArray>& embeddings) const;

    std::shared_ptr<MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace sonoscribe
