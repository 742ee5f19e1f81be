// A watch over a few files that tells, without a look at each file, that none of them can have
// changed since it was last asked: one inotify descriptor watches the folders that hold them,
// and a read of it that finds nothing about their names is the whole cost of a quiet check.
// Where that cannot be trusted (no inotify, a network or unknown file system, a symbolic link,
// a folder found under another spelling) it answers "may have changed" every time, and the
// caller looks at its files as it would without a watch. The folders above a watched folder are
// taken as they stand. A file written in place is seen when its writer closes it: a writer that
// keeps a watched file open is seen at its close (or at a rename, removal or change of its
// attributes), not at each write. Not thread-safe: its user calls it under a lock of its own.
// Never throws.
#pragma once
#include <string>
#include <vector>

namespace kel {

class ChangeWatch {
 public:
  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // False only when none of the files at paths (as the caller hands them to ResolvePath) can
  // have been made, changed, replaced or removed since the last call that returned true for the
  // same paths. The first call, a call with other paths and the call after any event about one
  // of the names return true; the watch is then set up again before the caller looks, so that
  // nothing done after the look is missed.
  bool MayHaveChanged(const std::vector<std::string>& paths);

  // Whether the last call set up a watch it can rely on (for tests).
  bool Watching() const { return fd_ >= 0; }

 private:
  // One watched folder and the entry names in it that count, folded to lower case.
  struct Folder {
    int wd = -1;
    std::vector<std::string> names;
  };
  // Sets the watch up for paths_; false (and no descriptor) when it cannot be relied on.
  bool Arm();
  void Close();
  // Whether the waiting events say anything about the watched names; drains them.
  bool EventsConcernNames();

  std::vector<std::string> paths_;
  std::vector<Folder> folders_;
  int fd_ = -1;
  // The watch cannot be relied on for paths_: every call answers true without trying again.
  bool unreliable_ = false;
};

}  // namespace kel
