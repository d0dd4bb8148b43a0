/*
 * Exercises DownloadUtils against a fake model hub. A repository is listed and filtered down to
 * the files its required models need. Those files are fetched into a folder under the models
 * directory with byte-weighted progress and checked by size; failures surface as typed errors, and
 * a later run picks up what is missing. Loading first checks the files on disk, downloads when
 * they are absent or a load fails, then hands each bundle folder to a loader; most tests pass a
 * loader that only records its arguments. Offline mode is a process-wide switch, so the fixture
 * turns it off before and after every test.
 */
#include "Sonoscribe/DownloadUtils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/HubListing.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::readFile;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Returns regular files relative to root, sorted so comparisons do not depend on directory
// iteration order.
std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.push_back(fs::relative(entry.path(), root));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A loaded model that only remembers where it came from and how it was configured.
class RecordingModel : public MLModel {
public:
    // Keeps the folder the loader was given; the base model is built with no description.
    RecordingModel(fs::path folder, const MLModelConfiguration& configuration)
        : MLModel({}, configuration), folder(std::move(folder)) {}
    const fs::path folder;

protected:
    // No test predicts with a recording model, so this returns nothing.
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider&, const MLPredictionOptions&) const override {
        return nullptr;
    }
};

// Passed to loadModels in place of the real loader, so tests can check which folder and
// configuration each model got without parsing a bundle.
std::shared_ptr<MLModel> recordingLoader(const fs::path& folder, const MLModelConfiguration& configuration) {
    return std::make_shared<RecordingModel>(folder, configuration);
}

class DownloadUtilsTests : public ::testing::Test {
protected:
    // The hub environment takes this fixture's hub and is held for the whole test.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // A Parakeet-v3-shaped repository: the int8 bundles, an int4 encoder and a package nobody asked for,
    // a vocabulary and a read-me.
    void addParakeetV3() {
        // EncoderInt4, the .mlpackage and README.md are decoys that must not be downloaded.
        for (const char* bundle :
             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
              "EncoderInt4.mlmodelc"}) {
            hub.addFile(v3, std::string(bundle) + "/coremldata.bin", std::string("header of ") + bundle);
            hub.addFile(v3, std::string(bundle) + "/model.mil", "program " + std::string(bundle));
            // 300 bytes, so the byte-weighted progress has something to weigh.
            hub.addFile(v3, std::string(bundle) + "/weights/weight.bin", std::string(300, 'w'));
        }
        hub.addFile(v3, "Encoder.mlpackage/Manifest.json", "{}");
        hub.addFile(v3, "parakeet_vocab.json", "{\"0\":\"a\"}");
        hub.addFile(v3, "README.md", "read me");
    }

    FakeModelHub hub;
    TemporaryDirectory models;
    const std::string v3 = Repo(Repo::parakeetV3).remotePath();
    const fs::path v3Folder = models.path() / Repo(Repo::parakeetV3).folderName();
    std::vector<DownloadProgress> reports;
    // Collects every progress report so tests can compare the whole sequence.
    const DownloadProgressHandler record = [this](const DownloadProgress& progress) { reports.push_back(progress); };

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(DownloadUtilsTests, downloadsTheFilesTheRequiredModelsNeedWithByteWeightedProgress) {
    addParakeetV3();
    // The Decoder weights arrive in five 60-byte pieces 5 ms apart, so progress is reported inside
    // one file.
    FakeModelHub::Response slow;
    slow.contentType = "application/octet-stream";
    slow.body = std::string(300, 'w');
    slow.chunkDelay = std::chrono::milliseconds(5);
    slow.chunkSize = 60;
    hub.script(FakeModelHub::filePath(v3, "Decoder.mlmodelc/weights/weight.bin"), slow);

    // Thirteen files are expected: three per required bundle plus the vocabulary.
    DownloadUtils::downloadRepo(Repo::parakeetV3, models.path(), std::nullopt, {}, record);

    const std::vector<fs::path> expected{"Decoder.mlmodelc/coremldata.bin",
                                         "Decoder.mlmodelc/model.mil",
                                         "Decoder.mlmodelc/weights/weight.bin",
                                         "Encoder.mlmodelc/coremldata.bin",
                                         "Encoder.mlmodelc/model.mil",
                                         "Encoder.mlmodelc/weights/weight.bin",
                                         "JointDecisionv3.mlmodelc/coremldata.bin",
                                         "JointDecisionv3.mlmodelc/model.mil",
                                         "JointDecisionv3.mlmodelc/weights/weight.bin",
                                         "Preprocessor.mlmodelc/coremldata.bin",
                                         "Preprocessor.mlmodelc/model.mil",
                                         "Preprocessor.mlmodelc/weights/weight.bin",
                                         "parakeet_vocab.json"};
    EXPECT_EQ(filesBelow(v3Folder), expected);  // no temporary files left behind either
    EXPECT_EQ(readFile(v3Folder / "Encoder.mlmodelc/coremldata.bin"), "header of Encoder.mlmodelc");
    EXPECT_EQ(readFile(v3Folder / "Decoder.mlmodelc/weights/weight.bin"), std::string(300, 'w'));

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    // Downloading ends at 0.5 because the second half of the range belongs to loading, as the
    // loadModels tests show.
    EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(13, 13)}));
    std::size_t byteReportsDuringSlowFile = 0;
    for (std::size_t index = 1; index < reports.size(); ++index) {
        EXPECT_GE(reports[index].fractionCompleted, reports[index - 1].fractionCompleted) << index;
        EXPECT_LE(reports[index].fractionCompleted, 0.5);
        EXPECT_EQ(reports[index].phase.kind, DownloadPhase::Kind::downloading);
        // Folders are listed before files, so the slow Decoder weights come first and their byte
        // reports still show 0 of 13 files done.
        if (reports[index].phase == DownloadPhase::downloading(0, 13)) {
            ++byteReportsDuringSlowFile;
        }
    }
    EXPECT_GE(byteReportsDuringSlowFile, 1U);  // how many depends on how the chunks arrive
    // No token variable is set here, so no request may carry an authorization header.
    for (const auto& request : hub.requests()) {
        EXPECT_FALSE(request.header("authorization")) << request.path;
    }

    // A second run lists again but downloads nothing.
    hub.clearRequests();
    reports.clear();
    // Every file is already present at its listed size, so the second run only lists and reports
    // nothing past the listing phase.
    DownloadUtils::downloadRepo(Repo::parakeetV3, models.path(), std::nullopt, {}, record);
    EXPECT_EQ(hub.fileRequestCount(), 0U);
    EXPECT_GE(hub.requestCount(FakeModelHub::listingPath(v3, "")), 1U);
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()}}));
}

TEST_F(DownloadUtilsTests, subPathRepositoryTakesItsFolderAndRootVocabulary) {
    // parakeetEou160 points into the 160ms sub-path of a shared repository, and its files land in
    // a matching sub-folder.
    const std::string eou = Repo(Repo::parakeetEou160).remotePath();
    for (const char* bundle : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        hub.addFile(eou, std::string("160ms/") + bundle + "/coremldata.bin", bundle);
        hub.addFile(eou, std::string("320ms/") + bundle + "/coremldata.bin", bundle);
    }
    hub.addFile(eou, "160ms/other.mlmodelc/metadata.json", "{}");  // kept: a .json below the sub-path
    hub.addFile(eou, "vocab.json", "{\"1\":\"b\"}");                 // only at the root
    hub.addFile(eou, "README.md", "x");

    DownloadUtils::downloadRepo(Repo::parakeetEou160, models.path());

    const fs::path folder = models.path() / "parakeet-eou-streaming/160ms";
    EXPECT_EQ(filesBelow(folder), (std::vector<fs::path>{"decoder.mlmodelc/coremldata.bin",
                                                         "joint_decision.mlmodelc/coremldata.bin",
                                                         "other.mlmodelc/metadata.json",
                                                         "streaming_encoder.mlmodelc/coremldata.bin", "vocab.json"}));
    // The sibling 320ms folder is never listed, and the root is listed once, which is enough to
    // find vocab.json there.
    EXPECT_EQ(hub.requestCount(FakeModelHub::listingPath(eou, "320ms")), 0U);
    EXPECT_EQ(hub.requestCount(FakeModelHub::listingPath(eou, "")), 1U);
}

TEST_F(DownloadUtilsTests, rateLimitingEndsTheDownloadAndTheNextRunResumes) {
    addParakeetV3();
    // A 429 on the root listing stops the run before any file is written.
    hub.script(FakeModelHub::listingPath(v3, ""), FakeModelHub::Response::withStatus(429));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL() << "expected rateLimited";
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::rateLimited);
        EXPECT_EQ(error.statusCode(), 429);
        EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while listing files");
    }

    const std::string third = "Decoder.mlmodelc/model.mil";  // folders are listed before files
    // Decoder's weights and header are stored before the 503 on the third file ends the run; 503
    // counts as rate limiting like 429.
    hub.script(FakeModelHub::filePath(v3, third), FakeModelHub::Response::withStatus(503));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL() << "expected rateLimited";
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.statusCode(), 503);
        EXPECT_EQ(std::string(error.what()), "Hugging Face rate limit encountered: Rate limited while downloading " + third);
    }
    EXPECT_TRUE(fs::exists(v3Folder / "Decoder.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(fs::exists(v3Folder / "Decoder.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(v3Folder / third));
    EXPECT_EQ(filesBelow(v3Folder).size(), 2U);

    hub.clearRequests();
    // The resumed run fetches only the 11 files still missing, 13 minus the 2 already stored.
    DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
    EXPECT_EQ(hub.fileRequestCount(), 11U);
    EXPECT_EQ(filesBelow(v3Folder).size(), 13U);
}

TEST_F(DownloadUtilsTests, brokenResponsesFailWithTheirErrors) {
    addParakeetV3();
    const std::string root = FakeModelHub::listingPath(v3, "");

    // An HTML body with status 503 is still reported as rate limiting, because the status is
    // checked before the body.
    hub.script(root, FakeModelHub::Response::html(503));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::rateLimited);  // the status decides first
    }
    hub.script(root, FakeModelHub::Response::html(200));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::htmlErrorResponse);
        // The HTML body is cut to its first 100 characters for the message.
        EXPECT_EQ(error.message().size(), 100U);
        EXPECT_TRUE(error.message().starts_with("<!DOCTYPE html>"));
        EXPECT_TRUE(std::string(error.what()).starts_with("HuggingFace returned HTML instead of JSON for  (rate limit"));
    }
    // A JSON error body with status 404 becomes an invalid response.
    hub.script(root, FakeModelHub::Response::json("{\"error\":\"Repository not found\"}", 404));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
        EXPECT_STREQ(error.what(), "Received an invalid response from Hugging Face.");
    }
    // A listing entry that is not an object fails the whole listing.
    hub.script(root, FakeModelHub::Response::json("[{\"path\":\"a\",\"type\":\"file\"}, 7]"));
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeetV3, models.path()), HuggingFaceDownloadError);
    // A body cut off mid-value reaches the caller as nlohmann's own parse error.
    hub.script(root, FakeModelHub::Response::json("[{\"path\": "));
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeetV3, models.path()), nlohmann::json::parse_error);
    // The parser quotes the token it read last; a hostile one as long as the body is cut.
    hub.script(root, FakeModelHub::Response::json("[{\"path\": \"" + std::string(1 << 20, 'a')));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const nlohmann::json::parse_error& error) {
        // The message stays under 400 characters although the token is 1 MiB. The 1048577 bytes it
        // reports count the letters plus the opening quote the lexer read.
        EXPECT_LT(std::string(error.what()).size(), 400U) << std::string(error.what()).substr(0, 1000);
        EXPECT_NE(std::string(error.what()).find("aaa\u2026 (1048577 bytes)'"), std::string::npos) << error.what();
    }
    // A number no double holds fails as a parse error, its digits cut the same way.
    hub.script(root, FakeModelHub::Response::json("[{\"path\":\"a\",\"type\":\"file\",\"size\":1" +
                                                  std::string(1000, '0') + "e400}]"));
    // 1 followed by 1000 zeros and e400 is 1 + 1000 + 4 = 1005 characters, beyond any double, so
    // the message reports an overflow and cuts the digits.
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const nlohmann::json::parse_error& error) {
        const std::string what = error.what();
        EXPECT_TRUE(what.starts_with("[json.exception.parse_error.406] parse error at byte ")) << what;
        EXPECT_NE(what.find(": number overflow parsing '1000"), std::string::npos) << what;
        EXPECT_TRUE(what.ends_with("0\u2026 (1005 bytes)'")) << what;
    }

    // The Decoder weights come first and are stored before the 404 on the header stops the run.
    hub.script(FakeModelHub::filePath(v3, "Decoder.mlmodelc/coremldata.bin"), FakeModelHub::Response::withStatus(404));
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(), "Failed to download Decoder.mlmodelc/coremldata.bin: HTTP error 404");
    }
    EXPECT_EQ(filesBelow(v3Folder), std::vector<fs::path>{"Decoder.mlmodelc/weights/weight.bin"});
}

TEST_F(DownloadUtilsTests, incompleteTransfersNeverCountAsPresent) {
    addParakeetV3();
    const std::string target = "Decoder.mlmodelc/coremldata.bin";
    FakeModelHub::Response truncated;
    truncated.body = "header of Decoder.mlmodelc";
    // The body breaks off after 6 bytes, which fails in the transport as HTTPError, and no partial
    // file stays under its final name.
    truncated.truncateAfter = 6;
    hub.script(FakeModelHub::filePath(v3, target), truncated);
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeetV3, models.path()), HTTPError);
    EXPECT_EQ(filesBelow(v3Folder), std::vector<fs::path>{"Decoder.mlmodelc/weights/weight.bin"});

    FakeModelHub::Response shorter;
    // 5 bytes against the 26 of "header of Decoder.mlmodelc" that the listing reports.
    shorter.body = "short";  // a complete response, but not the size the listing gave
    hub.script(FakeModelHub::filePath(v3, target), shorter);
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to download " + target + ": received 5 bytes, expected 26");
    }
    EXPECT_EQ(filesBelow(v3Folder), std::vector<fs::path>{"Decoder.mlmodelc/weights/weight.bin"});

    // The third run receives the real file and stores it whole.
    DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
    EXPECT_EQ(readFile(v3Folder / target), "header of Decoder.mlmodelc");
}

TEST_F(DownloadUtilsTests, sizesDecideEmptyFilesAndProgressArithmetic) {
    const std::string vad = Repo(Repo::vad).remotePath();
    // A file listed with size 0 is written empty without being requested.
    hub.addFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", "");
    hub.addFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/weights.bin", "abc");
    // The weights are listed with no size, so neither file gives a positive size to weigh progress
    // by.
    hub.setListedSize(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/weights.bin", std::nullopt);

    DownloadUtils::downloadRepo(Repo::vad, models.path(), std::nullopt, {}, record);

    const fs::path bundle = models.path() / Repo(Repo::vad).folderName() / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    EXPECT_EQ(fs::file_size(bundle / "coremldata.bin"), 0U);
    EXPECT_EQ(readFile(bundle / "weights.bin"), "abc");
    EXPECT_EQ(hub.fileRequestCount(), 1U);  // the empty file needs no request
    // No positive size: one report per stored entry, by count; the empty file stores silently.
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()},
                                                      {0.5, DownloadPhase::downloading(2, 2)}}));
}

TEST_F(DownloadUtilsTests, hostileListingPathsAreRefused) {
    const std::string vad = Repo(Repo::vad).remotePath();
    const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(vad, bundle + "/coremldata.bin", "ok");
    // These entries leave the repository folder, are absolute, have an empty or non-string path,
    // or lack a type. Each is skipped with a log line rather than failing the run.
    for (const char* hostile : {R"({"type":"file","path":"../escaped.json","size":1})",
                                R"({"type":"file","path":"/tmp/absolute.json","size":1})",
                                R"({"type":"file","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc/../../up.json"})",
                                R"({"type":"directory","path":".."})", R"({"type":"file","path":""})",
                                R"({"type":"file","path":7})", R"({"path":"no-type.json"})"}) {
        hub.addListingEntry(vad, "", hostile);
    }
    // A path through "." inside the bundle is not stored either, so only coremldata.bin is
    // requested.
    hub.addListingEntry(vad, bundle, R"({"type":"file","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc/./x.bin"})");

    testing::internal::CaptureStderr();
    DownloadUtils::downloadRepo(Repo::vad, models.path());
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(filesBelow(models.path()), (std::vector<fs::path>{fs::path(Repo(Repo::vad).folderName()) / bundle /
                                                                "coremldata.bin"}));
    EXPECT_EQ(hub.fileRequestCount(), 1U);
    EXPECT_NE(logged.find("Skipping unsafe path in hub listing: ../escaped.json"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Skipping unsafe path in hub listing: .."), std::string::npos);
}

TEST_F(DownloadUtilsTests, aListedSizeThatIsNotAByteCountRefusesTheFileBeforeAnythingIsFetched) {
    const std::string vad = Repo(Repo::vad).remotePath();
    const std::string file = "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin";
    hub.addFile(vad, file, std::string(16, 'c'));
    // Sizes beyond the signed 64-bit range, fractional, negative, or not numbers at all are
    // refused before any request is made.
    for (const char* size : {"9223372036854775808", "18446744073709551615", "1e30", "1e300", "16.5", "-1", "-0.5",
                             "\"16\"", "true", "[16]", "{\"bytes\":16}"}) {
        SCOPED_TRACE(size);
        hub.setListedSize(vad, file, std::string(size));
        try {
            DownloadUtils::downloadRepo(Repo::vad, models.path());
            FAIL();
        } catch (const HuggingFaceDownloadError& error) {
            EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with("Failed to download " + file +
                                                              ": the listing gives its size as "))
                << error.what();
        }
        EXPECT_EQ(hub.fileRequestCount(), 0U);
        EXPECT_EQ(filesBelow(models.path()), std::vector<fs::path>{});
    }
    // A whole number written as a float is a byte count, and null gives no size: both download.
    for (const char* size : {"1.6e1", "null"}) {
        SCOPED_TRACE(size);
        hub.setListedSize(vad, file, std::string(size));
        DownloadUtils::downloadRepo(Repo::vad, models.path());
        EXPECT_EQ(readFile(models.path() / Repo(Repo::vad).folderName() / file), std::string(16, 'c'));
        fs::remove_all(models.path() / Repo(Repo::vad).folderName());
    }
}

TEST_F(DownloadUtilsTests, aListingLargerThanTheLimitIsRefusedUnread) {
    // The spaces inside the brackets push the body two bytes past HubListing::maxBodyBytes, the
    // 67108864 in the message.
    hub.script(FakeModelHub::listingPath(Repo(Repo::vad).remotePath(), ""),
               FakeModelHub::Response::json("[" + std::string(HubListing::maxBodyBytes, ' ') + "]"));
    try {
        DownloadUtils::downloadRepo(Repo::vad, models.path());
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to download tree/main: The response is larger than the limit of 67108864 bytes");
    }
}

TEST_F(DownloadUtilsTests, partialFilesOfAnInterruptedDownloadAreRemovedWhenTheNextStarts) {
    const std::string vad = Repo(Repo::vad).remotePath();
    const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(vad, bundle + "/coremldata.bin", "ok");
    const fs::path folder = models.path() / Repo(Repo::vad).folderName();
    // The two names made of a dot, the file name, .partial- and six characters go, both inside the
    // bundle and at the folder root. keep.partial-Ab12Yz (no leading dot), .x.partial-1 (one
    // character) and .hidden stay.
    for (const char* name : {".coremldata.bin.partial-Ab12Yz", "keep.partial-Ab12Yz", ".hidden", ".x.partial-1"}) {
        writeFile(folder / bundle / name, "left over");
    }
    writeFile(folder / ".weights.bin.partial-000000", "left over");

    DownloadUtils::downloadRepo(Repo::vad, models.path());

    const fs::path in(bundle);
    EXPECT_EQ(filesBelow(folder), (std::vector<fs::path>{in / ".hidden", in / ".x.partial-1", in / "coremldata.bin",
                                                         in / "keep.partial-Ab12Yz"}));
}

TEST_F(DownloadUtilsTests, tokenHeaderIsSentExactlyWhenATokenVariableIsPresent) {
    struct TokenCase {
        const char* hfToken;
        const char* hubToken;
        const char* apiToken;
        std::optional<std::string> header;
    };
    // The first variable that is set wins, in the order HF_TOKEN, HUGGING_FACE_HUB_TOKEN,
    // HUGGINGFACEHUB_API_TOKEN; a variable set to an empty string counts as set.
    const std::vector<TokenCase> cases{
        {nullptr, nullptr, nullptr, std::nullopt},
        {"hf-secret", "hub-secret", "api-secret", "Bearer hf-secret"},
        {nullptr, "hub-secret", "api-secret", "Bearer hub-secret"},
        {nullptr, nullptr, "api-secret", "Bearer api-secret"},
        {"", "hub-secret", nullptr, "Bearer "},  // present but empty still wins
    };
    const std::string vad = Repo(Repo::vad).remotePath();
    hub.addFile(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", "ok");
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        ScopedEnvironment hf("HF_TOKEN", c.hfToken);
        ScopedEnvironment hubToken("HUGGING_FACE_HUB_TOKEN", c.hubToken);
        ScopedEnvironment api("HUGGINGFACEHUB_API_TOKEN", c.apiToken);
        // The cache is cleared each round, so every case downloads afresh and sends the same
        // requests.
        DownloadUtils::clearModelCache(Repo::vad, models.path());
        hub.clearRequests();
        testing::internal::CaptureStderr();
        DownloadUtils::downloadRepo(Repo::vad, models.path());
        EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(
                      ModelRegistry::resolveModel(vad, "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin"),
                      "coremldata"),
                  "ok");
        const std::string logged = testing::internal::GetCapturedStderr();
        // Token values must never reach the log.
        EXPECT_EQ(logged.find("secret"), std::string::npos);
        const auto requests = hub.requests();
        ASSERT_EQ(requests.size(), 4U);  // two listings, one file, one fetch
        for (const auto& request : requests) {
            EXPECT_EQ(request.header("authorization"), c.header) << request.path;
        }
    }
}

TEST_F(DownloadUtilsTests, offlineModeRefusesEveryNetworkOperation) {
    // TearDown turns this back off for the tests that follow.
    DownloadUtils::setEnforceOffline(true);
    const fs::path fresh = models.path() / "fresh";
    try {
        DownloadUtils::downloadRepo(Repo::parakeetV3, fresh);
        FAIL();
    } catch (const OfflineError& error) {
        EXPECT_EQ(error.kind(), OfflineError::Kind::networkDisabled);
        EXPECT_STREQ(error.what(), "Sonoscribe offline mode: downloadRepo(parakeet-tdt-0.6b-v3) blocked");
    }
    // A blocked download leaves no folder behind.
    EXPECT_FALSE(fs::exists(fresh));
    const auto blocked = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const OfflineError& error) {
            return std::string(error.what());
        }
        return std::string("not blocked");
    };
    EXPECT_EQ(blocked([&] { DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, "latin/560ms", fresh); }),
              "Sonoscribe offline mode: downloadSubdirectory(nemotron-multilingual/latin/560ms) blocked");
    EXPECT_EQ(blocked([] { DownloadUtils::fetchWithAuth("http://127.0.0.1:9/x"); }),
              "Sonoscribe offline mode: fetchWithAuth(http://127.0.0.1:9/x) blocked");
    EXPECT_EQ(blocked([] { DownloadUtils::fetchHuggingFaceFile("http://127.0.0.1:9/x", "voice"); }),
              "Sonoscribe offline mode: fetchHuggingFaceFile(voice) blocked");

    // Loading with files missing names them, sorted, and does not retry.
    writeFile(v3Folder / "Decoder.mlmodelc/coremldata.bin", "x");
    testing::internal::CaptureStderr();
    try {
        DownloadUtils::loadModels(Repo::parakeetV3, {"Decoder.mlmodelc"}, models.path(), MLComputeUnits::cpuOnly,
                                  std::nullopt, {}, recordingLoader);
        FAIL();
    } catch (const OfflineError& error) {
        EXPECT_EQ(error.kind(), OfflineError::Kind::modelMissing);
        EXPECT_STREQ(error.what(), "Sonoscribe offline mode: required models missing for parakeet-tdt-0.6b-v3: "
                                   "Encoder.mlmodelc, JointDecisionv3.mlmodelc, Preprocessor.mlmodelc");
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    // The log shows the missing list, then that the reload which would otherwise download again
    // was blocked.
    EXPECT_NE(logged.find("Offline mode: required models missing at " + v3Folder.string() +
                          ": [\"Encoder.mlmodelc\", \"JointDecisionv3.mlmodelc\", \"Preprocessor.mlmodelc\"]"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Offline mode: load failed and re-download blocked. Sonoscribe offline mode:"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(v3Folder / "Decoder.mlmodelc/coremldata.bin"));
    // The hub sees no request at all while offline.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloadUtilsTests, loadModelsFetchesVerifiesAndLoadsThroughTheRegistryAddress) {
    addParakeetV3();
    const std::vector<std::string> names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                         "JointDecisionv3.mlmodelc"};
    // All four bundles are downloaded, then loaded from their folders with the given compute units
    // and low-precision GPU accumulation turned on.
    DownloadUtils::LoadedModels loaded = DownloadUtils::loadModels(
        Repo::parakeetV3, names, models.path(), MLComputeUnits::cpuAndNeuralEngine, std::nullopt, record,
        recordingLoader);
    ASSERT_EQ(loaded.size(), 4U);
    for (const std::string& name : names) {
        const auto* model = dynamic_cast<const RecordingModel*>(loaded.at(name).get());
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->folder, v3Folder / name);
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    // Loading spans 0.5 to 1.0 in equal steps per model, 0.5 / 4 = 0.125, and a final report with
    // an empty name marks the end.
    const std::vector<DownloadProgress> loading(reports.end() - 5, reports.end());
    EXPECT_EQ(loading, (std::vector<DownloadProgress>{{0.5, DownloadPhase::compiling("Preprocessor.mlmodelc")},
                                                      {0.625, DownloadPhase::compiling("Encoder.mlmodelc")},
                                                      {0.75, DownloadPhase::compiling("Decoder.mlmodelc")},
                                                      {0.875, DownloadPhase::compiling("JointDecisionv3.mlmodelc")},
                                                      {1.0, DownloadPhase::compiling("")}}));

    // Everything present: no network at all.
    hub.clearRequests();
    reports.clear();
    loaded = DownloadUtils::loadModels(Repo::parakeetV3, {"Decoder.mlmodelc"}, models.path(), MLComputeUnits::all,
                                       std::nullopt, record, recordingLoader);
    EXPECT_EQ(loaded.size(), 1U);
    EXPECT_TRUE(hub.requests().empty());
    // With everything present, the download phase reports 0 of 0 at 0.5 and the one model takes
    // the whole second half.
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                      {0.5, DownloadPhase::compiling("Decoder.mlmodelc")},
                                                      {1.0, DownloadPhase::compiling("")}}));
    reports.clear();
    EXPECT_TRUE(DownloadUtils::loadModels(Repo::parakeetV3, {}, models.path(), MLComputeUnits::all, std::nullopt,
                                          record, recordingLoader)
                    .empty());
    // With no names asked for, loading goes straight from 0.5 to 1.0.
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                      {1.0, DownloadPhase::compiling("")}}));
}

TEST_F(DownloadUtilsTests, loadModelsRunsRealBundlesFromTheHubEndToEnd) {
    // Four tiny compiled bundles, y = x · w with a different weight each, published on the fake hub.
    const std::vector<std::string> names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                         "JointDecisionv3.mlmodelc"};
    TemporaryDirectory staging;
    for (std::size_t index = 0; index < names.size(); ++index) {
        test::BundleWriter writer;
        writer.input("x", {"fp32", {1, 4}});
        // Row r of w holds index + 1 at column r, so x = [1, 2, 3, 4] gives y = [1, 2, 3] times
        // index + 1, and the fourth input is ignored.
        std::vector<double> weights(12, 0.0);
        for (std::size_t row = 0; row < 3; ++row) {
            weights[row * 4 + row] = static_cast<double>(index + 1);
        }
        const std::string w = writer.constant("w", {"fp32", {3, 4}}, weights);
        writer.op("linear", {{"x", "x"}, {"weight", w}}, {{"y", {"fp32", {1, 3}}}});
        writer.output("y");
        hub.addFolder(v3, names[index], writer.write(staging.path() / names[index]));
    }
    hub.addFile(v3, "parakeet_vocab.json", "{}");

    // No loader is given here, so the real bundles are parsed and run.
    const DownloadUtils::LoadedModels loaded =
        DownloadUtils::loadModels(Repo::parakeetV3, names, models.path(), MLComputeUnits::cpuOnly);

    ASSERT_EQ(loaded.size(), names.size());
    for (std::size_t index = 0; index < names.size(); ++index) {
        SCOPED_TRACE(names[index]);
        auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
        for (std::size_t i = 0; i < 4; ++i) {
            x->setValue(i, static_cast<double>(i + 1));
        }
        const auto result = loaded.at(names[index])->prediction(MLDictionaryFeatureProvider({{"x", x}}));
        const auto y = result->featureValue("y")->multiArrayValue();
        ASSERT_TRUE(y);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(y->value(i), static_cast<double>((i + 1) * (index + 1)));
        }
    }
    EXPECT_TRUE(fs::exists(v3Folder / "Encoder.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(fs::exists(v3Folder / "parakeet_vocab.json"));
}

TEST_F(DownloadUtilsTests, anIncompleteBundleIsDeletedAndDownloadedOnceMore) {
    addParakeetV3();
    // Every required name is present, so the first attempt does not download; the encoder lacks its header.
    for (const char* bundle : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        writeFile(v3Folder / bundle / "coremldata.bin", "stale");
    }
    // Encoder.mlmodelc gets model.mil but no coremldata.bin.
    writeFile(v3Folder / "Encoder.mlmodelc/model.mil", "half");
    writeFile(v3Folder / "stray.txt", "left over");

    testing::internal::CaptureStderr();
    // The first load fails on the missing header and the repository folder is wiped, stray file
    // included. Everything is then downloaded once more before the second load succeeds.
    const DownloadUtils::LoadedModels loaded =
        DownloadUtils::loadModels(Repo::parakeetV3, {"Encoder.mlmodelc"}, models.path(), MLComputeUnits::cpuOnly,
                                  std::nullopt, record, recordingLoader);
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(loaded.count("Encoder.mlmodelc"), 1U);
    EXPECT_NE(logged.find("Missing coremldata.bin in Encoder.mlmodelc"), std::string::npos) << logged;
    EXPECT_NE(logged.find("First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"), std::string::npos);
    EXPECT_FALSE(fs::exists(v3Folder / "stray.txt"));
    // The stale Decoder header has been replaced by the hub's copy, which only the full
    // re-download explains.
    EXPECT_EQ(readFile(v3Folder / "Decoder.mlmodelc/coremldata.bin"), "header of Decoder.mlmodelc");
    // The first report comes from the skipped download, 0 of 0; the listing comes later, during
    // the re-download.
    EXPECT_EQ(reports.front(), (DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}));
    EXPECT_NE(std::find(reports.begin(), reports.end(), DownloadProgress{0.0, DownloadPhase::listing()}),
              reports.end());

    // A second failure is final.
    EXPECT_THROW(DownloadUtils::loadModels(Repo::parakeetV3, {"Missing.mlmodelc"}, models.path(),
                                           MLComputeUnits::cpuOnly, std::nullopt, {}, recordingLoader),
                 HuggingFaceDownloadError);
}

TEST_F(DownloadUtilsTests, aFileBlockingAFolderIsReplacedOnlyInsideTheModelsDirectory) {
    addParakeetV3();
    // A file where the Encoder folder must go is removed and logged, because it sits inside the
    // models directory.
    writeFile(v3Folder / "Encoder.mlmodelc", "not a folder");
    testing::internal::CaptureStderr();
    DownloadUtils::downloadRepo(Repo::parakeetV3, models.path());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(v3Folder / "Encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(v3Folder / "Encoder.mlmodelc/weights/weight.bin"));
    EXPECT_NE(logged.find("Removing file blocking directory creation: " + (v3Folder / "Encoder.mlmodelc").string()),
              std::string::npos);

    const fs::path notADirectory = models.path() / "plain-file";
    writeFile(notADirectory, "keep me");
    // When the models directory itself is a file, the run fails with a filesystem error and leaves
    // that file alone.
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeetV3, notADirectory), fs::filesystem_error);
    EXPECT_EQ(readFile(notADirectory), "keep me");
}

TEST_F(DownloadUtilsTests, subdirectoryDownloadKeepsHubPathsAndSkipsWhatItIsTold) {
    const std::string ml = Repo(Repo::nemotronMultilingual).remotePath();
    for (int index = 0; index < 5; ++index) {
        hub.addFile(ml, "latin/560ms/encoder.mlmodelc/part" + std::to_string(index) + ".bin", "p");
    }
    hub.addFile(ml, "latin/560ms/encoder.mlpackage/Manifest.json", "{}");
    hub.addFile(ml, "latin/560ms/metadata.json", "{\"chunk\":560}");
    hub.addFile(ml, "latin/560ms/empty.txt", "");
    hub.addFile(ml, "latin/1120ms/metadata.json", "{}");
    hub.addDirectory(ml, "latin/empty");
    // An entry under the sub-path that climbs out of it is dropped, like those in a repository
    // listing.
    hub.addListingEntry(ml, "latin/560ms", R"({"type":"file","path":"latin/560ms/../../../escape.json","size":2})");

    const fs::path target = models.path() / "nemotron-multilingual";
    // The skip predicate receives hub paths and excludes the .mlpackage before it is ever listed.
    const auto skipPackages = [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; };
    testing::internal::CaptureStderr();
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, "latin/560ms", target, record, skipPackages);
    testing::internal::GetCapturedStderr();

    // Files keep their hub paths under the target, so the sub-path reappears below it; 1120ms is
    // not fetched, and the empty file is written.
    EXPECT_EQ(filesBelow(models.path()),
              (std::vector<fs::path>{"nemotron-multilingual/latin/560ms/empty.txt",
                                     "nemotron-multilingual/latin/560ms/encoder.mlmodelc/part0.bin",
                                     "nemotron-multilingual/latin/560ms/encoder.mlmodelc/part1.bin",
                                     "nemotron-multilingual/latin/560ms/encoder.mlmodelc/part2.bin",
                                     "nemotron-multilingual/latin/560ms/encoder.mlmodelc/part3.bin",
                                     "nemotron-multilingual/latin/560ms/encoder.mlmodelc/part4.bin",
                                     "nemotron-multilingual/latin/560ms/metadata.json"}));
    EXPECT_EQ(hub.requestCount(FakeModelHub::listingPath(ml, "latin/560ms/encoder.mlpackage")), 0U);
    // Reports are the listing, the 0 of 7 start, then one per stored file with fraction files done
    // over 7, reaching 1.0 rather than downloadRepo's 0.5.
    ASSERT_EQ(reports.size(), 9U);
    EXPECT_EQ(reports[0], (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(reports[1], (DownloadProgress{0.0, DownloadPhase::downloading(0, 7)}));
    for (std::int64_t index = 0; index < 7; ++index) {
        EXPECT_EQ(reports[static_cast<std::size_t>(index) + 2],
                  (DownloadProgress{static_cast<double>(index + 1) / 7.0, DownloadPhase::downloading(index + 1, 7)}));
    }

    hub.clearRequests();
    // The second run finds every file and requests none.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, "latin/560ms", target, {}, skipPackages);
    EXPECT_EQ(hub.fileRequestCount(), 0U);

    reports.clear();
    // An empty folder lists and then reports 0 of 0 as already complete.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, "latin/empty", target, record);
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()},
                                                      {1.0, DownloadPhase::downloading(0, 0)}}));

    // The rate-limit message names the sub-path whose listing failed.
    hub.script(FakeModelHub::listingPath(ml, "latin/1120ms"), FakeModelHub::Response::withStatus(503));
    try {
        DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, "latin/1120ms", target);
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while listing files in latin/1120ms");
    }
}

TEST_F(DownloadUtilsTests, singleFileFetchRetriesWithExponentialBackoff) {
    const std::string repo = "Tindermoorlabs/voices-coreml";
    hub.addFile(repo, "tokenizer.json", "{\"ok\":true}");
    const std::string path = FakeModelHub::filePath(repo, "tokenizer.json");
    const std::string url = ModelRegistry::resolveModel(repo, "tokenizer.json");
    std::vector<double> waits;
    // The sleeper records each requested wait instead of sleeping.
    const DownloadUtils::Sleeper sleeper = [&](std::chrono::duration<double> delay) { waits.push_back(delay.count()); };

    // Two 503s, then the real file. Four attempts are allowed with a base delay of 2.0, so the
    // waits double from 2 to 4 before the third attempt succeeds.
    hub.script(path, FakeModelHub::Response::withStatus(503), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "tokenizer", 4, 2.0, sleeper), "{\"ok\":true}");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0}));
    EXPECT_NE(logged.find("Download attempt 1 for tokenizer failed: Hugging Face rate limit encountered: HTTP 503. "
                          "Retrying in 2.0s."),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Download attempt 2 for tokenizer failed"), std::string::npos);

    // Every kind of failure is retried; only the last one reaches the caller.
    waits.clear();
    // Four 404s use all four attempts, with waits of 1, 2 and 4 between them, and the last error
    // is thrown.
    hub.script(path, FakeModelHub::Response::withStatus(404), 4);
    testing::internal::CaptureStderr();
    try {
        DownloadUtils::fetchHuggingFaceFile(url, "tokenizer", 4, 1.0, sleeper);
        FAIL();
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, (std::vector<double>{1.0, 2.0, 4.0}));

    waits.clear();
    // With a single attempt there is no retry, no wait and no retry log line.
    hub.script(path, FakeModelHub::Response::withStatus(429));
    testing::internal::CaptureStderr();
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url, "tokenizer", 1, 1.0, sleeper), HuggingFaceDownloadError);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Download attempt"), std::string::npos);
    EXPECT_TRUE(waits.empty());

    // A transport failure is retried too, with a real (short) pause.
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    // No sleeper is given, so the default one really waits 0.01 s between the two attempts on a
    // closed port, and the call takes at least 10 ms.
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile("http://127.0.0.1:1/none", "nothing", 2, 0.01), HTTPError);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10));
}

TEST_F(DownloadUtilsTests, cacheClearingRemovesTheFoldersAndNeverFails) {
    // HOME and XDG_DATA_HOME point into a temporary folder, so only test files are touched.
    TemporaryDirectory home;
    ScopedEnvironment homeVariable("HOME", home.path().c_str());
    ScopedEnvironment data("XDG_DATA_HOME", (home.path() / "data").c_str());
    writeFile(home.path() / "data/Sonoscribe/Models/vad/x.bin", "x");
    writeFile(home.path() / ".cache/sonoscribe/y.bin", "y");
    writeFile(home.path() / "data/other/keep.bin", "k");
    // Removes the Models folder under the data home and .cache/sonoscribe under home, and leaves
    // their siblings.
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(home.path() / "data/Sonoscribe/Models"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache/sonoscribe"));
    EXPECT_TRUE(fs::exists(home.path() / "data/other/keep.bin"));
    // A second call with nothing left to remove must not throw.
    DownloadUtils::clearAllModelCaches();

    writeFile(v3Folder / "a.bin", "a");
    DownloadUtils::clearModelCache(Repo::parakeetV3, models.path());
    EXPECT_FALSE(fs::exists(v3Folder));
    // The same holds for a single repository's folder.
    DownloadUtils::clearModelCache(Repo::parakeetV3, models.path());
}

}  // namespace
}  // namespace sonoscribe
