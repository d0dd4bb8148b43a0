/*
 * Gives the fuzz targets one scratch folder, made on first use by a function-local static, and
 * writes each input there under a fixed name.
 */
#include "FuzzInput.hpp"

#include "Support/TestSupport.hpp"

namespace fuzz {

const std::filesystem::path& scratchFolder() {
    static const tallowin::test::TemporaryDirectory scratch;
    return scratch.path();
}

std::filesystem::path writeScratchFile(const std::string& name, std::string_view bytes) {
    const std::filesystem::path path = scratchFolder() / name;
    tallowin::test::writeFile(path, std::string(bytes));
    return path;
}

}  // namespace fuzz
