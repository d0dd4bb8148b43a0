/*
 * Tests VBx refinement built on a `PLDATransform` made from a psi vector alone. `refine` takes
 * features and warm-start labels and returns responsibilities, speaker priors, the ELBO history
 * and hard labels, each hard label being the most responsible speaker. The reference test compares
 * all of these with fixture values. `runVBx` is driven directly on flat buffers to pin down the
 * smoothed warm start and the stopping rule. Malformed input keeps the warm start and logs an
 * error. `refineWithConstraints` re-clusters the hard labels with k-means when the warm-start
 * count falls outside the bounds.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClusteringReference.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
using tallowin::test::CapturedOutput;

// The config defaults unless given, and the transform gets no first argument, only the moved psi.
VBxClustering makeVBx(std::vector<double> psi, OfflineDiarizerConfig config = {}) {
    return VBxClustering(std::move(config), PLDATransform(nullptr, std::move(psi)));
}

Rows rowsOf(const nlohmann::json& json) { return json.get<Rows>(); }

TEST(VBxRefine, MatchesTheNumPyReference) {
    for (const auto& reference : test::clusteringReference().at("vbx")) {
        const std::string name = reference.at("name").get<std::string>();
        SCOPED_TRACE(name);
        CapturedOutput captured;
        const VBxOutput output =
            makeVBx(reference.at("psi").get<std::vector<double>>())
                .refine(rowsOf(reference.at("features")), reference.at("labels").get<Labels>());
        captured.restore();
        // Only this fixture, whose psi has 127 values against a rho of 128, must log the identity
        // fallback.
        const bool identity = name == "psi of 127 values";
        EXPECT_EQ(captured.error().find("[WARN] [Sonoscribe.OfflineVBx] PLDA psi dimension (127) mismatches rho "
                                        "dimension (128); falling back to identity") != std::string::npos,
                  identity)
            << captured.error();

        const Rows gamma = rowsOf(reference.at("gamma"));
        const auto pi = reference.at("pi").get<std::vector<double>>();
        const auto elbos = reference.at("elbos").get<std::vector<double>>();
        ASSERT_EQ(output.gamma.size(), gamma.size());
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            ASSERT_EQ(output.gamma[t].size(), gamma[t].size());
            for (std::size_t s = 0; s < gamma[t].size(); ++s) EXPECT_NEAR(output.gamma[t][s], gamma[t][s], 1e-9);
        }
        ASSERT_EQ(output.pi.size(), pi.size());
        for (std::size_t s = 0; s < pi.size(); ++s) EXPECT_NEAR(output.pi[s], pi[s], 1e-9);
        ASSERT_EQ(output.elbos.size(), elbos.size());
        // The ELBO tolerance is relative to each value rather than fixed.
        for (std::size_t i = 0; i < elbos.size(); ++i) EXPECT_NEAR(output.elbos[i], elbos[i], 1e-8 * std::abs(elbos[i]));
        EXPECT_EQ(output.numClusters, static_cast<std::int64_t>(pi.size()));
        ASSERT_EQ(output.hardClusters.size(), 1u);
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            // `max_element` returns the first maximum, so ties go to the lower speaker index.
            const auto best = std::max_element(gamma[t].begin(), gamma[t].end()) - gamma[t].begin();
            EXPECT_EQ(output.hardClusters[0][t], best);
        }
        // Plain refinement never fills centroids or marks an adjustment.
        EXPECT_TRUE(output.centroids.empty());
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_FALSE(output.originalClusterCount);
    }
}

// The one-hot warm start is T rows of two speakers, row-major, with a 1 in the labelled column.
// The last argument, 7.0, is the scale behind the e^7 smoothing.
TEST(VBxRefine, SmoothsTheWarmStartAndStopsOnlyBelowEpsilon) {
    const auto& reference = test::clusteringReference().at("vbx").at(0);
    const Rows features = rowsOf(reference.at("features"));
    std::vector<double> flat;
    for (const auto& row : features) flat.insert(flat.end(), row.begin(), row.end());
    const auto T = static_cast<std::int64_t>(features.size());
    const auto psi = reference.at("psi").get<std::vector<double>>();
    std::vector<double> oneHot(static_cast<std::size_t>(T) * 2, 0.0);
    const auto labels = reference.at("labels").get<Labels>();
    for (std::size_t t = 0; t < labels.size(); ++t) oneHot[t * 2 + static_cast<std::size_t>(labels[t])] = 1.0;

    // No iterations: the smoothed warm start, e^7 / (e^7 + 1) on the label.
    const auto initial = VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    const double on = std::exp(7.0) / (std::exp(7.0) + 1.0);
    EXPECT_NEAR(initial.gamma[0], 0.99909, 1e-5);
    EXPECT_DOUBLE_EQ(initial.gamma[0], on);
    EXPECT_NEAR(initial.gamma[1], 1.0 - on, 1e-15);
    EXPECT_DOUBLE_EQ(initial.gamma[5], on);  // row 2 is labelled 1
    EXPECT_EQ(initial.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(initial.elbos.empty());
    const Rows expectedInitial = rowsOf(reference.at("initial"));
    // Index 2 is row 1, speaker 0, in the flat layout.
    EXPECT_DOUBLE_EQ(initial.gamma[2], expectedInitial[1][0]);

    // A change of exactly epsilon goes on; the next larger epsilon stops after the second iteration.
    const auto free = VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 50, 0.0, 0.07, 0.8, 7.0);
    ASSERT_GE(free.elbos.size(), 4u);
    const double change = std::abs(free.elbos[1] - free.elbos[0]);
    // A change equal to epsilon does not stop the loop, so stopping needs a change strictly below
    // it.
    EXPECT_GT(VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 50, change, 0.07, 0.8, 7.0).elbos.size(), 2u);
    EXPECT_EQ(VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 50, std::nextafter(change, 1.0), 0.07, 0.8, 7.0)
                  .elbos.size(),
              2u);
    // The first iteration never stops the loop; the limit bounds it.
    EXPECT_EQ(VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 50, 1e9, 0.07, 0.8, 7.0).elbos.size(), 2u);
    // A limit of three iterations records exactly three ELBOs.
    EXPECT_EQ(VBxClustering::runVBx(flat, T, 4, psi, oneHot, 2, 3, 0.0, 0.07, 0.8, 7.0).elbos.size(), 3u);
}

TEST(VBxRefine, DegenerateInputKeepsTheWarmStart) {
    const Rows features{{1, 0}, {0, 1}, {1, 1}};
    struct Case {
        const char* name;
        Rows features;
        Labels labels;
        std::int64_t numClusters;
        bool warmStart;         // the labels come back as they are, without responsibilities
        const char* errorLine;  // nullptr: none
    };
    // "More labels than features" and "ragged features" keep the labels, with two clusters because
    // the labels hold 0 and 1. Empty feature vectors report zero clusters and log an error. No
    // features at all report zero clusters silently.
    const Case cases[] = {
        {"no features", {}, {}, 0, false, nullptr},
        {"empty features", {{}, {}}, {0, 1}, 0, false, "VBx received empty feature vectors"},
        {"ragged features", {{1, 0}, {0, 1, 2}, {1, 1}}, {0, 1, 1}, 2, true,
         "VBx feature vector 1 has 3 values, expected 2; keeping the warm-start partition"},
        {"more labels than features", features, {0, 1, 1, 0}, 2, true,
         "VBx received 4 labels for 3 feature vectors; keeping the warm-start partition"},
        {"no labels", features, {}, 1, false, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CapturedOutput captured;
        // psi has two values to match the two-value features.
        const VBxOutput output = makeVBx({1, 1}).refine(row.features, row.labels);
        captured.restore();
        EXPECT_EQ(output.numClusters, row.numClusters);
        if (row.warmStart) {
            EXPECT_TRUE(output.gamma.empty());
            EXPECT_TRUE(output.pi.empty());
            // The warm start comes back as given, as a single hard clustering with no
            // responsibilities.
            EXPECT_EQ(output.hardClusters, std::vector<Labels>{row.labels});
        }
        if (row.errorLine == nullptr) {
            // Cases without an error line must leave the error output entirely empty.
            EXPECT_EQ(captured.error(), "");
        } else {
            EXPECT_NE(captured.error().find(std::string("[ERROR] [Sonoscribe.OfflineVBx] ") + row.errorLine),
                      std::string::npos)
                << captured.error();
        }
    }
    // Without labels there is one speaker and every responsibility is 1.
    const VBxOutput single = makeVBx({1, 1}).refine(features, {});
    EXPECT_EQ(single.gamma, Rows(3, std::vector<double>{1.0}));
    EXPECT_EQ(single.hardClusters, std::vector<Labels>{Labels(3, 0)});

    // Sizes beyond the BLAS range are refused before anything is read.
    try {
        VBxClustering::runVBx({}, std::int64_t{1} << 31, 2, {}, {}, 1, 1, 1e-4, 0.07, 0.8, 7.0);
        FAIL() << "ran";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: VBx frame count exceeds supported range");
    }
    // No single size reaches 2^31 here, while dim times clusters is 2^20 · 2^12 = 2^32.
    EXPECT_THROW(VBxClustering::runVBx({}, 1, std::int64_t{1} << 20, {}, {}, 1 << 12, 1, 1e-4, 0.07, 0.8, 7.0),
                 ASRError);
}

// Row k is direction k scaled by 1.0 or 1.1, so both copies normalise to the same unit vector.
TEST(VBxRefine, ConstraintsReclusterAWarmStartOutsideTheBounds) {
    // Five directions, each taken twice, warm-started as five clusters.
    Rows embeddings;
    Labels labels;
    for (int k = 0; k < 5; ++k) {
        for (int copy = 0; copy < 2; ++copy) {
            std::vector<double> row(8, 0.0);
            row[static_cast<std::size_t>(k)] = 1.0 + 0.1 * copy;
            embeddings.push_back(row);
            labels.push_back(k);
        }
    }
    const VBxClustering vbx = makeVBx(std::vector<double>(8, 1.0));
    // Ten embeddings with an exact request of 3 resolve to bounds [3, 3], which the five
    // warm-start clusters miss.
    const auto constraints = SpeakerCountConstraints::resolve(10, 3, std::nullopt, std::nullopt);
    CapturedOutput captured;
    captured.copySystemLog();
    const VBxOutput adjusted = vbx.refineWithConstraints(embeddings, embeddings, labels, constraints);
    captured.restore();
    EXPECT_NE(captured.error().find("Speaker count 5 outside bounds [3, 3]; re-clustering to 3"), std::string::npos)
        << captured.error();
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 5);
    EXPECT_EQ(adjusted.numClusters, 3);
    EXPECT_EQ(adjusted.centroids.size(), 3u);
    // The re-clustering draws a fresh seed on every run, and k-means may settle with a cluster that holds no row
    // (one seed in twenty here: its centroid redrawn onto a row that an earlier, equal centroid keeps). So the
    // labels are checked for what every seed gives: a settled k-means of the normalised training rows (each row's
    // nearest centroid, each centroid that holds rows their mean), never a single cluster, the copies together.
    ASSERT_EQ(adjusted.hardClusters.size(), 1u);
    const Labels& clusters = adjusted.hardClusters[0];
    const Rows normalized = KMeansClustering::normalizeEmbeddings(embeddings);
    // Every row's label must be the one its nearest returned centroid gives.
    EXPECT_EQ(KMeansClustering::assignToCentroids(normalized, adjusted.centroids), clusters);
    for (std::size_t c = 0; c < adjusted.centroids.size(); ++c) {
        std::vector<double> sum(8, 0.0);
        double members = 0;
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            if (clusters[i] != static_cast<std::int64_t>(c)) continue;
            for (std::size_t d = 0; d < 8; ++d) sum[d] += normalized[i][d];
            ++members;
        }
        ASSERT_EQ(adjusted.centroids[c].size(), 8u);
        // A centroid holding no rows is skipped, since it need not be any mean.
        if (members == 0) continue;
        for (std::size_t d = 0; d < 8; ++d) EXPECT_NEAR(adjusted.centroids[c][d], sum[d] / members, 1e-12);
    }
    EXPECT_GE(std::set<std::int64_t>(clusters.begin(), clusters.end()).size(), 2u);
    for (std::size_t i = 0; i < 10; i += 2) EXPECT_EQ(clusters[i], clusters[i + 1]);
    const VBxOutput plain = vbx.refine(embeddings, labels);
    // Re-clustering replaces only the hard labels and counts. The ELBOs and responsibilities equal
    // those of plain refinement.
    EXPECT_EQ(adjusted.elbos, plain.elbos);
    EXPECT_EQ(adjusted.gamma, plain.gamma);

    // Inside the bounds, or without any, nothing changes.
    for (const auto& kept : {std::optional(SpeakerCountConstraints::resolve(10, std::nullopt, 2, 6)),
                             std::optional<SpeakerCountConstraints>()}) {
        const VBxOutput output = vbx.refineWithConstraints(embeddings, embeddings, labels, kept);
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_EQ(output.numClusters, 5);
        EXPECT_EQ(output.hardClusters, plain.hardClusters);
    }
}

}  // namespace
}  // namespace sonoscribe
