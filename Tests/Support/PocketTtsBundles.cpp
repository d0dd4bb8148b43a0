/*
 * Builds the coded PocketTTS test pack. Each write* function describes a small model graph through
 * BundleWriter (inputs, ops, outputs) and writes it as a bundle, while the helpers above them
 * produce the tokenizer, the safetensors voice and the raw float constant files. The
 * anonymous-namespace helpers are shared by the conditioning and flow-step graphs: layerInputs
 * declares the per-layer cache and position inputs, markedCache adds per-slot marks to the cached
 * keys and values, and outputs declares the matching outputs, so input, op and output names must
 * line up across them. writeEnglishPack assembles everything into one folder, and servePack
 * publishes such a folder on a FakeModelHub.
 */
#include "Support/PocketTtsBundles.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/ProtobufWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;
using Bundles = PocketTtsBundles;

namespace {

// Rows of conditioning that cond_prefill takes in one call; cond_step uses a window of one.
constexpr std::int64_t kWindow = 256;
constexpr int kLayers = Bundles::kLayers;
constexpr std::int64_t kSlots = Bundles::kSlots;
constexpr std::int64_t kSlotValues = Bundles::kSlotValues;
// A layer cache is keys (index 0) and values (index 1) along axis 0, each holding 16 x 64 = 1024
// values per slot, so every slot carries kSlotValues numbers; kHalfShape is one of the two halves.
const std::vector<std::int64_t> kCacheShape = {2, 1, kSlots, 16, 64};
const std::vector<std::int64_t> kHalfShape = {1, 1, kSlots, 16, 64};
// A per-slot mark in this shape broadcasts over the trailing 16 x 64 values, so each slot's whole
// row gains the same amount.
const std::vector<std::int64_t> kSlotMarkShape = {1, 1, kSlots, 1, 1};

// The names cache<i> and position<i> are the ones the graph builders below refer to, so they must
// stay in step with those strings.
void layerInputs(BundleWriter& m) {
    for (int i = 0; i < kLayers; ++i) {
        m.input("cache" + std::to_string(i), {"fp32", kCacheShape});
        m.input("position" + std::to_string(i), {"fp32", {1}});
    }
}

// The slot numbers 0 to 511 as floats, so a slot can be compared with the fp32 position inputs.
std::string slotIndices(BundleWriter& m) {
    std::vector<double> slots;
    for (std::int64_t s = 0; s < kSlots; ++s) slots.push_back(static_cast<double>(s));
    return m.constant("slots", {"fp32", {kSlots}}, slots);
}

// Layer i's next cache: its keys plus `keyMark` and its values plus `valueMark` (both [512] per slot).
void markedCache(BundleWriter& m, int layer, const std::string& keyMark, const std::string& valueMark) {
    const std::string p = "l" + std::to_string(layer) + "_";
    const std::string cache = "cache" + std::to_string(layer);
    // A mark arrives as a per-slot column ([512] from scaled or [512, 1] from the matmul);
    // reshaping it to [1, 1, 512, 1, 1] lets the add below broadcast it over a whole half.
    m.op("reshape", {{"x", keyMark}, {"shape", m.ints(kSlotMarkShape)}}, {{p + "key_mark5", {"fp32", kSlotMarkShape}}});
    m.op("reshape", {{"x", valueMark}, {"shape", m.ints(kSlotMarkShape)}},
         {{p + "value_mark5", {"fp32", kSlotMarkShape}}});
    // The end bounds equal the half and the full cache shapes, so these two slices split the cache
    // into its key half (index 0) and its value half (index 1).
    m.op("slice_by_index", {{"x", cache}, {"begin", m.ints({0, 0, 0, 0, 0})}, {"end", m.ints(kHalfShape)}},
         {{p + "keys", {"fp32", kHalfShape}}});
    m.op("slice_by_index", {{"x", cache}, {"begin", m.ints({1, 0, 0, 0, 0})}, {"end", m.ints(kCacheShape)}},
         {{p + "values", {"fp32", kHalfShape}}});
    m.op("add", {{"x", p + "keys"}, {"y", p + "key_mark5"}}, {{p + "new_keys", {"fp32", kHalfShape}}});
    m.op("add", {{"x", p + "values"}, {"y", p + "value_mark5"}}, {{p + "new_values", {"fp32", kHalfShape}}});
    // Concatenating along axis 0 puts the marked keys back before the marked values, giving the
    // same [2, 1, 512, 16, 64] layout as the input cache.
    m.op("concat",
         {{"values", BundleWriter::tuple({p + "new_keys", p + "new_values"})}, {"axis", m.scalar("int32", 0)},
          {"interleave", m.boolean(false)}},
         {{Bundles::cacheOutputName(layer), {"fp32", kCacheShape}}});
}

// `flags` (bool [512]) times `value`, as fp32 [512].
std::string scaled(BundleWriter& m, const std::string& flags, double value, const std::string& name) {
    // The cast turns true into 1 and false into 0, so unflagged slots get a mark of 0 and
    // markedCache leaves them unchanged.
    m.op("cast", {{"x", flags}, {"dtype", m.string("fp32")}}, {{name + "_f", {"fp32", {kSlots}}}});
    m.op("mul", {{"x", name + "_f"}, {"y", m.scalar("fp32", value)}}, {{name, {"fp32", {kSlots}}}});
    return name;
}

// Declares each layer's cache and position outputs; every graph that calls this must already have
// ops producing exactly these names for all kLayers layers.
void outputs(BundleWriter& m) {
    for (int i = 0; i < kLayers; ++i) {
        m.output(Bundles::cacheOutputName(i));
        m.output(Bundles::positionOutputName(i));
    }
}

// Upper-cases only the first byte, e.g. "dr" becomes "Dr"; the shown words are ASCII, so one byte
// is one letter.
std::string capitalised(std::string word) {
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

// The conditioning models: cond_prefill takes `window` rows and "valid_len"; cond_step one row, always valid.
void writeConditioning(const fs::path& bundle, std::int64_t window, bool prefill) {
    BundleWriter m;
    m.input("conditioning", {"fp32", {1, window, kSlotValues}});
    // A prefill graph reads the count of valid rows from its input, and the step graph substitutes
    // a constant 1, so the same masking ops below serve both.
    std::string validLength = "valid_len";
    if (prefill) {
        m.input(validLength, {"fp32", {1}});
    } else {
        validLength = m.constant("one", {"fp32", {1}}, {1});
    }
    layerInputs(m);
    const std::string slots = slotIndices(m);
    std::vector<double> rows;
    for (std::int64_t r = 0; r < window; ++r) rows.push_back(static_cast<double>(r));
    // Row numbers 0 to window - 1 as a [1, window] row; each slot's distance from the position is
    // compared against them to pick which row lands in which slot.
    const std::string rowIndices = m.constant("rows", {"fp32", {1, window}}, rows);
    // Only element 0 of each conditioning row reaches the keys; the other 1023 values are ignored.
    m.op("slice_by_index",
         {{"x", "conditioning"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, window, 1})}},
         {{"first_column", {"fp32", {1, window, 1}}}});
    m.op("reshape", {{"x", "first_column"}, {"shape", m.ints({window, 1})}}, {{"first", {"fp32", {window, 1}}}});
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = std::string("l").append(std::to_string(i)).append("_");
        const std::string position = "position" + std::to_string(i);
        m.op("sub", {{"x", slots}, {"y", position}}, {{p + "rel", {"fp32", {kSlots}}}});
        // rel is the slot's distance from the layer position, and a slot is written when 0 <= rel
        // < valid length, e.g. position 10 with valid_len 3 writes slots 10, 11 and 12.
        m.op("greater_equal", {{"x", p + "rel"}, {"y", m.scalar("fp32", 0)}}, {{p + "from", {"bool", {kSlots}}}});
        m.op("less", {{"x", p + "rel"}, {"y", validLength}}, {{p + "before", {"bool", {kSlots}}}});
        m.op("logical_and", {{"x", p + "from"}, {"y", p + "before"}}, {{p + "written", {"bool", {kSlots}}}});
        // Row r of the window lands in slot position + r.
        m.op("reshape", {{"x", p + "rel"}, {"shape", m.ints({kSlots, 1})}}, {{p + "rel_col", {"fp32", {kSlots, 1}}}});
        // Broadcasting [512, 1] against [1, window] gives hit[s][r] true exactly when s - position
        // == r, so each slot's row holds at most one true value.
        m.op("equal", {{"x", p + "rel_col"}, {"y", rowIndices}}, {{p + "hit", {"bool", {kSlots, window}}}});
        m.op("reshape", {{"x", p + "written"}, {"shape", m.ints({kSlots, 1})}},
             {{p + "written_col", {"bool", {kSlots, 1}}}});
        m.op("logical_and", {{"x", p + "hit"}, {"y", p + "written_col"}}, {{p + "placed", {"bool", {kSlots, window}}}});
        m.op("cast", {{"x", p + "placed"}, {"dtype", m.string("fp32")}}, {{p + "shift", {"fp32", {kSlots, window}}}});
        // Multiplying the 0/1 placement matrix by the first column picks, for each written slot s,
        // element 0 of row s - position (at position 10, slot 11 gets row 1); unwritten slots get
        // 0.
        m.op("matmul",
             {{"x", p + "shift"}, {"y", "first"}, {"transpose_x", m.boolean(false)}, {"transpose_y", m.boolean(false)}},
             {{p + "key_mark", {"fp32", {kSlots, 1}}}});
        // Keys gain the picked conditioning value and values gain i + 1, a mark that differs per
        // layer.
        markedCache(m, i, p + "key_mark", scaled(m, p + "written", i + 1, p + "value_mark"));
        // Advancing by the valid length (1 for cond_step) makes the next call write the slots
        // right after these.
        m.op("add", {{"x", position}, {"y", validLength}}, {{Bundles::positionOutputName(i), {"fp32", {1}}}});
    }
    outputs(m);
    m.write(bundle);
}

}  // namespace

// A PocketTTSError of the wrong kind records a non-fatal failure but still returns its payload;
// exceptions of any other type propagate to the test.
std::string pocketTtsError(const std::function<void()>& call, PocketTTSError::Kind kind) {
    try {
        call();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error.payload();
    }
    return "no error";
}

// Layer 0 gives "new_cache_1_x" and layer 5 "new_cache_11_x".
std::string Bundles::cacheOutputName(int layer) { return "new_cache_" + std::to_string(2 * layer + 1) + "_x"; }

// Layer 0 gives "var_57", layer 1 "var_98" and layer 5 "var_262".
std::string Bundles::positionOutputName(int layer) { return "var_" + std::to_string(57 + 41 * layer); }

// Layer 2, slot 7 gives 3007; while the slot is below 1000, the thousands identify the layer.
float Bundles::voiceKey(int layer, std::int64_t slot) {
    return 1000.0f * static_cast<float>(layer + 1) + static_cast<float>(slot);
}

// A function-local static built once and shared by reference; its order fixes the word ids in
// vocabulary().
const std::vector<std::string>& Bundles::words() {
    static const std::vector<std::string> list = {
        "the",    "a",      "and",     "of",     "to",       "in",      "on",     "at",    "by",     "with",
        "morning", "river", "light",   "over",   "quiet",    "town",    "people", "walked", "slowly", "along",
        "bridge", "while",  "birds",   "sang",   "above",    "water",   "children", "laughed", "near", "old",
        "market", "where",  "bakers",  "sold",   "warm",     "bread",   "rain",   "began", "fall",   "soft",
        "evening", "everyone", "went", "home",   "dr",       "smith",   "said",   "it",    "was",    "fine",
        "day",    "costs",  "today",   "then",   "we",       "stayed",  "late",
    };
    return list;
}

// Ids are positions in this list: "<unk>" 0, "<s>" 1, "</s>" 2, "▁" 3, 'a' to 'z' 4 to 29, 'A' to
// 'Z' 30 to 55, digits 56 to 65 and the nine punctuation marks 66 to 74. Word j then takes 75 + 2j
// ("▁the" is 75) and its capitalised form 76 + 2j, 189 pieces in all.
std::vector<std::string> Bundles::vocabulary() {
    std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "\u2581"};
    for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) pieces.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) pieces.emplace_back(1, c);
    for (const char c : std::string(".,;:!?'\"-")) pieces.emplace_back(1, c);
    for (const std::string& word : words()) {
        pieces.push_back("\u2581" + word);
        pieces.push_back("\u2581" + capitalised(word));
    }
    return pieces;
}

// Serialises a SentencePiece model protobuf: field 1 holds one message per piece (text, score,
// type) and field 3 the normalizer settings named "nmt_nfkc".
std::string Bundles::tokenizerModel() {
    ProtobufWriter model;
    model.message(2, ProtobufWriter().string(1, "trainer settings, skipped").varint(3, 4001));
    for (const std::string& piece : vocabulary()) {
        // The defaults give word pieces type 1 and score -1, so a whole word (-1) scores above
        // spelling it out from "▁" (-5) plus letters (-10 each).
        float score = -1;
        int kind = 1;
        // The three pieces starting with '<' score 0; "<unk>" gets type 2 and the other two type
        // 3.
        if (piece.starts_with("<")) {
            score = 0, kind = piece == "<unk>" ? 2 : 3;
        } else if (piece == "\u2581") {
            score = -5;
        } else if (!piece.starts_with("\u2581")) {
            score = -10;
        }
        const auto kindCode = static_cast<std::uint64_t>(kind);
        model.message(1, ProtobufWriter().string(1, piece).float32(2, score).varint(3, kindCode));
    }
    model.message(3, ProtobufWriter().string(1, "nmt_nfkc").varint(3, 1));
    return model.data();
}

// Rebuilds the vocabulary on each call and returns the index of the first match, e.g. "▁the" gives
// 75; an unknown piece throws std::invalid_argument.
std::int64_t Bundles::pieceId(std::string_view piece) {
    const std::vector<std::string> pieces = vocabulary();
    const auto found = std::find(pieces.begin(), pieces.end(), piece);
    if (found == pieces.end()) throw std::invalid_argument("no piece " + std::string(piece));
    return found - pieces.begin();
}

std::string Bundles::safetensorsFile(const std::string& header, const std::string& data) {
    std::string file;
    const std::uint64_t length = header.size();
    // The header length is written as 8 bytes, least significant first, whatever the host byte
    // order, e.g. a 300-byte header gives 2C 01 00 00 00 00 00 00.
    for (int k = 0; k < 8; ++k) file += static_cast<char>((length >> (8 * k)) & 0xFF);
    return file + header + data;
}

std::string Bundles::safetensors(const std::vector<SafetensorsEntry>& entries) {
    // nlohmann::json keeps object keys sorted, so the header lists tensors by name while
    // data_offsets follow the order of the entries.
    nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
    std::string data;
    for (const SafetensorsEntry& entry : entries) {
        // Offsets are [begin, end) into the data section, e.g. entries of 8 and 4 bytes get [0, 8]
        // and [8, 12].
        header[entry.name] = {{"dtype", entry.dtype},
                              {"shape", entry.shape},
                              {"data_offsets", {data.size(), data.size() + entry.bytes.size()}}};
        data += entry.bytes;
    }
    return safetensorsFile(header.dump(), data);
}

std::string Bundles::floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    // Bytes are copied in host order; the copy is skipped for an empty vector, whose data() may be
    // null.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string Bundles::int64Bytes(std::int64_t value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::vector<SafetensorsEntry> Bundles::voiceTensors(int layers, std::int64_t seqLen, std::int64_t offset) {
    std::vector<SafetensorsEntry> entries;
    for (int i = 0; i < layers; ++i) {
        std::vector<float> cache;
        cache.reserve(static_cast<std::size_t>(2 * seqLen * kSlotValues));
        // All key slots are written first and then all value slots, matching the [2, ...] layout.
        // For seqLen 10 in layer 0, the keys are 1000 to 1009 and the values -1000 to -1009, each
        // repeated 1024 times.
        for (const float sign : {1.0f, -1.0f}) {
            for (std::int64_t s = 0; s < seqLen; ++s) cache.insert(cache.end(), kSlotValues, sign * voiceKey(i, s));
        }
        // The cache has the shape of a model cache but with seqLen slots instead of 512.
        const std::string layer = "transformer.layers." + std::to_string(i) + ".self_attn/";
        entries.push_back({layer + "cache", "F32", {2, 1, seqLen, 16, 64}, floatBytes(cache)});
        entries.push_back({layer + "offset", "I64", {1}, int64Bytes(offset)});
    }
    return entries;
}

std::string Bundles::preparedVoice(int layers, std::int64_t seqLen, std::int64_t offset) {
    return safetensors(voiceTensors(layers, seqLen, offset));
}

void Bundles::writeCondPrefill(const fs::path& bundle) { writeConditioning(bundle, kWindow, true); }

void Bundles::writeCondStep(const fs::path& bundle) { writeConditioning(bundle, 1, false); }

void Bundles::writeFlowLMStep(const fs::path& bundle, double eosPosition) {
    BundleWriter m;
    m.input("sequence", {"fp32", {1, 1, 32}});
    m.input("bos_emb", {"fp32", {32}});
    layerInputs(m);
    const std::string slots = slotIndices(m);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = std::string("l").append(std::to_string(i)).append("_");
        const std::string position = "position" + std::to_string(i);
        // Only the slot equal to the position is written; a position of 512 or more matches no
        // slot, so the cache stays unchanged while the position still advances.
        m.op("equal", {{"x", slots}, {"y", position}}, {{p + "written", {"bool", {kSlots}}}});
        markedCache(m, i, scaled(m, p + "written", -1, p + "key_mark"),
                    scaled(m, p + "written", i + 1, p + "value_mark"));
        m.op("add", {{"x", position}, {"y", m.scalar("fp32", 1)}}, {{positionOutputName(i), {"fp32", {1}}}});
    }
    m.op("reshape", {{"x", "bos_emb"}, {"shape", m.ints({1, 1, 32})}}, {{"bos_row", {"fp32", {1, 1, 32}}}});
    // Tiling the 32 bos values 32 times gives 1024 values, value k being bos_emb[k % 32]; adding
    // position0 then broadcasts layer 0's position to all of them.
    m.op("tile", {{"x", "bos_row"}, {"reps", m.ints({1, 1, 32})}}, {{"bos_tiled", {"fp32", {1, 1, kSlotValues}}}});
    m.op("add", {{"x", "bos_tiled"}, {"y", "position0"}},
         {{std::string(transformerOutputName), {"fp32", {1, 1, kSlotValues}}}});
    // With eosPosition 5 the logit is -4.5 at position 4 and -3.5 at position 5, so it rises above
    // -4 only from position 5 on.
    m.op("sub", {{"x", "position0"}, {"y", m.scalar("fp32", eosPosition + 3.5)}}, {{"eos_flat", {"fp32", {1}}}});
    m.op("reshape", {{"x", "eos_flat"}, {"shape", m.ints({1, 1, 1})}},
         {{std::string(eosOutputName), {"fp32", {1, 1, 1}}}});
    outputs(m);
    m.output(std::string(transformerOutputName));
    m.output(std::string(eosOutputName));
    m.write(bundle);
}

// The latent is the first 32 of the 1024 transformer values plus the noise input, e.g. position 3
// with bos_emb 0.5 + k / 32 gives 3.5 + k / 32 + latent_init[k].
void Bundles::writeFlowDecoder(const fs::path& bundle, const std::string& outputName) {
    BundleWriter m;
    m.input("transformer_out", {"fp32", {1, kSlotValues}});
    m.input("latent_init", {"fp32", {1, 32}});
    m.op("slice_by_index", {{"x", "transformer_out"}, {"begin", m.ints({0, 0})}, {"end", m.ints({1, 32})}},
         {{"head", {"fp32", {1, 32}}}});
    m.op("add", {{"x", "head"}, {"y", "latent_init"}}, {{outputName, {"fp32", {1, 32}}}});
    m.output(outputName);
    m.write(bundle);
}

void Bundles::writeMimiDecoder(const fs::path& bundle) {
    const std::string counter(mimiCounterState);
    const std::string empty(mimiEmptyState);
    BundleWriter m;
    m.input("latent", {"fp32", {1, 32}});
    m.input(counter, {"fp32", {1}});
    m.input(empty, {"fp32", {1, 0, 64}});
    m.op("reshape", {{"x", "latent"}, {"shape", m.ints({1, 1, 32})}}, {{"latent_row", {"fp32", {1, 1, 32}}}});
    m.op("reshape", {{"x", counter}, {"shape", m.ints({1, 1, 1})}}, {{"counter_cell", {"fp32", {1, 1, 1}}}});
    // Tiling the counter to 1888 values makes 32 + 1888 = 1920 samples after the concatenation, so
    // each audio frame is the latent followed by the counter.
    m.op("tile", {{"x", "counter_cell"}, {"reps", m.ints({1, 1, 1888})}}, {{"counter_row", {"fp32", {1, 1, 1888}}}});
    m.op("concat",
         {{"values", BundleWriter::tuple({"latent_row", "counter_row"})}, {"axis", m.scalar("int32", 2)},
          {"interleave", m.boolean(false)}},
         {{std::string(mimiAudioOutputName), {"fp32", {1, 1, 1920}}}});
    // Returning the counter plus 1 and the empty cache unchanged gives state to feed back, so
    // successive frames count up.
    m.op("add", {{"x", counter}, {"y", m.scalar("fp32", 1)}}, {{"var_900", {"fp32", {1}}}});
    m.op("identity", {{"x", empty}}, {{"var_901", {"fp32", {1, 0, 64}}}});
    m.output(std::string(mimiAudioOutputName));
    m.output("var_900");
    m.output("var_901");
    m.write(bundle);
}

void Bundles::writeMimiEncoder(const fs::path& bundle, std::int64_t width) {
    BundleWriter m;
    m.input("audio", {"fp32", {1, 1, 240000}});
    // The slice reads samples 0 to 125 x width - 1, which must fit in 240000 samples, so width is
    // at most 1920; width 1024 reads 128000 samples.
    m.op("slice_by_index", {{"x", "audio"}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, 125 * width})}},
         {{"head", {"fp32", {1, 1, 125 * width}}}});
    m.op("reshape", {{"x", "head"}, {"shape", m.ints({1, 125, width})}}, {{"conditioning", {"fp32", {1, 125, width}}}});
    m.output("conditioning");
    m.write(bundle);
}

// These paths sit under v2.1/english on the hub with the content "never fetched", and none of them
// is a file writeEnglishPack writes.
const std::vector<std::string>& Bundles::skippedHubPaths() {
    static const std::vector<std::string> paths = {
        "v2.1/english/cond_prefill.mlpackage/Manifest.json", "v2.1/english/verify.wav", "v2.1/english/.DS_Store",
        "v2.1/english/constants/bos_emb.npy"};
    return paths;
}

void Bundles::servePack(tallowin::test::FakeModelHub& hub, const fs::path& pack, const fs::path& encoder) {
    const std::string repo = Repo(Repo::pocketTts).remotePath();
    hub.addFolder(repo, "v2.1/english", pack);
    // The pack's single step bundle is served a second time under the V2 file name, so both step
    // names resolve to the same graph.
    hub.addFolder(repo, "v2.1/english/" + std::string(ModelNames::PocketTTS::flowlmStepV2File),
                  pack / ModelNames::PocketTTS::flowlmStepFile);
    // The encoder is placed at the repository root, not under v2.1/english.
    hub.addFolder(repo, std::string(ModelNames::PocketTTS::mimiEncoderFile), encoder);
    for (const std::string& path : skippedHubPaths()) hub.addFile(repo, path, "never fetched");
}

fs::path Bundles::writeEnglishPack(const fs::path& folder, const PocketTtsPackOptions& options) {
    const fs::path constants = folder / ModelNames::PocketTTS::constantsBinDir;
    writeCondPrefill(folder / ModelNames::PocketTTS::condPrefillFile);
    writeFlowLMStep(folder / ModelNames::PocketTTS::flowlmStepFile, options.eosPosition);
    writeFlowDecoder(folder / ModelNames::PocketTTS::flowDecoderFusedFile);
    writeMimiDecoder(folder / ModelNames::PocketTTS::mimiDecoderFile);
    // The voice-start and Mimi counter constants are written only when set, so a pack can lack
    // those files; bos_before_voice holds that many 0.25 values.
    if (options.bosBeforeVoiceLength) {
        tallowin::test::writeFile(constants / "bos_before_voice.bin",
                                  floatBytes(std::vector<float>(static_cast<std::size_t>(*options.bosBeforeVoiceLength),
                                                                0.25f)));
    }
    if (options.mimiInitialCounter) {
        tallowin::test::writeFile(constants / "mimi_init_state" / (std::string(mimiCounterState) + ".bin"),
                                  floatBytes({*options.mimiInitialCounter}));
    }

    // bos_emb holds 0.5 + k / 32, from 0.5 to 0.96875, the same values FrameScript adds when
    // predicting frames.
    std::vector<float> bos;
    for (int k = 0; k < 32; ++k) bos.push_back(0.5f + static_cast<float>(k) / 32.0f);
    tallowin::test::writeFile(constants / "bos_emb.bin", floatBytes(bos));
    std::vector<float> table;
    const std::size_t rows = vocabulary().size();
    table.reserve(rows * kSlotValues);
    for (std::size_t t = 0; t < rows; ++t) {
        for (std::int64_t k = 0; k < kSlotValues; ++k) {
            // Row t (one per vocabulary piece, 189 rows) holds t + 1 + k / 4096 at column k. Since
            // k / 4096 stays below 0.25, the integer part names the row, e.g. row 0 at column 2048
            // is 1.5.
            table.push_back(static_cast<float>(t + 1) + static_cast<float>(k) / 4096.0f);
        }
    }
    tallowin::test::writeFile(constants / "text_embed_table.bin", floatBytes(table));
    tallowin::test::writeFile(constants / "tokenizer.model", tokenizerModel());
    // The voice "alba" has kLayers layers, with the length and offset taken from the options.
    tallowin::test::writeFile(constants / "alba.safetensors",
                              preparedVoice(kLayers, options.voiceSeqLen, options.voiceOffset));
    return folder;
}

}  // namespace sonoscribe::test
