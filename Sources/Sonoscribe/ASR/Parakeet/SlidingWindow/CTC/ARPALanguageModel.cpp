#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Hands out the file's lines (without their line feeds), reading 64 KiB at a time.
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& path) : path_(path) {
        // Retries the open when a signal interrupts it; any other failure leaves fd_ negative for
        // the check below.
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        struct stat status {};
        // On POSIX a directory can be opened read-only, so it is rejected here instead of failing
        // later at read.
        if (fd_ < 0 || ::fstat(fd_, &status) != 0 || S_ISDIR(status.st_mode)) {
            // Closes before throwing because the destructor does not run when a constructor
            // throws.
            close();
            throw ARPAError::cannotOpen(path);
        }
    }
    ~LineReader() { close(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line's bytes, or none after the last. Throws ARPAError when a read fails.
    std::optional<std::string> nextLine() {
        while (true) {
            // consumed_ marks where the next line starts, so lines already handed out are not
            // searched again.
            if (const std::size_t end = buffer_.find('\n', consumed_); end != std::string::npos) {
                std::string line = buffer_.substr(consumed_, end - consumed_);
                consumed_ = end + 1;
                return line;
            }
            // A final line with no trailing line feed is still returned; an empty remainder means
            // the file is done.
            if (atEnd_) {
                if (consumed_ == buffer_.size()) {
                    return std::nullopt;
                }
                std::string line = buffer_.substr(consumed_);
                buffer_.clear();
                consumed_ = 0;
                return line;
            }
            // No complete line is buffered yet, so read another chunk and search again; a
            // zero-byte read sets atEnd_.
            fill();
        }
    }

private:
    static constexpr std::size_t kChunkBytes = 65536;

    void fill() {
        // Drops the bytes already handed out, so the buffer holds only the unfinished line plus
        // the new chunk. For example, 10 kept bytes grow the buffer to 10 + 65536 before the read
        // trims it to 10 + count.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + kChunkBytes);
        ssize_t count = 0;
        do {
            count = ::read(fd_, buffer_.data() + kept, kChunkBytes);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            throw ARPAError::cannotOpen(path_);
        }
        buffer_.resize(kept + static_cast<std::size_t>(count));
        // Only a zero count ends reading; a short positive read leaves atEnd_ false so another
        // fill follows.
        atEnd_ = count == 0;
    }

    void close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);  // a closing error loses nothing of a file opened for reading
            fd_ = -1;
        }
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already handed out
    bool atEnd_ = false;
};

// A whole field read as a C-locale number ("-2.5", "-1e-3", "+1").
std::optional<float> number(std::string_view field) {
    // from_chars rejects a leading plus sign, so it is stripped first; "+1" then reads as 1.
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
    }
    float value = 0.0f;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be consumed: "1.5x" stops at "x" and is refused, as is an empty field
    // or one that held only "+".
    if (field.empty() || error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    // Runs of spaces and tabs act as one separator: "a \t b" gives two fields, and a blank line
    // gives none.
    while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
        // find_first_of returns npos for the last field, so min clamps the end to the line's size.
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        result.push_back(line.substr(at, end - at));
        at = end;
    }
    return result;
}

ARPALanguageModel::Entry entry(float logProb, const std::vector<std::string_view>& parts, std::size_t backoffAt) {
    // A missing or non-numeric backoff reads as 0, which stays 0 after the conversion below.
    const float backoff = backoffAt < parts.size() ? number(parts[backoffAt]).value_or(0.0f) : 0.0f;
    return {logProb * ARPALanguageModel::log10ToNat, backoff * ARPALanguageModel::log10ToNat};
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    const AppLogger logger("ARPALanguageModel");
    LineReader reader(file);
    ARPALanguageModel model;
    std::string section;
    while (const auto bytes = reader.nextLine()) {
        // Invalid bytes are repaired only so that the warning can print the line; the line itself
        // is skipped.
        const bool valid = UnicodeText::isValidUTF8(*bytes);
        const std::string text = valid ? *bytes : UnicodeText::validUTF8(*bytes);
        const std::string line(UnicodeText::trimmed(text, UnicodeText::isWhiteSpace));
        if (!valid) {
            logger.warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        if (line.empty() || line.starts_with("\\data\\")) {
            continue;
        }
        if (line == "\\end\\") {
            break;
        }
        // Any other backslash line becomes the current section, so lines under \3-grams: and
        // higher match neither branch below and are dropped.
        if (line.starts_with('\\')) {
            section = line;
            continue;
        }
        if (line.starts_with("ngram ")) {
            continue;
        }
        const auto parts = fields(line);
        // parts is never empty here because the trimmed line is non-empty, so front() is defined.
        const auto logProb = number(parts.front());
        if (!logProb) {
            logger.warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        if (section == "\\1-grams:" && parts.size() >= 2) {
            // A later line for the same n-gram overwrites the earlier entry.
            model.unigrams.insert_or_assign(std::string(parts[1]), entry(*logProb, parts, 2));
        } else if (section == "\\2-grams:" && parts.size() >= 3) {
            // operator[] creates the context map for parts[1] on first use; a bigram line with
            // fewer than three fields is ignored.
            model.bigrams[std::string(parts[1])].insert_or_assign(std::string(parts[2]), entry(*logProb, parts, 3));
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    // Heterogeneous lookup is not available for these maps, so the keys are made once here.
    const std::string key(word);
    float backoff = 0.0f;
    if (prev) {
        const std::string prevKey(*prev);
        if (const auto context = bigrams.find(prevKey); context != bigrams.end()) {
            if (const auto found = context->second.find(key); found != context->second.end()) {
                // A known bigram returns its own probability, with no backoff added.
                return found->second.logProb;
            }
        }
        // The backoff comes from the context word's unigram entry; an unknown context adds 0.
        if (const auto found = unigrams.find(prevKey); found != unigrams.end()) {
            backoff = found->second.backoff;
        }
    }
    const auto found = unigrams.find(key);
    // For example, an unknown word after an unknown context scores 0 + unkLogProb = -23.026.
    return backoff + (found != unigrams.end() ? found->second.logProb : unkLogProb);
}

}  // namespace sonoscribe
