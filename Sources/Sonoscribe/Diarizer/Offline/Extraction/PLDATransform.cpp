/*
 * Projects speaker embeddings into PLDA rho space. The list form checks every length first, runs
 * one zero-filled warm-up prediction through a pooled buffer, then cuts the list into batches of
 * at most 32. Each batch is copied row by row into an aligned [rows, 256] float32 array and
 * predicted, and the flat "rho" output is sliced into 128-value double rows. The single-embedding
 * form wraps the list form, and score is a cosine that needs no model.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineModelOutput.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

using Error = OfflineDiarizationError;

PLDATransform::PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const CancellationToken& cancellation) const {
    if (embeddings.empty()) {
        return {};
    }
    // Every length is checked before any prediction, so one bad embedding anywhere throws before
    // the warm-up or any batch runs.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw Error::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                              "-dim embeddings, got " + std::to_string(embedding.size()));
        }
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // A failed warm-up is only logged; a model that really cannot predict still throws from the
    // first real batch.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    const std::span<const std::vector<float>> all(embeddings);
    // With 70 embeddings, batches start at 0, 32 and 64 with counts 32, 32 and 6, and cancellation
    // is checked before each one.
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        cancellation.checkCancellation();
        const std::size_t count = std::min<std::size_t>(maxBatchSize, all.size() - start);
        for (auto& row : transformBatch(all.subspan(start, count))) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding,
                                             const CancellationToken& cancellation) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw Error::invalidConfiguration("Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
                                          std::to_string(embedding.size()));
    }
    // The span is copied into a one-element list so it goes through the same validation, warm-up
    // and batching path.
    auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}}, cancellation);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) const {
    // The length must be rhoDimension, so raw 256-value embeddings score 0 instead of being
    // compared.
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) {
        return 0.0;
    }
    double dot = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // If either vector is all zeros, norms is 0 and the result is 0 rather than a division by
    // zero.
    const double norms = std::sqrt(aa) * std::sqrt(bb);
    return norms > 0.0 ? dot / norms : 0.0;
}

std::shared_ptr<MLFeatureProvider> PLDATransform::predict(const std::shared_ptr<MLMultiArray>& embeddings) const {
    const ZeroCopyDiarizerFeatureProvider input({{"embeddings", MLFeatureValue(embeddings)}});
    prefetchToNeuralEngine(*embeddings);
    return pldaRhoModel_->prediction(input);
}

void PLDATransform::performWarmup() const {
    const auto input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MLMultiArrayDataType::float32);
    // The whole storage, padding included, is zeroed on every call because the pool can hand back
    // the same buffer under this key.
    std::fill_n(input->storage<float>().data(), input->storageCount(), 0.0f);
    predict(input);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch) const {
    const auto rows = static_cast<std::int64_t>(batch.size());
    if (rows == 0) {
        return {};
    }
    // transform never passes more than maxBatchSize rows, but this guard stops direct calls from
    // sending an oversized array to the model.
    if (rows > maxBatchSize) {
        throw Error::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
                                      std::to_string(rows));
    }
    const auto input = memoryOptimizer_->createAlignedArray({rows, embeddingDimension}, MLMultiArrayDataType::float32);
    float* data = input->storage<float>().data();
    // Rows are copied at strides()[0] rather than at 256, because the aligned array's row stride
    // may include padding; only the first 256 floats of each row are written.
    for (std::int64_t j = 0; j < rows; ++j) {
        std::memcpy(data + j * input->strides()[0], batch[static_cast<std::size_t>(j)].data(),
                    embeddingDimension * sizeof(float));
    }
    const auto output = predict(input);
    const auto rho = output->featureValue("rho");
    if (!rho || !rho->multiArrayValue()) {
        throw Error::processingFailed("PldaRho model did not produce rho output");
    }
    // The expected count is rows times 128, for example 6 rows need 768 values.
    const std::vector<float> values = readOfflineModelOutput(*rho->multiArrayValue(),
                                                             static_cast<std::size_t>(rows * rhoDimension),
                                                             "PldaRho output rho");
    std::vector<std::vector<double>> result(static_cast<std::size_t>(rows));
    // Row j starts at j*128 in the flat buffer, and each float is widened to double.
    for (std::size_t j = 0; j < result.size(); ++j) {
        const float* row = values.data() + j * rhoDimension;
        result[j].assign(row, row + rhoDimension);
    }
    return result;
}

}  // namespace sonoscribe
