/*
 * Fetches remote assets through an HTTPSession into local files. ensure either returns a
 * destination that already exists or fetches it. It can read the body into memory and hand it to
 * the descriptor's writer, or let the session download to a temporary file beside the destination
 * and hand that to the descriptor's mover. A response without a 2xx status becomes
 * Error::invalidResponse before the writer or mover runs. The default writer and mover work in the
 * destination's folder and rename into place, so the destination is replaced whole.
 */
#include "Sonoscribe/Shared/AssetDownloader.hpp"

#include <cstdio>
#include <memory>

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

void requireSuccess(const HTTPResponse& response, const std::string& description) {
    // A missing status is reported as -1; a 304 or a 404 fails here just like a transport without
    // a status.
    if (!response.statusCode || *response.statusCode < 200 || *response.statusCode > 299) {
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode.value_or(-1));
    }
}

HTTPRequest plainRequest(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    return request;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const HTTPSession& session, const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // symlink_status counts a dangling symlink or any file type as present; an error while
    // checking reads as absent, so the asset is downloaded.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, error))) {
        return destination;
    }
    // The folder is created first because both branches write beside the destination; this
    // overload throws on failure.
    fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");
    if (descriptor.transferMode.isData()) {
        auto [content, response] = session.data(plainRequest(descriptor.remoteURL));
        requireSuccess(response, descriptor.description);
        descriptor.transferMode.writer()(content, destination);
    } else {
        // Downloading into the destination's folder keeps the default mover's rename on one file
        // system.
        auto [temporary, response] = session.download(plainRequest(descriptor.remoteURL), destination.parent_path());
        requireSuccess(response, descriptor.description);
        descriptor.transferMode.mover()(temporary.path(), destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const HTTPSession& session, const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    auto [content, response] = session.data(plainRequest(url));
    requireSuccess(response, description);
    // Structured bindings are not moved implicitly on return, so the body is moved out explicitly
    // instead of copied.
    return std::move(content);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
    static const DataWriter writer = [](const std::string& content, const fs::path& destination) {
        // The temporary sits in the destination's folder, so the final rename replaces the file in
        // one step.
        TemporaryFile temporary(destination.parent_path(), destination.filename().string());
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.path().c_str(), "wb"));
        // fclose is checked too, because buffered data can fail only when flushed; release hands
        // the FILE over so the closer does not close it a second time.
        if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
            std::fclose(file.release()) != 0) {
            throw fs::filesystem_error("Cannot write file", destination, std::error_code(errno, std::generic_category()));
        }
        defaultFileMover()(temporary.path(), destination);
    };
    return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
    static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
        // A rename replaces a file atomically; only a folder in the way has to go first.
        if (std::error_code ignored; fs::is_directory(fs::symlink_status(destination, ignored))) {
            // remove_all deletes the folder with its contents; a file or symlink at the
            // destination is left for rename to replace.
            fs::remove_all(destination);
        }
        fs::rename(temporary, destination);
    };
    return mover;
}

}  // namespace sonoscribe
