#pragma once

#include <filesystem>
#include <string_view>

namespace sonoscribe {

// A uniquely named, initially empty file that is removed when the object goes away, unless it was moved to
// its final place with commit(). Created in the destination's own folder, so commit() is one atomic rename.
class TemporaryFile {
public:
    // Creates "<folder>/.<stem>.partial-XXXXXX"; throws std::filesystem::filesystem_error on failure.
    TemporaryFile(const std::filesystem::path& folder, std::string_view stem);
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A name of the form this class creates, for finding what an interrupted process left behind.
    static bool isTemporaryFileName(std::string_view name);

    // Renames the file onto `destination`, replacing a file there atomically. Throws on failure and then
    // still owns (and later removes) the temporary file.
    void commit(const std::filesystem::path& destination);

private:
    void discard() noexcept;

    std::filesystem::path path_;
};

}  // namespace sonoscribe
