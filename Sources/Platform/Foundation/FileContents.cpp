/*
 * Reads a whole file into a string, and writes one through a TemporaryFile beside the target that
 * is committed only after every byte is written and the file closed.
 */
#include "Platform/Foundation/FileContents.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "Platform/Foundation/TemporaryFile.hpp"

namespace sonoscribe {

std::string readFileContents(const std::filesystem::path& path) {
    // Cleared so the reported error comes from this open; ENOENT is reported when the stream sets
    // no errno.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
    }
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reaching end of file sets eof and fail, which is expected; only bad marks a real read error.
    if (file.bad()) {
        throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    }
    return content;
}

void writeFileContents(const std::filesystem::path& path, std::string_view content) {
    TemporaryFile temporary(path.parent_path(), path.filename().string());
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    errno = 0;
    std::unique_ptr<std::FILE, Closer> file(std::fopen(temporary.path().c_str(), "wb"));
    // fclose flushes buffered bytes, so its result counts as part of the write; release hands the
    // handle to fclose so the deleter does not close it again.
    if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
        std::fclose(file.release()) != 0) {
        throw std::filesystem::filesystem_error("cannot write file", path,
                                                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    temporary.commit(path);
}

}  // namespace sonoscribe
