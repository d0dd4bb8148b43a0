/*
 * Derives each Repo's strings from its row in the repository table, found through repoRow. The
 * organisation prefix is added to the row's hub name for identity and to its root for hub
 * addresses, and the local folder is chosen by the row's folder rule. fromRawValue reverses
 * rawValue by scanning every case. The second half maps ParakeetEncoderPrecision to its text and
 * to its encoder bundle name.
 */
#include "Sonoscribe/Repo.hpp"

#include <utility>

#include "Sonoscribe/RepoTable.hpp"

namespace sonoscribe {

namespace {

constexpr std::string_view organisation = "Tindermoorlabs/";

// Drops every "-coreml" occurrence, scanning left to right and matching case-sensitively. For
// example, "silero-vad-coreml" becomes "silero-vad", while "-CoreML" stays.
std::string removingCoreml(std::string_view text) {
    constexpr std::string_view marker = "-coreml";
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        if (text.substr(position, marker.size()) == marker) {
            position += marker.size();
        } else {
            result.push_back(text[position++]);
        }
    }
    return result;
}

}  // namespace

// Linear scan that builds each case's raw value and compares exactly, including case.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (Repo repo : allCases()) {
        if (repo.rawValue() == rawValue) {
            return repo;
        }
    }
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    // An immediately invoked lambda expands indices 0 to caseCount-1 into cases in enumeration
    // order; this relies on the enumerators running from 0 without gaps.
    static constexpr std::array<Repo, caseCount> cases = []<std::size_t... index>(std::index_sequence<index...>) {
        return std::array<Repo, caseCount>{Repo(static_cast<Value>(index))...};
    }(std::make_index_sequence<caseCount>{});
    return cases;
}

std::string Repo::name() const { return std::string(repoRow(*this).name); }

std::string Repo::rawValue() const { return std::string(organisation) + name(); }

std::string Repo::remotePath() const {
    const std::string_view name = repoRow(*this).name;
    // "kokoro-82m-coreml/ANE" gives root "kokoro-82m-coreml"; with no "/", find returns npos and
    // the whole name is kept.
    return std::string(organisation) + std::string(name.substr(0, name.find('/')));
}

std::optional<std::string> Repo::subPath() const {
    const std::string_view subPath = repoRow(*this).subPath;
    if (subPath.empty()) {
        return std::nullopt;
    }
    return std::string(subPath);
}

std::string Repo::folderName() const {
    const RepoRow& row = repoRow(*this);
    // Only explicitName reads the row's folder column; the other two rules derive the folder from
    // the hub name.
    switch (row.folderRule) {
        case RepoFolderRule::stripCoreml: return removingCoreml(row.name);
        case RepoFolderRule::keepName: return std::string(row.name);
        case RepoFolderRule::explicitName: break;
    }
    return std::string(row.folder);
}

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view rawValue) {
    for (ParakeetEncoderPrecision precision : allCases()) {
        if (precision.rawValue() == rawValue) {
            return precision;
        }
    }
    return std::nullopt;
}

const std::array<ParakeetEncoderPrecision, 2>& ParakeetEncoderPrecision::allCases() {
    static const std::array<ParakeetEncoderPrecision, 2> cases{int8, int4};
    return cases;
}

// Any value other than int8 reads as int4, in both this method and encoderFileName.
std::string_view ParakeetEncoderPrecision::rawValue() const { return value_ == int8 ? "int8" : "int4"; }

std::string_view ParakeetEncoderPrecision::encoderFileName() const {
    return value_ == int8 ? "Encoder.mlmodelc" : "EncoderInt4.mlmodelc";
}

}  // namespace sonoscribe
