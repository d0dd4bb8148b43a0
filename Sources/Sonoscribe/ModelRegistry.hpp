#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Foundation/HTTPSession.hpp"

namespace sonoscribe {

// Where the model hub is and how its addresses are formed. Performs no network traffic.
// Thread contract: every member may be used from any thread; the base address is guarded.
class ModelRegistry {
public:
    // The registry's one error: an address text that does not parse.
    class Error : public std::runtime_error {
    public:
        enum class Kind { invalidURL };

        static Error invalidURL(std::string url) { return Error(std::move(url)); }

        Kind kind() const noexcept { return Kind::invalidURL; }
        const std::string& url() const noexcept { return url_; }

    private:
        explicit Error(std::string url) : std::runtime_error("Invalid URL construction: " + url), url_(std::move(url)) {}

        std::string url_;
    };

    ModelRegistry() = delete;

    // The hub's own base address (scheme and host, no trailing "/").
    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    // The value set through setBaseURL(); else $REGISTRY_URL; else $MODEL_REGISTRY_URL (each counts when
    // present, even empty); else defaultBaseURL. The environment is read on every call.
    static std::string baseURL();
    // From now on wins over the environment.
    static void setBaseURL(std::string url);

    // base + "/api/models/" + repo + "/" + path. Parts are joined as given: no encoding, no "/" clean-up.
    static std::string apiModels(std::string_view repo, std::string_view path);
    // base + "/api/datasets/" + repo + "/" + path.
    static std::string apiDatasets(std::string_view repo, std::string_view path);
    // base + "/" + repo + "/resolve/main/" + path.
    static std::string resolveModel(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main/" + path.
    static std::string resolveDataset(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main"; not checked.
    static std::string resolveDatasetBase(std::string_view repo);

    // Proxies from the lower-case "https_proxy" and "http_proxy" only; none when neither gives one.
    static std::optional<ProxySettings> configureProxySettings();
    // One protocol's proxy ("HTTPS" or "HTTP") from an address with a host and an explicit port.
    static std::optional<ProxySettings> parseProxyURL(std::string_view value, std::string_view type);
};

}  // namespace sonoscribe
