/*
 * Tests the ASR engine registry and the two engine types with no models installed. It first checks
 * the registry's ids, versions, case-sensitive lookup and fallback to Parakeet. It then drives
 * cache detection by creating the required entries inside a temporary XDG_DATA_HOME. Last, it
 * shows that each engine rejects a wrong sample rate or context with an exact message, and it
 * checks the short-window rule, result mapping and buffer building.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "EngineCore/ASR/AsrEngineRegistry.hpp"
#include "EngineCore/ASR/NemotronEngine.hpp"
#include "EngineCore/ASR/ParakeetEngine.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

namespace fs = std::filesystem;

// Returns what() of a thrown std::exception, or "no error", so expectations can compare exact
// messages; other exception types propagate.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Entries ending in .mlmodelc become folders with a one-byte coremldata.bin inside; other entries
// become files holding "{}", with parent folders created first.
void makeEntry(const fs::path& folder, const std::string& entry) {
    if (entry.ends_with(".mlmodelc")) {
        fs::create_directories(folder / entry);
        std::ofstream(folder / entry / "coremldata.bin") << "x";
    } else {
        fs::create_directories((folder / entry).parent_path());
        std::ofstream(folder / entry) << "{}";
    }
}

// The model cache lives in a folder of this test's own.
struct ModelHome {
    // data is declared first, so its directory exists before XDG_DATA_HOME is pointed at it.
    test::TemporaryDirectory data;
    test::ScopedEnvironment home{"XDG_DATA_HOME", data.path().c_str()};
};

TEST(AsrEngineRegistry, IdsVersionsAndConstruction) {
    EXPECT_EQ(AsrEngineRegistry::engineVersions(),
              (std::map<std::string, std::string>{{"parakeet-tdt-v3", "0.15.2"},
                                                  {"nemotron-streaming-ml", "0.15.2"},
                                                  {"nemotron-streaming-en", "0.15.2"}}));
    EXPECT_TRUE(AsrEngineRegistry::isKnown("nemotron-streaming-en"));
    // Ids are matched case-sensitively.
    EXPECT_FALSE(AsrEngineRegistry::isKnown("Parakeet-TDT-v3"));
    EXPECT_FALSE(AsrEngineRegistry::modelsCached("whisper"));

    EXPECT_EQ(AsrEngineRegistry::make("nemotron-streaming-en", "de")->id(), "nemotron-streaming-en");
    EXPECT_EQ(AsrEngineRegistry::make("nemotron-streaming-ml", "auto")->id(), "nemotron-streaming-ml");
    // An unknown id falls back to Parakeet, which still takes the language: "de" becomes german.
    const auto fallback = AsrEngineRegistry::make("whisper", "de");
    EXPECT_EQ(fallback->id(), "parakeet-tdt-v3");
    EXPECT_EQ(dynamic_cast<ParakeetEngine&>(*fallback).language(), sonoscribe::Language::german);
}

TEST(AsrEngineRegistry, ModelsCachedFollowsTheFoldersAndTheMarker) {
    ModelHome home;
    EXPECT_FALSE(AsrEngineRegistry::modelsCached("parakeet-tdt-v3"));
    const fs::path parakeet = *ParakeetEngine::modelDirectory();
    for (const std::string& entry : ParakeetEngine::requiredEntries()) {
        makeEntry(parakeet, entry);
    }
    EXPECT_TRUE(AsrEngineRegistry::modelsCached("parakeet-tdt-v3"));
    // A ready marker naming 0.15.1 rather than the registry's 0.15.2 makes the cache count as
    // missing again.
    std::ofstream(parakeet / ".tallowin-models-ready") << "0.15.1";
    EXPECT_FALSE(AsrEngineRegistry::modelsCached("parakeet-tdt-v3"));

    // Multilingual: either decode path completes the folder.
    const fs::path ml = *NemotronEngine::modelDirectory(NemotronEngine::Variant::multilingual);
    EXPECT_EQ(ml.parent_path().filename(), "multilingual");
    EXPECT_EQ(ml.filename(), "2240ms");
    for (const char* entry : {"metadata.json", "tokenizer.json", "preprocessor.mlmodelc", "encoder.mlmodelc",
                              "decoder.mlmodelc"}) {
        makeEntry(ml, entry);
    }
    // Five entries without joint.mlmodelc are not enough.
    EXPECT_FALSE(AsrEngineRegistry::modelsCached("nemotron-streaming-ml"));
    makeEntry(ml, "joint.mlmodelc");
    EXPECT_TRUE(AsrEngineRegistry::modelsCached("nemotron-streaming-ml"));
    // The English variant uses a different folder, which is still empty.
    EXPECT_FALSE(AsrEngineRegistry::modelsCached("nemotron-streaming-en"));
}

TEST(ParakeetEngine, RefusesWrongInputAndSkipsWindowsTooShortForTheRecogniser) {
    // "auto", an unknown code and an uppercase "DE" all leave the language unset.
    ParakeetEngine engine("auto");
    EXPECT_EQ(engine.language(), std::nullopt);
    EXPECT_EQ(ParakeetEngine("xx").language(), std::nullopt);
    EXPECT_EQ(ParakeetEngine("DE").language(), std::nullopt);
    auto context = engine.makeContext();
    StatelessAsrContext foreign;
    const std::vector<float> window(4800, 0.1f);
    EXPECT_EQ(errorText([&] { engine.transcribe(window, 48000, *context); }),
              "ParakeetEngine requires 16 kHz input, got 48000");
    EXPECT_EQ(errorText([&] { engine.transcribe(window, 16000, foreign); }),
              "ParakeetEngine given a foreign AsrContext");
    // Below 0.3 s nothing reaches the recogniser (which, without models, would throw).
    EXPECT_EQ(engine.transcribe(std::span(window).first(4799), 16000, *context), (AsrResult{"", -1, {}}));
    // 4800 samples, exactly 0.3 s at 16 kHz, do reach the recogniser, which throws ASRError here.
    EXPECT_THROW(engine.transcribe(window, 16000, *context), sonoscribe::ASRError);
    EXPECT_FALSE(engine.isReady());
}

TEST(ParakeetEngine, ResultMapping) {
    sonoscribe::ASRResult result;
    result.text = " hi";
    result.confidence = 0.5f;
    // Text and confidence pass through, and no token timings map to an empty list.
    EXPECT_EQ(ParakeetEngine::mapResult(result), (AsrResult{" hi", 0.5, {}}));
    result.tokenTimings = std::vector<sonoscribe::TokenTiming>{{" hi", 7, 0.25, 0.5, 0.75f}};
    // Each token timing keeps its text and its three timing values; the integer 7 is not carried
    // over.
    EXPECT_EQ(ParakeetEngine::mapResult(result), (AsrResult{" hi", 0.5, {{" hi", 0.25, 0.5, 0.75}}}));
}

TEST(NemotronEngine, VariantsAndInput) {
    EXPECT_EQ(NemotronEngine::variant("nemotron-streaming-ml"), NemotronEngine::Variant::multilingual);
    EXPECT_EQ(NemotronEngine::variant("nemotron-streaming-en"), NemotronEngine::Variant::english);
    EXPECT_EQ(NemotronEngine::variant("parakeet-tdt-v3"), std::nullopt);
    // Codes other than "auto" map to latin whatever their case or region.
    EXPECT_EQ(NemotronEngine::languageDirectory("en-US"), "latin");
    EXPECT_EQ(NemotronEngine::languageDirectory("DE"), "latin");
    EXPECT_EQ(NemotronEngine::languageDirectory("auto"), "multilingual");

    const auto empty = NemotronEngine::makeBuffer({}, 16000);
    // An empty input still gets a buffer of capacity 1 holding no frames.
    EXPECT_EQ(empty.frameCapacity(), 1u);
    EXPECT_EQ(empty.frameLength(), 0u);

    NemotronEngine english(NemotronEngine::Variant::english);
    StatelessAsrContext context;
    EXPECT_EQ(errorText([&] { english.transcribe(std::vector<float>(16), 8000, context); }),
              "NemotronEngine requires 16 kHz input, got 8000");

    NemotronEngine multilingual(NemotronEngine::Variant::multilingual);
    // Both variants reject 8 kHz input with the same message.
    EXPECT_EQ(errorText([&] { multilingual.transcribe(std::vector<float>(16), 8000, context); }),
              "NemotronEngine requires 16 kHz input, got 8000");
    // Without models the engine reports not ready.
    EXPECT_FALSE(multilingual.isReady());
}

}  // namespace
}  // namespace tallowin
