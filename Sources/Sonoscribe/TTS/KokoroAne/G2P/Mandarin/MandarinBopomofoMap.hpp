#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonoscribe {

// Spells pinyin syllables in the symbols of the Kokoro Mandarin voice ("v1.1-zh"): a bopomofo initial, a final
// (a bopomofo letter or, for most compound finals, one Hanzi standing for the whole final), ㄦ for erhua, and a
// tone digit.
struct MandarinBopomofoMap {
    using Table = std::unordered_map<std::string, std::string>;

    // Pinyin initial to symbol (21 rows).
    static const Table& initialMap();
    // Pinyin final to symbol (38 rows); "ii" is the apical vowel after z, c, s and "iii" the one after zh, ch, sh, r.
    static const Table& finalMap();
    // The 15 characters the vocabulary accepts besides syllables: ; : , . ! ? / — … " ( ) “ ” and the space.
    static const std::set<std::string>& allowedPunctuation();

    // "zhong", 1 gives "ㄓ中1"; "hua", 1 with erhua gives "ㄏ穵ㄦ1". A tone outside 1 to 5 writes no digit. None for an
    // empty base or a final without a symbol ("hm", "ng", non-pinyin text).
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
};

}  // namespace sonoscribe
