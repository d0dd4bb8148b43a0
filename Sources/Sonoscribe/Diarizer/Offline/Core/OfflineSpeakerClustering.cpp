/*
 * Turns the timed embeddings of one recording into speaker centroids and per-chunk speaker labels.
 * run copies each embedding's 256-value vector and its rho128 row into double rows and trains only
 * on rows whose values are all finite. It seeds clusters with agglomerative clustering at the
 * configured threshold, then refines them with VBx under any configured speaker counts. Centroids
 * come from VBx's own centroids, else its responsibilities, else the warm-start labels, else the
 * mean of all rows. Each embedding, trained on or not, then takes the centroid with the highest
 * cosine, and the labels are laid out in a chunk-by-local-speaker table.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineSpeakerClustering.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "Sonoscribe/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

using Clock = std::chrono::steady_clock;
using Rows = OfflineSpeakerClustering::Rows;

// VBx clusters whose prior weight is at or below this hold no speaker.
constexpr double activeClusterWeight = 1e-7;

// Copies the rows at `indices` in the order given; operator[] is unchecked, so every index must be
// below rows.size().
Rows gatherRows(const Rows& rows, const std::vector<std::size_t>& indices) {
    Rows gathered;
    gathered.reserve(indices.size());
    for (const std::size_t index : indices) {
        gathered.push_back(rows[index]);
    }
    return gathered;
}

// Unit length when the squared norm is positive; otherwise unchanged.
std::vector<double> normalized(const std::vector<double>& row) {
    // Example: {3, 4} has squared norm 25 and scale 0.2, giving {0.6, 0.8}. A zero row fails the
    // test and comes back as zeros, so its cosine with anything is 0. A row holding NaN also fails
    // the test and is returned unchanged.
    double squared = 0.0;
    for (const double value : row) {
        squared += value * value;
    }
    std::vector<double> result = row;
    if (squared > 0.0) {
        const double scale = 1.0 / std::sqrt(squared);
        for (double& value : result) {
            value *= scale;
        }
    }
    return result;
}

// Adds `weight` x `row` to `sum` when their lengths agree; otherwise logs and leaves `sum` alone.
bool addScaled(std::vector<double>& sum, const std::vector<double>& row, double weight, const AppLogger& logger) {
    if (row.size() != sum.size()) {
        logger.error("Embedding of " + std::to_string(row.size()) + " values left out of a centroid of " +
                     std::to_string(sum.size()) + " values");
        // Callers add the row's weight to their divisor only on true, so a mismatched row changes
        // neither the sum nor the count.
        return false;
    }
    for (std::size_t d = 0; d < sum.size(); ++d) {
        sum[d] += weight * row[d];
    }
    return true;
}

}  // namespace

// MARK: - The stage

OfflineSpeakerClustering::Outcome OfflineSpeakerClustering::run(const SegmentationOutput& segmentation,
                                                                const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                const PLDATransform& pldaTransform) const {
    // Both feature lists keep input order, so index i in embeddingFeatures, rhoFeatures,
    // timedEmbeddings and outcome.assignments all refer to the same embedding.
    Rows embeddingFeatures;
    Rows rhoFeatures;
    embeddingFeatures.reserve(timedEmbeddings.size());
    rhoFeatures.reserve(timedEmbeddings.size());
    for (const TimedEmbedding& embedding : timedEmbeddings) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
    }
    // The timer starts after the copies above, so outcome.seconds leaves them out.
    const auto started = Clock::now();

    const std::vector<std::size_t> trainingIndices = selectTrainingEmbeddings(timedEmbeddings);
    const Rows trainingEmbeddings = gatherRows(embeddingFeatures, trainingIndices);
    const Rows trainingRho = gatherRows(rhoFeatures, trainingIndices);
    logger_.debug("Clustering will use " + std::to_string(trainingIndices.size()) + "/" +
                  std::to_string(timedEmbeddings.size()) + " embeddings (NaN filtered)");

    // Training rows, rho rows and warm-start labels are all indexed by training position, not by
    // timed-embedding position.
    const std::vector<std::int64_t> initialClusters = warmStart(trainingEmbeddings);
    const VBxOutput vbxOutput = refine(trainingEmbeddings, trainingRho, initialClusters, pldaTransform);

    Outcome outcome;
    outcome.centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
    // No centroid at all, for instance with no training rows or labels that do not line up, falls
    // back to a single mean over every embedding.
    if (outcome.centroids.empty()) {
        outcome.centroids = computeFallbackCentroids(embeddingFeatures);
    }
    // Assignment runs over all rows, not only the training rows, so embeddings with non-finite
    // values still get a label. A NaN row scores NaN against each centroid and keeps label 0.
    outcome.assignments = assignEmbeddings(embeddingFeatures, outcome.centroids);
    // The centroid count bounds which labels the table accepts.
    outcome.chunkAssignments = buildChunkAssignments(segmentation, timedEmbeddings, outcome.assignments,
                                                     static_cast<std::int64_t>(outcome.centroids.size()));
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (outcome.assignments.empty()) {
        logger_.debug("Clustering completed in " + decimalText(outcome.seconds) + "s with no assignments");
    } else {
        logger_.debug("Clustering completed in " + decimalText(outcome.seconds) + "s with " +
                      std::to_string(outcome.centroids.size()) +
                      " centroids (assignment histogram: " + describeLabelCounts(outcome.assignments) + ")");
    }
    return outcome;
}

std::vector<std::int64_t> OfflineSpeakerClustering::warmStart(const Rows& trainingEmbeddings) const {
    // AHC needs at least two rows to link. One row is its own cluster 0, and no rows give no
    // labels, which refine then passes through untouched.
    if (trainingEmbeddings.size() >= 2) {
        return AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
    }
    if (trainingEmbeddings.size() == 1) {
        return {0};
    }
    return {};
}

VBxOutput OfflineSpeakerClustering::refine(const Rows& trainingEmbeddings, const Rows& trainingRho,
                                           const std::vector<std::int64_t>& initialClusters,
                                           const PLDATransform& pldaTransform) const {
    // With no rho rows or no warm-start labels, VBx has nothing to iterate, so the warm-start
    // labels are wrapped as its output.
    if (trainingRho.empty() || initialClusters.empty()) {
        return VBxClustering::warmStartOutput(initialClusters);
    }
    const OfflineDiarizerConfig::Clustering& counts = config_.clustering;
    std::optional<SpeakerCountConstraints> constraints;
    // Constraints are resolved against the training row count only when at least one of the three
    // counts is set; otherwise VBx gets std::nullopt and runs unconstrained.
    if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                       counts.numSpeakers, counts.minSpeakers, counts.maxSpeakers);
    }
    return VBxClustering(config_, pldaTransform)
        .refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
}

// MARK: - Steps

std::vector<std::size_t> OfflineSpeakerClustering::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const std::vector<float>& values = timedEmbeddings[i].embedding256;
        // A row qualifies only if every value is finite. An empty row passes, since all_of over no
        // values is true.
        if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
            indices.push_back(i);
        }
    }
    // When no row is fully finite, all rows are used so clustering still has input; run's debug
    // line then reports n/n.
    if (indices.empty()) {
        for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
            indices.push_back(i);
        }
    }
    return indices;
}

OfflineSpeakerClustering::CentroidSet OfflineSpeakerClustering::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) const {
    if (trainingEmbeddings.empty()) {
        return {};
    }
    // Centroids that VBx reports after adjusting are taken as they stand, with each cluster k
    // mapped to centroid k.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        CentroidSet set{vbxOutput.centroids, {}};
        for (std::size_t k = 0; k < set.centroids.size(); ++k) {
            set.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(k);
        }
        return set;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t dimension = trainingEmbeddings.front().size();
        // Capping at the shorter list keeps the loop inside gamma when it has fewer rows than the
        // training set.
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        CentroidSet set;
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // The negated test also skips a NaN weight. Surviving clusters are renumbered densely:
            // with pi = {0.6, 0, 0.4}, clusters 0 and 2 map to centroids 0 and 1.
            if (!(vbxOutput.pi[k] > activeClusterWeight)) {
                continue;
            }
            set.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(set.centroids.size());
            std::vector<double> sum(dimension, 0.0);
            double total = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                const std::vector<double>& responsibilities = vbxOutput.gamma[i];
                // A gamma row too short to hold cluster k counts as weight 0 for it.
                const double weight = k < responsibilities.size() ? responsibilities[k] : 0.0;
                if (weight > 0.0 && addScaled(sum, trainingEmbeddings[i], weight, logger_)) {
                    total += weight;
                }
            }
            // Weighted mean: weights 0.5 and 1.5 on rows {2} and {4} give sum 1 + 6 = 7 and total
            // 2, so the centroid is {3.5}.
            if (total > 0.0) {
                for (double& value : sum) {
                    value /= total;
                }
            } else {
                // With no positive weight the centroid is all zeros, which scores 0 against every
                // embedding in assignEmbeddings.
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            set.centroids.push_back(std::move(sum));
        }
        if (!set.centroids.empty()) {
            return set;
        }
    }
    // Reached when VBx gave no responsibilities or weights, or when every cluster's weight was at
    // or below activeClusterWeight.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineSpeakerClustering::CentroidSet OfflineSpeakerClustering::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) const {
    // Labels must line up one per training row; otherwise no centroids are produced.
    if (embeddings.empty() || clusters.size() != embeddings.size()) {
        return {};
    }
    // std::map iterates labels in ascending order, so centroid indices follow label order: labels
    // {5, 2, 5} put label 2 at centroid 0 and label 5 at centroid 1.
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> groups;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] =
            groups.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0).first->second;
        if (addScaled(sum, embeddings[i], 1.0, logger_)) {
            ++count;
        }
    }
    CentroidSet set;
    // The mapping records which centroid index each warm-start label became.
    for (auto& [label, group] : groups) {
        set.mapping[label] = static_cast<std::int64_t>(set.centroids.size());
        for (double& value : group.first) {
            value /= static_cast<double>(group.second);
        }
        set.centroids.push_back(std::move(group.first));
    }
    return set;
}

std::vector<std::vector<double>> OfflineSpeakerClustering::computeFallbackCentroids(
    const std::vector<std::vector<double>>& rows) const {
    if (rows.empty()) {
        return {};
    }
    // The first row's length sets the centroid length; rows of other lengths are skipped and not
    // counted.
    std::vector<double> sum(rows.front().size(), 0.0);
    std::size_t count = 0;
    for (const std::vector<double>& row : rows) {
        count += addScaled(sum, row, 1.0, logger_) ? 1 : 0;
    }
    const double scale = 1.0 / static_cast<double>(count);
    for (double& value : sum) {
        value *= scale;
    }
    // A single centroid, so every embedding is then assigned label 0.
    return {std::move(sum)};
}

std::vector<std::int64_t> OfflineSpeakerClustering::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) {
        return {};
    }
    if (centroids.empty()) {
        // With no centroid every embedding gets label 0.
        return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    }
    // Centroids are normalized once here and rows inside the loop, so each score is a cosine in
    // [-1, 1].
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const std::vector<double>& centroid : centroids) {
        units.push_back(normalized(centroid));
    }
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const std::vector<double>& feature : embeddingFeatures) {
        const std::vector<double> row = normalized(feature);
        std::int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < units.size(); ++c) {
            double score = 0.0;
            // An empty row or a length mismatch leaves the score at 0 instead of reading past
            // either vector.
            if (!row.empty() && units[c].size() == row.size()) {
                for (std::size_t d = 0; d < row.size(); ++d) {
                    score += row[d] * units[c][d];
                }
            }
            // Strict > keeps the lowest index on ties: scores {0.2, 0.9, 0.9} pick centroid 1.
            if (score > bestScore) {
                bestScore = score;
                best = static_cast<std::int64_t>(c);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> OfflineSpeakerClustering::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // Negative counts clamp to 0 and give an empty table.
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    // A chunk and local-speaker slot that no embedding fills keeps -2.
    std::vector<std::vector<std::int64_t>> table(chunks, std::vector<std::int64_t>(speakers, -2));
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const std::int64_t cluster = assignments[i];
        const std::int64_t chunk = timedEmbeddings[i].chunkIndex;
        const std::int64_t speaker = timedEmbeddings[i].speakerIndex;
        // An embedding whose chunk, speaker or label is out of range is dropped. If two embeddings
        // share a slot, the later one wins.
        if (chunk >= 0 && chunk < segmentation.numChunks && speaker >= 0 && speaker < segmentation.numSpeakers &&
            cluster >= 0 && cluster < clusterCount) {
            table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = cluster;
        }
    }
    return table;
}

}  // namespace sonoscribe
