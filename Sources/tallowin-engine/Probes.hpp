#pragma once

namespace tallowin {

// Diagnostic modes of the executable: they write to standard error only and end the process.
[[noreturn]] void runSystemAudioProbe();
[[noreturn]] void runOutputRouteProbe();

}  // namespace tallowin
