#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonoscribe {

// Turns Mandarin text into the phoneme string of the Kokoro Mandarin voice: every Chinese syllable as its bopomofo
// initial and final plus a tone digit, back to back; punctuation and spaces as characters; other text copied
// through. Numbers are read first; then words come from the custom lexicon, the phrase dictionary (longest match
// first), or the jieba segmenter over what is left; polyphonic characters may be resolved by the g2pW model;
// erhua and tone sandhi apply within each stretch of syllables that nothing else interrupts.
//
// A plain value, copied freely: the dictionary and segmenter are shared immutable tables, the g2pW model a shared
// object whose calls run one at a time.
class MandarinG2P {
public:
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Kind kind;
        std::vector<std::string> pinyin;                        // pinyin: dictionary readings
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables: a lexicon entry's
        std::string text;                                       // punctuation, literal, bopomofoOverride

        bool operator==(const Segment&) const = default;
    };
    // A character whose default reading g2pW may replace: its one-reading pinyin segment and its position.
    struct PolyphoneTarget {
        std::size_t segmentIdx;
        std::size_t charPos;
        bool operator==(const PolyphoneTarget&) const = default;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    // Without a segmenter every leftover character is a word; without g2pW every character takes its first reading.
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinPinyinDict& dict() const noexcept { return *dict_; }
    const MandarinJiebaHmm* jiebaHmm() const noexcept { return jiebaHmm_.get(); }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const noexcept { return g2pw_; }
    const MandarinCustomLexicon& customLexicon() const noexcept { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // Throws KokoroAneError::inputProcessingFailed for text that is empty after normalisation ("(empty input)") or
    // that renders nothing. A failing g2pW model is logged and its readings are left out.
    std::string phonemize(std::string_view text) const;

    // Whether any scalar lies in U+4E00 to U+9FFF or U+3400 to U+4DBF.
    static bool looksLikeHanzi(std::string_view text);

    // Full-width punctuation to ASCII (corner brackets to curved quotes), each run of white space to one space,
    // trimmed.
    static std::string normalizeText(std::string_view text);
    SegmentResult segment(const std::vector<std::string>& chars) const;
    static void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens,
                               std::vector<Segment>& segments);

private:
    std::string render(const std::vector<Segment>& segments) const;

    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
    AppLogger logger_{"MandarinG2P"};
};

}  // namespace sonoscribe
