#pragma once

#include <string_view>

namespace tallowin {

// The executable's identity; stands in for the bundle information other platforms embed.
inline constexpr std::string_view kBundleName = "tallowin-engine";
inline constexpr std::string_view kBundleIdentifier = "org.tallowin.engine";
inline constexpr std::string_view kBundleVersion = "0.1.0";
inline constexpr std::string_view kBundleBuild = "1";

}  // namespace tallowin
