#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/TemporaryFile.hpp"

namespace sonoscribe {

// A proxy that requests of one scheme go through (an HTTP proxy; secure requests tunnel through it).
struct ProxyEndpoint {
    std::string host;
    std::int64_t port = 0;

    bool operator==(const ProxyEndpoint&) const = default;
};

// Explicit proxies per request scheme. Nothing else configures a proxy: the environment is not consulted.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;

    bool empty() const { return !https && !http; }
    bool operator==(const ProxySettings&) const = default;
};

struct HTTPSessionConfiguration {
    std::optional<ProxySettings> proxies;
};

struct HTTPRequest {
    std::string url;
    // Both the connection timeout and the longest time the transfer may stall, in seconds.
    double timeoutSeconds = 60.0;
    std::vector<std::pair<std::string, std::string>> headers;
    // A body read into memory that would grow past this many bytes ends the transfer with
    // HTTPBodyTooLargeError; none: no limit.
    std::optional<std::int64_t> maxBodyBytes;
};

struct HTTPResponse {
    std::optional<std::int64_t> statusCode;  // none when the response was not an HTTP response
    std::string url;                         // the final address, after redirects
};

// A transport failure: no connection, a stalled or cut-off transfer, a refused address.
class HTTPError : public std::runtime_error {
public:
    HTTPError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A response body larger than the request's limit.
class HTTPBodyTooLargeError : public HTTPError {
public:
    HTTPBodyTooLargeError(int code, std::int64_t limit)
        : HTTPError(code, "The response is larger than the limit of " + std::to_string(limit) + " bytes") {}
};

// HTTP client over libcurl. Requests follow redirects (http and https only) and never send the request's
// "Authorization" header to another host. Connections and name lookups are shared between requests.
// Thread contract: every operation may be called from any thread, concurrently; each blocks its caller.
class HTTPSession {
public:
    // (bytes received so far, bytes expected or -1 when unknown); called on the calling thread.
    using ProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

    explicit HTTPSession(HTTPSessionConfiguration configuration = {});
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    const HTTPSessionConfiguration& configuration() const { return configuration_; }

    // Fetches the body into memory. Throws HTTPError on a transport failure; any status is returned.
    std::pair<std::string, HTTPResponse> data(const HTTPRequest& request) const;

    // Streams the body into a new temporary file inside `folder`. Throws HTTPError on a transport failure
    // (the temporary file is then removed); any status is returned with the body as received.
    std::pair<TemporaryFile, HTTPResponse> download(const HTTPRequest& request, const std::filesystem::path& folder,
                                                    const ProgressCallback& onProgress = {}) const;

private:
    class Shared;

    HTTPSessionConfiguration configuration_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace sonoscribe
