#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace tallowin::test {

// A small model hub on 127.0.0.1 (a free port) for tests: serves fixture repositories through the hub's tree
// listing ("/api/models/<repo>/tree/main[/<folder>]") and file ("/<repo>/resolve/main/<path>") routes, can be
// scripted to misbehave, and records every request. One connection at a time, "Connection: close".
// Thread contract: the setters may be called from the test thread while requests are served.
class FakeModelHub {
public:
    struct Request {
        std::string method;
        std::string target;                         // as sent, with any query
        std::string path;                           // percent-decoded, without the query
        std::map<std::string, std::string> headers;  // names in lower case

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    struct Response {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        // Announce the whole body but send only this many bytes, then close the connection.
        std::optional<std::size_t> truncateAfter;
        // Slow body: send `chunkSize` bytes at a time with this pause before each chunk.
        std::chrono::milliseconds chunkDelay{0};
        std::size_t chunkSize = 1;
        // When valid, nothing is sent until it is ready: the test says when the file comes, whatever the speed.
        std::shared_future<void> heldUntil;

        static Response withStatus(int status, std::string body = "{\"error\":\"scripted\"}");
        static Response html(int status = 200);
        static Response json(std::string body, int status = 200);
    };

    FakeModelHub();
    ~FakeModelHub();
    FakeModelHub(const FakeModelHub&) = delete;
    FakeModelHub& operator=(const FakeModelHub&) = delete;

    // "http://127.0.0.1:<port>", without a trailing "/".
    std::string baseURL() const;

    // Fixture tree of repository `repo` (a hub identifier such as "Tindermoorlabs/x-coreml"); `path` is
    // relative to the repository root. Parent folders appear in the listings by themselves.
    void addFile(const std::string& repo, const std::string& path, std::string content);
    void addDirectory(const std::string& repo, const std::string& path);
    // Adds every file below `localFolder` (for example a bundle written by BundleWriter) under `path` ("" for
    // the repository root).
    void addFolder(const std::string& repo, const std::string& path, const std::filesystem::path& localFolder);
    // The size the listing gives for a file (none: no "size" key); by default the content's size.
    void setListedSize(const std::string& repo, const std::string& path, std::optional<std::int64_t> size);
    // The size the listing gives as a raw JSON value, such as 1e30 or "16".
    void setListedSize(const std::string& repo, const std::string& path, std::string rawJsonValue);
    // Appends a raw JSON object text to the listing of `folder` ("" is the root), e.g. a hostile path.
    void addListingEntry(const std::string& repo, const std::string& folder, std::string rawJsonObject);

    // The next `times` requests for exactly `path` (decoded, as in Request::path) get `response` instead of
    // the route's answer; times < 0 scripts every later request.
    void script(const std::string& path, Response response, int times = 1);

    static std::string listingPath(const std::string& repo, const std::string& folder);
    static std::string filePath(const std::string& repo, const std::string& path);

    std::vector<Request> requests() const;
    std::size_t requestCount(const std::string& path) const;
    // Requests for files (the "/resolve/main/" route), listings left out.
    std::size_t fileRequestCount() const;
    // The paths, within `repo`, of the files requested from it, in order.
    std::vector<std::string> fetchedFiles(const std::string& repo) const;
    void clearRequests();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the library's downloads at a hub for one scope: REGISTRY_URL is the hub's address, the token, proxy
// and MODEL_REGISTRY_URL variables are unset, and XDG_DATA_HOME (where models are cached) is `dataHome` when
// one is given. Everything is restored afterwards.
class HubEnvironment {
public:
    explicit HubEnvironment(const FakeModelHub& hub, const std::filesystem::path& dataHome = {});

private:
    std::vector<std::unique_ptr<ScopedEnvironment>> variables_;
};

}  // namespace tallowin::test
