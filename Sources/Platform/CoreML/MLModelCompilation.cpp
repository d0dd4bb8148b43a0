/*
 * Compiles a model package folder into a compiled-model folder. MLModel::compileModel first has
 * rootModelFile validate Manifest.json and locate the root model file inside the package.
 * translate then walks that file's top-level protobuf fields and fills a CompiledModel with three
 * outputs: MIL text from MILTextWriter, a metadata.json tree built from the description message,
 * and coremldata.bin bytes wrapping the same description. These are written into a fresh, randomly
 * named folder under the temporary directory, and the weights folder beside the model file is
 * copied in. Helpers report problems through fail; compileModel catches any std::exception thrown
 * while compiling, removes a partly written folder and rethrows it as an io MLModelError.
 */
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MILTextWriter.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/ProtobufReader.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/Foundation/JSONDocument.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using mil::ProtobufField;
using mil::ProtobufReader;
using nlohmann::json;
using Wire = ProtobufField::Wire;

namespace {

// Upper bound of 1 GiB (2^30 bytes) on any file read, checked before the file's contents are
// loaded into memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// Being [[noreturn]] lets helpers such as arrayDataType and makeOutputFolder end on a call to it
// without a return statement.
[[noreturn]] void fail(const std::string& message) {
    throw mil::RuntimeError(message);
}

// The size is taken through file_size first, so a missing file or one over kMaxFileBytes fails
// before any read; `what` names the file in every error message.
std::string readFile(const fs::path& path, const std::string& what) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) fail("cannot read " + what);
    if (size > kMaxFileBytes) fail(what + " is too large");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) fail("cannot open " + what);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// MARK: - Manifest

std::array<long, 3> parseVersion(const std::string& text) {
    std::array<long, 3> parts{};
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto result = std::from_chars(cursor, end, parts[i]);
        if (result.ec != std::errc() || parts[i] < 0) fail("Manifest.json has a malformed fileFormatVersion");
        cursor = result.ptr;
        // A dot must separate each pair of numbers, but none may follow the last one.
        if (i + 1 < parts.size()) {
            if (cursor == end || *cursor != '.') fail("Manifest.json has a malformed fileFormatVersion");
            ++cursor;
        }
    }
    if (cursor != end) fail("Manifest.json has a malformed fileFormatVersion");
    return parts;
}

// The root model file the manifest names, checked to stay inside the package.
fs::path rootModelFile(const fs::path& package) {
    json manifest;
    // Parse errors arrive as json::exception and are rethrown through fail with the parser's own
    // text.
    try {
        manifest = JSONDocument::parse(readFile(package / "Manifest.json", "Manifest.json"), "Manifest.json");
    } catch (const json::exception& error) {
        fail("Manifest.json is not valid JSON: " + JSONDocument::errorText(error));
    }
    if (!manifest.is_object()) fail("Manifest.json is not a JSON object");
    const auto version = manifest.find("fileFormatVersion");
    if (version == manifest.end() || !version->is_string()) fail("Manifest.json has no fileFormatVersion");
    // std::array compares lexicographically, so {1, 0, 1} or {2, 0, 0} counts as newer and is
    // refused, while {0, 9, 9} and {1, 0, 0} pass.
    if (parseVersion(version->get<std::string>()) > std::array<long, 3>{1, 0, 0}) {
        fail("Manifest.json has fileFormatVersion " + version->get<std::string>() + ", newer than 1.0.0");
    }
    const auto entries = manifest.find("itemInfoEntries");
    if (entries == manifest.end() || !entries->is_object()) fail("Manifest.json has no itemInfoEntries");
    for (const auto& [identifier, entry] : entries->items()) {
        // Every entry, not only the root one, must carry these four string keys, so a malformed
        // unrelated entry still fails the whole package.
        for (const char* key : {"path", "name", "author", "description"}) {
            if (!entry.is_object() || !entry.contains(key) || !(*entry.find(key)).is_string()) {
                fail("Manifest.json entry " + identifier + " has no \"" + key + "\"");
            }
        }
        const fs::path path(entry.at("path").get<std::string>());
        // Refuses empty, absolute or rooted paths and any ".." component, e.g. "/tmp/x" or
        // "a/../../x", before the path is ever joined to the package.
        bool escapes = path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory();
        for (const fs::path& part : path)
            escapes = escapes || part == "..";
        if (escapes) fail("Manifest.json entry " + identifier + " has a path outside the package: " + path.string());
    }
    const auto root = manifest.find("rootModelIdentifier");
    if (root == manifest.end() || !root->is_string() || !entries->contains(root->get<std::string>())) {
        fail("Manifest.json names no root model item");
    }
    // Item paths are relative to the package's Data folder.
    const fs::path file = package / "Data" / entries->at(root->get<std::string>()).at("path").get<std::string>();
    std::error_code error;
    // weakly_canonical resolves links and ".." in the parts that exist, so a link inside Data that
    // points outside the package is caught by the prefix test below, even when the manifest path
    // itself passed the checks above.
    const fs::path resolved = fs::weakly_canonical(file, error);
    const fs::path base = fs::weakly_canonical(package, error);
    // Appending an empty component gives base a trailing separator, so a sibling folder such as
    // "/t/pkg2" is not mistaken for lying inside "/t/pkg".
    if (error || resolved.string().rfind((base / "").string(), 0) != 0) {
        fail("the root model item lies outside the package");
    }
    if (!fs::is_regular_file(resolved, error)) fail("the root model item " + file.filename().string() + " is missing");
    return resolved;
}

// MARK: - Description → metadata.json

std::vector<std::int64_t> int64List(std::string_view bytes, std::uint32_t fieldNumber, const std::string& what) {
    // Each value forEachScalar yields for the requested field number is appended as a signed
    // 64-bit value; fields with other numbers are skipped.
    std::vector<std::int64_t> values;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number != fieldNumber) continue;
        ProtobufReader::forEachScalar(field, Wire::Varint, what,
                                      [&](std::uint64_t raw) { values.push_back(static_cast<std::int64_t>(raw)); });
    }
    return values;
}

// E.g. {1, 3, 224} gives "[1, 3, 224]", and an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Any code not listed fails. This includes 0, which is what arrayFeature passes when the message
// has no data type field.
std::string arrayDataType(std::uint64_t code, const std::string& what) {
    switch (code) {
    case 0x10010: return "Float16";
    case 0x10020: return "Float32";
    case 0x10040: return "Double";
    case 0x20020: return "Int32";
    case 0x20008: return "Int8";
    default: fail(what + " has an unsupported array data type " + std::to_string(code));
    }
}

// Decodes an array type message: field 1 gives the default shape, field 2 the element type, field
// 21 a list of enumerated shapes and field 31 one size range per dimension. The feature is taken
// by value and returned with these keys added, so callers must reassign it.
json arrayFeature(std::string_view bytes, json feature, const std::string& what) {
    std::vector<std::int64_t> shape;
    std::vector<std::vector<std::int64_t>> enumerated;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::uint64_t dataType = 0;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) {
            ProtobufReader::forEachScalar(field, Wire::Varint, what,
                                          [&](std::uint64_t raw) { shape.push_back(static_cast<std::int64_t>(raw)); });
        } else if (field.number == 2) {
            dataType = field.asNumber(what);
        } else if (field.number == 21) {
            ProtobufReader shapes(field.asMessage(what), what);
            for (ProtobufField entry; shapes.next(entry);) {
                if (entry.number == 1) enumerated.push_back(int64List(entry.asMessage(what), 1, what));
            }
        } else if (field.number == 31) {
            ProtobufReader sizes(field.asMessage(what), what);
            for (ProtobufField entry; sizes.next(entry);) {
                if (entry.number != 1) continue;
                // A range whose bounds are absent keeps lower 0 and upper -1, so a missing upper
                // bound prints as -1.
                std::pair<std::int64_t, std::int64_t> range{0, -1};
                ProtobufReader bounds(entry.asMessage(what), what);
                for (ProtobufField bound; bounds.next(bound);) {
                    if (bound.number == 1) range.first = static_cast<std::int64_t>(bound.asNumber(what));
                    if (bound.number == 2) range.second = static_cast<std::int64_t>(bound.asNumber(what));
                }
                ranges.push_back(range);
            }
        }
    }
    // Raw varints above INT64_MAX turn negative after the cast and are refused here.
    for (std::int64_t dim : shape) {
        if (dim < 0) fail(what + " has a negative dimension");
    }
    feature["dataType"] = arrayDataType(dataType, what);
    feature["shape"] = shapeText(shape);
    // Flags are the strings "0" and "1", like isOptional and isUpdatable elsewhere in
    // metadata.json.
    feature["hasShapeFlexibility"] = enumerated.empty() && ranges.empty() ? "0" : "1";
    if (!enumerated.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < enumerated.size(); ++i)
            list += (i ? ", " : "") + shapeText(enumerated[i]);
        feature["enumeratedShapes"] = list + "]";
    }
    if (!ranges.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // Each range prints as a two-element list, e.g. lower 1 and upper -1 give "[1, -1]".
            list += (i ? ", " : "") + shapeText({ranges[i].first, ranges[i].second});
        }
        feature["shapeRange"] = list + "]";
    }
    return feature;
}

// Reads field 1 as the name, field 2 as the short description and field 3 as the type message. The
// type message is then scanned for the optional flag (field 1000) and for an array (5) or state
// (8) type. Any other type field from 1 to 7 fails, as does a feature with no name or no array
// type.
json featureDescription(std::string_view bytes, const std::string& what) {
    json feature = {{"name", ""}, {"shortDescription", ""}, {"isOptional", "0"}};
    std::string_view type;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) feature["name"] = field.asText(what);
        if (field.number == 2) feature["shortDescription"] = field.asText(what);
        if (field.number == 3) type = field.asMessage(what);
    }
    const std::string here = what + " feature \"" + feature["name"].get<std::string>() + "\"";
    if (feature["name"].get<std::string>().empty()) fail(what + " has a feature without a name");
    // When field 3 was absent, type is empty, this loop reads nothing, and the feature fails below
    // as having no array type.
    ProtobufReader types(type, here);
    bool described = false;
    for (ProtobufField field; types.next(field);) {
        if (field.number == 1000) {
            feature["isOptional"] = field.asNumber(here) ? "1" : "0";
        } else if (field.number == 5) {
            feature["type"] = "MultiArray";
            feature = arrayFeature(field.asMessage(here), feature, here);
            described = true;
        } else if (field.number == 8) {
            feature["type"] = "State";
            ProtobufReader state(field.asMessage(here), here);
            for (ProtobufField inner; state.next(inner);) {
                if (inner.number == 1) {
                    feature = arrayFeature(inner.asMessage(here), feature, here);
                    described = true;
                }
            }
            // A state keeps the dataType and shape that arrayFeature set but drops its flexibility
            // flag.
            feature.erase("hasShapeFlexibility");
        } else if (field.number >= 1 && field.number <= 7) {
            fail(here +
                 " has a type other than a multi-array or state, which is not "
                 "supported");
        }
    }
    if (!described) fail(here + " has no array type");
    return feature;
}

// Starts from fixed entries for an ML Program with a predict method. It then appends input (field
// 1), output (10) and state (13) feature descriptions in file order, and copies the metadata
// strings and user-defined pairs from field 100. The single root object is returned wrapped in a
// one-element array.
json metadataJson(std::string_view description, int formatVersion, const std::string& className) {
    const std::string what = "the model description";
    json root = {{"metadataOutputVersion", "3.0"},
                 {mil::kFormatVersionKey, formatVersion},
                 {"modelType", {{"name", "MLModelType_mlProgram"}}},
                 {"isUpdatable", "0"},
                 {"method", "predict"},
                 {"generatedClassName", className},
                 {"modelParameters", json::array()},
                 {"inputSchema", json::array()},
                 {"outputSchema", json::array()},
                 {"stateSchema", json::array()},
                 {"userDefinedMetadata", json::object()}};
    ProtobufReader reader(description, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1) root["inputSchema"].push_back(featureDescription(field.asMessage(what), "input"));
        if (field.number == 10) root["outputSchema"].push_back(featureDescription(field.asMessage(what), "output"));
        if (field.number == 13) root["stateSchema"].push_back(featureDescription(field.asMessage(what), "state"));
        if (field.number != 100) continue;
        ProtobufReader metadata(field.asMessage(what), "the model metadata");
        for (ProtobufField entry; metadata.next(entry);) {
            // Metadata fields 1 to 4 map straight onto top-level keys of the root object; each
            // field 100 inside holds one user-defined key/value pair.
            static const std::map<std::uint32_t, const char*> keys{
                {1, "shortDescription"}, {2, "version"}, {3, "author"}, {4, "license"}};
            if (const auto key = keys.find(entry.number); key != keys.end()) {
                root[key->second] = entry.asText("the model metadata");
            } else if (entry.number == 100) {
                ProtobufReader pair(entry.asMessage("the model metadata"), "the model metadata");
                std::string key;
                std::string value;
                for (ProtobufField part; pair.next(part);) {
                    if (part.number == 1) key = part.asText("the model metadata");
                    if (part.number == 2) value = part.asText("the model metadata");
                }
                // A pair with no key is stored under the empty key, and a repeated key keeps the
                // value read last.
                root["userDefinedMetadata"][key] = value;
            }
        }
    }
    return json::array({root});
}

// MARK: - Model

struct CompiledModel {
    // The three outputs of translate; compileModel writes each one to its own file in the output
    // folder.
    std::string mil;
    json metadata;
    std::string coreMLData;
};

// The platform compiler's binary description, laid out as its bundles hold it (magic, the "generic" compute
// target, the format version, then the package's ModelDescription message and a trailer). Our runtime reads
// metadata.json instead, but a bundle without this file counts as incomplete wherever bundles are checked.
std::string coreMLDataFile(std::string_view description, int formatVersion) {
    // The header is a fixed, zero-filled block whose listed offsets are filled in below; the
    // description and a 16-byte trailer follow it.
    constexpr std::uint32_t magic = 0x1F6;
    std::string bytes(0x53, '\0');
    // Writes `value` little-endian, least significant byte first, over `width` bytes starting at
    // offset `at`.
    const auto put = [&bytes](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    constexpr std::string_view target = "generic";
    put(0x00, magic, 4);
    put(0x04, 5, 4);
    put(0x1C, target.size(), 8);
    bytes.replace(0x24, target.size(), target);
    // Only the low byte of the format version is stored.
    put(0x2B, static_cast<std::uint64_t>(formatVersion) & 0xFF, 1);
    // The description's length is stored in the header as an 8-byte value, ahead of the appended
    // description bytes.
    put(0x4B, description.size(), 8);
    bytes.append(description);
    std::string trailer(16, '\0');
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    return bytes + trailer;
}

// Field 1 is the format version, field 2 the description and field 502 the ML Program; the codes
// tested below reject other model kinds with a message naming which kind. Field numbers under 200
// other than 1 and 2 are ignored, and a repeated field keeps its last occurrence.
CompiledModel translate(const std::string& bytes, const std::string& className) {
    const std::string what = "model.mlmodel";
    int formatVersion = 0;
    std::string_view description;
    std::optional<std::string_view> program;
    ProtobufReader reader(bytes, what);
    for (ProtobufField field; reader.next(field);) {
        if (field.number == 1)
            formatVersion = static_cast<int>(field.asNumber(what));
        else if (field.number == 2)
            description = field.asMessage(what);
        else if (field.number == 502)
            program = field.asMessage(what);
        else if (field.number == 500 || field.number == 403 || field.number == 303) {
            fail(what +
                 " is a neural-network model, not an ML Program; reconvert it "
                 "as an ML Program");
        } else if (field.number >= 200 && field.number <= 202) {
            fail(what + " is a pipeline model, which cannot be compiled on this platform");
        } else if (field.number >= 200) {
            fail(what + " is of model type " + std::to_string(field.number) + ", not an ML Program");
        }
    }
    if (!program) fail(what + " holds no ML Program");
    CompiledModel model;
    // The string views point into `bytes`, which stays alive for the whole call, and every output
    // is built here as an owned string or JSON tree.
    model.mil = MILTextWriter("the ML Program").program(*program);
    model.metadata = metadataJson(description, formatVersion, className);
    model.coreMLData = coreMLDataFile(description, formatVersion);
    return model;
}

// Weight files are copied as they are; links are refused so nothing outside the
// package is pulled in.
void copyWeights(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    // A package without a weights folder is accepted; the output then has no weights folder
    // either.
    if (!fs::exists(fs::symlink_status(source, error))) return;
    // symlink_status rather than status, so a weights link to a folder is refused instead of
    // followed.
    if (!fs::is_directory(fs::symlink_status(source))) fail("weights is not a folder");
    fs::create_directories(destination);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path target = destination / fs::relative(entry.path(), source);
        const fs::file_status status = entry.symlink_status();
        // Any link at any depth fails the whole compilation rather than being skipped.
        if (fs::is_symlink(status)) fail("weights contains a link: " + entry.path().filename().string());
        if (fs::is_directory(status)) {
            fs::create_directories(target);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

void writeFile(const fs::path& path, const std::string& contents) {
    // Closing before the check makes the final flush part of the test, so a failure that only
    // shows up on flush is still reported.
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
    stream.close();
    if (!stream) fail("cannot write " + path.filename().string());
}

// A new, empty folder in the temporary directory, named after the package.
fs::path makeOutputFolder(const std::string& stem) {
    // Names take the form "stem-<16 hex digits>.mlmodelc". create_directory returns false when the
    // name already exists, so a collision just draws a new suffix, up to 100 attempts.
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        const fs::path candidate = base / (stem + "-" + suffix + ".mlmodelc");
        if (fs::create_directory(candidate)) return candidate;
    }
    fail("cannot create a folder in " + base.string());
}

}  // namespace

// Translates the package's protobuf program into the MIL text our runtime
// reads, as the platform's compiler does, into a new folder in the temporary
// directory that the caller moves or removes.
std::filesystem::path MLModel::compileModel(const std::filesystem::path& modelPackage) {
    // A package path with a trailing separator has an empty filename, so the parent's is used;
    // e.g. "/x/Model.mlpackage/" gives "Model.mlpackage", and stem() later gives "Model".
    const std::string name = modelPackage.filename().empty() ? modelPackage.parent_path().filename().string()
                                                             : modelPackage.filename().string();
    std::error_code error;
    // With the error_code overload, a failed status query counts as "not a directory" instead of
    // throwing.
    if (!fs::is_directory(modelPackage, error)) {
        throw MLModelError(MLModelError::Code::io, "no model package at " + modelPackage.string());
    }
    // Declared outside the try so the catch can tell whether a folder was created and must be
    // removed.
    fs::path output;
    try {
        const fs::path modelFile = rootModelFile(modelPackage);
        const CompiledModel model = translate(readFile(modelFile, "model.mlmodel"), fs::path(name).stem().string());
        output = makeOutputFolder(fs::path(name).stem().string());
        writeFile(output / "model.mil", model.mil);
        writeFile(output / "metadata.json", model.metadata.dump(2));
        writeFile(output / "coremldata.bin", model.coreMLData);
        // Weights are taken from beside the resolved model file, not from the package root.
        copyWeights(modelFile.parent_path() / "weights", output / "weights");
        return output;
    } catch (const std::exception& failure) {
        // The error_code overload keeps a cleanup failure from replacing the error being reported.
        if (!output.empty()) fs::remove_all(output, error);
        throw MLModelError(MLModelError::Code::io, "cannot compile " + name + ": " + failure.what());
    }
}

}  // namespace sonoscribe
