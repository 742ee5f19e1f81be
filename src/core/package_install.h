// Whether the program's folder belongs to the Debian package. The package installs a marker file
// beside the programs; the Upgrade page and the upgrade installer then leave the program's files
// to the package manager, which would otherwise find files it owns replaced behind its back.
// Never throws.
#pragma once
#include <string>

// The marker's name (the packaging reads it from here, so both keep one spelling). The file holds
// a short text for the administrator who comes across it.
inline constexpr char kPackageMarkerFile[] = "tarnquill-package.txt";

// True when the base directory (ending in "/") holds the marker.
bool InstalledByPackage(const std::string& base_directory);
