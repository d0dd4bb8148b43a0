/*
 * Factory functions that build each error's what() message and fill the positional fields the
 * accessors read. The first string goes to text(), the second to underlying()/expected() and the
 * third to got(). textTooLong and noBucketAvailable set their numeric fields after construction,
 * because the constructor takes only strings.
 */
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonoscribe {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& fileName) {
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + fileName, fileName};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& fileName, const std::string& underlying) {
    // The underlying text is stored as the second field, which underlying() returns.
    return {Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + fileName + " (" + underlying + ")", fileName,
            underlying};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + detail, detail};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& detail) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + detail, detail};
}

StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    // For example, with tokenCount 300 and maxLength 256 the message is "Text produced 300 tokens;
    // StyleTTS2 max bucket holds 256." text() stays empty.
    StyleTTS2Error error(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                                " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) +
                                                ".");
    error.tokenCount_ = tokenCount;
    error.maxLength_ = maxLength;
    return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    const auto& buckets = StyleTTS2Constants::bucketTokenSizes;
    // The largest bucket is the last one because bucketTokenSizes is ascending; with 256 ids
    // allowed, 300 reports "max bucket = 256". Only tokenCount_ is set, so maxLength() returns 0
    // for this case.
    const std::int64_t largest = buckets.empty() ? 0 : buckets.back();
    StyleTTS2Error error(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                      " tokens (max bucket = " + std::to_string(largest) + ").");
    error.tokenCount_ = tokenCount;
    return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& detail) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + detail, detail};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    // The stage goes to text() and the underlying failure goes to underlying().
    return {Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying, stage, underlying};
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
    // The expected shape shares the second field with underlying(), so expected() and underlying()
    // return the same string.
    return {Kind::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage, expected,
            got};
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // No text fields are set, so text(), underlying() and got() are all empty.
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace sonoscribe
