// Lock files that keep a second process off the same resource (the per-process lock and the
// data folder's lock). Failures are reported as the lock id 0; nothing here throws or logs.
// Locks are open-file-description locks: they exclude other processes (and other opens of the
// file), not other threads that share one lock id.
#pragma once
#include <string>

namespace kel {

class LockFile {
 public:
  // Locks the first 30 bytes of name + ".lck" (in TempPath() when inTempDirectory), a path
  // taken exactly as written: lock files are the filter's own. tries = 0
  // makes one attempt; n >= 1 makes up to n attempts with a one-second pause after every
  // failure. Returns the lock id (1-based, never reused) or 0.
  // When error is given, it gets 0 when another holder has the lock (or a 0 id's other
  // cause: none), else the system's error number of what failed (the lock file cannot be made
  // or opened: a folder that cannot be written, for one).
  static unsigned int Acquire(const std::string& name, bool inTempDirectory, int tries,
                              int* error = nullptr);
  // Unlocks, closes and deletes the lock file of id; unknown or released ids are ignored.
  static void Release(unsigned int id);

  // The one global lock (the data folder's): Acquire(directory + name, false, 0).
  static bool AcquireGlobal(const std::string& directory, const std::string& name,
                            int* error = nullptr);
  static void ReleaseGlobal();
};

// The directory for temporary files: $TMPDIR or "/tmp/", always with a trailing "/".
std::string TempPath();

void SleepSeconds(unsigned int seconds);

}  // namespace kel
