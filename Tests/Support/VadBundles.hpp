#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Support/FakeModelHub.hpp"

namespace sonoscribe::test {

// A tiny coded stand-in for the Silero VAD model, with its inputs ("audio_input" [1, 4160], "hidden_state" and
// "cell_state" [1, 128]):
// - the probability is the chunk's last sample, audio_input[0, 4159], so a test scripts one probability per
//   chunk through its samples;
// - the new hidden state is hidden + 1 (it counts the chunks), the new cell state cell - 1.
struct CodedVadOptions {
    std::string probabilityName = "vad_output";
    std::optional<std::string> hiddenName = "new_hidden_state";  // none: no hidden-state output
    std::string cellName = "new_cell_state";
    std::int64_t hiddenOutputSize = 128;  // fewer: the first values of hidden + 1
};

std::filesystem::path writeCodedVadBundle(const std::filesystem::path& bundle, const CodedVadOptions& options = {});
// Writes the bundle into `folder` under the repository's name and loads it.
std::shared_ptr<MLModel> loadCodedVadModel(const std::filesystem::path& folder, const CodedVadOptions& options = {});
// Publishes the bundle (written under `staging`) as the VAD repository of `hub`.
void publishCodedVadRepository(tallowin::test::FakeModelHub& hub, const std::filesystem::path& staging);

// `length` samples of silence in which chunk k of 4,096 ends with probabilities[k] (a short last chunk too).
std::vector<float> codedVadRecording(const std::vector<float>& probabilities, std::int64_t length);

}  // namespace sonoscribe::test
