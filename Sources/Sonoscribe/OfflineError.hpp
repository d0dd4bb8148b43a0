/*
 * Exception for the library's offline mode, with two kinds. It can be built only through its
 * static factories, each of which composes the what() text and fills only the fields that belong
 * to its kind; the fields of the other kind stay empty.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sonoscribe {

// Refusals of the library's offline mode; what() is the description text.
class OfflineError : public std::runtime_error {
public:
    enum class Kind { networkDisabled, modelMissing };

    static OfflineError networkDisabled(const std::string& operation) {
        OfflineError error(Kind::networkDisabled, "Sonoscribe offline mode: " + operation + " blocked");
        error.operation_ = operation;
        return error;
    }
    // `repo` is the repository's folder name.
    static OfflineError modelMissing(const std::string& repo, std::vector<std::string> missing) {
        // Joins the names with ", ", so {"A", "B"} gives "A, B". An empty list leaves the
        // description ending in ": ".
        std::string joined;
        for (std::size_t index = 0; index < missing.size(); ++index) {
            joined += (index == 0 ? "" : ", ") + missing[index];
        }
        OfflineError error(Kind::modelMissing,
                           "Sonoscribe offline mode: required models missing for " + repo + ": " + joined);
        error.repo_ = repo;
        error.missing_ = std::move(missing);
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& operation() const noexcept { return operation_; }
    const std::string& repo() const noexcept { return repo_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }

private:
    // Private, so the factories are the only way to build one; the kind is fixed here and never
    // changes.
    OfflineError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
    std::string operation_;
    std::string repo_;
    std::vector<std::string> missing_;
};

}  // namespace sonoscribe
