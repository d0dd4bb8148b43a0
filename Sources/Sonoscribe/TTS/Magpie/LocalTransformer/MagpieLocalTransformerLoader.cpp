/*
 * Reads the local transformer's weight arrays from the "local_transformer" folder and checks each
 * one's shape against the built-in local sizes and the decoder width and codebook sizes from the
 * model configuration. Every file goes through a presence check, a .npy parse and an exact shape
 * test before its data is moved into the weights struct. The first missing or misshapen file
 * throws, so a struct is returned only when every array matched.
 */
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformerLoader.hpp"

#include <string>
#include <vector>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Shared/NpyReader.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

using Shape = std::vector<std::int64_t>;

// A function-local static, so the logger is built once on first use, and that first construction
// is thread-safe under C++11 rules.
const AppLogger& logger() {
    static const AppLogger instance("MagpieLocalTransformerLoader");
    return instance;
}

// Presence is checked before reading, so a missing file becomes modelFileNotFound naming
// "local_transformer/<name>" relative to the constants folder, whatever the full directory path
// is.
NpyReader::Array readArray(const fs::path& directory, std::string_view name) {
    const fs::path path = directory / name;
    if (!ModelFilePresence::isPresent(path)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" +
                                             std::string(name));
    }
    return NpyReader::parse(readFileContents(path), std::string(name));
}

// The shape must match exactly, dimension by dimension. The data is moved out, so the parsed
// vector is not copied.
std::vector<float> loadArray(const fs::path& directory, std::string_view name, const Shape& shape) {
    NpyReader::Array array = readArray(directory, name);
    array.assertShape(shape, std::string(name));
    return std::move(array.data);
}

// A kernel-1 convolution's weights, with or without the trailing kernel dimension (same element order).
std::vector<float> loadFlexible(const fs::path& directory, std::string_view name, const Shape& primary,
                                const Shape& alternate) {
    // Either shape is accepted as it stands: ffnConv1 passes as {1024, 256} or {1024, 256, 1}. A
    // trailing dimension of 1 leaves row-major order unchanged, but {256, 1024} is rejected even
    // though it holds the same number of elements.
    NpyReader::Array array = readArray(directory, name);
    if (array.shape != primary && array.shape != alternate) {
        throw MagpieError::invalidNpyFile(std::string(name), "expected shape " + describeShape(primary) + " or " +
                                                                 describeShape(alternate) + ", got " +
                                                                 describeShape(array.shape));
    }
    return std::move(array.data);
}

}  // namespace

// The width, feed-forward width and position count are MagpieConstants values, while dModel,
// numCodebooks and numCodesPerCodebook come from config. No weights are returned unless every file
// loads.
MagpieLocalTransformerWeights MagpieLocalTransformerLoader::load(const fs::path& constantsDirectory,
                                                                 const MagpieModelConfig& config) {
    namespace Names = MagpieConstants::Files::LocalTransformer;
    const std::int64_t d = MagpieConstants::localTransformerDim;
    const std::int64_t f = MagpieConstants::localTransformerFfnDim;
    const std::int64_t p = MagpieConstants::localTransformerMaxPositions;
    const std::int64_t codes = config.numCodesPerCodebook;

    const fs::path directory = constantsDirectory / MagpieConstants::Files::localTransformerDir;
    // The error_code overload makes an unreadable or inaccessible path report false instead of
    // throwing, so it is also reported as a missing folder.
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir));
    }
    MagpieLocalTransformerWeights weights;
    // With the default config, the expected shape is {256, 768}.
    weights.inProjWeight = loadArray(directory, Names::inProjWeight, {d, config.dModel});
    weights.inProjBias = loadArray(directory, Names::inProjBias, {d});
    weights.posEmbedding = loadArray(directory, Names::posEmb, {p, d});
    weights.norm1Weight = loadArray(directory, Names::norm1Weight, {d});
    weights.norm2Weight = loadArray(directory, Names::norm2Weight, {d});
    // The rows stack queries, keys and values, so 3 × 256 = 768 rows of 256 columns each.
    weights.saQkvWeight = loadArray(directory, Names::saQkvWeight, {3 * d, d});
    weights.saOWeight = loadArray(directory, Names::saOWeight, {d, d});
    weights.ffnConv1Weight = loadFlexible(directory, Names::ffnConv1Weight, {f, d}, {f, d, 1});
    weights.ffnConv2Weight = loadFlexible(directory, Names::ffnConv2Weight, {d, f}, {d, f, 1});
    // Files are loaded in codebook order, so index c of both vectors pairs with out_proj_<c>. With
    // 8 codebooks this reads 16 files, out_proj_0 through out_proj_7.
    for (std::int64_t c = 0; c < config.numCodebooks; ++c) {
        weights.outProjWeights.push_back(loadArray(directory, Names::outProjWeight(c), {codes, d}));
        weights.outProjBiases.push_back(loadArray(directory, Names::outProjBias(c), {codes}));
    }
    // The sizes are set only after every array has been checked against them.
    weights.localDim = d;
    weights.dModel = config.dModel;
    weights.ffnDim = f;
    weights.maxPositions = p;
    weights.numCodebooks = config.numCodebooks;
    weights.numCodesPerCodebook = codes;
    logger().info("Loaded local transformer weights: localDim=256, ffnDim=1024, maxPositions=10, codebooks=" +
                  std::to_string(config.numCodebooks));
    return weights;
}

}  // namespace sonoscribe
