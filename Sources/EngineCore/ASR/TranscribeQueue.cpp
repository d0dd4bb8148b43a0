/*
 * Names the engine's serial recognition queue after the bundle identifier with a ".transcribe"
 * suffix.
 */
#include "EngineCore/ASR/TranscribeQueue.hpp"

#include <string>

#include "EngineCore/Version.hpp"

namespace tallowin {

TranscribeQueue::TranscribeQueue() : queue_(std::string(kBundleIdentifier) + ".transcribe") {}

}  // namespace tallowin
