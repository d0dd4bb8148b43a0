#pragma once

#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/HTTPSession.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/HuggingFaceDownloadError.hpp"
#include "Sonoscribe/ModelNameSet.hpp"
#include "Sonoscribe/OfflineError.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

class AppLogger;

struct DownloadConfig {
    double timeout = 1800.0;  // seconds a hub request may take to connect or stall

    static const DownloadConfig& defaultConfig();
};

// The model downloader: repository download, model loading with one recovery, sub-folder download and
// single-file fetch, over one shared HTTP session.
//
// Every operation blocks its calling thread (run it on a worker); progress handlers run on that thread.
// Files are streamed into a temporary file beside their destination and renamed into place only when
// complete, so a file that exists counts as complete; paths that the hub lists are checked and never lead
// outside the destination folder. Calls that write the same folder must be serialised by the caller.
class DownloadUtils {
public:
    using DownloadProgress = sonoscribe::DownloadProgress;
    using DownloadPhase = sonoscribe::DownloadPhase;
    using ProgressHandler = DownloadProgressHandler;
    // Answers true for a hub path to leave out (a folder with everything below it).
    using SkipPredicate = std::function<bool(const std::string& hubPath)>;
    using LoadedModels = std::map<std::string, std::shared_ptr<MLModel>>;
    // Loads one compiled bundle folder; MLModel::load unless a caller supplies another.
    using ModelLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;
    // Waits between fetch attempts; a plain sleep unless a caller supplies another.
    using Sleeper = std::function<void(std::chrono::duration<double>)>;

    DownloadUtils() = delete;

    // The offline switch: when on, network operations fail with OfflineError::networkDisabled and loads
    // fail with OfflineError::modelMissing instead of downloading. Safe to read and set from any thread.
    static bool enforceOffline();
    static void setEnforceOffline(bool offline);

    // Created on first use with the registry's proxy settings; never replaced.
    static const HTTPSession& sharedSession();
    static const AppLogger& logger();

    // Lists `repo` on the hub and downloads the files its required models (plus `additionalModelNames`) need
    // into directory / repo.folderName(), skipping files already there; temporary files that an interrupted
    // earlier call left there are removed first. A needed file whose listed size is not a whole number of
    // bytes fails with downloadFailed naming it. Progress fills 0 to 0.5. Throws
    // OfflineError, HuggingFaceDownloadError, ModelRegistry::Error, HTTPError, JSON parse errors and
    // std::filesystem::filesystem_error. On return every required name exists.
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ModelNameSet& additionalModelNames = {}, const ProgressHandler& progress = {});

    // Downloads the repository when a required or requested name is missing, then loads each requested
    // bundle. After a failed attempt (unless offline) deletes the repository folder and tries once more. The
    // recovery is reported through `recoveryLogger` (a model set's own category), the service's logger when none.
    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory, MLComputeUnits computeUnits,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const ProgressHandler& progress = {}, const ModelLoader& loader = {},
                                   const AppLogger* recoveryLogger = nullptr);

    // After a failed load: unless offline, logs the failure and deletes `folder` (logging the outcome) so that
    // one more attempt downloads it afresh, and returns true; in offline mode logs that the retry is blocked
    // and returns false. Logs through `recoveryLogger`, the service's logger when none.
    static bool prepareRetryAfterFailedLoad(const std::exception& error, const std::filesystem::path& folder,
                                            const AppLogger* recoveryLogger = nullptr);

    // Removes directory / repo.folderName(); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory) noexcept;
    // Removes "<application support>/Sonoscribe/Models" and "~/.cache/sonoscribe"; never fails.
    static void clearAllModelCaches() noexcept;

    // One authorised hub request; returns the body and the response without judging the status. A body
    // above `maxBodyBytes` fails with HTTPBodyTooLargeError.
    static std::pair<std::string, HTTPResponse> fetchWithAuth(const std::string& url,
                                                              std::optional<std::int64_t> maxBodyBytes = {});

    // Downloads the repository folder `subdirectory` with everything below it into `destination`, which
    // stands for the repository root (files keep their full hub paths). Progress goes by files, 0 to 1.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                     const std::filesystem::path& destination, const ProgressHandler& progress = {},
                                     const SkipPredicate& shouldSkip = {});

    // Fetches one small file into memory, retrying every failure up to `maxAttempts` attempts in all with
    // waits of minBackoff × 2^(attempt − 1) seconds. Only the last attempt's error reaches the caller.
    static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                            int maxAttempts = 4, double minBackoff = 1.0,
                                            const Sleeper& sleep = {});

private:
    static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& directory, MLComputeUnits computeUnits,
                                       const std::optional<std::string>& variant, const ProgressHandler& progress,
                                       const ModelLoader& loader);
};

}  // namespace sonoscribe
