/*
 * Opens a compiled ML Program bundle folder. It first checks that the folder is a directory
 * containing model.mil and metadata.json. It then parses metadata.json into BundleMetadata and
 * refuses any model type other than MLModelType_mlProgram. Next it checks that model.mil starts
 * with "program" after any whitespace, and parses it. Metadata parsing is lenient about how values
 * are written: strings, integers, booleans, and shapes given either as JSON text or as arrays are
 * all accepted, while structural errors throw RuntimeError naming the bundle and the feature.
 * weightFile resolves "@model_path/" blob paths against the folder and caches each opened
 * WeightFile by its normalized relative path.
 */
#include "Platform/CoreML/Runtime/ModelBundle.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Runtime/MILParser.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"

namespace sonoscribe::mil {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Caps metadata.json and model.mil at 2^30 bytes (1 GiB). The size is checked before reading, so
// an oversized file is refused instead of being loaded whole into memory.
constexpr std::uintmax_t kMaxTextFileBytes = std::uintmax_t{1} << 30;

// Reads in binary mode so the text comes back byte for byte, with no newline translation. Errors
// name only the file's base name and the bundle.
std::string readTextFile(const fs::path& path, const std::string& bundleName) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) throw RuntimeError("model bundle " + bundleName + ": cannot read " + path.filename().string());
    if (size > kMaxTextFileBytes) {
        throw RuntimeError("model bundle " + bundleName + ": " + path.filename().string() + " is too large");
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw RuntimeError("model bundle " + bundleName + ": cannot open " + path.filename().string());
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// Coerces a field to text. A missing or null field gives "", a string is returned as is, and an
// integer is written in decimal (5 gives "5"). Anything else, such as a float, bool or object,
// becomes its compact JSON dump.
std::string stringField(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
    return found->dump();
}

// Only true, a nonzero integer, or the string "1" read as true. A missing key, null, false, 0,
// "true" and floats all read as false.
bool flagField(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number_integer()) return found->get<std::int64_t>() != 0;
    return found->is_string() && found->get<std::string>() == "1";
}

// Shapes are written as strings ("[1, 80, 3000]", "[[1, 3], [1, 5]]"); accept real JSON arrays too. The array
// is the metadata's own, never copied, or the one parsed from its text into `parsed`.
const json& shapeJson(const json& object, const char* key, const std::string& where, json& parsed) {
    // Resetting parsed first gives every empty-result path a fresh empty array. It also keeps one
    // `parsed`, which parseFeature reuses for three keys, from carrying over a previous key's
    // value.
    parsed = json::array();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return parsed;
    if (found->is_array()) return *found;
    if (!found->is_string()) throw RuntimeError(where + ": \"" + key + "\" is not a shape");
    const std::string& text = found->get_ref<const std::string&>();
    if (text.empty()) return parsed;
    // Text that is not valid JSON becomes null here. Bad JSON and valid non-array JSON then both
    // end in the same "is not a shape" error with an excerpt.
    try {
        parsed = JSONDocument::parse(text, where + ": \"" + key + "\"");
    } catch (const json::exception&) {
        parsed = nullptr;
    }
    if (!parsed.is_array()) throw RuntimeError(where + ": \"" + key + "\" is not a shape: " + textExcerpt(text));
    return parsed;
}

// Every entry must be a JSON integer. A float such as 3.0 or a nested list is refused, so nested
// lists must go through the enumeratedShapes loop, which calls this per entry.
Shape toShape(const json& array, const std::string& where) {
    Shape shape;
    for (const json& dim : array) {
        if (!dim.is_number_integer()) throw RuntimeError(where + ": shape entries must be integers");
        shape.push_back(dim.get<std::int64_t>());
    }
    return shape;
}

FeatureSchema parseFeature(const json& object, const std::string& where) {
    if (!object.is_object()) throw RuntimeError(where + ": feature entry is not an object");
    FeatureSchema feature;
    feature.name = stringField(object, "name");
    if (feature.name.empty()) throw RuntimeError(where + ": feature without a name");
    const std::string here = where + ", feature \"" + feature.name + "\"";
    feature.type = stringField(object, "type");
    feature.isOptional = flagField(object, "isOptional");
    feature.shortDescription = stringField(object, "shortDescription");
    feature.dataType = stringField(object, "dataType");
    json parsed;
    feature.shape = toShape(shapeJson(object, "shape", here, parsed), here);
    // Only the declared shape is checked for negative entries. Enumerated shapes and range bounds
    // are taken as given, which lets a range carry an upper bound of -1.
    for (std::int64_t dim : feature.shape) {
        if (dim < 0) throw RuntimeError(here + ": negative dimension in its shape");
    }
    for (const json& entry : shapeJson(object, "enumeratedShapes", here, parsed)) {
        if (!entry.is_array()) throw RuntimeError(here + ": enumerated shapes must be lists");
        feature.enumeratedShapes.push_back(toShape(entry, here));
    }
    for (const json& entry : shapeJson(object, "shapeRange", here, parsed)) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer() ||
            !entry[1].is_number_integer()) {
            throw RuntimeError(here + ": shape ranges must be [lower, upper] pairs");
        }
        feature.shapeRange.emplace_back(entry[0].get<std::int64_t>(), entry[1].get<std::int64_t>());
    }
    // Ranks are compared only when both a range and a declared shape are present. For example, two
    // range pairs against shape [1, 80, 3000] fail, because 2 differs from 3.
    if (!feature.shapeRange.empty() && !feature.shape.empty() && feature.shapeRange.size() != feature.shape.size()) {
        throw RuntimeError(here + ": shape range and shape differ in rank");
    }
    // Default shape rule: the declared one, else the first enumerated shape, else the range's lower bounds.
    if (feature.shape.empty() && !feature.enumeratedShapes.empty()) feature.shape = feature.enumeratedShapes.front();
    // For example, range [[1,1],[80,80],[1,-1]] with no declared or enumerated shape gives the
    // default shape [1, 80, 1].
    if (feature.shape.empty() && !feature.shapeRange.empty()) {
        for (const auto& [lower, upper] : feature.shapeRange) feature.shape.push_back(lower);
    }
    return feature;
}

// A missing or null key yields an empty list. Every entry shares `where`, and parseFeature adds
// the feature's name to its own messages.
std::vector<FeatureSchema> parseFeatures(const json& root, const char* key, const std::string& where) {
    std::vector<FeatureSchema> features;
    const auto found = root.find(key);
    if (found == root.end() || found->is_null()) return features;
    if (!found->is_array()) throw RuntimeError(where + ": \"" + key + "\" is not a list");
    for (const json& entry : *found) features.push_back(parseFeature(entry, where));
    return features;
}

}  // namespace

// Accepts either one JSON object, or a top-level list of which only the first element is used; an
// empty list is refused.
BundleMetadata ModelBundle::parseMetadata(const std::string& text, const std::string& bundleName) {
    const std::string where = "model bundle " + bundleName + ": metadata.json";
    json document;
    try {
        document = JSONDocument::parse(text, where);
    } catch (const json::exception& error) {
        throw RuntimeError(where + " is not valid JSON: " + JSONDocument::errorText(error));
    }
    if (document.is_array()) {
        if (document.empty()) throw RuntimeError(where + " is an empty list");
        // The element is moved to a temporary first. Assigning document[0] straight into document
        // would move from a part of the value being overwritten.
        json first = std::move(document[0]);
        document = std::move(first);
    }
    if (!document.is_object()) throw RuntimeError(where + " does not describe a model");
    BundleMetadata metadata;
    // The model type is read only from an object's "name" field. Otherwise it stays empty, which
    // open then rejects as not an ML Program.
    const auto modelType = document.find("modelType");
    if (modelType != document.end() && modelType->is_object()) metadata.modelType = stringField(*modelType, "name");
    if (const auto version = document.find(kFormatVersionKey);
        version != document.end() && version->is_number_integer()) {
        // Unsigned and signed integers are range-checked separately. A value such as 2^40 or -2^40
        // then raises an error instead of being narrowed by get<int>.
        const bool fits = version->is_number_unsigned() ? std::in_range<int>(version->get<std::uint64_t>())
                                                        : std::in_range<int>(version->get<std::int64_t>());
        if (!fits) {
            throw RuntimeError(where + ": \"" + std::string(kFormatVersionKey) +
                               "\" is out of range: " + version->dump());
        }
        metadata.formatVersion = version->get<int>();
    }
    metadata.computePrecision = stringField(document, "computePrecision");
    metadata.inputs = parseFeatures(document, "inputSchema", where);
    metadata.outputs = parseFeatures(document, "outputSchema", where);
    metadata.states = parseFeatures(document, "stateSchema", where);
    metadata.author = stringField(document, "author");
    metadata.license = stringField(document, "license");
    metadata.version = stringField(document, "version");
    metadata.shortDescription = stringField(document, "shortDescription");
    // Non-string user values are kept as compact JSON text, so 3 becomes "3" and true becomes
    // "true". Non-object userDefinedMetadata is ignored.
    if (const auto user = document.find("userDefinedMetadata"); user != document.end() && user->is_object()) {
        for (const auto& [key, value] : user->items()) {
            metadata.userDefined[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    return metadata;
}

// A folder given with a trailing separator, such as "Foo.mlmodelc/", has an empty filename. Its
// parent path's filename, "Foo.mlmodelc", is used as the bundle name instead.
ModelBundle ModelBundle::open(const fs::path& folder) {
    const std::string name = folder.filename().empty() ? folder.parent_path().filename().string()
                                                        : folder.filename().string();
    // Filesystem calls use an error code instead of throwing, so an unreadable path reads as "not
    // a folder" or "missing file" here.
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw RuntimeError("model bundle " + name + " is not a folder: " + folder.string());
    }
    const fs::path milPath = folder / "model.mil";
    // When model.mil is absent, the folder is scanned for "model.espresso." files to give a
    // specific message. If iteration fails, the loop simply ends and the general message is
    // thrown.
    if (!fs::exists(milPath, error)) {
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().filename().string().rfind("model.espresso.", 0) == 0) {
                throw RuntimeError("model bundle " + name +
                                   " is a neural-network bundle (Espresso format), not an ML Program; reconvert it "
                                   "as an ML Program");
            }
        }
        throw RuntimeError("model bundle " + name + " has no model.mil; only ML Program bundles can be loaded");
    }
    const fs::path metadataPath = folder / "metadata.json";
    if (!fs::exists(metadataPath, error)) throw RuntimeError("model bundle " + name + " has no metadata.json");

    ModelBundle bundle;
    bundle.folder_ = folder;
    bundle.metadata_ = parseMetadata(readTextFile(metadataPath, name), name);
    // Metadata is parsed before model.mil is read, so a wrong model type is reported without
    // reading or parsing the program text.
    if (bundle.metadata_.modelType != "MLModelType_mlProgram") {
        throw RuntimeError("model bundle " + name + " is of model type \"" + bundle.metadata_.modelType +
                           "\"; only ML Programs (MLModelType_mlProgram) can be loaded");
    }
    const std::string text = readTextFile(milPath, name);
    // This is a cheap check on the text before the full parser runs. start never exceeds
    // text.size(), so compare does not throw, and it returns nonzero when fewer than 7 characters
    // remain.
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (text.compare(start, 7, "program") != 0) {
        throw RuntimeError("model bundle " + name + ": model.mil is not an ML Program text (encrypted or damaged?)");
    }
    try {
        bundle.program_ = parseProgram(text);
    } catch (const RuntimeError& parseError) {
        throw RuntimeError("model bundle " + name + ": model.mil " + parseError.what());
    }
    return bundle;
}

// This const method fills the mutable weightFiles_ cache, so different spellings of one file
// resolve to the same shared WeightFile object.
std::shared_ptr<const WeightFile> ModelBundle::weightFile(const std::string& blobPath) const {
    constexpr std::string_view prefix = "@model_path/";
    if (blobPath.rfind(prefix, 0) != 0) throw RuntimeError("weight path \"" + blobPath + "\" is not inside the bundle");
    const fs::path relative = fs::path(blobPath.substr(prefix.size())).lexically_normal();
    // "@model_path/weights/../weights/weight.bin" normalizes to "weights/weight.bin" and is
    // accepted. "@model_path/../x.bin" normalizes to "../x.bin", whose first component is "..", so
    // it is refused, as is an empty remainder.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        throw RuntimeError("weight path \"" + blobPath + "\" is not inside the bundle");
    }
    const auto found = weightFiles_.find(relative.string());
    if (found != weightFiles_.end()) return found->second;
    // A file is cached only after WeightFile::open returns. If opening throws, nothing is stored
    // and the next call tries again.
    std::shared_ptr<const WeightFile> file = WeightFile::open(folder_ / relative);
    weightFiles_.emplace(relative.string(), file);
    return file;
}

}  // namespace sonoscribe::mil
