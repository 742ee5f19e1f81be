// What the program says about itself: the prefix of the headers it adds, its version text and
// the platform record of the build. The last two are shown in the banner, the help caption, the
// headers of scanned messages, the reports and the administration pages, and they name the
// package that the upgrade page downloads.
#pragma once
#include <string_view>

// Prefix of the headers the filter adds to scanned messages.
inline constexpr char kHeaderPrefix[] = "X-Tarnquill";

// The version text; also the name of the backup folder of an upgrade.
inline constexpr std::string_view kProgramVersion = "v2.14.2e";

// The platform record: the name shown as "Binary built for: " and the file name of the
// package built for it on the update service.
struct PlatformRecord {
  std::string_view name;
  std::string_view package_file_name;
};

#if defined(__aarch64__)
inline constexpr PlatformRecord kPlatform{"Linux arm64", "tarnquill-linuxarm64.tgz"};
#else
inline constexpr PlatformRecord kPlatform{"Linux x64", "tarnquill-linux64.tgz"};
#endif
