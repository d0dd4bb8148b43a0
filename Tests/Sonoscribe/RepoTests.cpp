#include "Sonoscribe/Repo.hpp"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

TEST(RepoTests, everyCaseRoundTripsThroughItsRawValueOnly) {
    std::unordered_set<Repo> seen;
    for (Repo repo : Repo::allCases()) {
        SCOPED_TRACE(repo.rawValue());
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
        EXPECT_FALSE(Repo::fromRawValue(repo.name()));
        EXPECT_EQ(repo.rawValue(), "Tindermoorlabs/" + repo.name());
        EXPECT_TRUE(repo.remotePath().starts_with("Tindermoorlabs/"));
        EXPECT_EQ(repo.remotePath().find('/', 15), std::string::npos);  // the root only
        if (const auto subPath = repo.subPath(); subPath && !repo.name().starts_with("nemotron")) {
            EXPECT_TRUE(repo.name().ends_with("/" + *subPath));
        }
        EXPECT_TRUE(seen.insert(repo).second);
    }
    EXPECT_EQ(seen.size(), 34U);
    EXPECT_EQ(Repo::allCases().front(), Repo::vad);
    EXPECT_EQ(Repo::allCases().back(), Repo::supertonic3);
    EXPECT_EQ(Repo::allCases()[static_cast<std::size_t>(Repo::sortformer)], Repo::sortformer);
}

TEST(RepoTests, variantsShareTheirRootButNotTheirFolders) {
    EXPECT_EQ(Repo(Repo::parakeetEou160).remotePath(), Repo(Repo::parakeetEou320).remotePath());
    EXPECT_EQ(Repo(Repo::parakeetEou320).remotePath(), Repo(Repo::parakeetEou1280).remotePath());
    EXPECT_NE(Repo(Repo::parakeetEou160).rawValue(), Repo(Repo::parakeetEou320).rawValue());
    EXPECT_EQ(Repo(Repo::parakeetEou160).subPath(), "160ms");
    EXPECT_EQ(Repo(Repo::parakeetEou160).folderName(), "parakeet-eou-streaming/160ms");
    EXPECT_EQ(Repo(Repo::parakeetEou1280).folderName(), "parakeet-eou-streaming/1280ms");

    EXPECT_EQ(Repo(Repo::nemotronStreaming2240).subPath(), "nemotron_coreml_2240ms");
    EXPECT_TRUE(Repo(Repo::nemotronStreaming2240).name().ends_with("/2240ms"));
    EXPECT_EQ(Repo(Repo::nemotronStreaming560).folderName(), "nemotron-streaming/560ms");
    EXPECT_EQ(Repo(Repo::nemotronMultilingual).folderName(), "nemotron-multilingual");
    EXPECT_TRUE(Repo(Repo::nemotronMultilingual).name().ends_with("-CoreML"));

    EXPECT_EQ(Repo(Repo::kokoro).remotePath(), Repo(Repo::kokoroAne).remotePath());
    EXPECT_FALSE(Repo(Repo::kokoro).subPath());
    EXPECT_EQ(Repo(Repo::kokoroAne).subPath(), "ANE");
    EXPECT_EQ(Repo(Repo::kokoroAneZh).folderName(), Repo(Repo::kokoroAneZh).name());
    EXPECT_EQ(Repo(Repo::kokoro).folderName(), "kokoro");

    const std::set<std::string> lseendRoots{Repo(Repo::lseendAmi).remotePath(), Repo(Repo::lseendCallHome).remotePath(),
                                            Repo(Repo::lseendDihard2).remotePath(),
                                            Repo(Repo::lseendDihard3).remotePath()};
    EXPECT_EQ(lseendRoots.size(), 1U);
    EXPECT_EQ(Repo(Repo::lseendCallHome).subPath(), "optimized/ch");
    EXPECT_EQ(Repo(Repo::lseendCallHome).folderName(), "ls-eend/ch");
}

TEST(RepoTests, folderRules) {
    const Repo ctc(Repo::parakeetCtc110m);
    EXPECT_EQ(ctc.folderName(), ctc.name());
    EXPECT_TRUE(ctc.folderName().ends_with("-coreml"));
    const Repo v3(Repo::parakeetV3);
    EXPECT_TRUE(v3.name().ends_with("-coreml"));
    EXPECT_EQ(v3.folderName() + "-coreml", v3.name());
    EXPECT_TRUE(Repo(Repo::parakeetV2).name().ends_with("-coreml"));

    const Repo qwen(Repo::qwen3AsrInt8);
    EXPECT_TRUE(qwen.folderName().ends_with("/int8"));
    EXPECT_EQ(qwen.folderName().find("-coreml"), std::string::npos);
    EXPECT_EQ(qwen.remotePath(), Repo(Repo::qwen3Asr).remotePath());

    EXPECT_EQ(Repo(Repo::styletts2).folderName(), "styletts2");
    EXPECT_EQ(Repo(Repo::styletts2).subPath(), "iteration_3/compiled");
    EXPECT_EQ(Repo(Repo::cohereTranscribeCoreml).folderName(), "cohere-transcribe/q8");
    EXPECT_EQ(Repo(Repo::parakeetCtcZhCn).folderName(), "parakeet-ctc-zh-cn");
    EXPECT_EQ(Repo(Repo::parakeetJa).folderName(), "parakeet-ja");
    EXPECT_EQ(Repo(Repo::sortformer).folderName(), "sortformer");
    EXPECT_EQ(Repo(Repo::magpieTts).folderName(), "magpie-tts");
}

TEST(RepoTests, parakeetEncoderPrecision) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8"), ParakeetEncoderPrecision::int8);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_FALSE(ParakeetEncoderPrecision::fromRawValue("INT4"));
    EXPECT_FALSE(ParakeetEncoderPrecision::fromRawValue("fp16"));
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int8).encoderFileName(), "Encoder.mlmodelc");
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(), "EncoderInt4.mlmodelc");
    ASSERT_EQ(ParakeetEncoderPrecision::allCases().size(), 2U);
    EXPECT_EQ(ParakeetEncoderPrecision::allCases()[1].rawValue(), "int4");
}

}  // namespace
}  // namespace sonoscribe
