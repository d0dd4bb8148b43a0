#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonoscribe {

// The four states of the jieba word model: begin, middle and end of a multi-character word, single-character word.
enum class JiebaHmmState : std::uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

// The state of a raw value 0 to 3; none otherwise.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int rawValue);
inline constexpr std::array<JiebaHmmState, 4> kJiebaHmmStates{JiebaHmmState::begin, JiebaHmmState::middle,
                                                              JiebaHmmState::end, JiebaHmmState::single};

// The jieba HMM's log-probabilities, every vector indexed by state (B, M, E, S), and their three files
// (little-endian float32, widened to double on reading):
//     "jieba_hmm_start.bin"  16 bytes: start[4]
//     "jieba_hmm_trans.bin"  64 bytes: trans[from][to], row-major
//     "jieba_hmm_emit.bin"   records of 20 bytes: code point (u32), emission[4]
// A later emission record for the same character replaces the earlier one.
struct MandarinJiebaHmmTables {
    using Vector = std::array<double, 4>;
    using Emissions = std::unordered_map<std::string, Vector>;

    // The emission log-probability, for every state, of a character the emission table lacks.
    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { truncated, wrongSize };
        // "Jieba HMM table <part> is truncated"
        static LoadError truncated(const std::string& part);
        // "Jieba HMM table <table> has size <actual> bytes, expected <expected>"
        static LoadError wrongSize(const std::string& table, std::size_t expected, std::size_t actual);
        Kind kind() const noexcept { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // The three buffers in file format; throws LoadError at the first fault (start, then trans, then emit).
    static MandarinJiebaHmmTables fromData(std::string_view startData, std::string_view transData,
                                           std::string_view emitData);
    // Reads the three files of the folder (start, trans, emit); an unreadable file throws
    // std::filesystem::filesystem_error.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files' bytes, every value narrowed to float32, emission records sorted by code point.
    Encoded encoded() const;

    const Vector& emission(std::string_view character) const;

    Vector start{};
    std::array<Vector, 4> trans{};  // trans[from][to]
    Emissions emit;
};

}  // namespace sonoscribe
