/*
 * Builds model-hub addresses and reads proxy settings from the environment, without any network
 * traffic. The base address is looked up on every call, in order: a process-wide override kept
 * behind a mutex, then two environment variables, then the built-in default. This means a
 * setBaseURL call affects only addresses built after it. Each address builder except
 * resolveDatasetBase passes its result through checked, which throws ModelRegistry::Error when the
 * text is not a valid URL. configureProxySettings sends each proxy variable through parseProxyURL
 * and keeps the one endpoint each yields; rejected values are logged with any credentials masked.
 */
#include "Sonoscribe/ModelRegistry.hpp"

#include <cstdlib>
#include <mutex>

#include "Platform/Foundation/URL.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace {

// Override shared by all threads; value stays empty until setBaseURL is first called, and nothing
// here clears it again.
struct CustomBaseURL {
    std::mutex mutex;
    std::optional<std::string> value;
};

// Function-local static: built on first use, with initialisation the language makes thread-safe.
CustomBaseURL& customBaseURL() {
    static CustomBaseURL instance;
    return instance;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Returns valid text unchanged; taking it by value lets the same string be moved into the thrown
// error or back out to the caller.
std::string checked(std::string url) {
    if (!isValidURLText(url)) {
        throw ModelRegistry::Error::invalidURL(std::move(url));
    }
    return url;
}

// Concatenates the parts in order with no separators; for example {"a", "/", "b"} gives "a/b".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) {
        text += part;
    }
    return text;
}

// A proxy address may carry a user name and password; they never reach the log.
std::string redactingCredentials(std::string_view value) {
    const std::size_t authority = value.find("://");
    const std::size_t start = authority == std::string_view::npos ? 0 : authority + 3;
    // With no "/", "?" or "#", end is npos and the substr below keeps the whole text.
    const std::size_t end = value.find_first_of("/?#", start);
    const std::size_t at = value.substr(0, end).rfind('@');
    // An "@" before the authority, or none at all, means there are no credentials to hide.
    if (at == std::string_view::npos || at < start) {
        return std::string(value);
    }
    return join({value.substr(0, start), "***", value.substr(at)});
}

}  // namespace

// The braces release the lock before the environment is read, so the mutex covers only the
// override.
std::string ModelRegistry::baseURL() {
    {
        CustomBaseURL& custom = customBaseURL();
        const std::lock_guard lock(custom.mutex);
        // An override set to the empty string still wins here and is returned as is.
        if (custom.value) {
            return *custom.value;
        }
    }
    // REGISTRY_URL is consulted first, so when both variables are set MODEL_REGISTRY_URL is
    // ignored.
    if (const char* registry = std::getenv("REGISTRY_URL")) {
        return registry;
    }
    if (const char* registry = std::getenv("MODEL_REGISTRY_URL")) {
        return registry;
    }
    return std::string(defaultBaseURL);
}

// Stores the text without validation; a bad base surfaces only later, as Error thrown by the
// checked builders.
void ModelRegistry::setBaseURL(std::string url) {
    CustomBaseURL& custom = customBaseURL();
    const std::lock_guard lock(custom.mutex);
    custom.value = std::move(url);
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
    return checked(join({baseURL(), "/api/models/", repo, "/", path}));
}

std::string ModelRegistry::apiDatasets(std::string_view repo, std::string_view path) {
    return checked(join({baseURL(), "/api/datasets/", repo, "/", path}));
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
    return checked(join({baseURL(), "/", repo, "/resolve/main/", path}));
}

std::string ModelRegistry::resolveDataset(std::string_view repo, std::string_view path) {
    return checked(join({baseURL(), "/datasets/", repo, "/resolve/main/", path}));
}

// This result skips checked, so it never throws Error.
std::string ModelRegistry::resolveDatasetBase(std::string_view repo) {
    return join({baseURL(), "/datasets/", repo, "/resolve/main"});
}

// Each variable fills only its own protocol's field. An unusable https_proxy still leaves a valid
// http_proxy in effect, and none is returned only when both fields stay empty.
std::optional<ProxySettings> ModelRegistry::configureProxySettings() {
    ProxySettings settings;
    if (const char* value = std::getenv("https_proxy")) {
        if (std::optional<ProxySettings> https = parseProxyURL(value, "HTTPS")) {
            settings.https = https->https;
        }
    }
    if (const char* value = std::getenv("http_proxy")) {
        if (std::optional<ProxySettings> http = parseProxyURL(value, "HTTP")) {
            settings.http = http->http;
        }
    }
    if (settings.empty()) {
        return std::nullopt;
    }
    return settings;
}

// Accepts a value only when the text is valid, parses as absolute, and has a non-empty host and a
// port.
std::optional<ProxySettings> ModelRegistry::parseProxyURL(std::string_view value, std::string_view type) {
    const std::optional<URLComponents> components =
        isValidURLText(value) ? parseAbsoluteURL(value) : std::optional<URLComponents>();
    if (!components || components->host.empty() || !components->port) {
        // The raw value may hold a user name and password, so only its masked form is logged.
        logger().warning(join({"Invalid ", type, " proxy URL: ", redactingCredentials(value)}));
        return std::nullopt;
    }
    ProxySettings settings;
    const ProxyEndpoint endpoint{components->host, *components->port};
    if (type == "HTTPS") {
        settings.https = endpoint;
    } else if (type == "HTTP") {
        settings.http = endpoint;
    } else {
        // An unknown type yields none without logging anything, unlike a malformed address.
        return std::nullopt;
    }
    logger().info(join({"Configured ", type, " proxy: ", endpoint.host, ":", std::to_string(endpoint.port)}));
    return settings;
}

}  // namespace sonoscribe
