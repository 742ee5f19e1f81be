// Lock files between processes: open-file-description locks on the first 30 bytes of a file
// that is deleted on release. Every failure is the id 0; nothing throws or logs.
#include "kel/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kel/mutex.h"

namespace kel {

namespace {

// Bytes locked at the start of the file (the file itself stays empty).
constexpr off_t kLockedBytes = 30;

struct LockEntry {
  bool active;
  int file;
  std::string path;
};

// Append-only: a lock id is its entry's 1-based position, so ids are never reused. Guarded by
// RegistryMutex, which is never held while sleeping.
std::vector<LockEntry>& Registry() {
  static auto* registry = new std::vector<LockEntry>();
  return *registry;
}

MutexInterface& RegistryMutex() {
  static auto* mutex = new MutexInterface();
  return *mutex;
}

unsigned int global_lock_id = 0;

bool LockRange(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = kLockedBytes;
  int rc;
  do rc = fcntl(fd, F_OFD_SETLK, &range);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when fd is still the file at path. A holder deletes the file on release, so a lock taken
// on a descriptor opened just before that deletion protects a file nobody else will open again.
bool StillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  if (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int OpenLockFile(const std::string& path) {
  int fd;
  do fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

unsigned int LockFile::Acquire(const std::string& name, bool inTempDirectory, int tries,
                               int* error) {
  int ignored = 0;
  int& failure = error != nullptr ? *error : ignored;
  failure = 0;
  // The filter's own name, used exactly: the case-insensitive path layer would take a planted
  // "TARNQUILL.123.LCK" for the lock and delete it on release.
  const std::string path = (inTempDirectory ? TempPath() : std::string()) + name + ".lck";
  int fd = OpenLockFile(path);
  if (fd < 0) {
    failure = errno;
    return 0;
  }
  // A lost race with a releasing holder (see StillAtPath) is retried on the new file at once;
  // the bound only keeps a pathological directory from spinning forever.
  constexpr int kMaxReopens = 16;
  int reopens = 0;
  for (;;) {
    if (LockRange(fd, F_WRLCK)) {
      if (StillAtPath(fd, path)) {
        MutexLock lock(RegistryMutex());
        Registry().push_back({true, fd, path});
        return static_cast<unsigned int>(Registry().size());
      }
      close(fd);
      fd = -1;
      if (++reopens <= kMaxReopens) fd = OpenLockFile(path);
      if (fd < 0) {
        failure = reopens <= kMaxReopens ? errno : 0;
        return 0;
      }
      continue;
    }
    // Refused because another holder has it; any other refusal is a failure of its own.
    failure = errno == EAGAIN || errno == EACCES ? 0 : errno;
    if (tries != 0) SleepSeconds(1);
    --tries;
    if (tries <= 0) break;
  }
  close(fd);
  return 0;
}

void LockFile::Release(unsigned int id) {
  LockEntry entry;
  {
    MutexLock lock(RegistryMutex());
    if (id == 0 || id > Registry().size() || !Registry()[id - 1].active) return;
    Registry()[id - 1].active = false;
    entry = Registry()[id - 1];
  }
  // Deleted while still locked, so that nobody can lock this file after we let go of it and
  // believe it is the live one.
  unlink(entry.path.c_str());
  LockRange(entry.file, F_UNLCK);
  close(entry.file);
}

bool LockFile::AcquireGlobal(const std::string& directory, const std::string& name, int* error) {
  global_lock_id = Acquire(directory + name, false, 0, error);
  return global_lock_id != 0;
}

void LockFile::ReleaseGlobal() {
  if (global_lock_id == 0) return;
  Release(global_lock_id);
  global_lock_id = 0;
}

std::string TempPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string text = dir != nullptr && *dir != '\0' ? dir : "/tmp/";
    if (text.back() != '/') text.push_back('/');
    return text;
  }();
  return path;
}

void SleepSeconds(unsigned int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace kel
