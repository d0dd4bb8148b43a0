/*
 * Reads the kernel's random source through getrandom in a loop, because one call may return fewer
 * bytes than asked or be interrupted by a signal; the seed is eight such bytes.
 */
#include "Platform/Foundation/SystemRandom.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace sonoscribe {

void fillSystemRandom(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::uint64_t systemRandomSeed() {
    std::uint64_t seed = 0;
    fillSystemRandom(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

}  // namespace sonoscribe
