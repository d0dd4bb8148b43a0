/*
 * Writes a small coded Qwen3 model folder and publishes it on a fake model hub. The encoder
 * program counts the window's non-zero frames. The decoder program turns the last fed embedding
 * row back into a token id, peaks its logits there and counts the positions fed. The embeddings
 * file links each scripted token's row to the token after it, so decoding that always picks the
 * top logit, starting from the prompt's final newline, replays scriptedTokens. writeFolder writes
 * all four pieces; writeSmallFolder swaps in an 8-byte embeddings file.
 */
#include "Support/Qwen3Bundles.hpp"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

// Sizes come from the recogniser's own configuration, so the written programs and embeddings file
// have the shapes it expects.
constexpr std::int64_t kHidden = Qwen3AsrConfig::hiddenSize;
constexpr std::int64_t kVocabulary = Qwen3AsrConfig::vocabSize;
constexpr std::int64_t kPositions = Qwen3AsrConfig::maxCacheSeqLen;

// A file descriptor closed at the end of scope.
struct Descriptor {
    // Holds the raw descriptor; the destructor closes it when writeEmbeddings returns or throws.
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

const std::vector<std::int32_t>& Qwen3Bundles::scriptedTokens() {
    // A static local is built once, so every caller gets the same vector by reference.
    static const std::vector<std::int32_t> tokens{1000, 1001, Qwen3AsrConfig::asrTextTokenId, 1002, 1003, 1004,
                                                  Qwen3AsrConfig::imEndTokenId};
    return tokens;
}

std::string Qwen3Bundles::vocabularyJson() {
    return R"({"language": 1000, "\u0120English": 1001, "<asr_text>": 151704, "Hello": 1002, "\u0120world": 1003,
               ".": 1004, "<|im_end|>": 151645, "\u010a": 198})";
}

ProgramWriter Qwen3Bundles::encoderProgram() {
    using P = ProgramWriter;
    P program;
    program.input("mel_input", {"fp32", {1, 128, 100}});
    // A frame counts as sounding when any of its 128 bins is not exactly zero, so only zero
    // padding is left out; a quiet but non-zero frame still counts.
    program.op("not_equal", {{"x", P::variable("mel_input")}, {"y", P::scalar("fp32", 0)}}, "sounding",
               {"bool", {1, 128, 100}});
    program.op("cast", {{"x", P::variable("sounding")}, {"dtype", P::string("fp32")}}, "flags",
               {"fp32", {1, 128, 100}});
    // reduce_max over the bins gives 1 for a sounding frame and 0 otherwise; summing over the 100
    // frames gives w.
    program.op("reduce_max", {{"x", P::variable("flags")}, {"axes", P::ints({1})}, {"keep_dims", P::boolean(false)}},
               "frames", {"fp32", {1, 100}});
    program.op("reduce_sum", {{"x", P::variable("frames")}, {"axes", P::ints({1})}, {"keep_dims", P::boolean(true)}},
               "count", {"fp32", {1, 1}});
    // Example: 60 sounding frames give a window value of 6000, and row 3 then holds 6003 in each
    // of its kHidden values.
    program.op("mul", {{"x", P::variable("count")}, {"y", P::scalar("fp32", 100)}}, "window", {"fp32", {1, 1}});
    program.op("reshape", {{"x", P::variable("window")}, {"shape", P::ints({1, 1, 1})}}, "window3",
               {"fp32", {1, 1, 1}});
    std::vector<double> rows;
    // Offsets 0 to 12, one per output row, added by broadcasting to the single [1, 1, 1] window
    // value.
    for (int r = 0; r < 13; ++r) rows.push_back(r);
    program.op("add", {{"x", P::variable("window3")}, {"y", P::tensor({"fp32", {1, 13, 1}}, rows)}}, "codes",
               {"fp32", {1, 13, 1}});
    // tile copies each row's single value across all kHidden columns.
    program.op("tile", {{"x", P::variable("codes")}, {"reps", P::ints({1, 1, kHidden})}}, "audio_features",
               {"fp32", {1, 13, kHidden}});
    program.output("audio_features");
    return program;
}

void Qwen3Bundles::writeEncoder(const fs::path& bundle) { encoderProgram().writeBundle(bundle); }

void Qwen3Bundles::writeDecoder(const fs::path& bundle) {
    BundleWriter m;
    const std::pair<std::int64_t, std::int64_t> fixed1{1, 1};
    const std::pair<std::int64_t, std::int64_t> positions{1, kPositions};
    // hidden_states takes from 1 to kPositions rows of kHidden values per call, so both the whole
    // prompt and single-token steps fit.
    m.rangeInput("hidden_states", {"fp32", {1, 1, kHidden}}, {fixed1, positions, {kHidden, kHidden}});
    m.rangeInput("position_cos", {"fp32", {1, 1, 128}}, {fixed1, positions, {128, 128}});
    m.rangeInput("position_sin", {"fp32", {1, 1, 128}}, {fixed1, positions, {128, 128}});
    m.rangeInput("attention_mask", {"fp32", {1, 1, 1, 1}}, {fixed1, fixed1, positions, positions});
    // One fp16 state that keeps its value from call to call and holds the running count of rows
    // fed.
    m.state("seen", {"fp16", {1, 1}});

    // The token coded in the last position: value 0 × 256 + value 1.
    m.op("slice_by_index",
         {{"x", "hidden_states"}, {"begin", m.ints({0, -1, 0})}, {"end", m.ints({1, 0, 2})},
          {"end_mask", m.bools({false, true, false})}},
         {{"last", {"fp32", {1, 1, 2}}}});
    // Example: a last row that starts with 3 and 232 gives 3 × 256 + 232 = 1000.
    m.op("mul", {{"x", "last"}, {"y", m.floats({256, 1})}}, {{"weighted", {"fp32", {1, 1, 2}}}});
    m.op("reduce_sum", {{"x", "weighted"}, {"axes", m.ints({-1})}, {"keep_dims", m.boolean(true)}},
         {{"token", {"fp32", {1, 1, 1}}}});
    // The ids 0 to kVocabulary − 1 minus the token, squared and negated, give logits of 0 at the
    // coded token and negative values elsewhere: for token 1000, id 1001 scores −1 and id 998
    // scores −4.
    m.op("range_1d",
         {{"start", m.scalar("fp32", 0)}, {"end", m.scalar("fp32", static_cast<double>(kVocabulary))},
          {"step", m.scalar("fp32", 1)}},
         {{"ids", {"fp32", {kVocabulary}}}});
    m.op("sub", {{"x", "ids"}, {"y", "token"}}, {{"distance", {"fp32", {1, 1, kVocabulary}}}});
    m.op("square", {{"x", "distance"}}, {{"squared", {"fp32", {1, 1, kVocabulary}}}});
    m.op("mul", {{"x", "squared"}, {"y", m.scalar("fp32", -1)}}, {{"logits", {"fp32", {1, 1, kVocabulary}}}});

    // Positions held: the state's count plus this call's.
    m.op("shape", {{"x", "hidden_states"}}, {{"dims", {"int32", {3}}}});
    // The second dimension of hidden_states is the number of rows fed in this call.
    m.op("slice_by_index", {{"x", "dims"}, {"begin", m.ints({1})}, {"end", m.ints({2})}}, {{"fed", {"int32", {1}}}});
    m.op("cast", {{"x", "fed"}, {"dtype", m.string("fp16")}}, {{"fed16", {"fp16", {1}}}});
    // Reading, adding and then writing the state makes "positions" the total including this call:
    // a 5-row prompt returns 5, and the next single-row step returns 6.
    m.op("read_state", {{"input", "seen"}}, {{"before", {"fp16", {1, 1}}}});
    m.op("add", {{"x", "before"}, {"y", "fed16"}}, {{"after", {"fp16", {1, 1}}}});
    m.op("write_state", {{"data", "after"}, {"input", "seen"}}, {});
    m.op("cast", {{"x", "after"}, {"dtype", m.string("fp32")}}, {{"positions", {"fp32", {1, 1}}}});
    m.output("logits");
    m.output("positions");
    m.write(bundle);
}

std::vector<float> Qwen3Bundles::clip(double seconds) {
    // The sample count is seconds × 16000 rounded, e.g. 1.5 s gives 24000 samples of a tone with
    // amplitude 0.3.
    std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * 16000)));
    for (std::size_t n = 0; n < samples.size(); ++n) {
        samples[n] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330.0 * static_cast<double>(n) / 16000.0));
    }
    return samples;
}

std::vector<float> Qwen3Bundles::codedRow(std::int32_t token) {
    // Only the first two values are set: the quotient and remainder of the token by 256. For
    // example, 1000 gives 3 and 232, which the decoder multiplies back by 256 and 1.
    std::vector<float> row(kHidden, 0.0F);
    row[0] = static_cast<float>(token / 256);
    row[1] = static_cast<float>(token % 256);
    return row;
}

void Qwen3Bundles::writeEmbeddings(const fs::path& file,
                                   const std::vector<std::pair<std::int32_t, std::int32_t>>& chain) {
    // O_TRUNC followed by ftruncate to the full expected size leaves every row zero unless it is
    // written below, so only the chained rows take up data.
    const Descriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0 || ::ftruncate(out.fd, static_cast<off_t>(EmbeddingWeights::expectedFileSize)) != 0) {
        throw std::runtime_error("cannot write " + file.string());
    }
    // The header is two uint32 values at offset 0: the vocabulary size, then the hidden size.
    const std::uint32_t header[2]{static_cast<std::uint32_t>(kVocabulary), static_cast<std::uint32_t>(kHidden)};
    bool written = ::pwrite(out.fd, header, sizeof header, 0) == sizeof header;
    for (const auto& [row, next] : chain) {
        const std::vector<float> coded = codedRow(next);
        const std::uint16_t values[2]{floatToHalf(coded[0]), floatToHalf(coded[1])};
        // Each value is a 16-bit half, so row r starts at headerSize + r × kHidden × 2 bytes; only
        // its first two values are written.
        const std::size_t at = EmbeddingWeights::headerSize + static_cast<std::size_t>(row) * kHidden * 2;
        const auto offset = static_cast<off_t>(at);
        // Once one write comes up short, written stays false and the && skips the remaining pwrite
        // calls; a single exception then reports any failure.
        written = written && ::pwrite(out.fd, values, sizeof values, offset) == sizeof values;
    }
    if (!written) throw std::runtime_error("cannot write " + file.string());
}

// Starts from the newline id so that the prompt's last token leads to the first scripted token;
// the pairs run (newline, 1000), (1000, 1001), and so on, up to (1004, end of turn).
std::vector<std::pair<std::int32_t, std::int32_t>> Qwen3Bundles::scriptedChain() {
    std::vector<std::pair<std::int32_t, std::int32_t>> chain;
    std::int32_t previous = Qwen3AsrConfig::newlineTokenId;
    for (const std::int32_t token : scriptedTokens()) {
        chain.emplace_back(previous, token);
        previous = token;
    }
    return chain;
}

fs::path Qwen3Bundles::writeFolder(const fs::path& folder) {
    // Creates the folder and any missing parents before the bundles are written into it.
    fs::create_directories(folder);
    writeEncoder(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    writeDecoder(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    writeEmbeddings(folder / "qwen3_asr_embeddings.bin", scriptedChain());
    tallowin::test::writeFile(folder / "vocab.json", vocabularyJson());
    return folder;
}

fs::path Qwen3Bundles::writeSmallFolder(const fs::path& folder) {
    fs::create_directories(folder);
    writeEncoder(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    writeDecoder(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    // Eight zero bytes; the other three files are the same as in writeFolder.
    tallowin::test::writeFile(folder / "qwen3_asr_embeddings.bin", std::string(8, '\0'));
    tallowin::test::writeFile(folder / "vocab.json", vocabularyJson());
    return folder;
}

void Qwen3Bundles::publish(tallowin::test::FakeModelHub& hub, const std::string& subPath, const fs::path& folder) {
    // The folder goes under the Qwen3 ASR repository's remote path, at subPath.
    hub.addFolder(Repo(Repo::qwen3Asr).remotePath(), subPath, folder);
}

}  // namespace sonoscribe::test
