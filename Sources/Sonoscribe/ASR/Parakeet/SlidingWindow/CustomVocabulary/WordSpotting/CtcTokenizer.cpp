/*
 * Loads a BPE tokenizer from a model folder's tokenizer.json and wraps it, so vocabulary terms can
 * be encoded with and without a leading word-boundary piece. The Error factories give each failure
 * a Kind and a readable message. load checks that the file exists, then turns any loader exception
 * into initializationFailed, keeping the original exception. The overload without arguments
 * resolves the 110M variant's folder under the models base directory.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& directory) {
    return {Kind::tokenizerNotFound, "tokenizer.json not found at " + directory.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const std::filesystem::path& directory) {
    return {Kind::missingFile, "Missing required file '" + name + "' in " + directory.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception& error,
                                                             std::exception_ptr underlying) {
    return {Kind::initializationFailed, std::string("Failed to initialize HuggingFace tokenizer: ") + error.what(),
            std::move(underlying)};
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& directory) {
    std::error_code ignored;
    // The error_code overload does not throw. A filesystem error makes exists return false, so it
    // is also reported as tokenizerNotFound.
    if (!std::filesystem::exists(directory / "tokenizer.json", ignored)) {
        throw Error::tokenizerNotFound(directory);
    }
    try {
        // The constructor is private, so make_shared cannot reach it; plain new is used instead.
        return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(directory)));
    } catch (const std::exception& error) {
        // current_exception, taken inside the handler, keeps the loader's exception with its real
        // type for Error::underlying(); the message uses only what().
        throw Error::initializationFailed(error, std::current_exception());
    }
}

// Always the 110M folder, whichever variant the caller's models came from.
std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    // The per-user data folder always resolves here (it falls back to the home folder's rule), so
    // applicationSupportNotFound is never raised on this platform.
    return modelsBaseDirectory() / Repo(Repo::parakeetCtc110m).folderName();
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
    return bpeTokenizer_->encode(text, /*addSpecialTokens=*/false, /*prependWordBoundary=*/true);
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, /*addSpecialTokens=*/false, /*prependWordBoundary=*/false);
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<std::int64_t>> variants{encode(text)};
    // The bounded form always comes first; the unbounded one is added only when its ids differ, so
    // the result holds one or two lists.
    if (auto withoutBoundary = encodeWithoutBoundary(text); withoutBoundary != variants.front()) {
        variants.push_back(std::move(withoutBoundary));
    }
    return variants;
}

}  // namespace sonoscribe
