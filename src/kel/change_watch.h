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
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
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
  // others are files whose events are told apart (OthersStamp): they never make the answer true
  // nor set the watch up again, and a change of the list counts as a change of paths. Besides
  // the events about their names, the file each name leads to is watched itself for every write
  // and cut (a truncate by name included).
  // content (none when empty) is a file watched itself, for every write through any descriptor
  // (Content): the file its name leads to when the watch is set up. Like the others it never
  // makes the answer true, except when it is removed, renamed or unmounted, or when its name is
  // taken by another file (renamed over it) or removed while someone keeps it open: the watch is
  // then set up again for what the name leads to by then.
  bool MayHaveChanged(const std::vector<std::string>& paths,
                      const std::vector<std::string>& others = {}, const std::string& content = {});

  // What the watch says of the others as the last MayHaveChanged left it: two stamps are equal
  // only when the watch was relied on for the others' folders the whole time between the two
  // calls, no event named one of them, and nothing wrote to or cut the files their names led to,
  // through any descriptor or by name. Empty when the watch cannot vouch for them (no watch, a
  // folder it cannot rely on). Stores through a shared mapping of an other raise no event: a
  // user that writes its file that way leaves the stamp alone, while its writes through a
  // descriptor move it like anyone's.
  std::optional<std::uint64_t> OthersStamp() const {
    if (fd_ < 0 || !othersWatched_) return std::nullopt;
    return othersChanges_;
  }

  // What the watch says of the content as the last MayHaveChanged left it.
  struct ContentState {
    // Equal in two states only when the watch was relied on for the content the whole time
    // between them and nothing wrote to it, nor changed its attributes.
    std::uint64_t stamp = 0;
    // The file the content's name led to when the watch was set up: what the watch watches,
    // which a user compares with the file it has open.
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Empty when the watch cannot vouch for the content (no watch, no content, a missing file, a
  // file it cannot rely on, one that was removed or renamed).
  std::optional<ContentState> Content() const {
    if (fd_ < 0 || contentWd_ < 0) return std::nullopt;
    return content_;
  }

  // Spares the calling thread's calls the read of the watch while nothing happened: the kernel
  // then sends that thread SIGIO as it queues each event (before the system call that made the
  // event returns), and a call on that thread that finds no signal since the watch was last read
  // answers as an empty read would, with no system call. Calls on other threads read the watch
  // as before. Only the process's main thread can be named; on another thread, and where the
  // signal cannot be set up (SIGIO taken by someone else, a descriptor that refuses it), every
  // call reads the watch.
  void SignalCallingThread();

  // Whether the last call set up a watch it can rely on (for tests).
  bool Watching() const { return fd_ >= 0; }
  // Whether the last call read the watch (for tests).
  bool LastCallRead() const { return lastCallRead_; }

 private:
  // One watched folder and the entry names in it that count, folded to lower case: those of
  // paths_ and those of others_.
  struct Folder {
    int wd = -1;
    std::vector<std::string> names;
    std::vector<std::string> otherNames;
  };
  // Sets the watch up for paths_; false (and no descriptor) when it cannot be relied on. An other
  // it cannot rely on leaves othersWatched_ false and the watch of paths_ whole.
  bool Arm();
  // Adds the watch of the folder that holds path (or the nearest one of it that exists) and the
  // name in it that leads there; false when it cannot be relied on.
  bool WatchPath(const std::string& given, bool other);
  // Adds the watch of the file at contentPath_ itself, leaving contentWd_ at -1 when it cannot be
  // relied on.
  void WatchContent();
  // Sets up (again) the watch of the file each other's name leads to, for otherFiles_.
  void WatchOtherFiles();
  bool IsFolderWatch(int wd) const;
  void Close();
  // Whether the waiting events say anything about the watched names; drains them, counting
  // those about the others.
  bool EventsConcernNames();
  // Whether the content's name no longer leads to the file the watch holds.
  bool ContentNameLeadsElsewhere() const;
  // Has the kernel signal the thread of SignalCallingThread about every event of fd_.
  void SetUpSignal();

  std::vector<std::string> paths_;
  std::vector<std::string> others_;
  std::string contentPath_;
  // The name the content's watch was set up through (contentPath_ with '/' for '\\').
  std::string contentName_;
  std::vector<Folder> folders_;
  // The descriptor of the content's own watch; -1 while it has none.
  int contentWd_ = -1;
  // The descriptor of the own watch of each other's file, in the order of others_; -1 for a
  // missing file.
  std::vector<int> otherFiles_;
  int fd_ = -1;
  // The watch cannot be relied on for paths_: every call answers true without trying again.
  bool unreliable_ = false;
  bool othersWatched_ = false;
  // Grows at each setting up of the watch and at each event about an other (OthersStamp).
  std::uint64_t othersChanges_ = 0;
  // The stamp grows at each setting up of the watch and at each event about the content.
  ContentState content_;
  // The thread that SignalCallingThread named (its id for the kernel), whether fd_ signals it,
  // and the process's count of those signals when the watch was last read or set up.
  pthread_t signalThread_{};
  pid_t signalTid_ = 0;
  bool signalled_ = false;
  std::uint64_t seenSignals_ = 0;
  // Set when the signal was set up on a watch that was already set up: the next call reads.
  bool unreadBeforeSignal_ = false;
  bool lastCallRead_ = false;
};

}  // namespace kel
