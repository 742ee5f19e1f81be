// The package marker beside the programs.
#include "core/package_install.h"

#include <sys/stat.h>

bool InstalledByPackage(const std::string& base_directory) {
  // The marker is our own file: its exact path, not the case-insensitive layer of the mail
  // server's files.
  struct stat st;
  return ::stat((base_directory + kPackageMarkerFile).c_str(), &st) == 0;
}
