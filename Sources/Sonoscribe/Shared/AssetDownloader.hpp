#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/HTTPSession.hpp"

namespace sonoscribe {

class AppLogger;

// Fetches single remote files (voice packs, lexicons, tokenizers) into place. Stateless: the session and
// logger come from the caller. The content always arrives beside the destination first, so an existing
// copy stays as it was when a new download fails.
class AssetDownloader {
public:
    // Stores content received in memory at the destination.
    using DataWriter = std::function<void(const std::string& content, const std::filesystem::path& destination)>;
    // Puts a received temporary file (in the destination's folder) in place.
    using FileMover =
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    // How received content reaches the destination. Callbacks may run on any thread and may throw.
    class TransferMode {
    public:
        static TransferMode data(DataWriter writer) { return TransferMode(std::move(writer), {}); }
        static TransferMode file(FileMover mover) { return TransferMode({}, std::move(mover)); }

        bool isData() const { return static_cast<bool>(writer_); }
        const DataWriter& writer() const { return writer_; }
        const FileMover& mover() const { return mover_; }

    private:
        TransferMode(DataWriter writer, FileMover mover) : writer_(std::move(writer)), mover_(std::move(mover)) {}

        DataWriter writer_;
        FileMover mover_;
    };

    struct Descriptor {
        std::string description;                   // the asset's name in log lines and errors
        std::string remoteURL;                     // where it comes from
        std::filesystem::path destinationURL;      // where it must end up
        bool skipIfExists = false;                 // anything already there counts as the asset
        TransferMode transferMode = TransferMode::data(defaultDataWriter());
    };

    class Error : public std::runtime_error {
    public:
        enum class Kind { invalidResponse };

        // statusCode is -1 when the response was not an HTTP response.
        static Error invalidResponse(std::string description, std::int64_t statusCode) {
            return Error(std::move(description), statusCode);
        }

        Kind kind() const noexcept { return Kind::invalidResponse; }
        const std::string& description() const noexcept { return description_; }
        std::int64_t statusCode() const noexcept { return statusCode_; }

    private:
        Error(std::string description, std::int64_t statusCode)
            : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) +
                                 ") while downloading " + description),
              description_(std::move(description)), statusCode_(statusCode) {}

        std::string description_;
        std::int64_t statusCode_;
    };

    AssetDownloader() = delete;

    // Finds the asset in place or downloads and stores it; returns the destination.
    static std::filesystem::path ensure(const Descriptor& descriptor, const HTTPSession& session,
                                        const AppLogger& logger);
    // Fetches a small remote file into memory.
    static std::string fetchData(const std::string& url, const std::string& description, const HTTPSession& session,
                                 const AppLogger& logger);

    // Writes the bytes to a temporary file beside the destination and renames it over the destination.
    static const DataWriter& defaultDataWriter();
    // Renames the temporary file over the destination (a folder standing there is removed first).
    static const FileMover& defaultFileMover();
};

}  // namespace sonoscribe
