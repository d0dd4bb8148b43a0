/*
 * Runs a loopback HTTP server on a background thread that answers from fixture repositories held
 * in memory, and records each request it parses. Test-thread setters fill `repos` and `scripts`
 * under the shared `mutex`. The serving thread accepts one connection at a time, parses and logs
 * the request, and then answers it. A scripted response for the exact decoded path wins over the
 * listing and file routes. A self-pipe lets the destructor interrupt any wait in the serving
 * thread. Query methods copy or count `log` under the same mutex.
 */
#include "Support/FakeModelHub.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Support/TestSupport.hpp"

namespace tallowin::test {

namespace {

// Owns one descriptor and closes it on destruction; -1 stands for none. Copying is deleted, so no
// descriptor is closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Decodes each "%XY" with two hex digits into one byte, so "a%2Fb" becomes "a/b". A '%' without
// two hex digits after it is kept as is, as in "%zz" or a trailing "%4".
std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[index + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[index + 2]))) {
            decoded.push_back(static_cast<char>(std::stoi(text.substr(index + 1, 2), nullptr, 16)));
            index += 2;
        } else {
            decoded.push_back(text[index]);
        }
    }
    return decoded;
}

// Strips the last segment: "a/b/c" gives "a/b", and "a" gives "", which listings and the ancestor
// walks treat as the repository root.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Statuses outside this table get the generic phrase "Status"; only the number in the status line
// carries meaning for them.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The setters keep `listedSize` and `listedSizeText` exclusive, since each resets the other; when
// both are empty the listing entry has no "size" key.
struct FixtureFile {
    std::string content;
    std::optional<std::int64_t> listedSize;
    std::optional<std::string> listedSizeText;  // raw JSON, in place of listedSize
};

// `directories` is a sorted set, so directory entries are listed in lexicographic order;
// `extraEntries` is keyed by the folder whose listing they join.
struct FixtureRepo {
    std::map<std::string, FixtureFile> files;
    std::set<std::string> directories;  // explicit and implied by files
    std::map<std::string, std::vector<std::string>> extraEntries;
};

// `remaining` counts down per request. A value of 0 or below never reaches zero by decrement, so
// such a script stays in front for every later request.
struct Scripted {
    FakeModelHub::Response response;
    int remaining;
};

}  // namespace

// Exact map lookup, so the caller must pass the name already lower-cased to match how `parse`
// stores it.
std::optional<std::string> FakeModelHub::Request::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
}

FakeModelHub::Response FakeModelHub::Response::withStatus(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The body starts with a newline and spaces before the doctype and is padded with 200 'x'
// characters.
FakeModelHub::Response FakeModelHub::Response::html(int status) {
    Response response;
    response.status = status;
    response.contentType = "text/html";
    response.body = "\n  <!DOCTYPE html>\n<html><head><title>Service busy</title></head><body>" +
                    std::string(200, 'x') + "</body></html>\n";
    return response;
}

// Leaves `contentType` at its default, "application/json".
FakeModelHub::Response FakeModelHub::Response::json(std::string body, int status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

class FakeModelHub::Impl {
public:
    Impl() {
        // SOCK_CLOEXEC keeps processes that tests start from inheriting the listening socket.
        listener_ = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener_->get() < 0) {
            throw std::runtime_error("fake hub: socket failed");
        }
        const int yes = 1;
        ::setsockopt(listener_->get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back into
        // `address`.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_->get(), 16) != 0 ||
            ::getsockname(listener_->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake hub: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        // Self-pipe: the destructor writes one byte that nothing ever reads. The read end stays
        // readable from then on, so every later wait in `waitReadable` and `pause` returns false.
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            throw std::runtime_error("fake hub: pipe failed");
        }
        wakeRead_ = std::make_unique<FileDescriptor>(pipeEnds[0]);
        wakeWrite_ = std::make_unique<FileDescriptor>(pipeEnds[1]);
        // The thread starts last, after every member that `serve` touches exists.
        thread_ = std::thread([this] { serve(); });
    }

    ~Impl() {
        const char byte = 0;
        // Wakes the serving thread out of any poll, so the join ends promptly even during a held
        // or slow response.
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite_->get(), &byte, 1);
        thread_.join();
    }

    int port() const { return port_; }

    std::mutex mutex;
    std::map<std::string, FixtureRepo> repos;
    std::map<std::string, std::deque<Scripted>> scripts;
    std::vector<Request> log;

private:
    // Waits until `descriptor` is readable or the hub stops; false when stopping or on timeout.
    bool waitReadable(int descriptor, int timeoutMilliseconds) const {
        // Stopping wins: if the wake pipe is readable the result is false, even when the
        // descriptor also has data.
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {wakeRead_->get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMilliseconds);
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    // Pauses for `delay`; false when the hub is stopping.
    bool pause(std::chrono::milliseconds delay) const {
        pollfd wake{wakeRead_->get(), POLLIN, 0};
        // poll returns 0 only on timeout, which gives true. A readable wake pipe, or a poll error
        // such as EINTR, gives false.
        return ::poll(&wake, 1, static_cast<int>(delay.count())) == 0;
    }

    void serve() {
        // Serves each connection to completion before accepting the next, so a held response
        // blocks all other clients.
        while (waitReadable(listener_->get(), -1)) {
            // The connection closes at the end of each iteration, which is how the body ends under
            // "Connection: close".
            FileDescriptor connection(::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() >= 0) {
                handle(connection.get());
            }
        }
    }

    static bool sendAll(int descriptor, const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of SIGPIPE
            // in the test process. Partial sends advance `data`, and EINTR retries.
            const ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void handle(int connection) {
        std::string received;
        // Reads until the blank line after the headers or until 64 KiB have arrived; any request
        // body is ignored. Five idle seconds, a stop or a closed peer drops the connection without
        // a reply.
        while (received.find("\r\n\r\n") == std::string::npos && received.size() < 65536) {
            if (!waitReadable(connection, 5000)) {
                return;
            }
            char buffer[4096];
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
        const std::optional<Request> request = parse(received);
        if (!request) {
            return;
        }
        const Response response = answer(*request);
        // Polls the future every 5 ms instead of blocking on it, so the stop pipe can still end
        // the wait.
        if (response.heldUntil.valid()) {
            while (response.heldUntil.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (!pause(std::chrono::milliseconds(5))) {
                    return;
                }
            }
        }
        // For example, a 1000-byte body with `truncateAfter` 100 announces Content-Length 1000 but
        // sends 100 bytes. A `truncateAfter` larger than the body is clamped to the body size.
        const std::size_t bodyBytes = std::min(response.body.size(), response.truncateAfter.value_or(response.body.size()));
        const std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) +
                                 "\r\nContent-Type: " + response.contentType +
                                 "\r\nContent-Length: " + std::to_string(response.body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        if (!sendAll(connection, head.data(), head.size())) {
            return;
        }
        // HEAD gets the same headers, including the full Content-Length, and no body.
        if (request->method == "HEAD") {
            return;
        }
        if (response.chunkDelay.count() > 0) {
            // A `chunkSize` of 0 is treated as 1, so the loop always advances. For example, 10
            // bytes with chunk 4 send 4, 4 and 2, each after one `chunkDelay`.
            const std::size_t chunk = std::max<std::size_t>(response.chunkSize, 1);
            for (std::size_t offset = 0; offset < bodyBytes; offset += chunk) {
                if (!pause(response.chunkDelay) ||
                    !sendAll(connection, response.body.data() + offset, std::min(chunk, bodyBytes - offset))) {
                    return;
                }
            }
        } else {
            // The result is not checked, since the connection closes right after either way.
            sendAll(connection, response.body.data(), bodyBytes);
        }
    }

    std::optional<Request> parse(const std::string& text) {
        // "GET /a%20b?x=1 HTTP/1.1" gives method "GET", target "/a%20b?x=1" and path "/a b",
        // because the query is cut before decoding.
        const std::size_t lineEnd = text.find("\r\n");
        const std::string line = text.substr(0, lineEnd);
        const std::size_t firstSpace = line.find(' ');
        const std::size_t secondSpace = line.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
            return std::nullopt;
        }
        Request request;
        request.method = line.substr(0, firstSpace);
        request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        request.path = percentDecoded(request.target.substr(0, request.target.find('?')));
        std::size_t position = lineEnd + 2;
        while (position < text.size()) {
            const std::size_t end = text.find("\r\n", position);
            // The empty line that ends the headers stops the scan.
            if (end == std::string::npos || end == position) {
                break;
            }
            const std::string header = text.substr(position, end - position);
            const std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                // Only leading spaces are trimmed from a value. A repeated header name keeps its
                // last value.
                const std::size_t valueStart = header.find_first_not_of(' ', colon + 1);
                request.headers[name] = valueStart == std::string::npos ? std::string() : header.substr(valueStart);
            }
            position = end + 2;
        }
        // Logging happens before `answer`, so scripted and 404 requests are counted too.
        const std::lock_guard lock(mutex);
        log.push_back(request);
        return request;
    }

    Response answer(const Request& request) {
        const std::lock_guard lock(mutex);
        // Scripts for a path take precedence over both routes and match only the exact decoded
        // path.
        if (auto found = scripts.find(request.path); found != scripts.end() && !found->second.empty()) {
            Scripted& next = found->second.front();
            Response response = next.response;
            // With `times` 2, two requests get this response and the entry is popped; the next
            // request falls through to the next script or to the route.
            if (next.remaining > 0 && --next.remaining == 0) {
                found->second.pop_front();
            }
            return response;
        }
        constexpr std::string_view apiPrefix = "/api/models/";
        if (request.path.starts_with(apiPrefix)) {
            return listing(request.path.substr(apiPrefix.size()));
        }
        // Drops the leading '/' so `file` sees "<org>/<name>/resolve/main/<path>".
        return file(request.path.substr(1));
    }

    // "<org>/<name>/tree/main[/<folder>]"
    Response listing(const std::string& rest) {
        // `repoEnd` is the second slash: "org/name/tree/main/sub" gives 8, so the repository is
        // "org/name" and the folder is "sub".
        const std::size_t repoEnd = rest.find('/', rest.find('/') + 1);
        constexpr std::string_view tree = "/tree/main";
        if (repoEnd == std::string::npos || rest.compare(repoEnd, tree.size(), tree) != 0) {
            return Response::withStatus(404);
        }
        std::string folder = rest.substr(repoEnd + tree.size());
        if (folder.starts_with("/")) {
            folder.erase(0, 1);
        }
        const auto repo = repos.find(rest.substr(0, repoEnd));
        // The root folder "" always exists for a known repository; an unknown subfolder returns
        // 404 with a JSON error body.
        if (repo == repos.end() || (!folder.empty() && !repo->second.directories.contains(folder))) {
            return Response::withStatus(404, "{\"error\":\"Entry not found\"}");
        }
        // The array is assembled as text rather than as a json value, so that raw entries and raw
        // size values are spliced in unparsed.
        std::string text = "[";
        const auto append = [&](const std::string& object) {
            text += (text.size() > 1 ? "," : "") + object;
        };
        // Directories come first, then files in map order, then the extra entries for this folder.
        for (const std::string& directory : repo->second.directories) {
            if (parentOf(directory) == folder) {
                append(nlohmann::json{{"type", "directory"}, {"path", directory}, {"size", 0}, {"oid", "d"}}.dump());
            }
        }
        for (const auto& [path, file] : repo->second.files) {
            if (parentOf(path) == folder) {
                nlohmann::json object{{"type", "file"}, {"path", path}, {"oid", "f"}};
                if (file.listedSize) {
                    object["size"] = *file.listedSize;
                }
                // Shadows the outer `text`. The raw size goes just before the object's closing
                // brace, so `{"oid":"f",...}` becomes `{"oid":"f",...,"size":1e30}`.
                std::string text = object.dump();
                if (file.listedSizeText) {
                    text.insert(text.size() - 1, ",\"size\":" + *file.listedSizeText);
                }
                append(text);
            }
        }
        if (const auto extra = repo->second.extraEntries.find(folder); extra != repo->second.extraEntries.end()) {
            for (const std::string& object : extra->second) {
                append(object);
            }
        }
        return Response::json(text + "]");
    }

    // "<org>/<name>/resolve/main/<path>"
    Response file(const std::string& rest) {
        // "org/name/resolve/main/dir/f.bin" gives the repository "org/name" and the file key
        // "dir/f.bin".
        const std::size_t repoEnd = rest.find('/', rest.find('/') + 1);
        constexpr std::string_view resolve = "/resolve/main/";
        if (repoEnd == std::string::npos || rest.compare(repoEnd, resolve.size(), resolve) != 0) {
            return Response::withStatus(404);
        }
        const auto repo = repos.find(rest.substr(0, repoEnd));
        if (repo == repos.end()) {
            return Response::withStatus(404);
        }
        const auto found = repo->second.files.find(rest.substr(repoEnd + resolve.size()));
        if (found == repo->second.files.end()) {
            // This plain-text body keeps the default "application/json" content type.
            return Response::withStatus(404, "Entry not found");
        }
        Response response;
        response.contentType = "application/octet-stream";
        response.body = found->second.content;
        return response;
    }

    std::unique_ptr<FileDescriptor> listener_;
    std::unique_ptr<FileDescriptor> wakeRead_;
    std::unique_ptr<FileDescriptor> wakeWrite_;
    int port_ = 0;
    std::thread thread_;
};

FakeModelHub::FakeModelHub() : impl_(std::make_unique<Impl>()) {}

FakeModelHub::~FakeModelHub() = default;

std::string FakeModelHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }

// The listed size starts as the content's size, and an existing file at `path` is replaced. For
// "a/b/c.txt", the folders "a/b" and "a" are recorded.
void FakeModelHub::addFile(const std::string& repo, const std::string& path, std::string content) {
    const std::lock_guard lock(impl_->mutex);
    FixtureRepo& fixture = impl_->repos[repo];
    const auto size = static_cast<std::int64_t>(content.size());
    fixture.files[path] = FixtureFile{std::move(content), size};
    for (std::string parent = parentOf(path); !parent.empty(); parent = parentOf(parent)) {
        fixture.directories.insert(parent);
    }
}

// Records the folder and each ancestor; an empty `path` records nothing beyond creating the
// repository.
void FakeModelHub::addDirectory(const std::string& repo, const std::string& path) {
    const std::lock_guard lock(impl_->mutex);
    FixtureRepo& fixture = impl_->repos[repo];
    for (std::string folder = path; !folder.empty(); folder = parentOf(folder)) {
        fixture.directories.insert(folder);
    }
}

// Locks once per file through `addFile`. `generic_string` makes the relative path use '/' on every
// platform.
void FakeModelHub::addFolder(const std::string& repo, const std::string& path, const std::filesystem::path& localFolder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(localFolder)) {
        if (entry.is_regular_file()) {
            const std::string relative = std::filesystem::relative(entry.path(), localFolder).generic_string();
            addFile(repo, path.empty() ? relative : path + "/" + relative, readFile(entry.path()));
        }
    }
}

void FakeModelHub::setListedSize(const std::string& repo, const std::string& path, std::optional<std::int64_t> size) {
    const std::lock_guard lock(impl_->mutex);
    // `repos[repo]` creates an empty repository if none exists, and `at` then throws
    // std::out_of_range for a file never added.
    FixtureFile& file = impl_->repos[repo].files.at(path);
    file.listedSize = size;
    file.listedSizeText.reset();
}

void FakeModelHub::setListedSize(const std::string& repo, const std::string& path, std::string rawJsonValue) {
    const std::lock_guard lock(impl_->mutex);
    FixtureFile& file = impl_->repos[repo].files.at(path);
    file.listedSize.reset();
    file.listedSizeText = std::move(rawJsonValue);
}

void FakeModelHub::addListingEntry(const std::string& repo, const std::string& folder, std::string rawJsonObject) {
    const std::lock_guard lock(impl_->mutex);
    impl_->repos[repo].extraEntries[folder].push_back(std::move(rawJsonObject));
}

// Appends to the path's queue, so several scripts for one path play in the order they were given.
void FakeModelHub::script(const std::string& path, Response response, int times) {
    const std::lock_guard lock(impl_->mutex);
    impl_->scripts[path].push_back(Scripted{std::move(response), times});
}

std::string FakeModelHub::listingPath(const std::string& repo, const std::string& folder) {
    return "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

std::string FakeModelHub::filePath(const std::string& repo, const std::string& path) {
    return "/" + repo + "/resolve/main/" + path;
}

// Returns a copy taken under the lock, so the caller may iterate it while requests keep arriving.
std::vector<FakeModelHub::Request> FakeModelHub::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Compares the decoded path exactly and counts every method, HEAD included.
std::size_t FakeModelHub::requestCount(const std::string& path) const {
    const std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) { return r.path == path; }));
}

std::size_t FakeModelHub::fileRequestCount() const {
    const std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [](const Request& r) {
        // Matches the route text anywhere in the path, across all repositories.
        return r.path.find("/resolve/main/") != std::string::npos;
    }));
}

// Works on the snapshot from `requests()`, so it takes no lock itself.
// "/org/name/resolve/main/a/b.bin" yields "a/b.bin".
std::vector<std::string> FakeModelHub::fetchedFiles(const std::string& repo) const {
    const std::string prefix = filePath(repo, "");
    std::vector<std::string> paths;
    for (const Request& request : requests()) {
        if (request.path.starts_with(prefix)) paths.push_back(request.path.substr(prefix.size()));
    }
    return paths;
}

// Only the log is cleared; fixtures and pending scripts stay.
void FakeModelHub::clearRequests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Each variable is held by a ScopedEnvironment in `variables_`, so destroying this object restores
// all of them. The token and proxy variables are unset before REGISTRY_URL is set, and
// XDG_DATA_HOME is set only for a non-empty `dataHome`.
HubEnvironment::HubEnvironment(const FakeModelHub& hub, const std::filesystem::path& dataHome) {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "https_proxy",
                             "http_proxy", "MODEL_REGISTRY_URL"}) {
        variables_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
    variables_.push_back(std::make_unique<ScopedEnvironment>("REGISTRY_URL", hub.baseURL().c_str()));
    if (!dataHome.empty()) {
        variables_.push_back(std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", dataHome.c_str()));
    }
}

}  // namespace tallowin::test
