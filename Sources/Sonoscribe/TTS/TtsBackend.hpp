#pragma once

namespace sonoscribe {

// The synthesis back-ends, for callers that key settings or caches by engine.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

}  // namespace sonoscribe
