/*
 * Implements a lockable per-slot speaker record holding two segment lists, finalized and
 * tentative. Every accessor copies out or replaces whole values while holding lock_, so readers on
 * other threads see either the state before or after a call. Pop operations pick the tentative
 * list first, falling back to the finalized one, so popLast, popLastIf and lastSegment agree on
 * which segment is last. Snapshots copy name, index and both lists in one locked step; rollback
 * restores them without touching the id.
 */
#include "Sonoscribe/Diarizer/DiarizerSpeaker.hpp"

namespace sonoscribe {

namespace {

// Each segment contributes its own frameDurationSeconds times its length, summed in float.
float totalDuration(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const DiarizerSegment& segment : segments) total += segment.duration();
    return total;
}

std::int64_t totalLength(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const DiarizerSegment& segment : segments) total += segment.length();
    return total;
}

// The caller holds lock_; the last element is copied out before it is removed, and an empty list
// yields none.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = segments.back();
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(const UUID& id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// The clone gets a new random id, so it is a distinct speaker that starts with the snapshot's
// state.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    const std::lock_guard guard(lock_);
    return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
    const std::lock_guard guard(lock_);
    name_ = std::move(name);
}

std::int64_t DiarizerSpeaker::index() const {
    const std::lock_guard guard(lock_);
    return index_;
}

void DiarizerSpeaker::setIndex(std::int64_t index) {
    const std::lock_guard guard(lock_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    const std::lock_guard guard(lock_);
    return finalizedSegments_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    const std::lock_guard guard(lock_);
    finalizedSegments_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    const std::lock_guard guard(lock_);
    return tentativeSegments_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    const std::lock_guard guard(lock_);
    tentativeSegments_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    const std::lock_guard guard(lock_);
    // An engaged name wins even when it holds an empty string.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    const std::lock_guard guard(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(tentativeSegments_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    const std::lock_guard guard(lock_);
    // Checked in the same order as lastList, so popLast removes the segment reported here.
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    const std::lock_guard guard(lock_);
    return totalDuration(finalizedSegments_) + totalDuration(tentativeSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    const std::lock_guard guard(lock_);
    return totalDuration(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    const std::lock_guard guard(lock_);
    return totalDuration(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    const std::lock_guard guard(lock_);
    return totalLength(finalizedSegments_) + totalLength(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    const std::lock_guard guard(lock_);
    return totalLength(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    const std::lock_guard guard(lock_);
    return totalLength(tentativeSegments_);
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    const std::lock_guard guard(lock_);
    tentativeSegments_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    const std::lock_guard guard(lock_);
    finalizedSegments_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    const std::lock_guard guard(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(segment);
}

void DiarizerSpeaker::finalize() {
    const std::lock_guard guard(lock_);
    // Segments keep their own isFinalized flag; only the list they sit in changes.
    finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
    tentativeSegments_.clear();
}

void DiarizerSpeaker::reset() {
    const std::lock_guard guard(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    const std::lock_guard guard(lock_);
    // clear() keeps the allocation for refilling, whereas swapping with an empty vector releases
    // it.
    if (keepingCapacity) {
        tentativeSegments_.clear();
    } else {
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
    }
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    const std::lock_guard guard(lock_);
    return popBack(tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    const std::lock_guard guard(lock_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    const std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    const std::lock_guard guard(lock_);
    // Choosing the list and popping from it happen under one lock, so no other thread can change
    // the last segment in between.
    std::vector<DiarizerSegment>* list = lastList();
    return list ? popBack(*list) : std::nullopt;
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const SegmentPredicate& predicate) {
    const std::lock_guard guard(lock_);
    std::vector<DiarizerSegment>* list = lastList();
    // lastList returns only a non-empty list, so back() is valid here. The predicate runs while
    // lock_ is held and must not call members of this speaker, since std::mutex is not recursive.
    if (list == nullptr || !predicate(list->back())) return std::nullopt;
    return popBack(*list);
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    const std::lock_guard guard(lock_);
    // All four fields are copied under a single lock, so the snapshot is consistent.
    return {name_, index_, finalizedSegments_, tentativeSegments_};
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    const std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalizedSegments_ = snapshot.finalizedSegments;
    tentativeSegments_ = snapshot.tentativeSegments;
    // Without keepingName, a name set after the snapshot is undone, including back to none.
    if (!keepingName) name_ = snapshot.name;
}

// Callers must hold lock_, and the pointer stays meaningful only while they do.
std::vector<DiarizerSegment>* DiarizerSpeaker::lastList() {
    if (!tentativeSegments_.empty()) return &tentativeSegments_;
    if (!finalizedSegments_.empty()) return &finalizedSegments_;
    return nullptr;
}

}  // namespace sonoscribe
