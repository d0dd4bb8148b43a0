#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sonoscribe {

// Fills `bytes` from the operating system's random source (getrandom). Throws std::system_error.
void fillSystemRandom(std::span<std::byte> bytes);

// 64 fresh bits from the operating system's random source, for seeding generators. Throws std::system_error.
std::uint64_t systemRandomSeed();

}  // namespace sonoscribe
