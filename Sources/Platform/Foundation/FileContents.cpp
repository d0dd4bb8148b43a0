#include "Platform/Foundation/FileContents.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sonoscribe {

std::string readFileContents(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
    }
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    }
    return content;
}

}  // namespace sonoscribe
