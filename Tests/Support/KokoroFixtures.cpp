/*
 * Writes tiny Kokoro stage bundles whose ops pass values along through simple arithmetic, along
 * with voice packs, vocabularies and Mandarin asset files, and serves them all through a fake
 * model hub. Each stage names its outputs as the next stage's inputs expect, so values can be
 * followed from token ids to audio: masked ids become durations, summed durations become frame
 * indices, and the tail spreads each frame over kKokoroSamplesPerFrame samples.
 * KokoroHubFixture::serve places one set of stage bundles under both the ANE and ANE-zh prefixes,
 * next to offset-tagged voice packs and the English copy G2P pair.
 */
#include "Support/KokoroFixtures.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/G2PCopyBundles.hpp"
#include "Support/MandarinFixtures.hpp"

namespace sonoscribe::test {

namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

const Ranges kRow = {{1, 1}, {1, -1}};
// Style vectors are [1, 128]; most stages take them as fp16, and the noise stage takes fp32.
const BundleWriter::Type kStyle16{"fp16", {1, 128}};
const BundleWriter::Type kStyle32{"fp32", {1, 128}};

void writeAlbert(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("input_ids", {"int32", {1, 4}}, kRow);
    m.rangeInput("attention_mask", {"int32", {1, 4}}, kRow);
    // bert_dur is the masked ids themselves, so each token's duration equals its id and masked
    // tokens get 0.
    m.op("mul", {{"x", "input_ids"}, {"y", "attention_mask"}}, {{"masked", {"int32", {1, -1}}}});
    m.op("cast", {{"x", "masked"}, {"dtype", m.string("fp32")}}, {{"bert_dur", {"fp32", {1, -1}}}});
    m.output("bert_dur");
    m.write(bundle);
}

void writePostAlbert(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("bert_dur", {"fp16", {1, 4}}, kRow);
    m.rangeInput("input_ids", {"int32", {1, 4}}, kRow);
    m.input("style_s", kStyle16);
    m.input("speed", {"fp16", {1}});
    m.rangeInput("attention_mask", {"int32", {1, 4}}, kRow);
    m.op("cast", {{"x", "bert_dur"}, {"dtype", m.string("fp32")}}, {{"bert_dur_32", {"fp32", {1, -1}}}});
    m.op("cast", {{"x", "speed"}, {"dtype", m.string("fp32")}}, {{"speed_32", {"fp32", {1}}}});
    // duration = bert_dur / speed in fp32, so bert_dur [3, 5] at speed 2 gives [1.5, 2.5]. d
    // repeats bert_dur, and t_en is the ids in fp16.
    m.op("real_div", {{"x", "bert_dur_32"}, {"y", "speed_32"}}, {{"duration", {"fp32", {1, -1}}}});
    m.op("identity", {{"x", "bert_dur"}}, {{"d", {"fp16", {1, -1}}}});
    m.op("cast", {{"x", "input_ids"}, {"dtype", m.string("fp16")}}, {{"t_en", {"fp16", {1, -1}}}});
    m.output("duration");
    m.output("d");
    m.output("t_en");
    m.write(bundle);
}

void writeAlignment(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("pred_dur", {"int32", {1, 4}}, kRow);
    m.rangeInput("d", {"fp16", {1, 4}}, kRow);
    m.rangeInput("t_en", {"fp16", {1, 4}}, kRow);
    // The frame count is the sum of pred_dur, and en counts frames from 0: pred_dur [2, 3] gives
    // en [0, 1, 2, 3, 4] and asr [1, 2, 3, 4, 5]. fp16 holds integers exactly only up to 2048.
    m.op("reduce_sum", {{"x", "pred_dur"}, {"keep_dims", m.boolean(false)}}, {{"total", {"int32", {}}}});
    m.op("range_1d", {{"start", m.scalar("int32", 0)}, {"end", "total"}, {"step", m.scalar("int32", 1)}},
         {{"frames", {"int32", {-1}}}});
    m.op("cast", {{"x", "frames"}, {"dtype", m.string("fp16")}}, {{"frames_16", {"fp16", {-1}}}});
    m.op("expand_dims", {{"x", "frames_16"}, {"axes", m.ints({0})}}, {{"en", {"fp16", {1, -1}}}});
    m.op("add", {{"x", "en"}, {"y", m.scalar("fp16", 1)}}, {{"asr", {"fp16", {1, -1}}}});
    m.output("en");
    m.output("asr");
    m.write(bundle);
}

void writeProsody(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("en", {"fp16", {1, 4}}, kRow);
    m.input("style_s", kStyle16);
    // F0 and N are both copies of en, so each frame's prosody values equal its index.
    m.op("identity", {{"x", "en"}}, {{"F0", {"fp16", {1, -1}}}});
    m.op("identity", {{"x", "en"}}, {{"N", {"fp16", {1, -1}}}});
    m.output("F0");
    m.output("N");
    m.write(bundle);
}

void writeNoise(const fs::path& bundle) {
    BundleWriter m;
    m.rangeInput("F0_curve", {"fp32", {1, 4}}, kRow);
    m.input("style_timbre", kStyle32);
    m.op("identity", {{"x", "F0_curve"}}, {{"x_source_0", {"fp32", {1, -1}}}});
    // x_source_1 is twice the curve, so the two sources hold different values for any nonzero
    // frame.
    m.op("mul", {{"x", "F0_curve"}, {"y", m.scalar("fp32", 2)}}, {{"x_source_1", {"fp32", {1, -1}}}});
    m.output("x_source_0");
    m.output("x_source_1");
    m.write(bundle);
}

void writeVocoder(const fs::path& bundle) {
    BundleWriter m;
    for (const char* name : {"asr", "F0_curve", "N_pred", "x_source_0", "x_source_1"}) {
        m.rangeInput(name, {"fp16", {1, 4}}, kRow);
    }
    m.input("style_timbre", kStyle16);
    // x_pre is asr unchanged, so the tail receives the frame numbers starting at 1.
    m.op("identity", {{"x", "asr"}}, {{"x_pre", {"fp16", {1, -1}}}});
    m.output("x_pre");
    m.write(bundle);
}

void writeTail(const fs::path& bundle) {
    const auto perFrame = static_cast<std::int64_t>(kKokoroSamplesPerFrame);
    BundleWriter m;
    m.rangeInput("x_pre", {"fp32", {1, 4}}, kRow);
    // Each x_pre value is repeated perFrame times. [1, n] becomes [1, n, 1], is tiled to [1, n,
    // perFrame] and is flattened, so x_pre [a, b] yields perFrame copies of a followed by perFrame
    // copies of b.
    m.op("expand_dims", {{"x", "x_pre"}, {"axes", m.ints({-1})}}, {{"column", {"fp32", {1, -1, 1}}}});
    m.op("tile", {{"x", "column"}, {"reps", m.ints({1, 1, perFrame})}}, {{"tiled", {"fp32", {1, -1, perFrame}}}});
    m.op("reshape", {{"x", "tiled"}, {"shape", m.ints({1, -1})}}, {{"audio", {"fp32", {1, -1}}}});
    m.output("audio");
    m.write(bundle);
}

}  // namespace

fs::path writeKokoroStageBundles(const fs::path& folder) {
    writeAlbert(folder / "KokoroAlbert.mlmodelc");
    writePostAlbert(folder / "KokoroPostAlbert.mlmodelc");
    writeAlignment(folder / "KokoroAlignment.mlmodelc");
    writeProsody(folder / "KokoroProsody.mlmodelc");
    writeNoise(folder / "KokoroNoise.mlmodelc");
    writeVocoder(folder / "KokoroVocoder.mlmodelc");
    writeTail(folder / "KokoroTail.mlmodelc");
    return folder;
}

std::string kokoroVoicePackFile(float offset) {
    std::string bytes;
    bytes.reserve(130560 * 4);
    // Writes 130560 float32 values, value i being i + offset, each as four bytes with the low byte
    // first. The values stay below 2^24, so float32 holds them exactly.
    for (std::uint32_t i = 0; i < 130560; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(i) + offset);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift & 0xFF));
    }
    return bytes;
}

std::string kokoroVocabJson(const std::map<std::string, int>& ids) { return nlohmann::json(ids).dump(); }

std::map<std::string, std::string> kokoroMandarinAssetFiles() {
    // Start and emission scores: 0 marks the favoured state, and -10 or -30 marks the others. 他
    // emits from state 0 and 行 from state 2.
    MandarinJiebaHmmTables hmm;
    hmm.start = {-1, -30, -30, -1};
    hmm.emit = {{"他", {0, -10, -10, -10}}, {"行", {-10, -10, 0, -10}}};
    const MandarinJiebaHmmTables::Encoded tables = hmm.encoded();
    return {
        {"assets/pinyin_single.bin",
         pinyinSinglesFile({{U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'他', {"tā"}}, {U'很', {"hěn"}},
                            {U'行', {"xíng", "háng"}}})},
        {"assets/pinyin_phrases.bin", pinyinPhrasesFile({{"你好", {"nǐ", "hǎo"}}})},
        {"assets/jieba_hmm_start.bin", tables.start},
        {"assets/jieba_hmm_trans.bin", tables.trans},
        {"assets/jieba_hmm_emit.bin", tables.emit},
        {"g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n"},
        {"g2pw/POLYPHONIC_CHARS.txt", "行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n"},
    };
}

void KokoroHubFixture::serve(tallowin::test::FakeModelHub& hub, const fs::path& scratch) const {
    const std::string repository = Repo(Repo::kokoroAne).remotePath();
    // The stage bundles are written once under scratch/stages, and each one is served under both
    // the ANE and ANE-zh prefixes, so both variants load identical stages.
    const fs::path stages = writeKokoroStageBundles(scratch / "stages");
    for (const char* variant : {"ANE", "ANE-zh"}) {
        for (const auto& bundle : fs::directory_iterator(stages)) {
            hub.addFolder(repository, std::string(variant) + "/" + bundle.path().filename().string(), bundle.path());
        }
    }
    hub.addFile(repository, "ANE/vocab.json", kokoroVocabJson(englishIds));
    // Each voice pack uses a different offset (0, 1000, 2000, 3000), so the loaded values show
    // which pack was used.
    hub.addFile(repository, "ANE/af_heart.bin", kokoroVoicePackFile(0));
    hub.addFile(repository, "ANE/am_adam.bin", kokoroVoicePackFile(1000));

    hub.addFile(repository, "ANE-zh/vocab.json", kokoroVocabJson(mandarinIds));
    hub.addFile(repository, "ANE-zh/voices/zf_001.bin", kokoroVoicePackFile(2000));
    hub.addFile(repository, "ANE-zh/voices/zf_002.bin", kokoroVoicePackFile(3000));
    // 行 is token 4: g2pW gives it label 0, ㄏㄤˊ (labels sort by their scalars).
    hub.addFolder(repository, "ANE-zh/g2pw/g2pw.mlmodelc",
                  writeG2pwBundle(scratch / "g2pw", {2, 2, 2, 2, 0}, 2));
    // The Mandarin asset paths are relative and are served under ANE-zh/.
    for (const auto& [path, content] : kokoroMandarinAssetFiles()) hub.addFile(repository, "ANE-zh/" + path, content);

    // A default EnglishCopyG2P, with copy decoding and float32 logits, is served at the repository
    // root together with a vocabulary built from englishPhonemes.
    const fs::path g2p = EnglishCopyG2P{}.write(scratch / "g2p");
    hub.addFolder(repository, "G2PEncoder.mlmodelc", g2p / "G2PEncoder.mlmodelc");
    hub.addFolder(repository, "G2PDecoder.mlmodelc", g2p / "G2PDecoder.mlmodelc");
    hub.addFile(repository, "g2p_vocab.json", englishCopyVocabularyJson(englishPhonemes));
}

std::string KokoroHubTest::failureText(const std::function<void()>& operation) {
    return tallowin::test::errorText(operation);
}

// The files the fake hub records as fetched from this fixture's repository, so a test can check
// which downloads it triggered.
std::vector<std::string> KokoroHubTest::fetched() const { return hub_.fetchedFiles(repository_); }

}  // namespace sonoscribe::test
