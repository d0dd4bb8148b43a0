/*
 * Builds the English and multilingual copy grapheme-to-phoneme bundles by adding ops to a
 * BundleWriter and then writing each bundle to disk. Each small private helper adds a few ops and
 * returns the name of the tensor it produces, so the decoders chain them by name. countFrom1 and
 * lengthPlus give row numbers and sequence lengths, gatherRow reads encoder ids at those
 * positions, and absoluteDifference reduces an input check to one number. Each write call creates
 * its folder first, and englishCopyVocabularyJson builds the vocabulary file that goes with the
 * English pair.
 */
#include "Support/G2PCopyBundles.hpp"

#include <nlohmann/json.hpp>

#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

namespace fs = std::filesystem;

namespace {

// Shape ranges for a [1, n] input: axis 0 stays at 1 and axis 1 runs from 1 with an open upper
// end, so one bundle takes any length; the {1, 4} default shapes sit inside these ranges.
const std::vector<std::pair<std::int64_t, std::int64_t>> kFlexibleRow = {{1, 1}, {1, -1}};

// [1, k] int32: 1, 2, ..., k, shaped like `reference` [1, k].
std::string countFrom1(BundleWriter& m, const std::string& reference, const std::string& name) {
    // Fills a tensor of ones shaped like the reference, and an inclusive forward cumulative sum
    // along axis 1 turns it into row numbers: k = 3 gives [1, 1, 1], then [1, 2, 3].
    m.op("fill_like", {{"ref_tensor", reference}, {"value", m.scalar("int32", 1)}},
         {{name + "_ones", {"int32", {1, -1}}}});
    m.op("cumsum", {{"x", name + "_ones"}, {"axis", m.scalar("int32", 1)}, {"exclusive", m.boolean(false)},
                    {"reverse", m.boolean(false)}},
         {{name, {"int32", {1, -1}}}});
    return name;
}

// [1] int32: the length of axis 1 of `x` plus `offset`.
std::string lengthPlus(BundleWriter& m, const std::string& x, std::int64_t offset, const std::string& name) {
    // The shape of a [1, n] tensor is a two-element vector, and slicing out element 1 gives n: for
    // x of [1, 5] and offset -1 the result is [4].
    m.op("shape", {{"x", x}}, {{name + "_shape", {"int32", {2}}}});
    m.op("slice_by_index", {{"x", name + "_shape"}, {"begin", m.ints({1})}, {"end", m.ints({2})}},
         {{name + "_n", {"int32", {1}}}});
    m.op("add", {{"x", name + "_n"}, {"y", m.scalar("int32", static_cast<double>(offset))}}, {{name, {"int32", {1}}}});
    return name;
}

// [1, k] fp32: the elements of the [1, n] fp32 `x` at the [1, k] int32 `indices`.
std::string gatherRow(BundleWriter& m, const std::string& x, const std::string& indices, const std::string& name) {
    // Flattens x to [n] so that one gather on axis 0 with [1, k] indices yields [1, k]; every
    // index must lie in 0..n-1, which is why callers clamp positions first.
    m.op("reshape", {{"x", x}, {"shape", m.ints({-1})}}, {{name + "_flat", {"fp32", {-1}}}});
    m.op("gather", {{"x", name + "_flat"}, {"indices", indices}, {"axis", m.scalar("int32", 0)}},
         {{name, {"fp32", {1, -1}}}});
    return name;
}

// [1] fp32: the sum of |a - b| over every element.
std::string absoluteDifference(BundleWriter& m, const std::string& a, const std::string& b,
                               const std::vector<std::int64_t>& dims, const std::string& name) {
    // reduce_sum without kept dims gives a scalar, which is reshaped to [1] so that several errors
    // can be added; the result is 0 only when a and b match everywhere.
    m.op("sub", {{"x", a}, {"y", b}}, {{name + "_d", {"fp32", dims}}});
    m.op("abs", {{"x", name + "_d"}}, {{name + "_a", {"fp32", dims}}});
    m.op("reduce_sum", {{"x", name + "_a"}, {"keep_dims", m.boolean(false)}}, {{name + "_s", {"fp32", {}}}});
    m.op("reshape", {{"x", name + "_s"}, {"shape", m.ints({1})}}, {{name, {"fp32", {1}}}});
    return name;
}

// The encoder only casts its ids to fp32, so the decoder can read the word's ids straight back out
// of encoder_hidden_states.
void writeEnglishEncoder(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("input_ids", {"int32", {1, 4}}, kFlexibleRow);
    m.op("cast", {{"x", "input_ids"}, {"dtype", m.string("fp32")}}, {{"encoder_hidden_states", {"fp32", {1, -1}}}});
    m.output("encoder_hidden_states");
    m.write(bundle);
}

void writeEnglishDecoder(const fs::path& bundle, const EnglishCopyG2P& options) {
    using Decoding = EnglishCopyG2P::Decoding;
    BundleWriter m;
    m.rangeInput("decoder_input_ids", {"int32", {1, 1}}, kFlexibleRow);
    m.rangeInput("encoder_hidden_states", {"fp32", {1, 4}}, kFlexibleRow);
    m.rangeInput("position_ids", {"int32", {1, 1}}, kFlexibleRow);
    m.rangeInput("causal_mask", {"fp32", {1, 1, 1}}, {{1, 1}, {1, -1}, {1, -1}});

    std::string target;
    if (options.decoding == Decoding::endAtOnce) {
        // endAtOnce ignores the encoder, and every prefix row targets endId, so greedy decoding
        // stops on its first step.
        m.op("fill_like", {{"ref_tensor", "decoder_input_ids"}, {"value", m.scalar("int32", double(options.endId))}},
             {{"target", {"int32", {1, -1}}}});
        target = "target";
    } else {
        // Row r targets the encoder id at min(r + 1, last), where last is n - 1, or n - 2 for
        // neverEnds. With encoder ids [1, a, b, 2], copy reads positions 1, 2, 3, 3 for rows 0 to
        // 3 and yields a, b, 2, 2. neverEnds clamps at position 2 and keeps yielding b.
        const std::string rowPlus1 = countFrom1(m, "decoder_input_ids", "row_plus_1");
        const std::string last = lengthPlus(m, "encoder_hidden_states",
                                            options.decoding == Decoding::neverEnds ? -2 : -1, "last_position");
        // Keeps the clamp at 0 or above: with n = 1 under neverEnds, last is -1 and would
        // otherwise make the gather index negative.
        m.op("maximum", {{"x", last}, {"y", m.scalar("int32", 0)}}, {{"last_valid", {"int32", {1}}}});
        m.op("minimum", {{"x", rowPlus1}, {"y", "last_valid"}}, {{"position", {"int32", {1, -1}}}});
        gatherRow(m, "encoder_hidden_states", "position", "copied");
        // The gathered ids are fp32, but one_hot needs integer indices.
        m.op("cast", {{"x", "copied"}, {"dtype", m.string("int32")}}, {{"target", {"int32", {1, -1}}}});
        target = "target";
    }
    // Each row scores 1 on its target and 0 everywhere else, so the argmax of a row is its target.
    m.op("one_hot", {{"indices", target}, {"one_hot_vector_size", m.scalar("int32", double(options.vocabularySize))},
                     {"axis", m.scalar("int32", -1)}, {"on_value", m.scalar("fp32", 1)},
                     {"off_value", m.scalar("fp32", 0)}},
         {{"scores", {"fp32", {1, -1, options.vocabularySize}}}});
    std::string logits = "scores";

    // The check adds a failure score on top of the copy scores instead of replacing them, so with
    // every input correct the logits are unchanged.
    if (options.inputCheckFailureId) {
        // The mask a correct caller sends: 0 on and below the diagonal, -10000 above it.
        m.op("fill_like", {{"ref_tensor", "causal_mask"}, {"value", m.scalar("fp32", 1)}},
             {{"mask_ones", {"fp32", {1, -1, -1}}}});
        m.op("band_part", {{"x", "mask_ones"}, {"lower", m.scalar("int32", -1)}, {"upper", m.scalar("int32", 0)}},
             {{"mask_lower", {"fp32", {1, -1, -1}}}});
        m.op("sub", {{"x", "mask_lower"}, {"y", m.scalar("fp32", 1)}}, {{"mask_shifted", {"fp32", {1, -1, -1}}}});
        m.op("mul", {{"x", "mask_shifted"}, {"y", m.scalar("fp32", 10000)}},
             {{"mask_expected", {"fp32", {1, -1, -1}}}});
        const std::string maskError = absoluteDifference(m, "causal_mask", "mask_expected", {1, -1, -1}, "mask_err");
        // Positions i + 2 and the prefix the encoder ids spell.
        const std::string rowPlus1 = countFrom1(m, "decoder_input_ids", "check_row_plus_1");
        // A correct caller sends position i + 2 for row i, which is countFrom1 plus 1. Both sides
        // are cast to fp32 because absoluteDifference works in fp32.
        m.op("add", {{"x", rowPlus1}, {"y", m.scalar("int32", 1)}}, {{"positions_expected", {"int32", {1, -1}}}});
        m.op("cast", {{"x", "positions_expected"}, {"dtype", m.string("fp32")}},
             {{"positions_expected_f", {"fp32", {1, -1}}}});
        m.op("cast", {{"x", "position_ids"}, {"dtype", m.string("fp32")}}, {{"positions_f", {"fp32", {1, -1}}}});
        const std::string positionError =
            absoluteDifference(m, "positions_f", "positions_expected_f", {1, -1}, "position_err");
        // The expected prefix is encoder positions 0..k-1, clamped to n - 1. For encoder ids [1,
        // a, b, 2] and decoder_input_ids [1, a] it is [1, a], so a correct prefix adds no error.
        m.op("sub", {{"x", rowPlus1}, {"y", m.scalar("int32", 1)}}, {{"check_row", {"int32", {1, -1}}}});
        const std::string lastIndex = lengthPlus(m, "encoder_hidden_states", -1, "check_last");
        m.op("minimum", {{"x", "check_row"}, {"y", lastIndex}}, {{"check_index", {"int32", {1, -1}}}});
        gatherRow(m, "encoder_hidden_states", "check_index", "prefix_expected");
        m.op("cast", {{"x", "decoder_input_ids"}, {"dtype", m.string("fp32")}}, {{"prefix_f", {"fp32", {1, -1}}}});
        const std::string prefixError = absoluteDifference(m, "prefix_f", "prefix_expected", {1, -1}, "prefix_err");

        m.op("add", {{"x", maskError}, {"y", positionError}}, {{"err_2", {"fp32", {1}}}});
        m.op("add", {{"x", "err_2"}, {"y", prefixError}}, {{"err_3", {"fp32", {1}}}});
        // Capping the summed error at 1 makes wrong 0 when all three checks match and 1 for any
        // total error of 1 or more.
        m.op("minimum", {{"x", "err_3"}, {"y", m.scalar("fp32", 1)}}, {{"wrong", {"fp32", {1}}}});
        m.op("fill_like", {{"ref_tensor", "decoder_input_ids"},
                           {"value", m.scalar("int32", double(*options.inputCheckFailureId))}},
             {{"failure_ids", {"int32", {1, -1}}}});
        // The failure id scores 2 per row. When wrong is 1, that beats the copy target's 1 in
        // every row, so greedy decoding emits the failure id.
        m.op("one_hot", {{"indices", "failure_ids"},
                         {"one_hot_vector_size", m.scalar("int32", double(options.vocabularySize))},
                         {"axis", m.scalar("int32", -1)}, {"on_value", m.scalar("fp32", 2)},
                         {"off_value", m.scalar("fp32", 0)}},
             {{"failure_scores", {"fp32", {1, -1, options.vocabularySize}}}});
        m.op("mul", {{"x", "failure_scores"}, {"y", "wrong"}},
             {{"failure_weighted", {"fp32", {1, -1, options.vocabularySize}}}});
        m.op("add", {{"x", "scores"}, {"y", "failure_weighted"}},
             {{"checked_scores", {"fp32", {1, -1, options.vocabularySize}}}});
        logits = "checked_scores";
    }

    switch (options.logits) {
        case EnglishCopyG2P::Logits::float32:
            // Every case names its result "logits", the one declared output; float32 only renames
            // the scores.
            m.op("identity", {{"x", logits}}, {{"logits", {"fp32", {1, -1, options.vocabularySize}}}});
            break;
        case EnglishCopyG2P::Logits::float16:
            m.op("cast", {{"x", logits}, {"dtype", m.string("fp16")}},
                 {{"logits", {"fp16", {1, -1, options.vocabularySize}}}});
            break;
        case EnglishCopyG2P::Logits::lastRowMissing:
            // end_mask takes axes 0 and 2 to their full extent while axis 1 stops at 1, which
            // leaves only row 0 as [1, 1, V].
            m.op("slice_by_index", {{"x", logits}, {"begin", m.ints({0, 0, 0})}, {"end", m.ints({1, 1, 0})},
                                    {"end_mask", m.bools({true, false, true})}},
                 {{"logits", {"fp32", {1, 1, options.vocabularySize}}}});
            break;
        case EnglishCopyG2P::Logits::rank2:
            // Drops the batch axis, so [1, k, V] becomes [k, V].
            m.op("reshape", {{"x", logits}, {"shape", m.ints({-1, options.vocabularySize})}},
                 {{"logits", {"fp32", {-1, options.vocabularySize}}}});
            break;
    }
    m.output("logits");
    m.write(bundle);
}

}  // namespace

// Creates the folder, then writes both bundles under the English pair's file names; the decoder
// takes all of its options from this object.
fs::path EnglishCopyG2P::write(const fs::path& folder) const {
    fs::create_directories(folder);
    writeEnglishEncoder(folder / "G2PEncoder.mlmodelc");
    writeEnglishDecoder(folder / "G2PDecoder.mlmodelc", *this);
    return folder;
}

fs::path MultilingualCopyG2P::write(const fs::path& folder) const {
    fs::create_directories(folder);
    {
        // Multiplying by attention_mask zeroes the ids at masked positions before they become
        // hidden states.
        BundleWriter m;
        m.rangeInput("input_ids", {"int32", {1, 4}}, kFlexibleRow);
        m.rangeInput("attention_mask", {"int32", {1, 4}}, kFlexibleRow);
        m.op("mul", {{"x", "input_ids"}, {"y", "attention_mask"}}, {{"masked", {"int32", {1, -1}}}});
        m.op("cast", {{"x", "masked"}, {"dtype", m.string("fp32")}}, {{"last_hidden_state", {"fp32", {1, -1}}}});
        m.output("last_hidden_state");
        m.write(folder / "MultilingualG2PEncoder.mlmodelc");
    }
    BundleWriter m;
    m.rangeInput("decoder_input_ids", {"int32", {1, 1}}, kFlexibleRow);
    m.rangeInput("encoder_hidden_states", {"fp32", {1, 4}}, kFlexibleRow);
    m.rangeInput("encoder_attention_mask", {"int32", {1, 4}}, kFlexibleRow);
    const std::string rowPlus1 = countFrom1(m, "decoder_input_ids", "row_plus_1");
    // countFrom1 plus skippedPrefix - 1 puts row r at encoder position r + skippedPrefix: with
    // skippedPrefix 10, row 0 reads position 10.
    m.op("add", {{"x", rowPlus1}, {"y", m.scalar("int32", double(skippedPrefix - 1))}},
         {{"position", {"int32", {1, -1}}}});
    const std::string length = lengthPlus(m, "encoder_hidden_states", 0, "length");
    const std::string last = lengthPlus(m, "encoder_hidden_states", -1, "last");
    // Only the gather index is clamped to n - 1. The unclamped position still drives the past-end
    // test below, so rows beyond the word gather a valid index whose value is then discarded.
    m.op("minimum", {{"x", "position"}, {"y", last}}, {{"clamped", {"int32", {1, -1}}}});
    m.op("cast", {{"x", "encoder_attention_mask"}, {"dtype", m.string("fp32")}}, {{"mask_f", {"fp32", {1, -1}}}});
    // The hidden states are multiplied by the decoder's own encoder_attention_mask, so a masked
    // position copies as id 0 before remapping.
    m.op("mul", {{"x", "encoder_hidden_states"}, {"y", "mask_f"}}, {{"masked", {"fp32", {1, -1}}}});
    gatherRow(m, "masked", "clamped", "copied");
    m.op("cast", {{"x", "copied"}, {"dtype", m.string("int32")}}, {{"copied_ids", {"int32", {1, -1}}}});
    // An identity table over ids 0 to 258 with remap's entries written over it. table.at throws
    // std::out_of_range for a remap key outside that span, and the copied ids are gathered from
    // this table, so they must fall inside it too.
    std::vector<double> table(259);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    for (const auto& [from, to] : remap) table.at(static_cast<std::size_t>(from)) = static_cast<double>(to);
    const std::string lookup = m.constant("remap_table", {"int32", {259}}, table);
    m.op("gather", {{"x", lookup}, {"indices", "copied_ids"}, {"axis", m.scalar("int32", 0)}},
         {{"remapped", {"int32", {1, -1}}}});
    // Once position reaches n, the row takes end id 1 instead. With n = 13 and skippedPrefix 10,
    // rows 0 to 2 copy positions 10 to 12 and row 3 ends.
    m.op("greater_equal", {{"x", "position"}, {"y", length}}, {{"past_end", {"bool", {1, -1}}}});
    m.op("select", {{"cond", "past_end"}, {"a", m.scalar("int32", 1)}, {"b", "remapped"}},
         {{"target", {"int32", {1, -1}}}});
    m.op("one_hot", {{"indices", "target"}, {"one_hot_vector_size", m.scalar("int32", double(vocabularySize))},
                     {"axis", m.scalar("int32", -1)}, {"on_value", m.scalar("fp32", 1)},
                     {"off_value", m.scalar("fp32", 0)}},
         {{"logits", {"fp32", {1, -1, vocabularySize}}}});
    m.output("logits");
    m.write(folder / "MultilingualG2PDecoder.mlmodelc");
    return folder;
}

std::string englishCopyVocabularyJson(const std::map<std::string, std::string>& graphemeToPhoneme) {
    nlohmann::json graphemes = nlohmann::json::object();
    nlohmann::json phonemes = nlohmann::json::object();
    // Ids start at 4 so that 0 to 3 stay special. std::map iterates in key order, so the first
    // grapheme in sorted order gets 4, the next 5, and so on.
    std::int64_t id = 4;
    for (const auto& [grapheme, phoneme] : graphemeToPhoneme) {
        graphemes[grapheme] = id;
        // The phoneme side is keyed by the id as a string, because JSON object keys are strings.
        phonemes[std::to_string(id)] = phoneme;
        ++id;
    }
    return nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}}.dump();
}

}  // namespace sonoscribe::test
