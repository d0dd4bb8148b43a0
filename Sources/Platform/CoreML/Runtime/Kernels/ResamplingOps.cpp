/*
 * Each resampling op reduces to two AxisMaps, one per trailing dim, that name the two input
 * positions and the blend weight behind every output position; resample then applies them plane by
 * plane. Nearest-neighbour maps set lo equal to hi with weight 0, so they use the same bilinear
 * routine. Prepare functions check parameters once and call checkDeclared on the declared shape,
 * and the kernels check the run-time shape again before building maps from the actual sizes. Crop
 * reads a strided window, and the block rearrangements copy raw elements so the dtype is kept.
 * addResamplingOps binds the op names.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "Platform/CoreML/Runtime/Kernels/KernelSupport.hpp"

// Spatial resampling of the last two dims (upsampling, resizing, cropping) and the block rearrangements
// between channels and space.

namespace sonoscribe::mil {

namespace {

// Where output positions of one axis read from: out[i] = in[lo] * (1 - weight) + in[hi] * weight.
struct AxisMap {
    // For every map lo <= hi and both lie in [0, in - 1]; weight lies in [0, 1) since it is the
    // fractional part of a clamped point.
    std::vector<std::int64_t> lo;
    std::vector<std::int64_t> hi;
    std::vector<float> weight;
};

// Grid placements of output position i on an input axis, named as the sampling modes of resize ops;
// `asymmetric` (i * in / out) is what upsample_bilinear means with neither alignment flag.
enum class Grid { strictAlignCorners, alignCorners, defaultMode, offsetCorners, unalignCorners, asymmetric };

// Returns nullopt for an unknown name; `asymmetric` has no name here and is reached only through
// upsample_bilinear.
std::optional<Grid> gridNamed(const std::string& name) {
    if (name == "STRICT_ALIGN_CORNERS") return Grid::strictAlignCorners;
    if (name == "ALIGN_CORNERS") return Grid::alignCorners;
    if (name == "DEFAULT") return Grid::defaultMode;
    if (name == "OFFSET_CORNERS") return Grid::offsetCorners;
    if (name == "UNALIGN_CORNERS") return Grid::unalignCorners;
    return std::nullopt;
}

// Example with in 4 and out 8: strict and plain align corners map i to 3i / 7, the default mode to
// 0.5 i, offset corners to 0.1875 + 0.375 i, unalign corners to 0.5 i - 0.25, and asymmetric to
// 0.5 i.
double gridPoint(Grid grid, std::int64_t in, std::int64_t out, std::int64_t i) {
    const auto xin = static_cast<double>(in);
    const auto xout = static_cast<double>(out);
    const auto x = static_cast<double>(i);
    switch (grid) {
    case Grid::strictAlignCorners: return out == 1 ? 0.0 : x * (xin - 1) / (xout - 1);
    // With a single output, alignCorners samples the centre (in - 1) / 2, whereas
    // strictAlignCorners samples position 0.
    case Grid::alignCorners: return out == 1 ? (xin - 1) / 2 : x * (xin - 1) / (xout - 1);
    case Grid::defaultMode: return out == 1 ? 0.0 : x * (xin - xin / xout) / (xout - 1);
    case Grid::offsetCorners: {
        const double delta = std::max(1.0, xin - 1) / xout;
        return delta / 2 + x * delta;
    }
    case Grid::unalignCorners: return (x + 0.5) * xin / xout - 0.5;
    case Grid::asymmetric: return x * xin / xout;
    }
    // The switch covers every enumerator, so this return is reached only for a value outside them.
    return 0.0;
}

void checkAxis(std::int64_t in, std::int64_t out) {
    // An empty input axis can only map to an empty output axis; 0 to 0 yields an empty map.
    if (in <= 0 && out > 0) throw RuntimeError("cannot resample an empty axis to " + std::to_string(out) + " values");
}

AxisMap linearAxis(Grid grid, std::int64_t in, std::int64_t out) {
    checkAxis(in, out);
    AxisMap map;
    for (std::int64_t i = 0; i < out; ++i) {
        // Clamping pulls out-of-range points back in, e.g. the unaligned -0.25 to 0, and the
        // default mode's 3.5 to 3 when in is 4.
        const double point = std::clamp(gridPoint(grid, in, out, i), 0.0, static_cast<double>(in - 1));
        const auto lo = static_cast<std::int64_t>(std::floor(point));
        map.lo.push_back(lo);
        // hi stops at the last index, so the final position blends a row with itself.
        map.hi.push_back(std::min(lo + 1, in - 1));
        map.weight.push_back(static_cast<float>(point - static_cast<double>(lo)));
    }
    return map;
}

// Nearest input position: floor(i * in / out) on the default grid (what integer upsampling does), the
// closest grid point on the others.
AxisMap nearestAxis(Grid grid, std::int64_t in, std::int64_t out) {
    checkAxis(in, out);
    AxisMap map;
    for (std::int64_t i = 0; i < out; ++i) {
        std::int64_t index = i * in / out;
        // Example with in 4 and out 8: the default mode maps i = 5 to 20 / 8 = 2, and unalign
        // corners maps it to floor(2.25 + 0.5) = 2.
        if (grid != Grid::defaultMode) index = static_cast<std::int64_t>(std::floor(gridPoint(grid, in, out, i) + 0.5));
        index = std::clamp<std::int64_t>(index, 0, in - 1);
        map.lo.push_back(index);
        map.hi.push_back(index);
        map.weight.push_back(0.0f);
    }
    return map;
}

// Nearest neighbour for a scale factor: input position floor(i / scale).
AxisMap scaledNearestAxis(double scale, std::int64_t in, std::int64_t out) {
    checkAxis(in, out);
    AxisMap map;
    for (std::int64_t i = 0; i < out; ++i) {
        // Example: scale 2 maps i = 5 to floor(2.5) = 2; the min keeps rounding of fractional
        // scales inside the input.
        const auto index = std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(i) / scale)), in - 1);
        map.lo.push_back(index);
        map.hi.push_back(index);
        map.weight.push_back(0.0f);
    }
    return map;
}

void checkSpatial(const Shape& shape, std::size_t minRank, const std::string& op) {
    if (shape.size() < minRank) {
        throw RuntimeError(op + " needs x of rank " + std::to_string(minRank) + " or more, got " + shapeString(shape));
    }
}

// Resamples the last two dims of `input` (float) along the two maps.
Tensor resample(const Tensor& input, const AxisMap& rows, const AxisMap& columns) {
    // Every dtype is widened to Float32, so the result is always Float32.
    const Tensor values = asFloat32(input);
    const std::size_t rank = values.rank();
    const std::int64_t height = values.dim(rank - 2);
    const std::int64_t width = values.dim(rank - 1);
    const auto outHeight = static_cast<std::int64_t>(rows.lo.size());
    const auto outWidth = static_cast<std::int64_t>(columns.lo.size());
    Shape outShape = values.shape();
    outShape[rank - 2] = outHeight;
    outShape[rank - 1] = outWidth;
    Tensor result = Tensor::allocate(DataType::Float32, outShape);
    const float* in = values.data<float>();
    float* out = result.mutableData<float>();
    // All leading dims are flattened into planes of height * width values resampled independently.
    const std::int64_t planes = product(values.shape(), 0, rank - 2);
    for (std::int64_t plane = 0; plane < planes; ++plane) {
        const float* source = in + plane * height * width;
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const float* top = source + rows.lo[static_cast<std::size_t>(r)] * width;
            const float* bottom = source + rows.hi[static_cast<std::size_t>(r)] * width;
            const float down = rows.weight[static_cast<std::size_t>(r)];
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const auto k = static_cast<std::size_t>(c);
                const float across = columns.weight[k];
                // Each output value blends along columns in the top and bottom rows, then between
                // those rows with the row weight.
                const float upper = top[columns.lo[k]] + (top[columns.hi[k]] - top[columns.lo[k]]) * across;
                const float lower = bottom[columns.lo[k]] + (bottom[columns.hi[k]] - bottom[columns.lo[k]]) * across;
                *out++ = upper + (lower - upper) * down;
            }
        }
    }
    return result;
}

// floor(size * scale), refusing sizes that overflow.
std::int64_t scaledSize(std::int64_t size, double scale) {
    // Example: size 3 at scale 1.5 gives floor(4.5) = 4; scale factors are positive, so the result
    // is never negative.
    const double scaled = std::floor(static_cast<double>(size) * scale);
    if (scaled > 1e15) throw RuntimeError("scaled size " + std::to_string(scaled) + " is too large");
    return static_cast<std::int64_t>(scaled);
}

std::array<double, 2> scaleFactors(const OpContext& context) {
    const double height = context.floatParam("scale_factor_height", 1.0f);
    const double width = context.floatParam("scale_factor_width", 1.0f);
    // Written as `!(x > 0)` so NaN factors are rejected along with zero and negatives.
    if (!(height > 0) || !(width > 0)) context.fail("scale factors must be positive");
    return {height, width};
}

std::array<std::int64_t, 2> targetSize(const OpContext& context, std::optional<std::int64_t> fallback) {
    // resize_bilinear passes a fallback of 1 for missing sizes, while resize_nearest_neighbor
    // passes none.
    const std::int64_t height = context.intParam("target_size_height", fallback);
    const std::int64_t width = context.intParam("target_size_width", fallback);
    if (height <= 0 || width <= 0) context.fail("target sizes must be positive");
    return {height, width};
}

// The kernel of an op resampling the last two dims of x [*, H, W]; mapAxis(0 or 1, input size) maps H or W.
Kernel resampling(const OpContext& context, std::function<AxisMap(std::size_t, std::int64_t)> mapAxis) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::string op = context.operation().type;
    // The declared shape is checked while preparing, and the run-time shape is checked again
    // because the actual input may differ.
    checkDeclared(context, x, [&](const Shape& shape) { checkSpatial(shape, 3, op); });
    return [x, mapAxis = std::move(mapAxis), op](RunContext& run) {
        const Tensor& input = run.in(x);
        checkSpatial(input.shape(), 3, op);
        // mapAxis receives 0 with the height and 1 with the width, so prepare functions index
        // their per-axis settings with k.
        run.setOutput(0, resample(input, mapAxis(0, input.dim(input.rank() - 2)),
                                  mapAxis(1, input.dim(input.rank() - 1))));
    };
}

Kernel prepareUpsampleNearest(const OpContext& context) {
    const std::array<double, 2> scales = scaleFactors(context);
    return resampling(context, [scales](std::size_t k, std::int64_t in) {
        // Output size is floor(in * scale) and each output reads input floor(i / scale).
        return scaledNearestAxis(scales[k], in, scaledSize(in, scales[k]));
    });
}

Kernel prepareUpsampleBilinear(const OpContext& context) {
    const std::array<double, 2> scales = scaleFactors(context);
    const bool alignCorners = context.boolParam("align_corners", true);
    // half_pixel_centers defaults to the opposite of align_corners, so the default is strict align
    // corners, align_corners false alone gives unaligned corners, and both false give the
    // asymmetric grid.
    const bool halfPixel = context.boolParam("half_pixel_centers", !alignCorners);
    if (alignCorners && halfPixel) context.fail("align_corners and half_pixel_centers cannot both be set");
    const Grid grid = alignCorners ? Grid::strictAlignCorners : halfPixel ? Grid::unalignCorners : Grid::asymmetric;
    return resampling(context, [scales, grid](std::size_t k, std::int64_t in) {
        return linearAxis(grid, in, scaledSize(in, scales[k]));
    });
}

Kernel prepareResizeNearest(const OpContext& context) {
    const std::array<std::int64_t, 2> sizes = targetSize(context, /*fallback=*/std::nullopt);
    return resampling(context, [sizes](std::size_t k, std::int64_t in) {
        // The default mode here gives the integer mapping floor(i * in / out).
        return nearestAxis(Grid::defaultMode, in, sizes[k]);
    });
}

Kernel prepareResizeBilinear(const OpContext& context) {
    const std::array<std::int64_t, 2> sizes = targetSize(context, 1);
    const std::string mode = context.stringParam("sampling_mode", std::string("DEFAULT"));
    const std::optional<Grid> grid = gridNamed(mode);
    if (!grid) context.fail("unknown sampling_mode \"" + mode + "\"");
    return resampling(context, [sizes, grid = *grid](std::size_t k, std::int64_t in) {
        return linearAxis(grid, in, sizes[k]);
    });
}

// The last `resized_dims` dims of x take the sizes of the last entries of `shape` (0 keeps a size).
Kernel prepareResize(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const Operand shapeOperand = context.input("shape");
    const std::int64_t resized = context.intParam("resized_dims");
    if (resized < 1 || resized > 2) context.fail("resized_dims must be 1 or 2, not " + std::to_string(resized));
    const std::string interpolation = context.stringParam("interpolation_mode", std::string("LINEAR"));
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR") {
        context.fail("unknown interpolation_mode \"" + interpolation + "\"");
    }
    const std::string mode = context.stringParam("sampling_mode", std::string("DEFAULT"));
    const std::optional<Grid> grid = gridNamed(mode);
    if (!grid) context.fail("unknown sampling_mode \"" + mode + "\"");
    const bool nearest = interpolation == "NEAREST_NEIGHBOR";
    const auto check = [resized](const Shape& shape) {
        if (shape.size() < static_cast<std::size_t>(resized)) {
            throw RuntimeError("resize of " + std::to_string(resized) + " dims needs x of rank " +
                               std::to_string(resized) + " or more, got " + shapeString(shape));
        }
    };
    checkDeclared(context, x, check);
    return [x, shapeOperand, resized, nearest, grid = *grid, check](RunContext& run) {
        // Held by value so it can be replaced by a reshaped view when only one dim is resized.
        Tensor input = run.in(x);
        check(input.shape());
        const std::vector<std::int64_t> sizes = run.in(shapeOperand).toInts();
        if (sizes.size() < static_cast<std::size_t>(resized)) {
            throw RuntimeError("shape holds " + std::to_string(sizes.size()) + " sizes for " +
                               std::to_string(resized) + " resized dims");
        }
        // Seen as [..., H, W] with H = 1 when only the last dim is resized.
        const Shape original = input.shape();
        if (resized == 1) {
            Shape view = original;
            // Example: [2, 5] becomes [2, 1, 5], so resample always sees two trailing dims.
            view.insert(view.end() - 1, 1);
            input = input.reshaped(view);
        }
        std::int64_t target[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const std::int64_t current = input.dim(input.rank() - 2 + k);
            const bool given = k == 1 || resized == 2;
            // Sizes are read from the end of `shape`: the width from the last entry and the height
            // from the one before it; with one resized dim the inserted height keeps its size 1.
            const std::int64_t size = given ? sizes[sizes.size() - (k == 0 ? 2 : 1)] : current;
            if (size < 0) throw RuntimeError("resize to a negative size " + std::to_string(size));
            // A size of 0 keeps the current size of that dim.
            target[k] = size == 0 ? current : size;
        }
        const auto axis = [&](std::size_t k) {
            const std::int64_t size = input.dim(input.rank() - 2 + k);
            return nearest ? nearestAxis(grid, size, target[k]) : linearAxis(grid, size, target[k]);
        };
        Tensor result = resample(input, axis(0), axis(1));
        // The output shape starts from the original shape, which also drops the unit dim inserted
        // for the one-dim case.
        Shape outShape = original;
        outShape.back() = target[1];
        if (resized == 2) outShape[outShape.size() - 2] = target[0];
        run.setOutput(0, result.reshaped(outShape));
    };
}

// Removes (top, bottom) rows and (left, right) columns of the last two dims.
Kernel prepareCrop(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::vector<std::int64_t> height = context.intsParam("crop_height", std::vector<std::int64_t>{0, 0});
    const std::vector<std::int64_t> width = context.intsParam("crop_width", std::vector<std::int64_t>{0, 0});
    if (height.size() != 2 || width.size() != 2) context.fail("crop_height and crop_width must hold 2 values");
    for (std::int64_t value : {height[0], height[1], width[0], width[1]}) {
        if (value < 0) context.fail("crop amounts must not be negative");
    }
    const auto check = [height, width](const Shape& shape) {
        checkSpatial(shape, 3, "crop");
        // Crop amounts are checked against the run-time size of each spatial dim so the window
        // never starts past the data.
        if (height[0] + height[1] > shape[shape.size() - 2] || width[0] + width[1] > shape.back()) {
            throw RuntimeError("crop removes more than x " + shapeString(shape) + " holds");
        }
    };
    checkDeclared(context, x, check);
    return [x, height, width, check](RunContext& run) {
        const Tensor& input = run.in(x);
        check(input.shape());
        const std::size_t rank = input.rank();
        Shape outShape = input.shape();
        outShape[rank - 2] -= height[0] + height[1];
        outShape[rank - 1] -= width[0] + width[1];
        const std::vector<std::int64_t> strides = contiguousStridesOf(input.shape());
        // Example: x [1, 4, 5] with crop_height {1, 1} and crop_width {2, 0} gives out [1, 2, 3],
        // strides [20, 5, 1], and start offset 1 * 5 + 2 = 7.
        run.setOutput(0, gatherStrided(input, outShape, strides, height[0] * strides[rank - 2] + width[0]));
    };
}

// Moves blocks of b x b pixels between channels and space: the depth form [N, C*b*b, H, W] and the space
// form [N, C, H*b, W*b]. Pixel (i, j) of a block of channel c sits in depth channel c*b*b + i*b + j when
// `channelMajor` (pixel_shuffle) and (i*b + j)*C + c otherwise (depth_to_space).
struct Rearrangement {
    // toSpace moves data from the depth form into the space form; channelMajor picks the
    // pixel_shuffle channel order.
    bool toSpace = false;
    bool channelMajor = false;
};

// Also validates: depth to space needs the channel count divisible by block * block, and space to
// depth needs height and width divisible by block; e.g. block 2 maps [1, 8, 3, 3] to [1, 2, 6, 6]
// and back.
Shape rearrangedShape(const Shape& shape, std::int64_t block, bool toSpace, const std::string& op) {
    if (shape.size() != 4) throw RuntimeError(op + " needs x [N, C, H, W], got " + shapeString(shape));
    Shape out = shape;
    if (toSpace) {
        if (shape[1] % (block * block) != 0) {
            throw RuntimeError(op + " channels of x " + shapeString(shape) + " do not divide by " +
                               std::to_string(block * block));
        }
        out[1] /= block * block;
        out[2] *= block;
        out[3] *= block;
    } else {
        if (shape[2] % block != 0 || shape[3] % block != 0) {
            throw RuntimeError(op + " height and width of x " + shapeString(shape) + " do not divide by " +
                               std::to_string(block));
        }
        out[1] *= block * block;
        out[2] /= block;
        out[3] /= block;
    }
    return out;
}

template <Rearrangement how>
Kernel prepareRearrange(const OpContext& context) {
    context.expectOutputs(1);
    const Operand x = context.input("x");
    const std::string op = context.operation().type;
    // pixel_shuffle and pixel_unshuffle read their own factor names; depth_to_space and
    // space_to_depth read block_size.
    const char* parameter = op == "pixel_shuffle" ? "upscale_factor" : op == "pixel_unshuffle" ? "downscale_factor"
                                                                                                : "block_size";
    const std::int64_t block = context.intParam(parameter);
    if (block <= 0) context.fail(std::string(parameter) + " must be positive");
    // rearrangedShape is called here only for its checks on the declared shape.
    checkDeclared(context, x, [&](const Shape& shape) { rearrangedShape(shape, block, how.toSpace, op); });
    return [x, block, op](RunContext& run) {
        const Tensor& input = run.in(x);
        const Shape outShape = rearrangedShape(input.shape(), block, how.toSpace, op);
        // `space` is the space-form shape in either direction, so channels is C and height/width
        // count blocks along each spatial dim.
        const Shape& space = how.toSpace ? outShape : input.shape();
        const std::int64_t channels = space[1];
        const std::int64_t height = space[2] / block;
        const std::int64_t width = space[3] / block;
        Tensor result = Tensor::allocate(input.dtype(), outShape);
        const std::size_t size = elementSize(input.dtype());
        const auto* from = static_cast<const std::byte*>(input.rawData());
        auto* to = static_cast<std::byte*>(result.mutableRawData());
        for (std::int64_t n = 0; n < space[0]; ++n) {
            for (std::int64_t c = 0; c < channels; ++c) {
                for (std::int64_t i = 0; i < block; ++i) {
                    for (std::int64_t j = 0; j < block; ++j) {
                        // Example with block 2 and 2 channels, for c = 1, i = 1, j = 0:
                        // channel-major gives (1 * 2 + 1) * 2 + 0 = 6, and the other order gives
                        // (1 * 2 + 0) * 2 + 1 = 5.
                        const std::int64_t depthChannel =
                            how.channelMajor ? (c * block + i) * block + j : (i * block + j) * channels + c;
                        for (std::int64_t h = 0; h < height; ++h) {
                            for (std::int64_t w = 0; w < width; ++w) {
                                const std::int64_t depthIndex =
                                    ((n * channels * block * block + depthChannel) * height + h) * width + w;
                                const std::int64_t spaceIndex =
                                    ((n * channels + c) * space[2] + h * block + i) * space[3] + w * block + j;
                                // Both directions use the same index pair and swap only which side
                                // is read, so each op inverts its partner exactly.
                                const std::int64_t source = how.toSpace ? depthIndex : spaceIndex;
                                const std::int64_t target = how.toSpace ? spaceIndex : depthIndex;
                                // Elements are copied as raw bytes of elementSize, so any dtype
                                // passes through unchanged.
                                std::memcpy(to + static_cast<std::size_t>(target) * size,
                                            from + static_cast<std::size_t>(source) * size, size);
                            }
                        }
                    }
                }
            }
        }
        run.setOutput(0, std::move(result));
    };
}

}  // namespace

// The Rearrangement arguments are {toSpace, channelMajor}.
void addResamplingOps(OpTable& table) {
    table["upsample_nearest_neighbor"] = prepareUpsampleNearest;
    table["upsample_bilinear"] = prepareUpsampleBilinear;
    table["resize_nearest_neighbor"] = prepareResizeNearest;
    table["resize_bilinear"] = prepareResizeBilinear;
    table["resize"] = prepareResize;
    table["crop"] = prepareCrop;
    table["pixel_shuffle"] = prepareRearrange<Rearrangement{true, true}>;
    table["pixel_unshuffle"] = prepareRearrange<Rearrangement{false, true}>;
    table["depth_to_space"] = prepareRearrange<Rearrangement{true, false}>;
    table["space_to_depth"] = prepareRearrange<Rearrangement{false, false}>;
}

}  // namespace sonoscribe::mil
