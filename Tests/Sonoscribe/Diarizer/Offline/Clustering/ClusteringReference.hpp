/*
 * Parses the shared clustering fixture JSON from the tests directory on the first call only. Later
 * calls return the same object from a function-local static.
 */
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace sonoscribe::test {

// The NumPy references of Fixtures/make_clustering_reference.py.
inline const nlohmann::json& clusteringReference() {
    static const nlohmann::json reference = [] {
        std::ifstream in(std::string(TALLOWIN_TESTS_DIR) +
                         "/Sonoscribe/Diarizer/Offline/Fixtures/clustering_reference.json");
        return nlohmann::json::parse(in);
    }();
    return reference;
}

}  // namespace sonoscribe::test
