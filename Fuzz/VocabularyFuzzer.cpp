// libFuzzer target: vocabulary and tokenizer JSON files (the CTC and transducer vocabularies, the streaming
// tokenizer's and the BPE tokenizer's) are read or refused, and what is read decodes and encodes safely.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzInput.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses the reader, so an empty input has nothing to test.
    if (size < 1) return 0;
    const std::string_view text = fuzz::text(data + 1, size - 1);
    // Byte 0 modulo 3 picks the reader, and the remaining bytes are the file. For example, a first
    // byte of 7 gives 1, the streaming tokenizer; a first byte of 0 or 3 gives the vocabulary
    // file.
    switch (data[0] % 3) {
        case 0:
            try {
                // Only AsrModelsError counts as a refusal here; any other exception escapes and is
                // reported.
                sonoscribe::VocabularyFile::read(fuzz::writeScratchFile("vocab.json", text));
            } catch (const sonoscribe::AsrModelsError&) {
            }
            break;
        case 1:
            try {
                const sonoscribe::Tokenizer tokenizer(fuzz::writeScratchFile("vocab.json", text));
                std::vector<std::int64_t> ids;
                // Every id the tokenizer knows is decoded, and -1 is added so decode also meets a
                // negative id.
                for (const auto& entry : tokenizer.idToToken()) ids.push_back(entry.first);
                ids.push_back(-1);
                tokenizer.decode(ids);
            } catch (const sonoscribe::ASRError&) {
            } catch (const nlohmann::json::exception&) {
            }
            break;
        default:
            try {
                // load takes a folder, so the input is written as bpe/tokenizer.json and its
                // parent is passed.
                const auto tokenizer = sonoscribe::BpeTokenizer::load(
                    fuzz::writeScratchFile("bpe/tokenizer.json", text).parent_path());
                // The sample text mixes ASCII, a non-ASCII Latin letter, CJK characters and
                // digits, so encoding crosses several byte lengths.
                tokenizer->encode("Hello w\u00f6rld, \u4f60\u597d 12", false, true);
            } catch (const sonoscribe::BpeTokenizer::Error&) {
            } catch (const nlohmann::json::exception&) {
            }
            break;
    }
    return 0;
}
