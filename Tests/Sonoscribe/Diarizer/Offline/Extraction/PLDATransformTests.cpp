/*
 * Checks PLDATransform against float64 NumPy reference rows read from a JSON fixture, running a
 * scripted PLDA model wrapped in an instrumented model that records each input's row count or
 * rewrites its outputs. The transform projects 256-value embeddings into 128-value rho rows in
 * batches of up to 32, each call preceded by a one-row warm-up prediction. The tests also cover
 * length and output checks, cancellation before a batch, and the cosine score between two rho
 * rows.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/OfflineDiarizerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;

// Both statics are created on first use and shared by every test, so the model is written and
// loaded only once; the folder is constructed first and therefore destroyed after the model.
std::shared_ptr<MLModel> pldaModel() {
    static TemporaryDirectory folder;
    static const auto model = MLModel::load(test::writeScriptedPlda(folder.path() / "PldaRho.mlmodelc"));
    return model;
}

// Reference rows from Fixtures/make_plda_reference.py (NumPy, float64).
struct PldaReference {
    std::vector<std::vector<float>> embeddings;
    std::vector<std::vector<double>> rho;
};
const PldaReference& reference() {
    // Parsed once through an immediately invoked lambda; a missing file, bad JSON or a missing key
    // throws from nlohmann and fails whichever test first asks for the reference.
    static const PldaReference loaded = [] {
        std::ifstream in(std::string(TALLOWIN_TESTS_DIR) + "/Sonoscribe/Diarizer/Offline/Fixtures/plda_reference.json");
        const nlohmann::json document = nlohmann::json::parse(in);
        return PldaReference{document.at("embeddings").get<std::vector<std::vector<float>>>(),
                             document.at("rho").get<std::vector<std::vector<double>>>()};
    }();
    return loaded;
}

// One reference embedding wrapped as a one-row batch.
std::vector<std::vector<float>> single(std::size_t row) { return {reference().embeddings[row]}; }

// Result row r is compared with reference row first + r, so a slice taken from the middle of the
// fixture can be checked. An ASSERT failure returns from this helper only, not from the calling
// test.
void expectRows(const std::vector<std::vector<double>>& rows, std::size_t first, std::size_t count) {
    ASSERT_EQ(rows.size(), count);
    for (std::size_t r = 0; r < count; ++r) {
        ASSERT_EQ(rows[r].size(), 128u);
        for (std::size_t i = 0; i < 128; ++i) {
            ASSERT_NEAR(rows[r][i], reference().rho[first + r][i], 1e-3) << "row " << first + r << " value " << i;
        }
    }
}

TEST(OfflineDiarizerPLDA, ProjectsInBatchesOfThirtyTwoAfterOneWarmup) {
    auto model = std::make_shared<test::InstrumentedModel>(pldaModel());
    std::vector<std::int64_t> rows;
    model->onInput = [&](const MLFeatureProvider& input) {
        // The leading dimension of the "embeddings" input is the number of rows in that
        // prediction.
        rows.push_back(input.featureValue("embeddings")->multiArrayValue()->shape()[0]);
    };
    // The phi parameters are only stored and handed back; they do not affect the projection.
    const PLDATransform transform(model, {1.0, 2.0});
    EXPECT_EQ(transform.phiParameters(), (std::vector<double>{1.0, 2.0}));

    // 33 rows give predictions of 1 (warm-up), 32 and 1.
    expectRows(transform.transform(reference().embeddings), 0, 33);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 32, 1}));

    rows.clear();
    const std::vector<std::vector<float>> first32(reference().embeddings.begin(), reference().embeddings.begin() + 32);
    expectRows(transform.transform(first32), 0, 32);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 32}));  // the warm-up runs on every call

    rows.clear();
    // An empty batch returns at once, with no warm-up and no prediction.
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    EXPECT_TRUE(rows.empty());

    // The single-embedding overload returns one row, braced into a list so expectRows can compare
    // it with reference row 5.
    expectRows({transform.transform(std::span<const float>(reference().embeddings[5]))}, 5, 1);
}

TEST(OfflineDiarizerPLDA, RefusesWrongLengthsAndShortOutputs) {
    auto model = std::make_shared<test::InstrumentedModel>(pldaModel());
    const PLDATransform transform(model, {});
    auto embeddings = reference().embeddings;
    // Row 2 becomes 255 values long, so the whole batch is refused.
    embeddings[2].pop_back();
    // Only OfflineDiarizationError is caught here; any other exception escapes and fails the test.
    const auto expectFailure = [&](const std::function<void()>& call, const char* message) {
        try {
            call();
            ADD_FAILURE() << "transformed";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    };
    expectFailure([&] { transform.transform(embeddings); },
                  "Invalid configuration: Expected 256-dim embeddings, got 255");
    expectFailure([&] { transform.transform(std::vector<float>(128, 1.0f)); },
                  "Invalid configuration: Expected 256-dim embedding, got 128");
    // Both length checks run before the warm-up, so the model is never called.
    EXPECT_EQ(model->calls, 0);

    // Output "rho" read by type and strides: float16 is widened, a short one refused naming both counts.
    model->rewriteOutput = [](MLFeatureDictionary& features) {
        const auto& rho = *features.at("rho").multiArrayValue();
        auto half = MLMultiArray::make(rho.shape(), MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < rho.count(); ++i) half->setValue(i, rho.value(i));
        features["rho"] = MLFeatureValue(half);
    };
    const auto rows = transform.transform(single(0));
    for (std::size_t i = 0; i < 128; ++i) {
        // Half precision loses digits, so the tolerance is 0.2% of the value plus 0.01.
        EXPECT_NEAR(rows[0][i], reference().rho[0][i], 0.002 * std::abs(reference().rho[0][i]) + 0.01);
    }
    model->rewriteOutput = [](MLFeatureDictionary& features) {
        features["rho"] = MLFeatureValue(MLMultiArray::make({1, 100}, MLMultiArrayDataType::float32));
    };
    expectFailure([&] { transform.transform(single(0)); },
                  "Processing failed: PldaRho output rho holds 100 values, expected 128");
    model->rewriteOutput = [](MLFeatureDictionary& features) { features.erase("rho"); };
    expectFailure([&] { transform.transform(single(0)); },
                  "Processing failed: PldaRho model did not produce rho output");

    // A failing warm-up is only logged.
    model->rewriteOutput = nullptr;
    // With the counter reset, failAtCall 0 makes the first call of the next transform, the
    // warm-up, fail; the projected row must still match the reference.
    model->calls = 0;
    model->failAtCall = 0;
    expectRows(transform.transform(single(3)), 3, 1);
}

TEST(OfflineDiarizerPLDA, CancellationBeforeABatchAndCosineScores) {
    const PLDATransform transform(pldaModel(), {});
    const CancellationToken token = CancellationToken::make();
    // Cancelled before the call, so the check ahead of the first batch throws.
    token.cancel();
    EXPECT_THROW(transform.transform(reference().embeddings, token), CancellationError);

    std::vector<double> a(128, 0.0);
    std::vector<double> b(128, 0.0);
    a[0] = 2;
    b[0] = 1;
    b[1] = 1;
    EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
    // a = (2, 0, …) and b = (1, 1, 0, …): cosine = 2 / (2 · √2) = 1/√2.
    EXPECT_NEAR(transform.score(a, b), 1 / std::sqrt(2.0), 1e-12);
    // Any length other than 128 scores 0, even when both vectors agree in length, and so does a
    // zero vector rather than dividing by a zero norm.
    EXPECT_EQ(transform.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(transform.score(a, std::vector<double>(129, 1.0)), 0.0);
    EXPECT_EQ(transform.score(std::vector<double>(128, 0.0), a), 0.0);
}

}  // namespace
}  // namespace sonoscribe
