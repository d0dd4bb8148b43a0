#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

// One small ML program written two ways: as a compiled bundle (through BundleWriter) and as a model package
// (Manifest.json and the model.mlmodel protobuf that MLModel::compileModel reads), so code that compiles
// packages runs the very model its bundle tests use. Literals stay inline; there is no weight file.
//
//     ProgramWriter program;
//     program.input("x", {"fp32", {1, 4}});
//     program.op("add", {{"x", ProgramWriter::variable("x")}, {"y", ProgramWriter::tensor({"fp32", {}}, {1})}},
//                "y", {"fp32", {1, 4}});
//     program.output("y");
//     program.writePackage(folder / "Tiny.mlpackage");
class ProgramWriter {
public:
    using Type = BundleWriter::Type;

    // An op argument: variables (several for a tuple such as concat's values), a tensor literal or a text.
    struct Argument {
        std::vector<std::string> variables;
        Type type;
        std::vector<double> values;
        std::string text;
        bool isText = false;
    };
    static Argument variable(std::string name) { return {{std::move(name)}, {}, {}, {}, false}; }
    static Argument variables(std::vector<std::string> names) { return {std::move(names), {}, {}, {}, false}; }
    static Argument tensor(Type type, std::vector<double> values) { return {{}, std::move(type), std::move(values)}; }
    static Argument ints(const std::vector<std::int64_t>& values);
    static Argument scalar(const std::string& dtype, double value) { return tensor({dtype, {}}, {value}); }
    static Argument boolean(bool value) { return scalar("bool", value ? 1 : 0); }
    static Argument string(std::string value) { return {{}, {"string", {}}, {}, std::move(value), true}; }

    // Inputs and outputs are float32 or int32 arrays of fixed shape.
    void input(const std::string& name, const Type& type);
    // One op with one result.
    void op(const std::string& opType, std::vector<std::pair<std::string, Argument>> arguments,
            const std::string& result, const Type& resultType);
    void output(const std::string& name);
    // A creator-defined metadata entry, in the bundle's and the package's metadata.
    void creatorDefined(const std::string& key, const std::string& value);

    std::filesystem::path writeBundle(const std::filesystem::path& bundle) const;
    std::filesystem::path writePackage(const std::filesystem::path& package) const;

private:
    struct Op {
        std::string type;
        std::vector<std::pair<std::string, Argument>> arguments;
        std::string result;
        Type resultType;
    };
    const Type& typeOf(const std::string& name) const;
    std::string modelProtobuf() const;

    std::vector<std::pair<std::string, Type>> inputs_;
    std::vector<Op> ops_;
    std::vector<std::string> outputs_;
    std::vector<std::pair<std::string, std::string>> creatorDefined_;
};

}  // namespace sonoscribe::test
