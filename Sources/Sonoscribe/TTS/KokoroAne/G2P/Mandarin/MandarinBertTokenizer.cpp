/*
 * Turns a vocabulary file with one token per line into a token-to-id map, then into fixed-length
 * BERT inputs. load splits the file into lines and uses each line's index as its id. The
 * constructor resolves the four special-token ids once and fails if any is absent. encode uses
 * those ids to wrap a character sequence and pad it to length. The LoadError factories give each
 * failure a kind and a fixed message.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include <algorithm>
#include <system_error>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'"};
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& location) {
    return {Kind::emptyVocab, "BERT vocab at " + location.string() + " is empty"};
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string contents = readFileContents(vocabURL);
    if (!UnicodeText::isValidUTF8(contents)) {
        throw std::filesystem::filesystem_error("file is not valid UTF-8", vocabURL,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        // Every piece between line feeds is kept, empty ones included, so ids stay equal to line
        // indexes.
        const std::size_t lineFeed = contents.find('\n', start);
        lines.push_back(std::string_view(contents).substr(start, lineFeed == std::string::npos ? std::string::npos
                                                                                              : lineFeed - start));
        if (lineFeed == std::string::npos) break;
        start = lineFeed + 1;
    }
    if (lines.empty()) {
        throw LoadError::emptyVocab(vocabURL);
    }
    Vocabulary vocab;
    vocab.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view token = lines[i];
        if (token.ends_with('\r')) {
            token.remove_suffix(1);
        }
        // The empty piece after a final line feed is no line.
        if (token.empty() && i + 1 == lines.size() && i > 0) {
            // An empty file keeps its single empty piece as token 0, and the constructor then
            // fails on the missing [CLS].
            continue;
        }
        vocab[std::string(token)] = static_cast<std::int32_t>(i);
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(Vocabulary vocab) : vocab_(std::move(vocab)) {
    const auto idOf = [&](const char* token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) {
            throw LoadError::missingSpecialToken(token);
        }
        return found->second;
    };
    clsId_ = idOf("[CLS]");
    sepId_ = idOf("[SEP]");
    padId_ = idOf("[PAD]");
    unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::size_t maxLength) const {
    if (maxLength < 2) {
        throw std::invalid_argument("MandarinBertTokenizer: sequence length " + std::to_string(maxLength) +
                                    " leaves no room for [CLS] and [SEP]");
    }
    // For example, 5 characters with maxLength 4 keep 2 and encode as [CLS] c0 c1 [SEP].
    const std::size_t kept = std::min(chars.size(), maxLength - 2);
    Encoded encoded;
    encoded.inputIds.reserve(maxLength);
    encoded.tokenPositionForChar.reserve(kept);
    encoded.inputIds.push_back(clsId_);
    for (std::size_t i = 0; i < kept; ++i) {
        // Recorded before the push, so it is the index where the character's id lands: 1 for the
        // first character, because [CLS] sits at 0.
        encoded.tokenPositionForChar.push_back(encoded.inputIds.size());
        const auto found = vocab_.find(chars[i]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // The mask is set before padding, so it covers [CLS], the kept characters and [SEP]. With 2
    // characters and maxLength 8 it is 1 1 1 1 0 0 0 0, and the ids end in four [PAD].
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(maxLength, padId_);
    encoded.attentionMask.resize(maxLength, 0);
    encoded.tokenTypeIds.assign(maxLength, 0);
    return encoded;
}

}  // namespace sonoscribe
