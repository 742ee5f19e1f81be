// Fuzz targets whose code writes log or answer lines send standard output to /dev/null, once per
// process: those lines would flood the fuzzer's own report (an eight-minute run of the router
// target wrote 162 MB of parser lines).
#pragma once
#include <fcntl.h>
#include <unistd.h>

inline void SilenceStandardOutput() {
  static const bool done = [] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);  // standard output holds its own copy now
    }
    return true;
  }();
  (void)done;
}
