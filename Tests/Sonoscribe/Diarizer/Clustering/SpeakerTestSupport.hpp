#pragma once

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace sonoscribe::test {

// Unit vector along one axis.
inline std::vector<float> axis(std::size_t index, std::size_t size = 256) {
    std::vector<float> vector(size, 0.0f);
    vector[index] = 1.0f;
    return vector;
}

// A unit vector at `angle` radians from axis `from` towards axis `to`: its cosine distance to `from` is
// 1 - cos(angle).
inline std::vector<float> tilted(std::size_t from, std::size_t to, double angle, std::size_t size = 256) {
    std::vector<float> vector(size, 0.0f);
    vector[from] = static_cast<float>(std::cos(angle));
    vector[to] = static_cast<float>(std::sin(angle));
    return vector;
}

// The lines the library logger mirrored to standard error, each as "<LEVEL> <message>" without the time and
// category ("WARN Zero magnitude embedding detected").
inline std::vector<std::string> loggedLines(const std::string& standardError) {
    std::vector<std::string> lines;
    std::istringstream stream(standardError);
    for (std::string line; std::getline(stream, line);) {
        // "[HH:mm:ss.SSS] [LEVEL] [Sonoscribe.Category] message"
        const auto levelStart = line.find("] [");
        const auto levelEnd = line.find("] [", levelStart + 3);
        const auto messageStart = line.find("] ", levelEnd + 3);
        if (levelStart == std::string::npos || levelEnd == std::string::npos || messageStart == std::string::npos) {
            continue;
        }
        lines.push_back(line.substr(levelStart + 3, levelEnd - levelStart - 3) + " " + line.substr(messageStart + 2));
    }
    return lines;
}

}  // namespace sonoscribe::test
