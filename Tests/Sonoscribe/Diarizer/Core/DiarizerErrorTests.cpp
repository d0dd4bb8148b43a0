/*
 * Checks the what() text of each DiarizerError factory, and that processingFailed keeps its kind
 * and its bare message apart from the 'Processing failed: ' prefix.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

TEST(DiarizerErrorTest, describesEveryCase) {
    const std::pair<DiarizerError, const char*> cases[] = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    // what() returns a C string, so EXPECT_STREQ compares the text rather than the pointer.
    for (const auto& [error, text] : cases) {
        EXPECT_STREQ(error.what(), text);
    }
    EXPECT_EQ(DiarizerError::processingFailed("x").kind(), DiarizerError::Kind::processingFailed);
    EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
}

}  // namespace
}  // namespace sonoscribe
