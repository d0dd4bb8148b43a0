#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

namespace sonoscribe {

namespace {

// 儿 reads er2 or er5; the numeral 二 (er4) and 耳, 尔 (er3) are syllables of their own: 十二 is shi2 er4, never
// shir.
bool isErhuaSuffix(const MandarinPinyinNormalizer::Syllable& syllable) {
    return syllable.base == "er" && (syllable.tone == 2 || syllable.tone == 5);
}

}  // namespace

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) {
        return;
    }
    std::size_t i = syllables.size() - 1;
    while (i >= 1) {
        MandarinPinyinNormalizer::Syllable& host = syllables[i - 1];
        if (isErhuaSuffix(syllables[i]) && !host.base.empty() && host.base != "er") {
            host.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < 2) {
                break;
            }
            i -= 2;
        } else {
            --i;
        }
    }
}

}  // namespace sonoscribe
