/*
 * Builds the bytes of the two pinyin lookup files and a tiny g2pW model bundle for Mandarin tests.
 * Both file builders share one text-list layout: a one-byte count, then each text as a one-byte
 * length and its bytes. Single-character records start with a 4-byte little-endian scalar, and
 * phrase records with a 2-byte little-endian byte length and the phrase. The bundle is a chain of
 * BundleWriter ops: gather the id at the target position, look up its label in a constant table,
 * then one-hot that label into the logits.
 */
#include "Support/MandarinFixtures.hpp"

#include "Support/BundleWriter.hpp"

namespace sonoscribe::test {

namespace {

// Writes the low `width` bytes of value, least significant first; e.g. 0x4E2D with width 4 gives
// 2D 4E 00 00, and bits above the width are dropped.
void appendLittleEndian(std::string& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
}

// The count and each length are single bytes taken from the low byte of the size, so lists and
// texts of up to 255 bytes round-trip as given.
void appendTexts(std::string& bytes, const std::vector<std::string>& texts) {
    bytes.push_back(static_cast<char>(texts.size()));
    for (const std::string& text : texts) {
        bytes.push_back(static_cast<char>(text.size()));
        bytes += text;
    }
}

}  // namespace

// Records are joined in the given order with no header or separator; an empty list gives an empty
// string.
std::string pinyinSinglesFile(const std::vector<std::pair<char32_t, std::vector<std::string>>>& records) {
    std::string bytes;
    for (const auto& [scalar, readings] : records) {
        appendLittleEndian(bytes, scalar, 4);
        appendTexts(bytes, readings);
    }
    return bytes;
}

// The length is the phrase's UTF-8 byte count, not its character count; e.g. a two-character
// Chinese phrase of 6 bytes starts with 06 00.
std::string pinyinPhrasesFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& records) {
    std::string bytes;
    for (const auto& [phrase, syllables] : records) {
        appendLittleEndian(bytes, static_cast<std::uint32_t>(phrase.size()), 2);
        bytes += phrase;
        appendTexts(bytes, syllables);
    }
    return bytes;
}

std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const std::vector<int>& labelForId,
                                      int labelCount, std::int64_t sequenceLength, bool equalLogits) {
    BundleWriter writer;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
        writer.input(name, {"int32", {1, sequenceLength}});
    }
    writer.input("target_position", {"int32", {1}});
    const auto vocabulary = static_cast<std::int64_t>(labelForId.size());
    const std::string table =
        writer.constant("label_for_id", {"int32", {vocabulary}}, std::vector<double>(labelForId.begin(),
                                                                                      labelForId.end()));
    // First gather takes input_ids[0][target_position] along axis 1 as a [1, 1] id;
    // validate_indices makes an out-of-range position fail the prediction.
    writer.op("gather",
              {{"x", "input_ids"}, {"indices", "target_position"}, {"axis", writer.scalar("int32", 1)},
               {"validate_indices", writer.boolean(true)}},
              {{"target_id", {"int32", {1, 1}}}});
    // Second gather indexes the constant table by that id, so label = labelForId[id].
    writer.op("gather",
              {{"x", table}, {"indices", "target_id"}, {"axis", writer.scalar("int32", 0)},
               {"validate_indices", writer.boolean(true)}},
              {{"label", {"int32", {1, 1}}}});
    // With equalLogits the one-hot takes an intermediate name, leaving "logits" for the mul below;
    // otherwise one_hot writes "logits" itself.
    const std::string peak = equalLogits ? "one_hot_logits" : "logits";
    // One along the last axis; e.g. label 2 with labelCount 4 gives [0, 0, 1, 0].
    writer.op("one_hot",
              {{"indices", "label"}, {"one_hot_vector_size", writer.scalar("int32", labelCount)},
               {"axis", writer.scalar("int32", -1)}, {"on_value", writer.scalar("fp32", 1.0)},
               {"off_value", writer.scalar("fp32", 0.0)}},
              {{peak, {"fp32", {1, 1, labelCount}}}});
    if (equalLogits) {
        // Multiplying by zero makes every logit 0, so no label stands out.
        writer.op("mul", {{"x", peak}, {"y", writer.scalar("fp32", 0.0)}}, {{"logits", {"fp32", {1, 1, labelCount}}}});
    }
    writer.output("logits");
    // The bundle is written at folder / "g2pw.mlmodelc", and writer.write's result is returned.
    return writer.write(folder / "g2pw.mlmodelc");
}

}  // namespace sonoscribe::test
