/*
 * Holds one voice's style table as a flat float vector, and the constructor enforces its size, so
 * slice can index rows without bounds checks. load reads a headerless little-endian float file and
 * passes the values to the constructor. slice turns a phoneme count into a row and copies that
 * row's two halves out as separate vectors.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"

#include <algorithm>
#include <string>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& location) {
    // The error_code overload reports a failed check as not existing instead of throwing.
    if (std::error_code ignored; !std::filesystem::exists(location, ignored)) {
        throw KokoroAneError::voicePackMissing(location);
    }
    const std::string bytes = readFileContents(location);
    // A size that is a multiple of 4 but not 522240 bytes passes this check; the constructor then
    // rejects it by element count.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    return KokoroAneVoicePack(LittleEndianReader(bytes).f32s(bytes.size() / sizeof(float)));
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(std::size_t phonemeLength) const {
    constexpr auto lastRow = static_cast<std::size_t>(KokoroAneConstants::voicePackRows - 1);
    // Clamp: lengths 0 and 1 both give row 0, length 3 gives row 2, and length 600 gives the last
    // row; the row starts at row * voicePackCols, timbre first and styleS in the following 128
    // values.
    const std::size_t row = std::min(phonemeLength == 0 ? 0 : phonemeLength - 1, lastRow);
    const auto start = storage_.begin() + static_cast<std::ptrdiff_t>(row * KokoroAneConstants::voicePackCols);
    const auto middle = start + static_cast<std::ptrdiff_t>(styleLength);
    return {.styleS = std::vector<float>(middle, middle + static_cast<std::ptrdiff_t>(styleLength)),
            .styleTimbre = std::vector<float>(start, middle)};
}

}  // namespace sonoscribe
