/*
 * Loads a language pack's constants folder into a PocketTtsConstantsBundle, and turns a prepared
 * voice's safetensors file into per-layer key-value cache snapshots. load reads three required
 * files and one optional file, and checks each size before converting bytes to floats. loadVoice
 * cleans the voice name, and loadVoiceSnapshot uses parseSafetensors to map tensor names to byte
 * ranges. It then pairs the cache and offset tensors by layer index and checks shapes, dtypes and
 * byte counts before copying any data. Each format fault is raised as a LoadError, whose kind
 * picks the message text that describe builds.
 */
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Tensor = PocketTtsConstantsLoader::SafetensorsTensor;

namespace {

// Upper bound for header lengths and tensor dimensions, and the clamp used when a size is reported
// in an error.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kLayerPrefix = "transformer.layers.";

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Builds the what() text of a LoadError; only invalidSize shows the numbers, e.g.
// invalidSize("bos_emb", 32, 31) reads "PocketTTS constants bos_emb has an invalid size (expected
// 32, got 31)". The final return covers a Kind value outside the enumerators.
std::string describe(LoadError::Kind kind, const std::string& message, std::int64_t expected, std::int64_t actual) {
    switch (kind) {
        case LoadError::Kind::fileNotFound:
            return "PocketTTS constants file not found: " + message;
        case LoadError::Kind::invalidSize:
            return "PocketTTS constants " + message + " has an invalid size (expected " + std::to_string(expected) +
                   ", got " + std::to_string(actual) + ")";
        case LoadError::Kind::malformed:
            return "PocketTTS constants malformed: " + message;
        case LoadError::Kind::tokenizerLoadFailed:
            return "PocketTTS tokenizer load failed: " + message;
    }
    return message;
}

// Clamps an unsigned size so a reported number never wraps negative, e.g. 2^64-1 is reported as
// 2^63-1.
std::int64_t asInt64(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, kInt64Max));
}

// Reads `count` little-endian float32 values from the start of `bytes`; callers check the length
// before calling.
std::vector<float> floatsFrom(std::string_view bytes, std::size_t count) {
    return LittleEndianReader(bytes).f32s(count);
}

// Takes the first 8 bytes as a little-endian unsigned value and reinterprets it as signed.
std::int64_t int64From(std::string_view bytes) { return static_cast<std::int64_t>(LittleEndianReader(bytes).u64()); }

// A file of `count` floats plus up to 3 ignored bytes; `label` names it in errors.
std::vector<float> readFixedFloats(const fs::path& file, std::string_view label, std::size_t count) {
    const std::string bytes = readFileContents(file);
    // Accepts count*4 through count*4+3 bytes, so for 32 floats, 128 to 131 bytes pass. The
    // reported actual is the whole float count: 124 bytes reports 31 and 132 bytes reports 33.
    if (bytes.size() < count * 4 || bytes.size() > count * 4 + 3) {
        throw LoadError::invalidSize(std::string(label), static_cast<std::int64_t>(count),
                                     static_cast<std::int64_t>(bytes.size() / 4));
    }
    return floatsFrom(bytes, count);
}

// Shows a set of layer indices in the same bracket notation describeShape uses for shapes.
template <typename Set>
std::string listText(const Set& values) {
    return describeShape(std::vector<std::int64_t>(values.begin(), values.end()));
}

// A JSON number that is a whole non-negative value.
std::optional<std::uint64_t> wholeNumber(const nlohmann::json& value) {
    // nlohmann stores non-negative integer literals as unsigned, so negative integers fall through
    // to nullopt.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Floats pass only when whole and in [0, 2^64): 3.0 gives 3, while 3.5 and -1.0 give
        // nullopt.
        if (number >= 0 && number < 0x1p64 && std::floor(number) == number) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

// Bytes a tensor of `shape` holds at `elementSize` bytes each, or none when that overflows.
std::optional<std::uint64_t> shapeBytes(const std::vector<std::int64_t>& shape, std::uint64_t elementSize) {
    // Starting from the element size makes the result elementSize times every dimension; an empty
    // shape yields elementSize, and any zero dimension yields 0.
    std::uint64_t total = elementSize;
    for (const std::int64_t dimension : shape) {
        const auto d = static_cast<std::uint64_t>(dimension);
        // Checks before multiplying so an overflow is caught; zero dimensions skip the check to
        // avoid dividing by zero.
        if (d != 0 && total > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
        total *= d;
    }
    return total;
}

// A tensor whose bytes are exactly what its shape needs.
void requireExactBytes(const Tensor& tensor, std::uint64_t elementSize, const std::string& prefix,
                       const std::string& name) {
    // For example, an F32 cache of shape [2,1,10,16,64] needs 4*2*1*10*16*64 = 81920 bytes, and
    // byteCount must equal that exactly.
    const auto needed = shapeBytes(tensor.shape, elementSize);
    if (!needed || *needed != tensor.byteCount) {
        throw LoadError::malformed(prefix + "tensor '" + name + "' holds " + std::to_string(tensor.byteCount) +
                                   " bytes but its shape " + describeShape(tensor.shape) + " needs " +
                                   (needed ? std::to_string(*needed) : std::string("more")));
    }
}

enum class LayerTensor { cache, offset };

// The layer index and kind of a "transformer.layers.<i>.self_attn/cache|offset" name.
std::optional<std::pair<std::int64_t, LayerTensor>> layerTensor(std::string_view name) {
    // "transformer.layers.3.self_attn/cache" yields (3, cache); any other text after the index,
    // such as extra path segments, yields nullopt.
    if (!name.starts_with(kLayerPrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kLayerPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto index = StringUtils::integerValue(rest.substr(0, dot));
    if (!index) return std::nullopt;
    const std::string_view suffix = rest.substr(dot);
    if (suffix == ".self_attn/cache") return std::pair{*index, LayerTensor::cache};
    if (suffix == ".self_attn/offset") return std::pair{*index, LayerTensor::offset};
    return std::nullopt;
}

}  // namespace

// Keeps the caller's raw message in message_ alongside the composed what() text.
LoadError::LoadError(Kind kind, std::string message, std::int64_t expected, std::int64_t actual)
    : std::runtime_error(describe(kind, message, expected, actual)),
      kind_(kind),
      message_(std::move(message)),
      expected_(expected),
      actual_(actual) {}

// Each required file is checked for existence first, so a missing file is reported as fileNotFound
// under its short name instead of as a read failure.
PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageFolder) {
    const fs::path constants = languageFolder / ModelNames::PocketTTS::constantsBinDir;

    const fs::path bosFile = constants / "bos_emb.bin";
    if (!fs::exists(bosFile)) throw LoadError::fileNotFound("bos_emb");
    std::vector<float> bosEmbedding = readFixedFloats(bosFile, "bos_emb", 32);

    const fs::path tableFile = constants / "text_embed_table.bin";
    if (!fs::exists(tableFile)) throw LoadError::fileNotFound("text_embed_table");
    const std::string table = readFileContents(tableFile);
    // Integer division drops 1 to 3 trailing bytes, e.g. 8194 bytes gives 2048 floats, or 2 rows
    // of 1024.
    const std::size_t floats = table.size() / 4;
    // Needs at least one float and a whole number of 1024-value rows; the error reports 1024 as
    // expected and the float count as actual.
    if (table.size() < 4 || floats % 1024 != 0) {
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<std::int64_t>(floats));
    }
    std::vector<float> textEmbedTable = floatsFrom(table, floats);

    const fs::path tokenizerFile = constants / "tokenizer.model";
    if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string tokenizerBytes = readFileContents(tokenizerFile);
    // Held in an optional so it can be constructed inside the try and moved out afterwards; only
    // SentencePieceProto::ParseError is turned into tokenizerLoadFailed, and other exceptions
    // propagate.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(tokenizerBytes);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    std::optional<std::vector<float>> bosBeforeVoice = loadBosBeforeVoiceIfPresent(constants);
    // A folder path ending in a separator has an empty filename, so the parent's name is used for
    // the log line.
    const fs::path folderName = languageFolder.has_filename() ? languageFolder.filename()
                                                              : languageFolder.parent_path().filename();
    logger().info("Loaded PocketTTS constants from " + folderName.string());
    // The tokenizer is engaged here, because emplace either succeeded or threw.
    return {std::move(bosEmbedding), std::move(textEmbedTable), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(
    const fs::path& constantsFolder) {
    const fs::path file = constantsFolder / "bos_before_voice.bin";
    // A missing file is not an error: the bundle simply has no bosBeforeVoice.
    if (!fs::exists(file)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail "
                       "until the language pack is updated");
        return std::nullopt;
    }
    // Must hold 1024 floats, which is 4096 to 4099 bytes.
    return readFixedFloats(file, "bos_before_voice", 1024);
}

std::string PocketTtsConstantsLoader::sanitizedVoiceName(std::string_view name) {
    std::string kept;
    // Works per grapheme cluster and keeps only "_", letters and numbers, so "../voice-1" becomes
    // "voice1" and separators and dots never reach the file path.
    for (const std::string& character : UnicodeText::graphemeClusters(name)) {
        if (character == "_" || UnicodeText::isLetterCharacter(character) ||
            UnicodeText::isNumberCharacter(character)) {
            kept += character;
        }
    }
    return kept;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voiceName, const fs::path& languageFolder) {
    const std::string name = sanitizedVoiceName(voiceName);
    // A name with nothing left after cleaning is reported as fileNotFound and quotes the name as
    // given.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    const fs::path file = languageFolder / ModelNames::PocketTTS::constantsBinDir / (name + ".safetensors");
    if (!fs::exists(file)) throw LoadError::fileNotFound(name + ".safetensors");
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, name);
    logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // A prepared voice carries no audio prompt, so its length is 0 and it holds only the snapshot.
    return {{}, 0, std::move(snapshot)};
}

// Layout: an 8-byte little-endian header length, the JSON header, then the data section. JSON
// offsets are relative to the data section, and the stored byteOffset is absolute in the file.
std::map<std::string, Tensor> PocketTtsConstantsLoader::parseSafetensors(std::string_view data,
                                                                        std::string_view fileLabel) {
    const std::string prefix = std::string(fileLabel) + ".safetensors: ";
    const auto fileLength = static_cast<std::int64_t>(data.size());
    if (data.size() < 8) throw LoadError::invalidSize(prefix + "too small", 8, fileLength);
    const auto headerLength = static_cast<std::uint64_t>(int64From(data));
    // Lengths above the int64 maximum are rejected before the size comparison.
    if (headerLength > static_cast<std::uint64_t>(kInt64Max)) {
        throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     kInt64Max, fileLength);
    }
    // Subtracting is safe because at least 8 bytes were checked above; this error reports the file
    // length as expected and the header length as actual.
    if (headerLength > data.size() - 8) {
        throw LoadError::invalidSize(prefix + "header overflow", fileLength, static_cast<std::int64_t>(headerLength));
    }
    const std::size_t dataStart = 8 + static_cast<std::size_t>(headerLength);

    nlohmann::json header;
    try {
        header = JSONDocument::parse(data.substr(8, static_cast<std::size_t>(headerLength)),
                                     std::string(fileLabel) + ".safetensors header");
    } catch (const nlohmann::json::exception& error) {
        throw LoadError::malformed(prefix + "header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw LoadError::malformed(prefix + "header is not a JSON object");

    std::map<std::string, Tensor> tensors;
    for (const auto& [name, entry] : header.items()) {
        // The "__metadata__" entry and any entry that is not an object are skipped without checks.
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            throw LoadError::malformed(prefix + "malformed entry '" + name + "'");
        }
        Tensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const nlohmann::json& dimension : *shape) {
            const auto value = wholeNumber(dimension);
            if (!value || *value > static_cast<std::uint64_t>(kInt64Max)) {
                throw LoadError::malformed(prefix + "bad shape for '" + name + "'");
            }
            tensor.shape.push_back(static_cast<std::int64_t>(*value));
        }
        // Both offsets must be whole non-negative numbers, and end must not precede begin.
        const auto begin = wholeNumber((*offsets)[0]);
        const auto end = wholeNumber((*offsets)[1]);
        if (!begin || !end) throw LoadError::malformed(prefix + "bad offsets for '" + name + "'");
        if (*end < *begin) {
            throw LoadError::invalidSize(prefix + "negative span for '" + name + "'", asInt64(*begin), asInt64(*end));
        }
        // Comparing end against the data section's length keeps each range inside the file. For
        // example, a 100-byte file with a 50-byte header has dataStart 58 and 42 data bytes; an
        // end of 50 is rejected and reported as reaching 108.
        if (*end > data.size() - dataStart) {
            const std::uint64_t reach = *end > static_cast<std::uint64_t>(kInt64Max) - dataStart
                                            ? static_cast<std::uint64_t>(kInt64Max)
                                            : dataStart + *end;
            throw LoadError::invalidSize(prefix + "tensor '" + name + "' overflows file", fileLength, asInt64(reach));
        }
        tensor.byteOffset = dataStart + static_cast<std::size_t>(*begin);
        tensor.byteCount = static_cast<std::size_t>(*end - *begin);
        // A later entry with the same name replaces an earlier one.
        tensors.insert_or_assign(name, std::move(tensor));
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(const fs::path& file,
                                                                       std::string_view voiceName) {
    const std::string data = readFileContents(file);
    const std::map<std::string, Tensor> tensors = parseSafetensors(data, voiceName);
    const std::string prefix = std::string(voiceName) + ".safetensors: ";

    // These pointers point into `tensors`, which lives until the snapshot is built.
    std::map<std::int64_t, const Tensor*> caches;
    std::map<std::int64_t, const Tensor*> offsets;
    for (const auto& [name, tensor] : tensors) {
        // Tensors whose names are not layer cache or offset names are ignored.
        if (const auto layer = layerTensor(name)) {
            (layer->second == LayerTensor::cache ? caches : offsets)[layer->first] = &tensor;
        }
    }
    if (caches.empty()) {
        throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    std::set<std::int64_t> cacheIndices;
    std::set<std::int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.insert(entry.first);
    for (const auto& entry : offsets) offsetIndices.insert(entry.first);
    // Every layer needs both a cache and an offset.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                                   ", offsets: " + listText(offsetIndices) + ")");
    }
    // The set is sorted, so the indices must be exactly 0..n-1: {0,1,3} fails with a gap at 2
    // (expected 2, got 3), and {-1,0} fails at position 0.
    std::int64_t position = 0;
    for (const std::int64_t index : cacheIndices) {
        if (index != position) {
            throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(position) +
                                             ")",
                                         position, index);
        }
        ++position;
    }

    // Layer 0 is sure to exist after the contiguity check, and its shape becomes the reference for
    // every layer; only dimension 2, the sequence length, is free.
    const std::vector<std::int64_t>& shape = caches.at(0)->shape;
    if (shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[3] != 16 || shape[4] != 64) {
        throw LoadError::malformed(prefix + "unexpected cache shape " + describeShape(shape));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape[2];
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        if (cache->shape != shape) {
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" +
                                       describeShape(cache->shape) + " vs " + describeShape(shape) + ")");
        }
        if (cache->dtype != "F32") {
            throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
        }
        // The exact byte count ensures that reading byteCount/4 floats from byteOffset stays
        // within this tensor.
        requireExactBytes(*cache, 4, prefix, "transformer.layers." + layer + ".self_attn/cache");
        // at() cannot miss, because the cache and offset index sets are equal.
        const Tensor& offset = *offsets.at(index);
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                       describeShape(offset.shape) + ", " + offset.dtype + ")");
        }
        requireExactBytes(offset, 8, prefix, "transformer.layers." + layer + ".self_attn/offset");
        // Layers are appended in ascending index order; the offset is the first 8 bytes of its
        // tensor.
        snapshot.layers.push_back({floatsFrom(std::string_view(data).substr(cache->byteOffset), cache->byteCount / 4),
                                   int64From(std::string_view(data).substr(offset.byteOffset))});
    }
    return snapshot;
}

}  // namespace sonoscribe
