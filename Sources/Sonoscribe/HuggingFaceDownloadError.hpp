/*
 * Declares two exception types for hub failures: one that carries an HTTP status as the underlying
 * cause of a failed download, and one tagged by Kind. A hub error can only be built through its
 * static factories, because the constructor is private. Each factory sets the description that
 * what() returns and fills only the fields its kind uses. The other fields keep their defaults:
 * status 0, empty strings and a null pointer. Callers branch on kind() and then read the matching
 * accessor.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// A hub status outside 200 to 299, as the underlying error of a failed download.
class HTTPStatusError : public std::runtime_error {
public:
    // The description reads "HTTP error 404" for status 404.
    explicit HTTPStatusError(std::int64_t statusCode)
        : std::runtime_error("HTTP error " + std::to_string(statusCode)), statusCode_(statusCode) {}

    static constexpr const char* domain = "HTTP";
    std::int64_t statusCode() const noexcept { return statusCode_; }

private:
    std::int64_t statusCode_;
};

// The model hub's errors; what() is the description text.
class HuggingFaceDownloadError : public std::runtime_error {
public:
    enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };

    static HuggingFaceDownloadError rateLimited(std::int64_t statusCode, const std::string& message) {
        // The status and the raw message are kept apart from the description, so a handler can
        // read them without parsing what().
        HuggingFaceDownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
        error.statusCode_ = statusCode;
        error.message_ = message;
        return error;
    }
    // `underlying` must be the exception being handled or one thrown from it.
    static HuggingFaceDownloadError downloadFailed(const std::string& path, const std::exception& underlying,
                                                   std::exception_ptr underlyingPointer = nullptr) {
        HuggingFaceDownloadError error(Kind::downloadFailed,
                                       "Failed to download " + path + ": " + underlying.what());
        error.path_ = path;
        // The description already quotes underlying.what(). The pointer stays null unless one is
        // passed; when set, a handler can hand it to std::rethrow_exception to get the original
        // exception type back.
        error.underlying_ = underlyingPointer;
        return error;
    }
    static HuggingFaceDownloadError modelNotFound(const std::string& path) {
        HuggingFaceDownloadError error(Kind::modelNotFound, "Model file not found: " + path);
        error.path_ = path;
        return error;
    }
    static HuggingFaceDownloadError htmlErrorResponse(const std::string& path, const std::string& snippet) {
        HuggingFaceDownloadError error(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " +
                                                                    path + " (rate limit or server issue): " +
                                                                    snippet);
        error.path_ = path;
        // message_ holds only the snippet, so the path and the snippet can each be read alone.
        error.message_ = snippet;
        return error;
    }
    static HuggingFaceDownloadError invalidResponse() {
        // This kind carries neither a path nor a status; both accessors return their defaults.
        return HuggingFaceDownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
    }

    Kind kind() const noexcept { return kind_; }
    std::int64_t statusCode() const noexcept { return statusCode_; }  // rateLimited
    const std::string& path() const noexcept { return path_; }       // downloadFailed, modelNotFound, html
    // rateLimited: the message; htmlErrorResponse: the snippet.
    const std::string& message() const noexcept { return message_; }
    std::exception_ptr underlying() const noexcept { return underlying_; }  // downloadFailed

private:
    HuggingFaceDownloadError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
    std::int64_t statusCode_ = 0;
    std::string path_;
    std::string message_;
    std::exception_ptr underlying_;
};

}  // namespace sonoscribe
