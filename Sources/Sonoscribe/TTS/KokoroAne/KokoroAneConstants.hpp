#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonoscribe {

// The Kokoro synthesiser's fixed numbers and asset names.
struct KokoroAneConstants {
    static constexpr int sampleRate = 24000;  // Hz
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    static constexpr int maxInputTokens = 512;    // 510 phoneme characters plus bos and eos
    static constexpr int maxPhonemeLength = 510;  // characters
    static constexpr int voicePackRows = 510;
    static constexpr int voicePackCols = 256;  // 32-bit floats per row
    static constexpr int maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0F;

    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";

    // The Mandarin dictionary and HMM tables, in this sub-folder of the Mandarin repository folder.
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    // The hub repository of the Mandarin assets: that of the Kokoro stage models.
    static std::string g2pRemoteRepo();
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
    static constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
    static constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
    static constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;

    // The polyphone model, in this sub-folder of the Mandarin repository folder.
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
};

}  // namespace sonoscribe
