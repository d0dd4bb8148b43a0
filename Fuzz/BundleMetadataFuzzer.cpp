// libFuzzer target: the metadata.json of a compiled bundle and of a streaming model folder is read or
// refused with the documented errors.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzInput.hpp"
#include "Platform/CoreML/Runtime/ModelBundle.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text(data, size));
    try {
        sonoscribe::mil::ModelBundle::parseMetadata(text, "fuzz");
    } catch (const sonoscribe::mil::RuntimeError&) {
    }
    const auto path = fuzz::writeScratchFile("metadata.json", text);
    try {
        sonoscribe::NemotronStreamingConfig::fromFile(path);
    } catch (const sonoscribe::ASRError&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        sonoscribe::NemotronMultilingualStreamingConfig::fromFile(path);
    } catch (const sonoscribe::ASRError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
