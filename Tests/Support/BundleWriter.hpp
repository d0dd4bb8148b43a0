#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonoscribe::test {

// Which printed dialect of MIL text to write.
enum class MilVersion {
    v1_0,  // program(1.0): tensor<string, []>("...") scalars
    v1_3,  // program(1.3): string("...") scalars
};

// Writes a complete compiled ML Program bundle (<Name>.mlmodelc: metadata.json, model.mil,
// weights/weight.bin, coremldata.bin) from a few declarations, so tests build tiny real models:
//
//     BundleWriter model;                                   // program(1.3), ios18
//     model.input("x", {"fp32", {1, 4}});
//     const auto w = model.constant("w", {"fp32", {3, 4}}, weights);   // 10+ values go to weight.bin
//     model.op("linear", {{"x", "x"}, {"weight", w}}, {{"y", {"fp32", {1, 3}}}});
//     model.output("y");
//     model.write(folder / "Tiny.mlmodelc");
//
// Op arguments are variable names or literals made by the helpers below (ints(), string(), ...), spelled
// in the chosen dialect.
class BundleWriter {
public:
    // A MIL tensor type: dtype spelling ("fp32", "fp16", "int32", "bool", ...) and dims, -1 for "?".
    struct Type {
        std::string dtype;
        std::vector<std::int64_t> dims;
    };
    struct Result {
        std::string name;
        Type type;
    };
    using Arguments = std::vector<std::pair<std::string, std::string>>;

    explicit BundleWriter(MilVersion version = MilVersion::v1_3, std::string opset = "ios18");

    // Model inputs, in order. Flexible inputs declare "?" in the program for every dim that may vary.
    void input(const std::string& name, const Type& type);
    void rangeInput(const std::string& name, const Type& defaultType,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
    void enumeratedInput(const std::string& name, const Type& defaultType,
                         const std::vector<std::vector<std::int64_t>>& shapes);
    void state(const std::string& name, const Type& type);

    // A const op; 10 or more values go to the weight file (as converters do), fewer are written inline.
    // Returns the variable name.
    std::string constant(const std::string& name, const Type& type, const std::vector<double>& values);
    std::string blobConstant(const std::string& name, const Type& type, const std::vector<double>& values);
    // The literal spelling of values stored in the weight file (sub-byte types are packed), for ops that take
    // weights as arguments or attributes.
    std::string blobValue(const Type& type, const std::vector<double>& values);
    // One statement: `results = opType(arguments)[name = ...];`.
    void op(const std::string& opType, const Arguments& arguments, const std::vector<Result>& results);
    // A statement written verbatim (without the trailing newline).
    void statement(const std::string& text);
    // A nested block of the op written last (cond: then, else; while_loop: cond, body): the statements
    // between beginBlock() and endBlock() go into it.
    void beginBlock(const std::vector<Result>& inputs = {});
    void endBlock(const std::vector<std::string>& outputs);
    // A creator-defined (user-defined) metadata entry, as model makers add them.
    void creatorDefined(const std::string& key, const std::string& value);
    // Function outputs, in order; the type comes from the declaration unless given.
    void output(const std::string& name);
    void output(const std::string& name, const Type& type);

    // Literal spellings for op arguments.
    std::string type(const Type& type) const;
    std::string scalar(const std::string& dtype, double value) const;
    std::string string(const std::string& value) const;
    std::string boolean(bool value) const;
    std::string ints(const std::vector<std::int64_t>& values) const;
    std::string bools(const std::vector<bool>& values) const;
    std::string floats(const std::vector<double>& values, const std::string& dtype = "fp32") const;
    // Any tensor literal; values in row-major order.
    std::string value(const Type& type, const std::vector<double>& values) const;
    static std::string tuple(const std::vector<std::string>& names);

    // Room for this many bytes of weights, so that writing a large model never copies the ones already written.
    void reserveWeightBytes(std::size_t bytes) { blobs_.reserve(bytes); }

    std::string milText() const;
    std::string metadataJson() const;
    std::vector<std::uint8_t> weightFile() const;
    // Writes the bundle folder (created, replacing files of the same names) and returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;

private:
    struct Feature {
        std::string name;
        Type type;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        std::vector<std::vector<std::int64_t>> enumerated;
    };

    std::string literal(const Type& type, const std::string& payload) const;
    std::string number(const std::string& dtype, double value) const;
    std::string arrayPayload(const Type& type, const std::vector<double>& values) const;
    std::uint64_t appendBlob(const Type& type, const std::vector<double>& values);
    const Type* declared(const std::string& name) const;

    MilVersion version_;
    std::string opset_;
    std::vector<Feature> inputs_;
    std::vector<Feature> states_;
    std::vector<Feature> outputs_;
    std::vector<std::pair<std::string, std::string>> creatorDefined_;
    std::vector<std::string> statements_;
    std::vector<Result> declarations_;
    std::vector<std::uint8_t> blobs_;  // everything after the 64-byte header
    std::uint32_t blobCount_ = 0;
    int nextOpId_ = 0;
    int nesting_ = 0;
};

}  // namespace sonoscribe::test
