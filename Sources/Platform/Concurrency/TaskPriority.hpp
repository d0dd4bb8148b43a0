#pragma once

namespace sonoscribe {

// The priority a library task asks for.
enum class TaskPriority { high, medium, low, background };

// Gives the calling thread the scheduling weight of `priority`: low and background work runs at a higher nice
// value; high and medium keep the default, which an unprivileged process cannot raise.
void applyToCurrentThread(TaskPriority priority) noexcept;

}  // namespace sonoscribe
