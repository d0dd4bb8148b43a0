/*
 * Writes a four-bundle Mandarin CTC set with BundleWriter in which audio samples carry token
 * codes, then either opens it as CtcZhCnManager models or serves it from a FakeModelHub. The
 * preprocessor samples one value per frame. Both encoders pass that value through unchanged and
 * differ only in their "build" metadata. The decoder turns each rounded code into a one-hot row
 * over 7001 ids. serveCtcZhCnRepository can swap one served bundle for a copy whose program does
 * not load.
 */
#include "Support/CtcZhCnBundles.hpp"

#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace {

namespace fs = std::filesystem;
using Config = CtcZhCnConfig;

constexpr std::int64_t window = 240000;
// 240000 / 150 = 1600 samples per frame, the same spacing ctcCodedSamples writes.
constexpr std::int64_t samplesPerFrame = window / ctcZhCnCodedFrames;
const std::vector<std::int64_t> melShape{1, 1, ctcZhCnCodedFrames};

void writePreprocessor(const fs::path& path) {
    BundleWriter model;
    model.input("audio_signal", {"fp32", {1, window}});
    model.input("audio_length", {"int32", {1}});
    model.op("slice_by_index",
             {{"x", "audio_signal"},
              {"begin", model.ints({0, 0})},
              {"end", model.ints({1, window})},
              {"stride", model.ints({1, samplesPerFrame})}},
             {{"picked", {"fp32", {1, ctcZhCnCodedFrames}}}});
    model.op("expand_dims", {{"x", "picked"}, {"axes", model.ints({1})}}, {{"mel", {"fp32", melShape}}});
    // mel_length is the input sample count passed through unchanged, not a frame count.
    model.op("identity", {{"x", "audio_length"}}, {{"mel_length", {"int32", {1}}}});
    model.output("mel");
    model.output("mel_length");
    model.write(path);
}

void writeEncoder(const fs::path& path, const std::string& build) {
    BundleWriter model;
    model.input("audio_signal", {"fp32", melShape});
    model.input("length", {"int32", {1}});
    model.op("identity", {{"x", "audio_signal"}}, {{"encoder_output", {"fp32", melShape}}});
    model.output("encoder_output");
    // This string is the only difference between the two encoder bundles.
    model.creatorDefined("build", build);
    model.write(path);
}

void writeDecoder(const fs::path& path) {
    BundleWriter model;
    const std::vector<std::int64_t> frames{1, ctcZhCnCodedFrames};
    model.input("encoder_output", {"fp32", melShape});
    model.op("reshape", {{"x", "encoder_output"}, {"shape", model.ints(frames)}}, {{"codes", {"fp32", frames}}});
    // Rounding before the int32 cast makes a code such as 41.6 read as 42, whatever the cast would
    // do with the fraction.
    model.op("round", {{"x", "codes"}}, {{"rounded", {"fp32", frames}}});
    model.op("cast", {{"x", "rounded"}, {"dtype", model.string("int32")}}, {{"ids", {"int32", frames}}});
    // Code 0 becomes blankId, so silent frames get their 1 at the blank and every other frame gets
    // it at its code.
    model.op("equal", {{"x", "ids"}, {"y", model.scalar("int32", 0)}}, {{"silent", {"bool", frames}}});
    model.op("select",
             {{"cond", "silent"}, {"a", model.scalar("int32", static_cast<double>(Config::blankId))}, {"b", "ids"}},
             {{"pieces", {"int32", frames}}});
    model.op("one_hot",
             {{"indices", "pieces"},
              {"one_hot_vector_size", model.scalar("int32", static_cast<double>(ctcZhCnCodedVocabularySize))},
              {"axis", model.scalar("int32", -1)},
              {"on_value", model.scalar("fp32", 1)},
              {"off_value", model.scalar("fp32", 0)}},
             {{"ctc_logits", {"fp32", {1, ctcZhCnCodedFrames, ctcZhCnCodedVocabularySize}}}});
    model.output("ctc_logits");
    model.write(path);
}

}  // namespace

fs::path writeCtcZhCnBundles(const fs::path& folder) {
    fs::create_directories(folder);
    writePreprocessor(folder / Config::preprocessorFile);
    writeEncoder(folder / Config::encoderFile, "int8");
    // encoderFp32File is dereferenced here, so the configuration must name an fp32 encoder.
    writeEncoder(folder / *Config::encoderFp32File, "fp32");
    writeDecoder(folder / Config::decoderFile);
    return folder;
}

void makeBundleUnloadable(const fs::path& bundle) { tallowin::test::writeFile(bundle / "model.mil", "not a program"); }

CtcZhCnManager::Models makeCtcZhCnModels(const fs::path& folder, Vocabulary vocabulary, bool useInt8Encoder) {
    writeCtcZhCnBundles(folder);
    CtcZhCnManager::Models models;
    models.configuration = CtcZhCnManager::Models::defaultConfiguration();
    // All four bundles are written, but useInt8Encoder decides which encoder is opened; every
    // bundle loads with the one shared configuration.
    const auto open = [&](std::string_view name) { return MLModel::load(folder / name, models.configuration); };
    models.preprocessor = open(Config::preprocessorFile);
    models.encoder = open(useInt8Encoder ? Config::encoderFile : *Config::encoderFp32File);
    models.decoder = open(Config::decoderFile);
    models.vocabulary = std::move(vocabulary);
    return models;
}

void serveCtcZhCnRepository(tallowin::test::FakeModelHub& hub, const fs::path& staging,
                            const std::string& vocabularyJson, const std::string& unloadableBundle) {
    // Every bundle is written under "good"; the one named by unloadableBundle is copied into
    // "broken", its program is overwritten, and that copy is served, leaving the good set intact.
    writeCtcZhCnBundles(staging / "good");
    const std::string repo = Repo(Config::repository).remotePath();
    for (std::string_view name :
         {Config::preprocessorFile, Config::encoderFile, *Config::encoderFp32File, Config::decoderFile}) {
        fs::path bundle = staging / "good" / name;
        if (name == unloadableBundle) {
            const fs::path broken = staging / "broken" / name;
            fs::create_directories(broken.parent_path());
            // overwrite_existing lets a later call with the same staging folder replace an earlier
            // broken copy.
            fs::copy(bundle, broken, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            makeBundleUnloadable(broken);
            bundle = broken;
        }
        hub.addFolder(repo, std::string(name), bundle);
    }
    hub.addFile(repo, std::string(Config::vocabularyFile), vocabularyJson);
}

}  // namespace sonoscribe::test
