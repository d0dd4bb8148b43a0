/*
 * Reads and writes the jieba HMM probability tables as three little-endian float32 files. fromData
 * checks each file's size, reads start and the four trans rows with readVector, and reads emit
 * records keyed by the UTF-8 text of their code point. encoded writes the same layout back, with
 * emit records sorted by code point. load reads the three files from a directory and passes them
 * to fromData. emission is the per-character lookup that segmentation uses, with a fixed fallback
 * vector for characters missing from emit.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonoscribe {

namespace {

// Four states (B, M, E, S), each probability a little-endian float32: start is one vector, trans four rows of
// four, and an emit record is a code point (u32) followed by its vector.
constexpr std::size_t kStartBytes = 16;
// Sixteen float32 values: row i holds the four transitions out of state i, matching
// trans[from][to] in segmentation.
constexpr std::size_t kTransBytes = 64;
// Four bytes of code point plus sixteen bytes of vector.
constexpr std::size_t kEmitRecordBytes = 20;

MandarinJiebaHmmTables::Vector readVector(LittleEndianReader& reader) {
    // Each float32 is widened to double, so the tables hold exactly the values the file stored.
    MandarinJiebaHmmTables::Vector vector{};
    for (double& value : vector) {
        value = reader.f32();
    }
    return vector;
}

void appendU32(std::string& bytes, std::uint32_t value) {
    // Lowest byte first, matching the little-endian reader: 0x4E00 becomes 00 4E 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(value >> shift & 0xFF));
    }
}

void appendVector(std::string& bytes, const MandarinJiebaHmmTables::Vector& vector) {
    for (const double value : vector) {
        // Narrowed back to float32 before taking the bits, so a value read by fromData round-trips
        // unchanged.
        appendU32(bytes, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    }
}

}  // namespace

std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int rawValue) {
    // Only 0 to 3 map onto the four states.
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& part) {
    return {Kind::truncated, "Jieba HMM table " + part + " is truncated"};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& table,
                                                                               std::size_t expected,
                                                                               std::size_t actual) {
    return {Kind::wrongSize, "Jieba HMM table " + table + " has size " + std::to_string(actual) + " bytes, expected " +
                                 std::to_string(expected)};
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::fromData(std::string_view startData, std::string_view transData,
                                                        std::string_view emitData) {
    MandarinJiebaHmmTables tables;
    // Sizes are checked before reading, so no reader runs past its data; start and trans must
    // match exactly.
    if (startData.size() != kStartBytes) {
        throw LoadError::wrongSize("start", kStartBytes, startData.size());
    }
    LittleEndianReader start(startData);
    tables.start = readVector(start);
    if (transData.size() != kTransBytes) {
        throw LoadError::wrongSize("trans", kTransBytes, transData.size());
    }
    LittleEndianReader trans(transData);
    for (Vector& row : tables.trans) {
        row = readVector(trans);
    }
    // A whole number of records ensures that each loop pass reads one full code point and its
    // vector.
    if (emitData.size() % kEmitRecordBytes != 0) {
        throw LoadError::truncated("emit (size not a multiple of 20)");
    }
    LittleEndianReader emit(emitData);
    tables.emit.reserve(emitData.size() / kEmitRecordBytes);
    while (!emit.atEnd()) {
        const std::uint32_t codePoint = emit.u32();
        // Values above U+10FFFF and surrogates are rejected before UTF-8 conversion. The error
        // uses the truncated kind with the code point in lowercase hex, for example "emit
        // codepoint U+d800".
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", codePoint);
            throw LoadError::truncated(std::string("emit codepoint U+") + hex);
        }
        // A later record for the same code point replaces an earlier one.
        tables.emit[UnicodeText::utf8(static_cast<char32_t>(codePoint))] = readVector(emit);
    }
    return tables;
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = readFileContents(directory / KokoroAneConstants::jiebaHmmStartFile);
    const std::string trans = readFileContents(directory / KokoroAneConstants::jiebaHmmTransFile);
    const std::string emit = readFileContents(directory / KokoroAneConstants::jiebaHmmEmitFile);
    return fromData(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded files;
    appendVector(files.start, start);
    for (const Vector& row : trans) {
        appendVector(files.trans, row);
    }
    std::vector<std::pair<char32_t, const Vector*>> records;
    records.reserve(emit.size());
    for (const auto& [character, vector] : emit) {
        // Each key is turned back into its first scalar; a key with no scalar is written as code
        // point 0.
        records.emplace_back(UnicodeText::firstScalar(character).value_or(0), &vector);
    }
    // Sorting by code point fixes the record order whatever the map's iteration order. stable_sort
    // keeps keys that share a code point in map order.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    files.emit.reserve(records.size() * kEmitRecordBytes);
    for (const auto& [codePoint, vector] : records) {
        appendU32(files.emit, codePoint);
        appendVector(files.emit, *vector);
    }
    return files;
}

const MandarinJiebaHmmTables::Vector& MandarinJiebaHmmTables::emission(std::string_view character) const {
    // Static, so the returned reference stays valid after the call. Every state gets the same
    // score, so an unknown character favours no state, and start and trans alone decide its state.
    static constexpr Vector unknown{unknownCharLogProb, unknownCharLogProb, unknownCharLogProb, unknownCharLogProb};
    const auto found = emit.find(std::string(character));
    return found == emit.end() ? unknown : found->second;
}

}  // namespace sonoscribe
