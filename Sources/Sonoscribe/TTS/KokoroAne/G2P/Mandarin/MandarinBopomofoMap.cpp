/*
 * Converts a pinyin syllable into Kokoro Mandarin symbols through a fixed sequence of rewrites and
 * table lookups. encode first maps whole y/w syllables to their finals and splits off the longest
 * matching initial. It then adjusts the final for apical vowels, the j/q/x spelling of ü and the
 * ui/un/iu abbreviations. Finally it looks both parts up in the two tables and appends erhua and
 * tone. The tables and the punctuation set are function-local statics, built on first use and
 * shared by every call.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <array>

namespace sonoscribe {

namespace {

// Two-letter initials first, so that "zh" is not read as "z".
constexpr std::array<std::string_view, 21> kInitialOrder{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                         "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

// Whole syllables written with y or w, to their finals.
std::string_view normalizePinyinForLookup(std::string_view base) {
    // Only exact whole syllables are rewritten: "yue" becomes "ve", while "xue" is left to the
    // j/q/x rule in encode.
    static const std::unordered_map<std::string_view, std::string_view> rewrites{
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},   {"yao", "iao"},   {"you", "iou"},   {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},      {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"},   {"wei", "uei"}, {"wan", "uan"},   {"wen", "uen"},   {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},     {"yue", "ve"},  {"yuan", "van"},  {"yun", "vn"},
    };
    const auto found = rewrites.find(base);
    return found == rewrites.end() ? base : found->second;
}

// The apical vowels: "i" after z, c, s is "ii", after zh, ch, sh, r "iii".
std::string sibilantIFix(std::string_view initial, std::string final) {
    // Only the bare final "i" changes: "si" gives "ii" and "shi" gives "iii", while "ji" and "li"
    // keep "i".
    if (final != "i") {
        return final;
    }
    if (initial == "z" || initial == "c" || initial == "s") {
        return "ii";
    }
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
        return "iii";
    }
    return final;
}

}  // namespace

const MandarinBopomofoMap::Table& MandarinBopomofoMap::initialMap() {
    static const Table table{
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"},  {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

const MandarinBopomofoMap::Table& MandarinBopomofoMap::finalMap() {
    static const Table table{
        {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},   {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"}, {"uan", "万"},  {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"}, {"vn", "云"},
    };
    return table;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string> punctuation{";", ":", ",", ".", "!", "?", "/", "—",
                                                   "…", "\"", "(", ")", "“", "”", " "};
    return punctuation;
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) {
        return std::nullopt;
    }
    const std::string_view text = normalizePinyinForLookup(syllable);
    std::string_view initial;
    for (const std::string_view candidate : kInitialOrder) {
        if (text.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    // When no initial matches, initial stays empty and the whole text is the final, as for "an" or
    // a rewritten "iou".
    std::string final = sibilantIFix(initial, std::string(text.substr(initial.size())));
    // Pinyin writes ü as u after j, q and x: "ju" gets final "v" and "xuan" gets "van".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) {
        final[0] = 'v';
    }
    std::string result;
    if (!initial.empty()) {
        // These abbreviations only appear after an initial: "gui" becomes "uei", "dun" becomes
        // "uen" and "liu" becomes "iou". "jun" already became "vn" above, so it is not caught
        // here.
        if (final == "ui") {
            final = "uei";
        } else if (final == "un") {
            final = "uen";
        } else if (final == "iu") {
            final = "iou";
        }
        result += initialMap().at(std::string(initial));
    }
    // An unknown final makes the whole syllable fail instead of emitting only the initial: "ng"
    // matches initial "n" and leaves "g", which has no symbol.
    if (!final.empty()) {
        const auto symbol = finalMap().find(final);
        if (symbol == finalMap().end()) {
            return std::nullopt;
        }
        result += symbol->second;
    }
    if (erhua) {
        result += finalMap().at("er");
    }
    // The tone is written as one ASCII digit; a tone of 0 or 6 adds nothing, and the syllable
    // still encodes.
    if (tone >= 1 && tone <= 5) {
        result += static_cast<char>('0' + tone);
    }
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace sonoscribe
