/*
 * Checks that weights stored in each compressed constant form, and 8-bit quantised weights kept as
 * stored by their consumers, give the same results as a model holding the decompressed values as a
 * plain constant. Each compression factory quantises originalWeights() itself and returns the
 * expected dense weight with a closure that writes the matching ops into a BundleWriter. runLinear
 * and runQuantized turn such a closure into a bundle in a temporary directory, prepare its "main"
 * function and run it once on a fixed input. A further test feeds inconsistent constexpr ops and
 * expects RuntimeError messages from prepare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"
#include "Platform/CoreML/Runtime/PreparedProgram.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

// Compressed weights against their decompressed twins: each model feeds a 4x8 weight, stored in one of
// the compressed forms, into a linear layer; its twin holds the weight the test decompresses by hand as a
// plain constant. Both must agree, and the decompressed weight must lie within the quantisation error of
// the original weight it was compressed from.

using namespace sonoscribe::mil;
using sonoscribe::test::BundleWriter;
using sonoscribe::test::MilVersion;

namespace {

// Eight columns split evenly into two 4-column blocks, four 2-bit indices per byte (8 bytes) and
// eight mask bits per byte (4 bytes); the factories below rely on these divisions being exact.
constexpr int kRows = 4;
constexpr int kColumns = 8;

// Magnitudes stay below 3 because sin is scaled by 1, 2 or 3. For example, i = 0, 1, 2 give about
// 0.296, 1.683 and 2.975.
std::vector<double> originalWeights() {
    std::vector<double> weights;
    for (int i = 0; i < kRows * kColumns; ++i) weights.push_back(std::sin(0.7 * i + 0.3) * (1.0 + (i % 3)));
    return weights;
}

// One compressed test case: the model's element type, a writer of the ops producing the weight,
// and the test's own dense copy of it.
struct Compressed {
    std::string dtype;  // of the weight and of the model
    std::function<std::string(BundleWriter&)> statements;  // writes the ops defining "w"; returns its name
    std::vector<double> decompressed;                      // the weight, decompressed by the test
    double tolerance = 0;                                  // per weight, against originalWeights()
};

// Builds x [2, 8] -> linear with the supplied weight -> y [2, 4], writes the bundle, prepares
// "main" and returns the first output as floats. Both a compressed case and its plain-constant
// twin pass through here, so they see the same input and graph.
std::vector<float> runLinear(const std::string& dtype,
                             const std::function<std::string(BundleWriter&)>& weight, MilVersion version,
                             const std::string& opset) {
    BundleWriter writer(version, opset);
    writer.input("x", {dtype, {2, kColumns}});
    const std::string w = weight(writer);
    writer.op("linear", {{"x", "x"}, {"weight", w}}, {{"y", {dtype, {2, kRows}}}});
    writer.output("y");
    // The bundle lives in this directory, which only exists during this call; preparing and
    // running both finish before it goes out of scope.
    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Compressed.mlmodelc"));
    const auto program = PreparedProgram::prepare(bundle, "main");
    Tensor x = Tensor::allocate(DataType::Float32, {2, kColumns});
    // Input cycles through -1, -0.5, 0, 0.5, 1, so it holds both signs and exact zeros, and each
    // value is exact in fp16.
    for (int i = 0; i < 2 * kColumns; ++i) x.mutableData<float>()[i] = static_cast<float>((i % 5) - 2) * 0.5f;
    // The input is always built as Float32 and converted to fp16 only when the model is declared
    // fp16.
    return program->run({x.converted(dtype == "fp16" ? DataType::Float16 : DataType::Float32)}, nullptr)[0]
        .toFloats();
}

// Nearest value of `levels` for each weight; returns the indices.
std::vector<double> nearest(const std::vector<double>& weights, const std::vector<double>& levels) {
    std::vector<double> indices;
    for (double weight : weights) {
        // Ties keep the lower index because the comparison is strict. An empty `levels` yields
        // index 0 without reading it.
        std::size_t best = 0;
        for (std::size_t k = 1; k < levels.size(); ++k) {
            if (std::fabs(levels[k] - weight) < std::fabs(levels[best] - weight)) best = k;
        }
        indices.push_back(static_cast<double>(best));
    }
    return indices;
}

// Type text for a [4, 8] tensor of `dtype`, used as the declared result type of the hand-written
// statements.
std::string weightType(const BundleWriter& writer, const std::string& dtype) {
    return writer.type({dtype, {kRows, kColumns}});
}

Compressed affineInt8() {
    // Per-row scale and zero point, attributes as older programs print them.
    const std::vector<double> original = originalWeights();
    std::vector<double> scale, zeroPoint, quantized, decompressed;
    for (int r = 0; r < kRows; ++r) {
        // Both bounds start at 0, so each row's range always contains zero and the zero point
        // stays representable.
        double low = 0, high = 0;
        for (int c = 0; c < kColumns; ++c) {
            low = std::min(low, original[r * kColumns + c]);
            high = std::max(high, original[r * kColumns + c]);
        }
        // The scale is rounded to float, the precision it is written with, so the test's
        // decompression uses the value the model reads.
        scale.push_back(static_cast<float>((high - low) / 255.0));
        // Maps `low` to about -128 and `high` to about 127. With low = -2 and high = 3: scale =
        // 5/255 ≈ 0.0196, zero point = round(-128 + 102) = -26, and 3 maps to 153 - 26 = 127.
        zeroPoint.push_back(std::round(-128 - low / scale.back()));
        for (int c = 0; c < kColumns; ++c) {
            // Rounding can push an end value half a step past the range, so codes are clamped to
            // int8.
            const double q = std::clamp(std::round(original[r * kColumns + c] / scale.back() + zeroPoint.back()),
                                        -128.0, 127.0);
            quantized.push_back(q);
            decompressed.push_back(scale.back() * (q - zeroPoint.back()));
        }
    }
    return {"fp32",
            [=](BundleWriter& writer) {
                // Written as one raw statement with bracketed attributes. That is why its case
                // name starts with "affine": the test selects the older MIL version and opset for
                // it.
                writer.statement(weightType(writer, "fp32") + " w = constexpr_affine_dequantize()[axis = " +
                                 writer.scalar("int32", 0) + ", name = " + writer.string("w") +
                                 ", quantized_data = " + writer.blobValue({"int8", {kRows, kColumns}}, quantized) +
                                 ", scale = " + writer.value({"fp32", {kRows}}, scale) +
                                 ", zero_point = " + writer.value({"int8", {kRows}}, zeroPoint) + "];");
                return std::string("w");
            },
            decompressed, 0.02};
}

Compressed packedLut() {
    // Two-bit palette, indices packed four to a byte.
    const std::vector<double> lut{-2.5, -0.8, 0.8, 2.5};
    // Each weight goes to its nearest palette entry; the error is at most half the widest gap,
    // well inside the 1.2 tolerance.
    const std::vector<double> indices = nearest(originalWeights(), lut);
    // 32 two-bit indices fill exactly 8 bytes; the bytes are doubles because the writer takes
    // double values.
    std::vector<double> bytes(kRows * kColumns / 4, 0);
    std::vector<double> decompressed;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // The lowest index takes the lowest bits. The first four weights pick indices 2, 3, 3, 2,
        // so byte 0 = 2 + 3·4 + 3·16 + 2·64 = 190.
        bytes[i / 4] += indices[i] * std::pow(4, i % 4);
        // The palette values here are exactly representable in fp16, so the hand-decoded weight
        // equals what the model expands.
        decompressed.push_back(lut[static_cast<std::size_t>(indices[i])]);
    }
    return {"fp16",
            [=](BundleWriter& writer) {
                writer.statement(weightType(writer, "fp16") + " w = constexpr_lut_to_dense()[indices = " +
                                 writer.blobValue({"uint8", {static_cast<std::int64_t>(bytes.size())}}, bytes) +
                                 ", lut = " + writer.value({"fp16", {4}}, lut) + ", name = " + writer.string("w") +
                                 ", shape = " + writer.value({"uint32", {2}}, {kRows, kColumns}) + "];");
                return std::string("w");
            },
            decompressed, 1.2};
}

Compressed packedSparse() {
    // Weights below 1 in magnitude pruned; the mask packs one bit per weight.
    const std::vector<double> original = originalWeights();
    std::vector<double> mask(kRows * kColumns / 8, 0), nonzero, decompressed;
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Any pruned weight differs from its dense value by less than 1, which is exactly the
        // case's tolerance.
        const bool kept = std::fabs(original[i]) >= 1.0;
        if (kept) {
            // Bit i % 8 of byte i / 8 marks a kept weight. For the first eight weights, 1, 2, 5
            // and 7 are kept, so byte 0 = 2 + 4 + 32 + 128 = 166.
            mask[i / 8] += std::pow(2, i % 8);
            nonzero.push_back(original[i]);
        }
        // Kept values are rounded to float because nonzero_data is stored as fp32.
        decompressed.push_back(kept ? static_cast<float>(original[i]) : 0.0);
    }
    return {"fp32",
            [=](BundleWriter& writer) {
                writer.statement(
                    weightType(writer, "fp32") + " w = constexpr_sparse_to_dense()[mask = " +
                    writer.value({"uint8", {static_cast<std::int64_t>(mask.size())}}, mask) + ", name = " +
                    writer.string("w") + ", nonzero_data = " +
                    writer.blobValue({"fp32", {static_cast<std::int64_t>(nonzero.size())}}, nonzero) +
                    ", shape = " + writer.value({"uint32", {2}}, {kRows, kColumns}) + "];");
                return std::string("w");
            },
            decompressed, 1.0};
}

// Encodes the weight with constexpr_blockwise_shift_scale: a [4, 2] scale and offset give one pair
// per row per half-row block.
Compressed blockwiseInt4() {
    // Signed 4-bit values with a scale and offset per block of 4 columns.
    const std::vector<double> original = originalWeights();
    std::vector<double> scale, offset, data, decompressed(original.size());
    for (int r = 0; r < kRows; ++r) {
        for (int b = 0; b < 2; ++b) {
            double high = 0;
            for (int c = 4 * b; c < 4 * b + 4; ++c) high = std::max(high, std::fabs(original[r * kColumns + c]));
            // The scale maps the block's largest magnitude to 7, rounded to float as stored.
            // Because |w| < 3, the scale stays below 0.43 and half a step stays below the 0.25
            // tolerance.
            scale.push_back(static_cast<double>(static_cast<float>(high / 7.0)));
            // The second block uses a nonzero offset so that the subtraction is exercised. A block
            // maximum of 2.8 gives scale 0.4, and 2.8 codes to round(7 - 1) = 6, decoding to
            // 0.4·(6 + 1) = 2.8.
            offset.push_back(b == 0 ? 0.0 : -1.0);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            // Block index is row·2 + column/4, matching the row-major [4, 2] layout of scale and
            // offset.
            const std::size_t block = static_cast<std::size_t>(r * 2 + c / 4);
            const double q =
                std::clamp(std::round(original[r * kColumns + c] / scale[block] + offset[block]), -8.0, 7.0);
            data.push_back(q);
            decompressed[static_cast<std::size_t>(r * kColumns + c)] = scale[block] * (q - offset[block]);
        }
    }
    return {"fp32",
            [=](BundleWriter& writer) {
                writer.op("constexpr_blockwise_shift_scale",
                          {{"data", writer.blobValue({"int4", {kRows, kColumns}}, data)},
                           {"scale", writer.value({"fp32", {kRows, 2}}, scale)},
                           {"offset", writer.value({"fp32", {kRows, 2}}, offset)}},
                          {{"w", {"fp32", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 0.25};
}

Compressed groupedLutThenCast() {
    // Three-bit indices with one palette per pair of rows, decompressed to fp16 and then cast to fp32: a
    // constexpr op consuming another one.
    const std::vector<double> original = originalWeights();
    std::vector<double> lut, indices, decompressed;
    for (int group = 0; group < 2; ++group) {
        // Palette 0 holds -1.75 to 1.75 in steps of 0.5 and palette 1 holds -3.5 to 3.5 in steps
        // of 1; all are exact in fp16, so the cast to fp32 loses nothing.
        for (int k = 0; k < 8; ++k) lut.push_back((k - 3.5) * (group == 0 ? 0.5 : 1.0));
    }
    for (int i = 0; i < kRows * kColumns; ++i) {
        // 16 weights per group, so rows 0–1 use palette 0 and rows 2–3 use palette 1, matching the
        // lut's leading dimension of 2.
        const int group = i / (2 * kColumns);
        const std::vector<double> palette(lut.begin() + group * 8, lut.begin() + group * 8 + 8);
        const double index = nearest({original[static_cast<std::size_t>(i)]}, palette)[0];
        indices.push_back(index);
        decompressed.push_back(palette[static_cast<std::size_t>(index)]);
    }
    return {"fp32",
            [=](BundleWriter& writer) {
                // lut shape [2, 1, 8, 1] means two groups along rows, one along columns, eight
                // entries and scalar vectors.
                writer.op("constexpr_lut_to_dense",
                          {{"indices", writer.blobValue({"uint3", {kRows, kColumns}}, indices)},
                           {"lut", writer.value({"fp16", {2, 1, 8, 1}}, lut)}},
                          {{"w16", {"fp16", {kRows, kColumns}}}});
                // The cast consumes another constexpr result, so the runtime has to resolve w16 as
                // a constant before it can fold w.
                writer.op("constexpr_cast", {{"source_val", "w16"}, {"output_dtype", writer.string("fp32")}},
                          {{"w", {"fp32", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 1.5};
}

// Each index picks a 2-vector covering two adjacent columns, so the [4, 4] index tensor expands to
// [4, 8].
Compressed vectorLut() {
    // Palette of 2-vectors laid out along the columns, one-bit indices.
    const std::vector<double> original = originalWeights();
    const std::vector<double> lut{-1.5, 0.5, 1.0, -1.0};
    std::vector<double> indices, decompressed;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns / 2; ++c) {
            const double a = original[r * kColumns + 2 * c], b = original[r * kColumns + 2 * c + 1];
            // The choice is by Euclidean distance to each vector. The first pair (0.296, 1.683) is
            // about 2.15 from (-1.5, 0.5) and 2.77 from (1, -1), so it takes index 0.
            const double first = std::hypot(a - lut[0], b - lut[1]), second = std::hypot(a - lut[2], b - lut[3]);
            // Ties go to vector 0. With only two vectors the error can reach several units, hence
            // the 4.0 tolerance.
            indices.push_back(first <= second ? 0 : 1);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            // Index r·4 + c/2 selects the pair, and c % 2 selects the element within the chosen
            // vector.
            decompressed.push_back(lut[static_cast<std::size_t>(indices[r * kColumns / 2 + c / 2] * 2 + c % 2)]);
        }
    }
    return {"fp16",
            [=](BundleWriter& writer) {
                // vector_axis 1 lays each vector along the columns, so the output has twice as
                // many columns as the indices.
                writer.op("constexpr_lut_to_dense",
                          {{"indices", writer.blobValue({"uint1", {kRows, kColumns / 2}}, indices)},
                           {"lut", writer.value({"fp16", {1, 1, 2, 2}}, lut)},
                           {"vector_axis", writer.scalar("int32", 1)}},
                          {{"w", {"fp16", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 4.0};
}

Compressed maskedSparse() {
    // One mask bit per weight as a uint1 tensor, fp16 non-zeros.
    const std::vector<double> original = originalWeights();
    std::vector<double> mask, nonzero, decompressed;
    for (double weight : original) {
        // The threshold is lower than packedSparse's, so more weights are stored and the error
        // bound drops to 0.5.
        const bool kept = std::fabs(weight) >= 0.5;
        mask.push_back(kept ? 1 : 0);
        if (kept) nonzero.push_back(weight);
        decompressed.push_back(kept ? weight : 0.0);
    }
    return {"fp16",
            [=](BundleWriter& writer) {
                writer.op("constexpr_sparse_to_dense",
                          {{"nonzero_data", writer.blobValue({"fp16", {static_cast<std::int64_t>(nonzero.size())}},
                                                             nonzero)},
                           {"mask", writer.blobValue({"uint1", {kRows, kColumns}}, mask)}},
                          {{"w", {"fp16", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 0.5};
}

Compressed palettisedSparse() {
    // Weights below 0.5 in magnitude pruned, the rest palettised with two-bit indices and one fp16 palette
    // per pair of rows; the (mask, values) pair feeds constexpr_sparse_to_dense.
    const std::vector<double> original = originalWeights();
    const std::vector<double> lut{-2.5, -1.0, 1.0, 2.5, -3.0, -1.2, 1.2, 3.0};
    std::vector<double> mask, indices, decompressed;
    for (std::size_t i = 0; i < original.size(); ++i) {
        const bool kept = std::fabs(original[i]) >= 0.5;
        mask.push_back(kept ? 1 : 0);
        // Rows 0–1 use the first four lut entries and rows 2–3 the last four, matching the lut
        // shape [2, 1, 4, 1].
        const std::size_t group = i / (2 * kColumns);
        const std::vector<double> palette(lut.begin() + 4 * group, lut.begin() + 4 * group + 4);
        const double index = nearest({original[i]}, palette)[0];
        // An index is computed for every weight but stored only where the mask is set, so
        // indices_nonzero_data has one entry per set mask bit.
        if (kept) indices.push_back(index);
        decompressed.push_back(kept ? palette[static_cast<std::size_t>(index)] : 0.0);
    }
    const auto stored = static_cast<std::int64_t>(indices.size());
    return {"fp16",
            [=](BundleWriter& writer) {
                // constexpr_lut_to_sparse yields a mask m and a compacted value list v.
                // constexpr_sparse_to_dense then scatters v back to [4, 8] by m.
                writer.op("constexpr_lut_to_sparse",
                          {{"indices_mask", writer.blobValue({"uint1", {kRows, kColumns}}, mask)},
                           {"indices_nonzero_data", writer.blobValue({"uint2", {stored}}, indices)},
                           {"lut", writer.value({"fp16", {2, 1, 4, 1}}, lut)}},
                          {{"m", {"uint1", {kRows, kColumns}}}, {"v", {"fp16", {stored}}}});
                writer.op("constexpr_sparse_to_dense", {{"nonzero_data", "v"}, {"mask", "m"}},
                          {{"w", {"fp16", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 1.0};
}

Compressed palettisedSparseVectors() {
    // Pairs of columns pruned together when both are small; the kept pairs index a palette of 2-vectors,
    // so the mask doubles along the columns.
    const std::vector<double> original = originalWeights();
    const std::vector<double> lut{-1.5, 0.5, 1.0, -1.0, 2.0, 2.0, -2.0, -2.0};
    // Starts at zero, so pairs pruned by the `continue` below stay zero in the expected weight.
    std::vector<double> mask, indices, decompressed(original.size(), 0.0);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns / 2; ++c) {
            const double a = original[r * kColumns + 2 * c], b = original[r * kColumns + 2 * c + 1];
            // A pair is kept when its combined magnitude reaches 1, so both columns of a pair
            // share one mask bit.
            const bool kept = std::fabs(a) + std::fabs(b) >= 1.0;
            mask.push_back(kept ? 1 : 0);
            if (!kept) continue;
            std::size_t best = 0;
            // Inline nearest-vector search over the four 2-vectors; ties keep the lower index.
            for (std::size_t k = 1; k < 4; ++k) {
                const auto distance = [&](std::size_t e) { return std::hypot(a - lut[2 * e], b - lut[2 * e + 1]); };
                if (distance(k) < distance(best)) best = k;
            }
            indices.push_back(static_cast<double>(best));
            decompressed[static_cast<std::size_t>(r * kColumns + 2 * c)] = lut[2 * best];
            decompressed[static_cast<std::size_t>(r * kColumns + 2 * c + 1)] = lut[2 * best + 1];
        }
    }
    const auto stored = static_cast<std::int64_t>(indices.size());
    return {"fp32",
            [=](BundleWriter& writer) {
                // The mask is [4, 4], one bit per pair. With vector_axis -1 the op outputs a [4,
                // 8] mask and 2·stored values, one vector per kept pair.
                writer.op("constexpr_lut_to_sparse",
                          {{"indices_mask", writer.blobValue({"uint1", {kRows, kColumns / 2}}, mask)},
                           {"indices_nonzero_data", writer.value({"uint2", {stored}}, indices)},
                           {"lut", writer.value({"fp32", {1, 1, 4, 2}}, lut)},
                           {"vector_axis", writer.scalar("int32", -1)}},
                          {{"m", {"uint1", {kRows, kColumns}}}, {"v", {"fp32", {2 * stored}}}});
                writer.op("constexpr_sparse_to_dense", {{"nonzero_data", "v"}, {"mask", "m"}},
                          {{"w", {"fp32", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 3.0};
}

Compressed sparseBlockwiseInt4() {
    // Weights below 0.5 in magnitude pruned, the rest stored as signed 4-bit values with a scale and
    // offset per block of 4 columns, picked by each value's dense position.
    const std::vector<double> original = originalWeights();
    std::vector<double> scale, offset, mask, data, decompressed;
    for (int r = 0; r < kRows; ++r) {
        for (int b = 0; b < 2; ++b) {
            double high = 0;
            for (int c = 4 * b; c < 4 * b + 4; ++c) high = std::max(high, std::fabs(original[r * kColumns + c]));
            scale.push_back(static_cast<double>(static_cast<float>(high / 7.0)));
            // With offset 1 in the first block, a weight equal to the block maximum codes to
            // round(7 + 1) = 8 and clamps to 7, decoding one whole step low. That step is below
            // 3/7 ≈ 0.43, inside the 0.5 tolerance.
            offset.push_back(b == 0 ? 1.0 : 0.0);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const double weight = original[r * kColumns + c];
            const bool kept = std::fabs(weight) >= 0.5;
            mask.push_back(kept ? 1 : 0);
            if (!kept) {
                decompressed.push_back(0.0);
                continue;
            }
            // The block comes from the dense position (row, column/4), not from the position among
            // stored values; the runtime has to apply it the same way.
            const std::size_t block = static_cast<std::size_t>(r * 2 + c / 4);
            const double q = std::clamp(std::round(weight / scale[block] + offset[block]), -8.0, 7.0);
            data.push_back(q);
            decompressed.push_back(scale[block] * (q - offset[block]));
        }
    }
    const auto stored = static_cast<std::int64_t>(data.size());
    return {"fp32",
            [=](BundleWriter& writer) {
                // Values are stored only for set mask bits, but scale and offset keep the dense
                // [4, 2] block shape.
                writer.op("constexpr_sparse_blockwise_shift_scale",
                          {{"data_mask", writer.blobValue({"uint1", {kRows, kColumns}}, mask)},
                           {"nonzero_data", writer.blobValue({"int4", {stored}}, data)},
                           {"scale", writer.value({"fp32", {kRows, 2}}, scale)},
                           {"offset", writer.value({"fp32", {kRows, 2}}, offset)}},
                          {{"m", {"uint1", {kRows, kColumns}}}, {"v", {"fp32", {stored}}}});
                writer.op("constexpr_sparse_to_dense", {{"nonzero_data", "v"}, {"mask", "m"}},
                          {{"w", {"fp32", {kRows, kColumns}}}});
                return std::string("w");
            },
            decompressed, 0.5};
}

}  // namespace

// For each case, first checks the test's own decompression against the original weights, then
// compares the compressed model with its plain-constant twin.
TEST(CompressionOps, CompressedWeightsMatchTheirDecompressedTwins) {
    const std::vector<std::pair<std::string, Compressed>> cases{
        {"affine int8", affineInt8()},          {"packed lut", packedLut()},
        {"packed sparse", packedSparse()},      {"blockwise int4", blockwiseInt4()},
        {"grouped lut + cast", groupedLutThenCast()}, {"vector lut", vectorLut()},
        {"uint1 sparse", maskedSparse()},       {"palettised sparse", palettisedSparse()},
        {"palettised sparse vectors", palettisedSparseVectors()}, {"sparse blockwise int4", sparseBlockwiseInt4()},
    };
    const std::vector<double> original = originalWeights();
    for (const auto& [name, compressed] : cases) {
        SCOPED_TRACE(name);
        // ASSERT stops the whole test at the first case whose hand decompression strays past its
        // tolerance, before any model is built.
        for (std::size_t i = 0; i < original.size(); ++i) {
            ASSERT_NEAR(compressed.decompressed[i], original[i], compressed.tolerance) << i;
        }
        // Picks the version by name prefix: the three raw-statement cases ("affine int8", "packed
        // lut", "packed sparse") get MIL v1_0 and ios16, all others v1_3 and ios18. Renaming a
        // case can change which syntax it is built with.
        const bool older = name.find("packed") == 0 || name.find("affine") == 0;
        const MilVersion version = older ? MilVersion::v1_0 : MilVersion::v1_3;
        const std::string opset = older ? "ios16" : "ios18";
        const std::vector<float> actual = runLinear(compressed.dtype, compressed.statements, version, opset);
        // The twin holds the expected dense weight as a blob constant of the same dtype, so both
        // models differ only in how w is produced.
        const std::vector<float> expected = runLinear(
            compressed.dtype,
            [&](BundleWriter& writer) {
                return writer.blobConstant("w", {compressed.dtype, {kRows, kColumns}}, compressed.decompressed);
            },
            version, opset);
        ASSERT_EQ(actual.size(), expected.size());
        // fp16 models get a relative bound of 4e-3 for fp16 rounding; fp32 models must agree to
        // about 1e-6 relative, plus 1e-5 absolute in both cases.
        const double relative = compressed.dtype == "fp16" ? 4e-3 : 1e-6;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            EXPECT_NEAR(actual[i], expected[i], 1e-5 + relative * std::fabs(expected[i])) << i;
        }
    }
}

TEST(CompressionOps, MalformedCompressedWeightsFailTheLoad) {
    // Builds x [1, 2] + w and returns the RuntimeError message from prepare, or "loaded" when
    // preparing succeeds. "loaded" contains none of the expected phrases, so a load that succeeds
    // fails the check. Other exception types propagate.
    const auto loadError = [](const std::function<void(BundleWriter&)>& body) -> std::string {
        BundleWriter writer;
        writer.input("x", {"fp32", {1, 2}});
        body(writer);
        writer.op("add", {{"x", "x"}, {"y", "w"}}, {{"y", {"fp32", {1, 2}}}});
        writer.output("y");
        tallowin::test::TemporaryDirectory directory;
        try {
            PreparedProgram::prepare(ModelBundle::open(writer.write(directory.path() / "Bad.mlmodelc")), "main");
        } catch (const RuntimeError& error) {
            return error.what();
        }
        return "loaded";
    };
    // An index past the end of its palette.
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // uint2 indices can hold 3, but the lut has only three entries (0–2).
                  writer.op("constexpr_lut_to_dense",
                            {{"indices", writer.value({"uint2", {1, 2}}, {0, 3})},
                             {"lut", writer.value({"fp32", {1, 1, 3, 1}}, {1, 2, 3})}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("index 3 is outside the lut"),
              std::string::npos);
    // A mask selecting more values than are stored.
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // Both mask bits are set, but nonzero_data holds one value.
                  writer.op("constexpr_sparse_to_dense",
                            {{"nonzero_data", writer.value({"fp32", {1}}, {1})},
                             {"mask", writer.value({"uint1", {1, 2}}, {1, 1})}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("mask selects more values than nonzero_data holds"),
              std::string::npos);
    // Blocks that do not divide the data.
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // A [1, 3] scale asks for three blocks along an axis of length 2.
                  writer.op("constexpr_blockwise_shift_scale",
                            {{"data", writer.value({"int8", {1, 2}}, {1, 2})},
                             {"scale", writer.value({"fp32", {1, 3}}, {1, 1, 1})}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("does not divide"),
              std::string::npos);
    // Stored non-zeros that the mask does not account for.
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // One mask bit is set, but two indices are stored.
                  writer.op("constexpr_lut_to_sparse",
                            {{"indices_mask", writer.value({"uint1", {1, 2}}, {1, 0})},
                             {"indices_nonzero_data", writer.value({"uint1", {2}}, {0, 1})},
                             {"lut", writer.value({"fp32", {1, 1, 2, 1}}, {1, 2})}},
                            {{"m", {"uint1", {1, 2}}}, {"v", {"fp32", {2}}}});
                  writer.op("constexpr_sparse_to_dense", {{"nonzero_data", "v"}, {"mask", "m"}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("mask selects 1 values but indices_nonzero_data holds 2"),
              std::string::npos);
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // A rank-1 scale against a mask of rank 2.
                  writer.op("constexpr_sparse_blockwise_shift_scale",
                            {{"data_mask", writer.value({"uint1", {1, 2}}, {1, 1})},
                             {"nonzero_data", writer.value({"int8", {2}}, {3, 4})},
                             {"scale", writer.value({"fp32", {2}}, {1, 1})}},
                            {{"m", {"uint1", {1, 2}}}, {"v", {"fp32", {2}}}});
                  writer.op("constexpr_sparse_to_dense", {{"nonzero_data", "v"}, {"mask", "m"}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("scale must have the rank of the data"),
              std::string::npos);
    // A run-time value where a constant belongs.
    EXPECT_NE(loadError([](BundleWriter& writer) {
                  // source_val names the run-time input x rather than a constant.
                  writer.op("constexpr_cast", {{"source_val", "x"}, {"output_dtype", writer.string("fp32")}},
                            {{"w", {"fp32", {1, 2}}}});
              }).find("input 'source_val' must be a constant"),
              std::string::npos);
}

namespace {

// One consumer of 8-bit weights with a scale and offset per row, kept as stored by the runtime.
struct QuantizedUse {
    // Shown in SCOPED_TRACE when a comparison fails.
    std::string name;
    std::string codes;                  // "int8" or "uint8"
    bool affine = false;                // constexpr_affine_dequantize instead of constexpr_blockwise_shift_scale
    std::string dtype = "fp32";         // of the weight and of the model
    std::vector<std::int64_t> weight;   // weight dims
    std::vector<std::int64_t> input;    // input dims
    // Writes the consumer of the weight named by its second argument, producing "y" of the given
    // output dims.
    std::function<void(BundleWriter&, const std::string& weight, const std::vector<std::int64_t>& out)> use;
    // Dims of "y", passed to `use`.
    std::vector<std::int64_t> output;
};

// Builds and runs one model. With `dense` the weight is a plain constant of the decompressed
// values; otherwise it is stored as 8-bit codes with one scale and offset per index of the first
// weight axis.
std::vector<float> runQuantized(const QuantizedUse& c, bool dense) {
    std::int64_t count = 1;
    for (std::int64_t d : c.weight) count *= d;
    const std::int64_t rows = c.weight[0];
    std::vector<double> codes, scales, offsets, values;
    // int8 codes cover -127..127 and uint8 codes cover 0..255. For example, i = 1 gives -90 for
    // int8 and 53 for uint8.
    for (std::int64_t i = 0; i < count; ++i) codes.push_back(c.codes == "int8" ? (i * 37) % 255 - 127 : (i * 53) % 256);
    for (std::int64_t r = 0; r < rows; ++r) {
        // Scales range over 0.002 to 0.014 and offsets over -2..2 (int8) or 120..128 (uint8),
        // varying per row so that per-row handling is observable.
        scales.push_back(0.002 * (1 + r % 7));
        offsets.push_back(c.codes == "int8" ? (r % 5) - 2 : 120 + r % 9);
    }
    for (std::int64_t i = 0; i < count; ++i) {
        // Row r owns count/rows consecutive elements, since the first dim is the outermost. For
        // weight {40, 24, 1}, elements 0–23 belong to row 0.
        const auto r = static_cast<std::size_t>(i / (count / rows));
        values.push_back(scales[r] * (codes[static_cast<std::size_t>(i)] - offsets[r]));
    }
    BundleWriter writer;
    writer.input("x", {c.dtype, c.input});
    // Shape [rows, 1, …] of the weight's rank gives one block spanning all trailing dims for each
    // row.
    std::vector<std::int64_t> perRow(c.weight.size(), 1);
    perRow[0] = rows;
    if (dense) {
        // The dense twin rounds the double values to c.dtype when it writes the blob.
        writer.blobConstant("w", {c.dtype, c.weight}, values);
    } else if (c.affine) {
        // The affine form keeps fp32 scales and zero points in the code type, with axis 0
        // selecting per-row.
        writer.op("constexpr_affine_dequantize",
                  {{"quantized_data", writer.blobValue({c.codes, c.weight}, codes)},
                   {"scale", writer.value({"fp32", {rows}}, scales)},
                   {"zero_point", writer.value({c.codes, {rows}}, offsets)},
                   {"axis", writer.scalar("int32", 0)}},
                  {{"w", {c.dtype, c.weight}}});
    } else {
        // The blockwise form stores scale and offset in the model dtype with the weight's rank.
        writer.op("constexpr_blockwise_shift_scale",
                  {{"data", writer.blobValue({c.codes, c.weight}, codes)},
                   {"scale", writer.value({c.dtype, perRow}, scales)},
                   {"offset", writer.value({c.dtype, perRow}, offsets)}},
                  {{"w", {c.dtype, c.weight}}});
    }
    c.use(writer, "w", c.output);
    writer.output("y");
    tallowin::test::TemporaryDirectory directory;
    const ModelBundle bundle = ModelBundle::open(writer.write(directory.path() / "Quantized.mlmodelc"));
    const auto program = PreparedProgram::prepare(bundle, "main");
    std::int64_t inputs = 1;
    for (std::int64_t d : c.input) inputs *= d;
    Tensor x = Tensor::allocate(DataType::Float32, c.input);
    // The input is sin(0.37·i), the same for the dense and stored runs.
    for (std::int64_t i = 0; i < inputs; ++i) x.mutableData<float>()[i] = static_cast<float>(std::sin(0.37 * i));
    return program->run({x.converted(c.dtype == "fp16" ? DataType::Float16 : DataType::Float32)}, nullptr)[0]
        .toFloats();
}

}  // namespace

// Products read the kept codes as stored (linear layers, convolutions of any kernel and group count, recurrent
// layers; few activation rows and many), and a gather of rows widens the rows it picks; other consumers
// (depthwise convolutions, matmul, a gather along another axis) get the decompressed values. All agree with a
// model holding the decompressed weights as a plain constant, at sizes that are no multiple of any block, at
// every instruction-set level the processor has.
TEST(CompressionOps, QuantizedWeightsKeptAsStoredGiveTheirDecompressedResults) {
    const auto linear = [](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
        w.op("linear", {{"x", "x"}, {"weight", weight}}, {{"y", {"fp32", out}}});
    };
    const auto linearHalf = [](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
        w.op("linear", {{"x", "x"}, {"weight", weight}}, {{"y", {"fp16", out}}});
    };
    // Returns a conv writer for the given group count and symmetric padding. Pad 1 with a 3-wide
    // kernel keeps the 19 frames of the input.
    const auto conv = [](std::int64_t groups, std::int64_t pad) {
        return [groups, pad](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
            w.op("conv",
                 {{"x", "x"},
                  {"weight", weight},
                  {"pad_type", w.string("custom")},
                  {"pad", w.ints({pad, pad})},
                  {"groups", w.scalar("int32", static_cast<double>(groups))}},
                 {{"y", {"fp32", out}}});
        };
    };
    // transpose_y makes x [3, 131] × wᵀ, with w [37, 131], give [3, 37].
    const auto matmul = [](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
        w.op("matmul", {{"x", "x"}, {"y", weight}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
             {{"y", {"fp32", out}}});
    };
    // The same weight feeds weight_ih and weight_hh. That only fits when the input width equals
    // the hidden size and the weight is [4·hidden, hidden], as in {80, 20} with hidden 20.
    const auto lstm = [](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
        // Output dims are [sequence, batch, hidden]; initial h and c are [batch, hidden] filled
        // with 0.25.
        const std::int64_t hidden = out[2];
        const std::vector<double> state(static_cast<std::size_t>(out[1] * hidden), 0.25);
        w.op("lstm",
             {{"x", "x"},
              {"initial_h", w.value({"fp32", {out[1], hidden}}, state)},
              {"initial_c", w.value({"fp32", {out[1], hidden}}, state)},
              {"weight_ih", weight},
              {"weight_hh", weight},
              {"output_sequence", w.boolean(true)}},
             {{"y", {"fp32", out}}, {"h", {"fp32", {out[1], hidden}}}, {"c", {"fp32", {out[1], hidden}}}});
    };
    // A gather from the table, added to the input (so that the model reads one).
    const auto gather = [](std::int64_t axis, std::vector<double> picks, std::vector<std::int64_t> pickDims,
                           std::string type) {
        // Gathers from the weight along `axis`, then adds the input so that the model reads x as
        // well as w.
        return [=](BundleWriter& w, const std::string& weight, const std::vector<std::int64_t>& out) {
            w.op("gather",
                 {{"x", weight}, {"indices", w.value({"int32", pickDims}, picks)}, {"axis", w.scalar("int32", axis)}},
                 {{"g", {type, out}}});
            w.op("add", {{"x", "x"}, {"y", "g"}}, {{"y", {type, out}}});
        };
    };
    // Row counts and widths such as 37, 131, 65 and 300 are chosen so that no size is a multiple
    // of a block. Gathered rows include a repeat and a negative index, and axis -3 on a rank-3
    // weight gathers rows.
    const std::vector<QuantizedUse> cases = {
        {"linear int8", "int8", false, "fp32", {37, 131}, {3, 131}, linear, {3, 37}},
        {"linear uint8 affine", "uint8", true, "fp32", {300, 65}, {1, 65}, linear, {1, 300}},
        {"linear float16", "int8", false, "fp16", {130, 33}, {5, 33}, linearHalf, {5, 130}},
        {"pointwise conv", "int8", false, "fp32", {40, 24, 1}, {1, 24, 19}, conv(1, 0), {1, 40, 19}},
        {"grouped conv", "uint8", false, "fp32", {30, 12, 3}, {1, 24, 19}, conv(2, 1), {1, 30, 19}},
        {"depthwise conv", "int8", false, "fp32", {24, 1, 3}, {1, 24, 19}, conv(24, 1), {1, 24, 19}},
        {"matmul", "int8", true, "fp32", {37, 131}, {3, 131}, matmul, {3, 37}},
        {"pointwise conv of few frames", "uint8", true, "fp32", {40, 24, 1}, {1, 24, 7}, conv(1, 0), {1, 40, 7}},
        {"linear of many rows", "int8", false, "fp32", {70, 40}, {2, 30, 40}, linear, {2, 30, 70}},
        {"lstm", "int8", false, "fp32", {80, 20}, {3, 2, 20}, lstm, {3, 2, 20}},
        {"lstm uint8", "uint8", true, "fp32", {72, 18}, {4, 1, 18}, lstm, {4, 1, 18}},
        {"gather of rows", "int8", false, "fp32", {37, 20}, {2, 3, 20}, gather(0, {3, 0, 36, 5, 5, -1}, {2, 3}, "fp32"),
         {2, 3, 20}},
        {"gather of rows float16", "uint8", true, "fp16", {30, 3, 4}, {2, 3, 4}, gather(-3, {29, 1}, {2}, "fp16"),
         {2, 3, 4}},
        {"gather along columns", "int8", false, "fp32", {6, 10}, {6, 2}, gather(1, {9, 0}, {2}, "fp32"), {6, 2}},
    };
    // The chosen level is process-wide, so the current one is kept and restored after the loop.
    const SimdLevel saved = simdLevel();
    for (const QuantizedUse& c : cases) {
        // The reference runs once per case at the level in effect when the test started, using
        // dense weights.
        const std::vector<float> expected = runQuantized(c, true);
        // Levels the processor lacks are skipped, so each machine checks every level it supports.
        for (const SimdLevel level : {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512}) {
            if (!simdLevelSupported(level)) continue;
            SCOPED_TRACE(c.name + " " + simdLevelName(level));
            setSimdLevel(level);
            const std::vector<float> actual = runQuantized(c, false);
            ASSERT_EQ(actual.size(), expected.size());
            // float16 as the reference cases take it: the twin's weights are rounded to float16, the kept ones
            // widen exactly.
            const bool half = c.dtype == "fp16";
            const double absolute = half ? 1e-3 : 1e-4;
            const double relative = half ? 2e-3 : 1e-5;
            for (std::size_t i = 0; i < actual.size(); ++i) {
                ASSERT_NEAR(actual[i], expected[i], absolute + relative * std::fabs(expected[i])) << i;
            }
        }
    }
    // Restores the starting level so that later tests run as they began.
    setSimdLevel(saved);
}
