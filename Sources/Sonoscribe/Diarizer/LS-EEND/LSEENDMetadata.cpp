#include "Sonoscribe/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/JSONFields.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"

namespace sonoscribe {

namespace {

using Integer = std::int64_t LSEENDMetadata::*;

// Every integer field with its name, in declaration order; frameDurationSeconds follows chunkSize.
const std::array<std::pair<const char*, Integer>, 15>& integerFields() {
    static const std::array<std::pair<const char*, Integer>, 15> fields{{
        {"chunkSize", &LSEENDMetadata::chunkSize},
        {"maxSpeakers", &LSEENDMetadata::maxSpeakers},
        {"sampleRate", &LSEENDMetadata::sampleRate},
        {"maxNspks", &LSEENDMetadata::maxNspks},
        {"hopLength", &LSEENDMetadata::hopLength},
        {"winLength", &LSEENDMetadata::winLength},
        {"nMels", &LSEENDMetadata::nMels},
        {"contextSize", &LSEENDMetadata::contextSize},
        {"subsampling", &LSEENDMetadata::subsampling},
        {"convDelay", &LSEENDMetadata::convDelay},
        {"nUnits", &LSEENDMetadata::nUnits},
        {"nHeads", &LSEENDMetadata::nHeads},
        {"encNLayers", &LSEENDMetadata::encNLayers},
        {"decNLayers", &LSEENDMetadata::decNLayers},
        {"convKernelSize", &LSEENDMetadata::convKernelSize},
    }};
    return fields;
}

// "enc_n_layers" → "encNLayers": the words after the first capitalised; a key without inner underscores, or
// with only leading and trailing ones, stays as it is (it may be camel case already).
std::string camelCase(const std::string& key) {
    const std::size_t first = key.find_first_not_of('_');
    if (first == std::string::npos) return key;
    const std::size_t last = key.find_last_not_of('_');
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = first; i <= last; ++i) {
        if (key[i] != '_') {
            word += key[i];
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    words.push_back(std::move(word));
    if (words.size() == 1) return key;
    std::string joined;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t c = 0; c < words[w].size(); ++c) {
            const auto ch = static_cast<unsigned char>(words[w][c]);
            joined += static_cast<char>(w > 0 && c == 0 ? std::toupper(ch) : std::tolower(ch));
        }
    }
    return key.substr(0, first) + joined + key.substr(last + 1);
}

// The double that prints as the shortest text reading back as `value` (0.1f is written 0.1).
double shortestDecimal(float value) {
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    double result = value;
    std::from_chars(text.data(), written.ptr, result);
    return result;
}

[[noreturn]] void refuse(const std::string& message) {
    throw LSEENDError::initializationFailed("Unusable LS-EEND model metadata: " + message);
}

std::string named(const char* field, std::int64_t value) {
    return std::string(field) + " (" + std::to_string(value) + ")";
}

// a × b × …, refusing a product beyond 64 bits under the given description.
std::int64_t product(std::initializer_list<std::int64_t> factors, const char* what) {
    std::int64_t result = 1;
    for (const std::int64_t factor : factors) {
        if (__builtin_mul_overflow(result, factor, &result)) refuse(std::string(what) + " overflows");
    }
    return result;
}

std::int64_t sum(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) refuse(std::string(what) + " overflows");
    return result;
}

// A row of the aligned allocator: whole tiles of 16 elements.
std::int64_t padded(std::int64_t size) { return sum(size, 15, "a padded row") / 16 * 16; }

// The arrays one stream holds, by the fields that size them; all hold floats.
MemoryBudget footprintOf(const LSEENDMetadata& m) {
    MemoryBudget footprint;
    const auto add = [&](const char* fields, std::int64_t floats) { footprint.add(fields, {floats}, 4); };
    const std::int64_t head = m.headDim();
    const std::int64_t fft = m.nFFT();
    // The recurrent state (aligned rows) and the stream's queues, twice: a snapshot copies them. The queues keep
    // room for two chunks with their contexts; the running mean holds a value a band.
    for (int copy = 0; copy < 2; ++copy) {
        add("decNLayers × maxNspks × nHeads × headDim²",
            product({m.decNLayers, m.maxNspks, m.nHeads, head, padded(head)}, "decRetKv"));
        add("encNLayers × nHeads × headDim²", product({m.encNLayers, m.nHeads, head, padded(head)}, "encRetKv"));
        add("encNLayers × convKernelSize × nUnits",
            product({m.encNLayers, m.convKernelSize, padded(m.nUnits)}, "encConvCache"));
        add("nUnits × convDelay", product({m.nUnits, padded(product({2, m.convDelay}, "cnnWindow"))}, "cnnWindow"));
        add("encNLayers", product({m.encNLayers, 16}, "encRetScale"));
        add("decNLayers", product({m.decNLayers, 16}, "decRetScale"));
        add("melFrames × nMels", product({2, m.melFrames(), m.nMels}, "the mel queue"));
        add("chunkSize × subsampling × hopLength",
            product({2, sum(product({m.chunkSize, m.subsampling, m.hopLength}, "the audio queue"), fft,
                            "the audio queue")},
                    "the audio queue"));
        add("nMels", m.nMels);
    }
    // The model's input and output arrays, the masks and one chunk's probabilities handed out.
    add("melFrames × nMels", product({m.melFrames(), m.nMels}, "the mel input"));
    add("chunkSize × maxSpeakers",
        product({m.chunkSize, sum(padded(m.maxSpeakers), m.maxSpeakers, "chunkSize × maxSpeakers")},
                "chunkSize × maxSpeakers"));
    add("chunkSize + convDelay", sum(product({2, m.chunkSize}, "the masks"), m.convDelay, "the masks"));
    // The mel front end: its filter bank (kept by band and flat) and the FFT's buffers.
    add("nMels × nFFT", product({2, m.nMels, sum(fft / 2, 1, "nFFT")}, "nMels × nFFT"));
    add("nFFT", product({9, fft}, "nFFT"));
    return footprint;
}

}  // namespace

std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t size = 1;
    while (size < winLength && size <= (std::int64_t{1} << 61)) size *= 2;
    return size;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    // Keys in file order, so that of two spellings of one field the first counts. Values are looked at where
    // they are, never copied.
    const nlohmann::ordered_json parsed = JSONDocument::parseOrdered(json, "LS-EEND model metadata \"config\"");
    std::map<std::string, const nlohmann::ordered_json*, std::less<>> fields;
    if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) fields.emplace(camelCase(key), &value);
    }
    const auto value = [&](const char* name) -> const nlohmann::ordered_json& {
        const auto found = fields.find(name);
        // Without the field, require() throws the error that names it (or what came instead of an object).
        return found != fields.end() ? *found->second : JSONFields::require(parsed, name);
    };
    LSEENDMetadata metadata;
    metadata.chunkSize = JSONFields::integerValue(value("chunkSize"), "chunkSize");
    metadata.frameDurationSeconds = JSONFields::floatValue(value("frameDurationSeconds"), "frameDurationSeconds");
    for (const auto& [name, field] : integerFields()) metadata.*field = JSONFields::integerValue(value(name), name);
    return metadata;
}

std::string LSEENDMetadata::encode() const {
    JSONFields::Object object = JSONFields::Object::object();
    for (const auto& [name, field] : integerFields()) {
        object[name] = this->*field;
        if (field == &LSEENDMetadata::chunkSize) {
            object["frameDurationSeconds"] = shortestDecimal(frameDurationSeconds);
        }
    }
    return object.dump();
}

const LSEENDMetadata& LSEENDMetadata::validated() const {
    for (const auto& [name, field] : integerFields()) {
        const bool mayBeZero = field == &LSEENDMetadata::contextSize || field == &LSEENDMetadata::convDelay;
        const std::int64_t value = this->*field;
        if (value < (mayBeZero ? 0 : 1)) refuse(named(name, value) + (mayBeZero ? " is negative" : " is below 1"));
    }
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        refuse("frameDurationSeconds (" + std::to_string(frameDurationSeconds) + ") is not a positive duration");
    }
    // The mel front end and the audio format take 32-bit sizes and rates.
    for (const auto& [name, value] : {std::pair{"sampleRate", sampleRate}, {"hopLength", hopLength},
                                      {"winLength", winLength}, {"nMels", nMels}}) {
        if (value > INT_MAX / 2) refuse(named(name, value) + " is too large");
    }
    if (nHeads > nUnits) refuse(named("nHeads", nHeads) + " exceeds " + named("nUnits", nUnits));
    const std::int64_t fft = nFFT();
    if (hopLength > fft) refuse(named("hopLength", hopLength) + " exceeds the FFT size " + std::to_string(fft));
    // Consecutive mel chunks overlap by 2 × contextSize + 1 − subsampling frames, which cannot be negative.
    const std::int64_t contexts = sum(product({2, contextSize}, "contextSize"), 1, "contextSize");
    if (contexts < subsampling) {
        refuse(named("contextSize", contextSize) + " is too short for " + named("subsampling", subsampling));
    }
    const std::int64_t frames = sum(product({chunkSize - 1, subsampling}, "chunkSize × subsampling"), contexts,
                                    "melFrames");
    product({frames, nMels}, "melFrames × nMels");
    product({chunkSize, subsampling, nMels}, "chunkSize × subsampling × nMels");
    product({chunkSize, subsampling, hopLength}, "chunkSize × subsampling × hopLength");
    sum(product({hopLength, sum(contextSize, product({convDelay, subsampling}, "convDelay × subsampling"),
                                "contextSize + convDelay × subsampling")},
                "flush samples"),
        fft, "flush samples");
    // The state and output arrays, their rows padded to whole tiles of 16 elements.
    const std::int64_t head = headDim();
    product({encNLayers, nHeads, head, padded(head)}, "encNLayers × nHeads × headDim²");
    product({decNLayers, maxNspks, nHeads, head, padded(head)}, "decNLayers × maxNspks × nHeads × headDim²");
    product({encNLayers, convKernelSize, padded(nUnits)}, "encNLayers × convKernelSize × nUnits");
    product({nUnits, padded(product({2, convDelay}, "2 × convDelay"))}, "nUnits × 2 × convDelay");
    product({chunkSize, padded(maxSpeakers)}, "chunkSize × maxSpeakers");
    if (const std::optional<std::string> excess = footprintOf(*this).excess()) refuse("its arrays " + *excess);
    return *this;
}

std::int64_t LSEENDMetadata::memoryBytes() const { return footprintOf(*this).bytes(); }

}  // namespace sonoscribe
