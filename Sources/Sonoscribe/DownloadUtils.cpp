/*
 * Downloads model repositories and single files from the Hugging Face hub and loads models from
 * the local cache. A repository download lists the tree through HubListing and filters entries by
 * RepoFileSelection and a path check. It then streams each missing file into a temporary file,
 * which is renamed into place once its status and size are checked. loadModels downloads only when
 * some required model is missing. It then loads each model on a progress scale where downloading
 * fills 0 to 0.5 and loading fills 0.5 to 1, and retries once after deleting the repository folder
 * if the first attempt throws. A process-wide offline switch makes the public network operations
 * fail with OfflineError, and one shared HTTP session and logger are built on first use.
 */
#include "Sonoscribe/DownloadUtils.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Platform/Foundation/TextExcerpt.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Sonoscribe/HubListing.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/ModelRegistry.hpp"
#include "Sonoscribe/RepoFileSelection.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/Shared/SystemInfo.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// A function-local static is initialised on first use; being atomic, it can be set on one thread
// and read on another without a lock.
std::atomic<bool>& offlineSwitch() {
    static std::atomic<bool> value{false};
    return value;
}

// One listed file: its path inside the repository exactly as the hub gives it, and its size or -1.
struct ListingEntry {
    std::string path;
    std::int64_t size = -1;
};

bool isHTTPStatus(const HTTPResponse& response, std::int64_t status) { return response.statusCode == status; }
// Both 429 and 503 count as rate limiting, so callers raise rateLimited instead of a generic
// failure.
bool isRateLimited(const HTTPResponse& response) { return isHTTPStatus(response, 429) || isHTTPStatus(response, 503); }
bool isSuccess(const HTTPResponse& response) {
    // An absent status code counts as failure; only 2xx passes.
    return response.statusCode && *response.statusCode >= 200 && *response.statusCode <= 299;
}

// An unknown (-1) or negative size adds nothing, and the sum clamps at the int64 maximum instead
// of overflowing; e.g. total 100 plus size -1 stays 100.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t size) {
    const std::int64_t positive = std::max<std::int64_t>(size, 0);
    return total > std::numeric_limits<std::int64_t>::max() - positive ? std::numeric_limits<std::int64_t>::max()
                                                                      : total + positive;
}

// A hub path is outside input: only plain relative paths whose every component names something inside the
// folder are accepted.
bool isSafeHubPath(const std::string& path) {
    // An empty or absolute path is refused before splitting.
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    // Looping while start <= size makes a trailing slash yield a final empty component, which is
    // then refused; e.g. "a/b/" splits into "a", "b" and "". For "a/b", start becomes 4 after "b"
    // and the loop ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        // Empty components (from "//" or a trailing slash) and "." name nothing, and ".." names a
        // parent, so each one refuses the path.
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    // Any byte below 0x20, such as a newline or tab, also refuses the path.
    return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The access token: the first of the three variables that is present, even when empty. Never logged.
std::optional<std::string> huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

// Every hub request gets the default timeout and, when a token variable is set, a Bearer
// Authorization header.
HTTPRequest hubRequest(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
    if (std::optional<std::string> token = huggingFaceToken()) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    return request;
}

// A listing body, which is read into memory: one larger than any real listing is refused unread.
std::pair<std::string, HTTPResponse> fetchListingBody(const std::string& url, const std::string& treePath) {
    // fetchWithAuth applies the offline switch and the body cap. An oversized body is rethrown as
    // downloadFailed for the tree path, with the original exception kept as its cause.
    try {
        return DownloadUtils::fetchWithAuth(url, HubListing::maxBodyBytes);
    } catch (const HTTPBodyTooLargeError& error) {
        throw HuggingFaceDownloadError::downloadFailed(treePath, error, std::current_exception());
    }
}

// The listing of `path` read into its items. Items without a safe path are logged and left out.
std::vector<HubListingItem> readListing(const std::string& body, const std::string& path) {
    // After parsing, entries with refused paths are dropped, and the log shows only an excerpt of
    // each one.
    std::vector<HubListingItem> items = HubListing::parse(body, path);
    std::erase_if(items, [](const HubListingItem& item) {
        if (isSafeHubPath(item.path)) {
            return false;
        }
        DownloadUtils::logger().warning("Skipping unsafe path in hub listing: " + textExcerpt(item.path));
        return true;
    });
    return items;
}

// A file whose listed size is not a byte count cannot be checked once downloaded, so it is refused.
ListingEntry fileEntry(const HubListingItem& item) {
    // invalidSize carries the listing's raw size text. Throwing here abandons the whole listing,
    // not just this entry.
    if (item.invalidSize) {
        const std::runtime_error refused("the listing gives its size as " + *item.invalidSize +
                                         ", not a whole number of bytes");
        throw HuggingFaceDownloadError::downloadFailed(textExcerpt(item.path), refused,
                                                       std::make_exception_ptr(refused));
    }
    // A size of -1 passes through, and downloadHubFile then skips its size check.
    return {item.path, item.size};
}

// Temporary files that an interrupted earlier download left below `folder`; never fails.
void removeLeftoverPartialFiles(const fs::path& folder) {
    // Errors land in error_code instead of being thrown: any iteration error ends the walk, and
    // failed removals are ignored.
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Only regular files whose names TemporaryFile recognises as its own temporary names are
        // removed.
        if (it->is_regular_file(error) && TemporaryFile::isTemporaryFileName(it->path().filename().string())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// A null handler is allowed; the report is then dropped.
void report(const DownloadProgressHandler& progress, double fraction, DownloadPhase phase) {
    if (progress) {
        progress(DownloadProgress{fraction, std::move(phase)});
    }
}

// Creates `folder` with its missing parents. A regular file standing where a folder must be is removed, but
// only strictly inside `root`: nothing at or above it is ever deleted.
void createDirectoryRobustly(const fs::path& folder, const fs::path& root) {
    const fs::path relative = folder.lexically_relative(root);
    // When root and folder share no relative path, or the folder lies above root, the folder is
    // created plainly and nothing in the way is removed.
    if (relative.empty() || *relative.begin() == "..") {
        fs::create_directories(folder);
        return;
    }
    // Root is created first, so the walk below starts from an existing directory.
    fs::create_directories(root);
    fs::path prefix = root;
    for (const fs::path& component : relative) {
        // A folder equal to root gives a relative path of "."; that component is skipped.
        if (component == ".") {
            continue;
        }
        prefix /= component;
        // symlink_status does not follow links, so a symlink in the way counts as a non-directory
        // and is removed.
        const fs::file_status status = fs::symlink_status(prefix);
        // From the first missing component on, nothing can block, so the rest is created in one
        // call.
        if (!fs::exists(status)) {
            fs::create_directories(folder);
            return;
        }
        if (fs::is_directory(status)) {
            continue;
        }
        DownloadUtils::logger().warning("Removing file blocking directory creation: " + prefix.string());
        // The blocking entry is replaced by an empty directory, and the walk continues with the
        // next component.
        fs::remove(prefix);
        fs::create_directory(prefix);
    }
}

// Streams one hub file into a temporary file beside `destination` and renames it into place once the
// transfer succeeded and, when the listing gave a size, the size matches.
void downloadHubFile(const std::string& url, const std::string& hubPath, std::int64_t expectedSize,
                     const fs::path& destination, const HTTPSession::ProgressCallback& onProgress) {
    // The session writes the body into a temporary file in the destination's folder, so the final
    // rename stays within that folder. onProgress may be empty.
    auto [temporary, response] =
        DownloadUtils::sharedSession().download(hubRequest(url), destination.parent_path(), onProgress);
    // A response without any status code is reported as an invalid response, not as an HTTP
    // failure.
    if (!response.statusCode) {
        throw HuggingFaceDownloadError::invalidResponse();
    }
    if (isRateLimited(response)) {
        throw HuggingFaceDownloadError::rateLimited(*response.statusCode, "Rate limited while downloading " + hubPath);
    }
    if (!isSuccess(response)) {
        const HTTPStatusError status(*response.statusCode);
        throw HuggingFaceDownloadError::downloadFailed(hubPath, status, std::make_exception_ptr(status));
    }
    // A negative expected size skips the check; otherwise any byte count other than the listed one
    // fails, and the temporary file is never committed.
    if (expectedSize >= 0) {
        const auto received = static_cast<std::int64_t>(fs::file_size(temporary.path()));
        if (received != expectedSize) {
            const std::runtime_error mismatch("received " + std::to_string(received) + " bytes, expected " +
                                              std::to_string(expectedSize));
            throw HuggingFaceDownloadError::downloadFailed(hubPath, mismatch, std::make_exception_ptr(mismatch));
        }
    }
    // A directory standing at the destination is removed first, so the commit can place a file
    // there.
    if (std::error_code ignored; fs::is_directory(fs::symlink_status(destination, ignored))) {
        fs::remove_all(destination, ignored);
    }
    temporary.commit(destination);
}

void createEmptyFile(const fs::path& destination) {
    // The "wb" mode creates or truncates the file. A failure to open or to close raises
    // filesystem_error carrying errno.
    std::FILE* file = std::fopen(destination.c_str(), "wb");
    if (file == nullptr || std::fclose(file) != 0) {
        throw fs::filesystem_error("Cannot create file", destination, std::error_code(errno, std::generic_category()));
    }
}

// A missing or incomplete model file: a file-system error whose description is the plain message.
class ModelFileError final : public fs::filesystem_error {
public:
    // The error code gives the category (missing, not a directory, I/O), while what() returns only
    // the description instead of the base class's message.
    ModelFileError(const std::string& description, const fs::path& path, std::errc kind)
        : fs::filesystem_error(description, path, std::make_error_code(kind)), description_(description) {}
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

std::string formatMilliseconds(double milliseconds) {
    char text[64];
    // Formats with two decimals; e.g. 1234.567 becomes "1234.57".
    std::snprintf(text, sizeof text, "%.2f", milliseconds);
    return text;
}

}  // namespace

const DownloadConfig& DownloadConfig::defaultConfig() {
    static const DownloadConfig config;
    return config;
}

bool DownloadUtils::enforceOffline() { return offlineSwitch().load(); }

void DownloadUtils::setEnforceOffline(bool offline) { offlineSwitch().store(offline); }

// One session serves the whole process. It is built on first use with the registry's proxy
// settings, and every hub request here goes through it.
const HTTPSession& DownloadUtils::sharedSession() {
    static const HTTPSession session(HTTPSessionConfiguration{ModelRegistry::configureProxySettings()});
    return session;
}

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// MARK: Repository download

namespace {

// One listing request for the folder `path`, whose tree path is `treePath`; status 429 or 503 fails with
// `rateLimitMessage`.
std::vector<HubListingItem> fetchListing(Repo repo, const std::string& treePath, const std::string& path,
                                         const std::string& rateLimitMessage) {
    // The URL joins the repository's remote path and the tree path. The 429/503 check comes before
    // parsing, so such a body is not read as a listing.
    auto [body, response] = fetchListingBody(ModelRegistry::apiModels(repo.remotePath(), treePath), treePath);
    if (isRateLimited(response)) {
        throw HuggingFaceDownloadError::rateLimited(*response.statusCode, rateLimitMessage);
    }
    return readListing(body, path);
}

// The files of `repo` that `selection` chooses, in listing order: the tree from the sub-path (or the root),
// then, with a sub-path, the required plain files found only at the repository root.
std::vector<ListingEntry> listRepositoryFiles(Repo repo, const RepoFileSelection& selection) {
    // An empty path lists the root as tree/main; any other path is appended to it.
    const auto read = [&](const std::string& path) {
        return fetchListing(repo, path.empty() ? "tree/main" : "tree/main/" + path, path,
                            "Rate limited while listing files");
    };
    std::vector<ListingEntry> entries;
    const std::optional<std::string> subPath = repo.subPath();
    // The walk starts at the sub-path, or at the root when there is none. It descends only into
    // folders the selection accepts, and the last callback keeps the files the selection chooses.
    HubListing::walk(
        subPath.value_or(""), read, [&](const HubListingItem& item) { return selection.descendsInto(item.path); },
        [&](const HubListingItem& item) {
            if (selection.keepsFile(item.path)) {
                entries.push_back(fileEntry(item));
            }
        });
    // Without a sub-path the walk has already covered the root, so no second listing is needed.
    if (!subPath) {
        return entries;
    }
    std::vector<std::string> listedPaths;
    for (const ListingEntry& entry : entries) {
        listedPaths.push_back(entry.path);
    }
    // Required files absent from the sub-path tree are looked up with one listing of the root.
    // That listing is skipped when nothing is missing.
    const ModelNameSet missing = selection.rootFilesMissingFrom(listedPaths);
    if (!missing.empty()) {
        for (const HubListingItem& item : fetchListing(repo, "tree/main", "", "Rate limited while listing root files")) {
            // Only plain files at the root that match a missing name are added; no root folder is
            // descended.
            if (item.type == "file" && RepoFileSelection::isMissingRootFile(item.path, missing)) {
                entries.push_back(fileEntry(item));
            }
        }
    }
    return entries;
}

// Downloads the listed files that are not yet in `repoFolder`, one after another. Progress is weighted by the
// listed sizes (by files when no size is known) and fills 0 to 0.5.
void storeListedFiles(Repo repo, const std::vector<ListingEntry>& entries, const RepoFileSelection& selection,
                      const fs::path& repoFolder, const fs::path& directory, const DownloadProgressHandler& progress) {
    const auto count = static_cast<std::int64_t>(entries.size());
    std::int64_t totalBytes = 0;
    for (const ListingEntry& entry : entries) {
        // Unknown sizes add nothing, so totalBytes stays 0 when no entry has a size, and progress
        // then counts files instead.
        totalBytes = saturatingAdd(totalBytes, entry.size);
    }
    std::int64_t completedBytes = 0;

    for (std::int64_t index = 0; index < count; ++index) {
        const ListingEntry& entry = entries[static_cast<std::size_t>(index)];
        const fs::path destination = repoFolder / selection.localPath(entry.path);
        // A file already on disk counts as done, so a rerun reports progress from the files still
        // to fetch.
        if (ModelFilePresence::isPresent(destination)) {
            completedBytes = saturatingAdd(completedBytes, entry.size);
            continue;
        }
        // The models root is the guard, so a file in the way is removed only strictly below it.
        createDirectoryRobustly(destination.parent_path(), directory);
        // A zero-size file is created locally without a request.
        if (entry.size == 0) {
            createEmptyFile(destination);
            continue;
        }
        // The hub path is percent-encoded before being joined into the resolve URL.
        const std::string url = ModelRegistry::resolveModel(repo.remotePath(), percentEncodePath(entry.path));
        HTTPSession::ProgressCallback onBytes;
        if (progress && totalBytes >= 1) {
            // Bytes beyond the listed size are not counted, so the fraction never runs ahead of the next report.
            onBytes = [&, index, size = std::max<std::int64_t>(entry.size, 0)](std::int64_t written, std::int64_t) {
                const double done = static_cast<double>(completedBytes) + static_cast<double>(std::min(written, size));
                report(progress, std::min(done / 2.0 / static_cast<double>(totalBytes), 0.5),
                       DownloadPhase::downloading(index, count));
            };
        }
        downloadHubFile(url, entry.path, entry.size, destination, onBytes);

        completedBytes = saturatingAdd(completedBytes, entry.size);
        // Logs every tenth file and the last.
        if ((index + 1) % 10 == 0 || index + 1 == count) {
            DownloadUtils::logger().info("Downloaded " + std::to_string(index + 1) + "/" + std::to_string(count) +
                                         " files");
        }
        // Without sizes, the fraction counts files; e.g. with 3 files, finishing the second
        // reports 2/2/3 ≈ 0.33.
        const double fraction = totalBytes >= 1
                                    ? static_cast<double>(completedBytes) / 2.0 / static_cast<double>(totalBytes)
                                    : static_cast<double>(index + 1) / 2.0 / static_cast<double>(count);
        report(progress, fraction, DownloadPhase::downloading(index + 1, count));
    }
}

}  // namespace

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 const ModelNameSet& additionalModelNames, const ProgressHandler& progress) {
    const std::string folderName = repo.folderName();
    // Offline mode refuses before anything is created on disk.
    if (enforceOffline()) {
        throw OfflineError::networkDisabled("downloadRepo(" + folderName + ")");
    }
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const fs::path repoFolder = directory / folderName;
    fs::create_directories(repoFolder);
    // Temporary files from an interrupted run are removed before listing starts.
    removeLeftoverPartialFiles(repoFolder);

    ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    // The caller's extra names join the variant's required models, so the selection fetches them
    // too.
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const RepoFileSelection selection(repo.subPath(), required);
    report(progress, 0.0, DownloadPhase::listing());

    const std::vector<ListingEntry> entries = listRepositoryFiles(repo, selection);
    logger().info("Found " + std::to_string(entries.size()) + " files to download");
    storeListedFiles(repo, entries, selection, repoFolder, directory, progress);

    // After storing, every required name must exist locally; a name still missing fails as
    // modelNotFound.
    for (const std::string& name : required) {
        if (!ModelFilePresence::isPresent(repoFolder / name)) {
            throw HuggingFaceDownloadError::modelNotFound(name);
        }
    }
    logger().info("Downloaded all required models for " + folderName);
}

// MARK: Model loading

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& directory, MLComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progress, const ModelLoader& loader) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const fs::path repoFolder = directory / repo.folderName();

    const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
    // Only requested names outside the variant's required set go into extra, and only these are
    // passed to downloadRepo as additions.
    ModelNameSet extra;
    for (const std::string& name : modelNames) {
        if (!required.contains(name)) {
            extra.insert(name);
        }
    }
    ModelNameSet all = required;
    all.insert(extra.begin(), extra.end());
    // Because the set is iterated in order, missing is sorted, and the offline error lists the
    // names in a stable order.
    std::vector<std::string> missing;
    for (const std::string& name : all) {  // a std::set iterates in ascending order
        if (!ModelFilePresence::isPresent(repoFolder / name)) {
            missing.push_back(name);
        }
    }

    if (missing.empty()) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        // With everything cached, the download half is reported as complete at once, with a 0-of-0
        // downloading phase.
        report(progress, 0.5, DownloadPhase::downloading(0, 0));
    } else if (enforceOffline()) {
        std::string list;
        for (std::size_t index = 0; index < missing.size(); ++index) {
            list += (index == 0 ? "\"" : ", \"") + missing[index] + "\"";
        }
        logger().error("Offline mode: required models missing at " + repoFolder.string() + ": [" + list + "]");
        throw OfflineError::modelMissing(repo.folderName(), missing);
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        downloadRepo(repo, directory, variant, extra, progress);
    }

    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    LoadedModels models;
    // Each model's load is reported at 0.5 + index/(2·total) before it starts; e.g. 4 models
    // report 0.5, 0.625, 0.75 and 0.875, and 1.0 follows after the last.
    const auto total = static_cast<double>(modelNames.size());
    for (std::size_t index = 0; index < modelNames.size(); ++index) {
        const std::string& name = modelNames[index];
        const fs::path path = repoFolder / name;
        // Each requested model must be a directory containing coremldata.bin. Each failed check
        // raises ModelFileError with its own errc.
        if (!ModelFilePresence::isPresent(path)) {
            throw ModelFileError("Model file not found: " + name, path, std::errc::no_such_file_or_directory);
        }
        if (!fs::is_directory(path)) {
            throw ModelFileError("Model path is not a directory: " + name, path, std::errc::not_a_directory);
        }
        if (!ModelFilePresence::isPresent(path / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError("Missing coremldata.bin in model: " + name, path, std::errc::io_error);
        }
        report(progress, 0.5 + static_cast<double>(index) / 2.0 / total, DownloadPhase::compiling(name));
        const auto started = std::chrono::steady_clock::now();
        // An injected loader takes the place of MLModel::load and receives the same configuration.
        models[name] = loader ? loader(path, configuration) : MLModel::load(path, configuration);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        logger().info("Compiled model " + name + " in " + formatMilliseconds(elapsed.count()) +
                      " ms :: " + SystemInfo::summary());
    }
    report(progress, 1.0, DownloadPhase::compiling(""));
    return models;
}

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory, MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const ProgressHandler& progress, const ModelLoader& loader,
                                                      const AppLogger* recoveryLogger) {
    SystemInfo::logOnce(logger());
    // Any std::exception from the first attempt, whether from downloading or loading, can lead to
    // exactly one retry. Errors from the second attempt propagate unchanged.
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progress, loader);
    } catch (const std::exception& error) {
        // A bare throw rethrows the original exception, with its type, when the retry is declined;
        // a declined retry has not touched the folder.
        if (!prepareRetryAfterFailedLoad(error, directory / repo.folderName(), recoveryLogger)) throw;
    }
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progress, loader);
}

bool DownloadUtils::prepareRetryAfterFailedLoad(const std::exception& error, const fs::path& folder,
                                                const AppLogger* recoveryLogger) {
    // Messages go to the caller's logger when one is given, otherwise to the shared one.
    const AppLogger& log = recoveryLogger ? *recoveryLogger : logger();
    // A retry would re-download, so offline mode declines it and the caller rethrows the original
    // error.
    if (enforceOffline()) {
        log.warning(std::string("Offline mode: load failed and re-download blocked. ") + error.what());
        return false;
    }
    log.warning(std::string("First load failed: ") + error.what());
    log.info("Deleting cache and re-downloading\u2026");
    std::error_code removal;
    // Presence is checked before removal, so success is logged only for a folder that was there.
    const bool existed = ModelFilePresence::isPresent(folder);
    fs::remove_all(folder, removal);
    // A folder that was already gone is not an error. Any other removal failure is logged, and the
    // function still returns true so the retry goes ahead.
    if (!removal && existed) {
        log.info("Successfully deleted corrupted cache at " + folder.string());
    } else if (removal && removal != std::errc::no_such_file_or_directory) {
        log.warning("Failed to delete cache: " + removal.message());
        log.info("Will attempt to overwrite during re-download");
    }
    return true;
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) noexcept {
    try {
        std::error_code ignored;
        // Filesystem errors go to the ignored code. The catch absorbs any exception from building
        // the path, so noexcept holds.
        fs::remove_all(directory / repo.folderName(), ignored);
    } catch (...) {
        // Clearing a cache never fails.
    }
}

void DownloadUtils::clearAllModelCaches() noexcept {
    try {
        std::error_code ignored;
        fs::remove_all(applicationSupportDirectory() / "Sonoscribe" / "Models", ignored);
        // The home cache is cleared only when HOME is set and absolute, so an empty or relative
        // HOME never aims the removal at the working directory.
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
            fs::remove_all(fs::path(home) / ".cache" / "sonoscribe", ignored);
        }
    } catch (...) {
        // Clearing a cache never fails.
    }
    logger().info("All model caches cleared");
}

// MARK: Sub-folder download and single-file fetch

std::pair<std::string, HTTPResponse> DownloadUtils::fetchWithAuth(const std::string& url,
                                                                  std::optional<std::int64_t> maxBodyBytes) {
    // Offline mode refuses before any request. Otherwise the request carries the token header and
    // the optional body cap, and the status is left for the caller to judge.
    if (enforceOffline()) {
        throw OfflineError::networkDisabled("fetchWithAuth(" + url + ")");
    }
    HTTPRequest request = hubRequest(url);
    request.maxBodyBytes = maxBodyBytes;
    return sharedSession().data(request);
}

void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                         const ProgressHandler& progress, const SkipPredicate& shouldSkip) {
    if (enforceOffline()) {
        throw OfflineError::networkDisabled("downloadSubdirectory(" + repo.folderName() + "/" + subdirectory + ")");
    }
    report(progress, 0.0, DownloadPhase::listing());

    // Leftover temporary files are cleared only under the target subfolder.
    removeLeftoverPartialFiles(destination / subdirectory);
    std::vector<ListingEntry> entries;
    const auto read = [&](const std::string& path) {
        return fetchListing(repo, "tree/main/" + path, path, "Rate limited while listing files in " + path);
    };
    // Without a predicate everything is kept. The same filter decides both which folders are
    // entered and which files are kept.
    const auto wanted = [&](const HubListingItem& item) { return !shouldSkip || !shouldSkip(item.path); };
    HubListing::walk(subdirectory, read, wanted, [&](const HubListingItem& item) {
        if (wanted(item)) {
            entries.push_back(fileEntry(item));
        }
    });

    const auto count = static_cast<std::int64_t>(entries.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    // An empty listing reports completion at once; otherwise the count starts at 0.
    report(progress, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    for (std::int64_t index = 0; index < count; ++index) {
        const ListingEntry& entry = entries[static_cast<std::size_t>(index)];
        // Entries keep their full hub path, so the subdirectory is recreated under destination.
        const fs::path target = destination / entry.path;
        // Progress here counts files, already-present ones included; e.g. 4 files report 0.25,
        // 0.5, 0.75 and 1.0.
        const auto stored = [&] {
            report(progress, static_cast<double>(index + 1) / static_cast<double>(count),
                   DownloadPhase::downloading(index + 1, count));
        };
        if (ModelFilePresence::isPresent(target)) {
            stored();
            continue;
        }
        // Plain create_directories is used here, so a file standing in the path makes it throw
        // instead of being removed.
        fs::create_directories(target.parent_path());
        if (entry.size == 0) {
            createEmptyFile(target);
        } else {
            const std::string url = ModelRegistry::resolveModel(repo.remotePath(), percentEncodePath(entry.path));
            // No byte-level progress callback is passed, but the listed-size check still applies.
            downloadHubFile(url, entry.path, entry.size, target, {});
        }
        stored();
        // Logs every fifth file and the last.
        if ((index + 1) % 5 == 0 || index + 1 == count) {
            logger().info("Downloaded " + std::to_string(index + 1) + "/" + std::to_string(count) + " " +
                          subdirectory + " files");
        }
    }
    logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                int maxAttempts, double minBackoff, const Sleeper& sleep) {
    if (enforceOffline()) {
        throw OfflineError::networkDisabled("fetchHuggingFaceFile(" + description + ")");
    }
    const HTTPRequest request = hubRequest(url);
    // At least one attempt is made, and a non-finite or negative backoff becomes 0.
    const int attempts = std::max(maxAttempts, 1);
    const double backoff = std::isfinite(minBackoff) ? std::max(minBackoff, 0.0) : 0.0;
    for (int attempt = 1;; ++attempt) {
        std::string reason;
        try {
            auto [body, response] = sharedSession().data(request);
            if (isSuccess(response)) {
                return std::move(body);
            }
            if (isRateLimited(response)) {
                throw HuggingFaceDownloadError::rateLimited(*response.statusCode,
                                                            "HTTP " + std::to_string(*response.statusCode));
            }
            // Any other status, including a missing one, becomes invalidResponse and is retried
            // like a transport error.
            throw HuggingFaceDownloadError::invalidResponse();
        } catch (const std::exception& error) {
            // On the last attempt the current error is rethrown unchanged; before that, only its
            // message is kept for the log.
            if (attempt >= attempts) {
                throw;
            }
            reason = error.what();
        }
        // The delay doubles with each attempt as backoff·2^(attempt−1); e.g. a 1 s backoff waits 1
        // s, 2 s, 4 s.
        const double delay = backoff * std::ldexp(1.0, attempt - 1);
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.1f", delay);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                         " failed: " + reason + ". Retrying in " + seconds + "s.");
        // An injected sleeper receives the full delay, while the built-in sleep caps it at 1e9
        // seconds.
        if (sleep) {
            sleep(std::chrono::duration<double>(delay));
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(delay, 1e9)));
        }
    }
}

}  // namespace sonoscribe
