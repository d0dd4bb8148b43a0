#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace sonoscribe {

// One labelled span of speech, in seconds. Labels are Unicode text: canonically equivalent spellings are one label.
class DERSpeakerSegment {
public:
    DERSpeakerSegment(std::string speaker, double start, double end)
        : speaker_(std::move(speaker)), start_(start), end_(end) {}

    const std::string& speaker() const noexcept { return speaker_; }
    double start() const noexcept { return start_; }
    double end() const noexcept { return end_; }

    friend bool operator==(const DERSpeakerSegment& a, const DERSpeakerSegment& b);

private:
    std::string speaker_;
    double start_;
    double end_;
};

// A diarization error rate with its parts, in seconds of scored frames.
class DERResult {
public:
    DERResult(double der, double confusion, double falseAlarm, double miss, double totalRefSpeech,
              std::map<std::string, std::string> mapping)
        : der_(der),
          confusion_(confusion),
          falseAlarm_(falseAlarm),
          miss_(miss),
          totalRefSpeech_(totalRefSpeech),
          mapping_(std::move(mapping)) {}

    // (confusion + false alarm + miss) / reference speech, not clipped at 1; 0 without reference speech.
    double der() const noexcept { return der_; }
    double confusion() const noexcept { return confusion_; }
    double falseAlarm() const noexcept { return falseAlarm_; }
    double miss() const noexcept { return miss_; }
    // Each active reference speaker counts once per scored frame.
    double totalRefSpeech() const noexcept { return totalRefSpeech_; }
    // Hypothesis label to reference label, for the mapped hypothesis speakers only.
    const std::map<std::string, std::string>& mapping() const noexcept { return mapping_; }

private:
    double der_;
    double confusion_;
    double falseAlarm_;
    double miss_;
    double totalRefSpeech_;
    std::map<std::string, std::string> mapping_;
};

// Frame-based diarization error rate: both sides are laid on a grid of frameStep-second frames, hypothesis
// speakers are mapped one-to-one onto reference speakers to maximise co-active frames (Hungarian method), frames
// within collar / 2 of a reference boundary are not scored, and every other frame counts its missed, false-alarm
// and confused speakers. Pure and stateless.
struct DiarizationDER {
    static constexpr double maxFrames = 100'000'000;

    // Throws std::invalid_argument for a frameStep that is not positive and finite, a collar that is negative or
    // not finite, or a grid of more than 100 million frames (which an infinite time gives). Segments whose start
    // is not before their end, or that hold a NaN, mark nothing; labels are registered all the same.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);

private:
    // True for each frame that is scored.
    static std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t numFrames,
                                        double frameStep, double collar);
};

// The assignment step of DiarizationDER, exposed for its checks.
struct Hungarian {
    // The column assigned to each row of a row-major n x n cost matrix, minimising the total (potentials form,
    // 64-bit integer arithmetic; on equal reductions the lowest-numbered column wins).
    static std::vector<std::int64_t> solve(std::span<const std::int64_t> costSquare, std::size_t n);
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::DERSpeakerSegment> {
    // Canonically equivalent labels and 0.0 / -0.0 hash alike, as they compare equal.
    std::size_t operator()(const sonoscribe::DERSpeakerSegment& segment) const;
};
