/*
 * Runs blocking HTTP requests through libcurl. Each call fills a Transfer saying where the body
 * goes, and perform binds a fresh easy handle to the session's shared handle, runs it and turns
 * the result into an HTTPResponse or a thrown error. Callbacks store exceptions in the Transfer
 * and return an abort code, and perform rethrows them once libcurl returns. Shared guards cached
 * lookups, TLS sessions and connections with one mutex per kind of data, so concurrent requests on
 * one session can reuse them.
 */
#include "Platform/Foundation/HTTPSession.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include <curl/curl.h>

namespace sonoscribe {

namespace {

void initialiseCurlOnce() {
    // A function-local static is initialised once even under concurrent first calls; a failed
    // initialisation is remembered, so every later call throws too.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!initialised) {
        throw HTTPError(CURLE_FAILED_INIT, "The HTTP client could not be initialised");
    }
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Receives the body and reports progress; an exception thrown by a callback ends the transfer and is
// rethrown on the caller's side, never across libcurl.
struct Transfer {
    CURL* handle = nullptr;
    std::string* memory = nullptr;
    std::FILE* file = nullptr;
    // Points to the caller's callback for the length of one transfer; null when the body goes to
    // memory.
    const HTTPSession::ProgressCallback* onProgress = nullptr;
    std::optional<std::int64_t> maxBodyBytes;  // for a body in memory
    std::int64_t written = 0;
    // Together with written, lets reportProgress skip calls in which no new bytes arrived.
    std::int64_t reported = 0;  // reports start with the first bytes
    // Set by a callback instead of throwing through libcurl's C frames; perform rethrows it.
    std::exception_ptr failure;
};

size_t receive(char* bytes, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (transfer->memory != nullptr) {
            const std::optional<std::int64_t>& limit = transfer->maxBodyBytes;
            // Checked before appending, so the string never grows past the limit: with a limit of
            // 100 and 90 bytes held, a chunk of 20 throws because 20 > 10.
            if (limit && static_cast<std::int64_t>(length) > *limit - transfer->written) {
                throw HTTPBodyTooLargeError(CURLE_FILESIZE_EXCEEDED, *limit);
            }
            curl_off_t announced = -1;
            // On the first chunk only, an announced Content-Length that fits the limit sizes the
            // string at once.
            if (limit && transfer->written == 0 &&
                curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0 && announced <= *limit) {
                transfer->memory->reserve(static_cast<std::size_t>(announced));  // one allocation, no copies
            }
            transfer->memory->append(bytes, length);
        } else if (std::fwrite(bytes, 1, length, transfer->file) != length) {
            // Returning fewer bytes than given makes libcurl abort with a write error, which
            // perform reports as HTTPError.
            return 0;
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    transfer->written += static_cast<std::int64_t>(length);
    return length;
}

int reportProgress(void* user, curl_off_t expected, curl_off_t /*received*/, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl calls this often, even while nothing arrives; the callback runs only when written
    // has moved since the last report.
    if (transfer->onProgress == nullptr || !*transfer->onProgress || transfer->written == transfer->reported) {
        return 0;
    }
    transfer->reported = transfer->written;
    if (expected <= 0) {  // the counters can lag behind the response headers
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        expected = length;
    }
    try {
        (*transfer->onProgress)(transfer->written, expected > 0 ? static_cast<std::int64_t>(expected) : -1);
    } catch (...) {
        transfer->failure = std::current_exception();
        // A non-zero return makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

}  // namespace

// State shared by every request of one session: name lookups, TLS sessions and open connections.
class HTTPSession::Shared {
public:
    Shared() : handle_(curl_share_init()) {
        if (handle_ == nullptr) {
            throw HTTPError(CURLE_FAILED_INIT, "The HTTP client could not be initialised");
        }
        // The share handle keeps this object's address as user data, so Shared is neither copied
        // nor moved; the session holds it behind a unique_ptr.
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() { curl_share_cleanup(handle_); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    CURLSH* handle() const { return handle_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // Each kind of shared data gets its own mutex; the modulo keeps the index inside the
        // array.
        static_cast<Shared*>(user)->mutexes_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->mutexes_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

std::string proxyFor(const std::string& url, const std::optional<ProxySettings>& proxies) {
    if (!proxies) {
        return {};
    }
    // A scheme other than http or https gets no proxy.
    const std::optional<ProxyEndpoint>& endpoint = url.starts_with("https:") ? proxies->https
                                                   : url.starts_with("http:") ? proxies->http
                                                                              : std::nullopt;
    if (!endpoint) {
        return {};
    }
    // The endpoint is always addressed as an HTTP proxy, whatever the request's scheme.
    return "http://" + endpoint->host + ":" + std::to_string(endpoint->port);
}

HTTPResponse perform(const HTTPRequest& request, const HTTPSessionConfiguration& configuration, CURLSH* share,
                     Transfer& transfer) {
    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw HTTPError(CURLE_FAILED_INIT, "The HTTP client could not be initialised");
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            throw HTTPError(CURLE_OUT_OF_MEMORY, "Out of memory");
        }
        if (!headers) {
            // curl_slist_append returns the list head, which is a new node only for the first
            // header; on failure the list built so far stays owned and is freed.
            headers.reset(extended);  // appending keeps the head of a non-empty list
        }
    }
    // Cut to whole seconds and kept at least 1: 0.5 becomes 0, then 1.
    const long timeout = std::max(1L, static_cast<long>(request.timeoutSeconds));
    // An empty proxy text switches proxies off, including the ones libcurl would read from the environment.
    const std::string proxy = proxyFor(request.url, configuration.proxies);

    CURL* handle = easy.get();
    transfer.handle = handle;
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for timeouts, which several threads running requests at
    // once require.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Credentials are not resent when a redirect leads to another host.
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
    // At under 1 byte per second for timeout seconds the transfer fails; there is no cap on total
    // duration.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    // An empty list means no host bypasses the proxy.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Sonoscribe");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &reportProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    if (transfer.maxBodyBytes) {
        // Lets libcurl refuse a body whose announced length already exceeds the limit, before any
        // byte arrives.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*transfer.maxBodyBytes));
    }

    std::array<char, CURL_ERROR_SIZE> message{};
    // The buffer must stay alive until perform returns; libcurl writes its detailed message there.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message.data());
    const CURLcode code = curl_easy_perform(handle);
    // A stored exception comes first, since the code libcurl returns then only reflects the abort
    // it caused.
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (code == CURLE_FILESIZE_EXCEEDED && transfer.maxBodyBytes) {  // refused by the announced length
        throw HTTPBodyTooLargeError(code, *transfer.maxBodyBytes);
    }
    if (code != CURLE_OK) {
        throw HTTPError(code, message[0] != '\0' ? std::string(message.data()) : curl_easy_strerror(code));
    }

    HTTPResponse response;
    long status = 0;
    char* scheme = nullptr;
    char* finalURL = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &finalURL);
    const std::string schemeText = scheme != nullptr ? scheme : "";
    // Both letter cases are accepted; for any other scheme the status stays unset.
    if (schemeText == "HTTP" || schemeText == "HTTPS" || schemeText == "http" || schemeText == "https") {
        response.statusCode = status;
    }
    response.url = finalURL != nullptr ? finalURL : request.url;
    return response;
}

}  // namespace

HTTPSession::HTTPSession(HTTPSessionConfiguration configuration)
    : configuration_(std::move(configuration)), shared_((initialiseCurlOnce(), std::make_unique<Shared>())) {}

// Defined here, where Shared is complete, so the unique_ptr can delete it.
HTTPSession::~HTTPSession() = default;

std::pair<std::string, HTTPResponse> HTTPSession::data(const HTTPRequest& request) const {
    std::string body;
    Transfer transfer;
    transfer.memory = &body;
    transfer.maxBodyBytes = request.maxBodyBytes;
    HTTPResponse response = perform(request, configuration_, shared_->handle(), transfer);
    return {std::move(body), std::move(response)};
}

std::pair<TemporaryFile, HTTPResponse> HTTPSession::download(const HTTPRequest& request,
                                                             const std::filesystem::path& folder,
                                                             const ProgressCallback& onProgress) const {
    // Named after the URL's last segment: ".../models/tiny.bin" gives "tiny.bin"; with no '/' at
    // all, npos + 1 wraps to 0 and the whole URL is used.
    TemporaryFile temporary(folder, request.url.substr(request.url.find_last_of('/') + 1));
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.path().c_str(), "wb"));
    if (!file) {
        throw std::filesystem::filesystem_error("Cannot open a temporary file", temporary.path(),
                                                std::error_code(errno, std::generic_category()));
    }
    Transfer transfer;
    transfer.file = file.get();
    transfer.onProgress = &onProgress;
    // If perform throws, the file closes through FileCloser and temporary is destroyed during
    // unwinding.
    HTTPResponse response = perform(request, configuration_, shared_->handle(), transfer);
    // fclose flushes buffered data, so a failure here can leave the body on disk incomplete.
    if (std::fclose(file.release()) != 0) {
        throw std::filesystem::filesystem_error("Cannot write a temporary file", temporary.path(),
                                                std::error_code(errno, std::generic_category()));
    }
    return {std::move(temporary), std::move(response)};
}

}  // namespace sonoscribe
