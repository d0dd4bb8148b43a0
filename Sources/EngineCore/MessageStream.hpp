#pragma once

#include "EngineCore/IPC/Messages.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"

namespace tallowin {

// The controller's unbounded, in-order stream of host messages: one producer yields without ever blocking,
// one consumer takes them in order. Finishing lets the consumer drain what was yielded, then see the end;
// messages yielded after the finish are refused.
using MessageStream = sonoscribe::BlockingStream<CoreMessage>;

}  // namespace tallowin
