/*
 * Manages a hidden file named after a stem plus a mkstemp suffix. The constructor creates the
 * file, closes it and keeps only its path. A non-empty path_ is what marks ownership. commit
 * renames the file onto its destination and gives up ownership. discard, run by the destructor and
 * by move assignment, removes the file while it is still owned. Moves hand the path over and clear
 * the source, so only the receiving object removes the file.
 */
#include "Platform/Foundation/TemporaryFile.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <unistd.h>

namespace sonoscribe {

TemporaryFile::TemporaryFile(const std::filesystem::path& folder, std::string_view stem) {
    // Long names are cut so the temporary name stays within the file system's name limit.
    std::string name = ".";
    name.append(stem.substr(0, 64));
    name.append(".partial-XXXXXX");
    std::string pattern = (folder / name).string();
    // mkstemp overwrites the trailing XXXXXX in place, which is why the pattern is a mutable
    // string rather than the path.
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) {
        throw std::filesystem::filesystem_error("Cannot create a temporary file", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    ::close(descriptor);
    path_ = pattern;
}

bool TemporaryFile::isTemporaryFileName(std::string_view name) {
    static constexpr std::string_view marker = ".partial-";
    constexpr std::size_t uniqueLength = 6;  // the characters mkstemp fills in
    // The shortest name accepted is 16 bytes: a dot, ".partial-" and six characters.
    // "..partial-abc123", made from an empty stem, passes.
    if (!name.starts_with('.') || name.size() < 1 + marker.size() + uniqueLength) {
        return false;
    }
    const std::string_view unique = name.substr(name.size() - uniqueLength);
    const auto isUnique = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    return name.substr(name.size() - uniqueLength - marker.size(), marker.size()) == marker &&
           std::all_of(unique.begin(), unique.end(), isUnique);
}

TemporaryFile::~TemporaryFile() { discard(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TemporaryFile::commit(const std::filesystem::path& destination) {
    std::filesystem::rename(path_, destination);
    path_.clear();
}

void TemporaryFile::discard() noexcept {
    if (!path_.empty()) {
        std::error_code ignored;
        // Errors are ignored because discard runs from the destructor and from noexcept moves; a
        // file that is already gone makes remove return false without an error.
        std::filesystem::remove(path_, ignored);
        path_.clear();
    }
}

}  // namespace sonoscribe
