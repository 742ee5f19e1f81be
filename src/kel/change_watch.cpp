#include "kel/change_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kel/path.h"
#include "kel/strings.h"

namespace kel {

namespace {

// What happens to an entry of a watched folder that can change a file's stamp, its content or
// which file its name stands for; and to the folder itself. A write in place counts when its
// writer closes the file, when the file is whole, not at each write: a file that its writer keeps
// open and writes again and again (the scan's crash record lives beside the settings) would
// otherwise raise an event for every write, which costs the writer and the next check alike.
constexpr std::uint32_t kEntryEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// What happens to the content file itself: a write through any descriptor (raised before the write
// returns), a change of its attributes; and what ends its watch.
constexpr std::uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB;
constexpr std::uint32_t kContentLostEvents =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// What happens to an other file itself: a write or a cut through any descriptor or by its name
// (truncate), raised before the call returns. Writes through a shared mapping raise none.
constexpr std::uint32_t kOtherFileEvents = IN_MODIFY;
// Events after which the watch no longer sees everything.
constexpr std::uint32_t kLostEvents = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | kFolderEvents;

// Events are read in one go; a read that leaves this much room took every waiting event.
constexpr std::size_t kEventBuffer = 16384;
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// File systems whose inotify events cover every change: local ones. On a network file system
// another machine's writes bring no event, so the watch is not relied on there.
bool IsLocalFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

// SIGIO signals of the watches, counted by the handler: a watch that sees the count where it was
// at its last read has had no event since.
std::atomic<std::uint64_t> g_signals{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
// Whether the handler is in place: SIGIO was left to its default (which ends the process) before.
bool g_handled = false;
std::once_flag g_installed;

void OnSignal(int /*signal*/) { g_signals.fetch_add(1, std::memory_order_relaxed); }

void InstallHandler() {
  struct sigaction current {};
  if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO) != 0)
    return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Whatever the thread was waiting in goes on waiting.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  g_handled = ::sigaction(SIGIO, &action, nullptr) == 0;
}

std::string LowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerChar(c);
  return lower;
}

// The folder part of a path ("." for a bare name, "/" for one at the root) and its last
// component.
void SplitLast(std::string_view path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view before = slash == std::string_view::npos ? std::string_view(".")
                                  : slash == 0                    ? std::string_view("/")
                                                                  : path.substr(0, slash);
  name.assign(last.data(), last.size());
  folder.assign(before.data(), before.size());
}

}  // namespace

ChangeWatch::~ChangeWatch() { Close(); }

void ChangeWatch::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folders_.clear();
  otherFiles_.clear();
  contentWd_ = -1;
  signalled_ = false;
}

bool ChangeWatch::MayHaveChanged(const std::vector<std::string>& paths,
                                 const std::vector<std::string>& others,
                                 const std::string& content) {
  if (paths != paths_ || others != others_ || content != contentPath_) {
    paths_ = paths;
    others_ = others;
    contentPath_ = content;
    Close();
    unreliable_ = false;
  }
  lastCallRead_ = false;
  if (unreliable_) return true;
  if (fd_ >= 0) {
    // The kernel signals every event to this thread before the call that made it returns: with
    // no signal since the last read, the read would find nothing.
    if (signalled_ && !unreadBeforeSignal_ &&
        ::pthread_equal(::pthread_self(), signalThread_) != 0 &&
        g_signals.load(std::memory_order_acquire) == seenSignals_)
      return false;
    lastCallRead_ = true;
    if (!EventsConcernNames()) return false;
  }
  Close();
  unreliable_ = !Arm();
  if (unreliable_) Close();
  return true;
}

bool ChangeWatch::Arm() {
  // Whatever happened to the others before this point is unknown: the stamp moves on.
  ++othersChanges_;
  othersWatched_ = false;
  ++content_.stamp;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  // Before any watch is added, so that every event is signalled.
  SetUpSignal();
  for (const std::string& given : paths_) {
    if (!WatchPath(given, false)) return false;
  }
  othersWatched_ = std::all_of(others_.begin(), others_.end(),
                               [this](const std::string& given) { return WatchPath(given, true); });
  otherFiles_.assign(others_.size(), -1);
  if (othersWatched_) WatchOtherFiles();
  // The content's watch comes last: a content file that lies in a watched folder gets a watch of
  // its own, which the folder's does not replace.
  if (!contentPath_.empty()) WatchContent();
  return true;
}

void ChangeWatch::WatchContent() {
  std::string path = contentPath_;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || ResolvePath(path) != path) return;
  // The file is looked at before and after the watch is added: the same file both times is the
  // file the watch holds, unless the name was turned away and back in between.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
  struct statfs system {};
  if (::statfs(path.c_str(), &system) != 0 || !IsLocalFileSystem(system.f_type)) return;
  const int wd =
      ::inotify_add_watch(fd_, path.c_str(), kContentEvents | kContentLostEvents | IN_DONT_FOLLOW);
  if (wd < 0) return;
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return;
  }
  content_.device = after.st_dev;
  content_.inode = after.st_ino;
  contentName_ = path;
  contentWd_ = wd;
}

bool ChangeWatch::WatchPath(const std::string& given, bool other) {
  std::string path = given;
  std::replace(path.begin(), path.end(), '\\', '/');
  // A path found under another spelling, or through a link, changes where no watched folder
  // sees it.
  if (path.empty() || ResolvePath(path) != path) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
  // The nearest folder of the path that exists, and the name in it that leads to the file:
  // a missing file or folder comes to life there.
  std::string folder, name;
  SplitLast(path, folder, name);
  while (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT || folder == "." || folder == "/") return false;
    const std::string child = folder;
    SplitLast(child, folder, name);
  }
  if (!S_ISDIR(info.st_mode) || name.empty() || name == "." || name == "..") return false;
  struct statfs system {};
  if (::statfs(folder.c_str(), &system) != 0 || !IsLocalFileSystem(system.f_type)) return false;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                     kEntryEvents | kFolderEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  auto it =
      std::find_if(folders_.begin(), folders_.end(), [wd](const Folder& f) { return f.wd == wd; });
  if (it == folders_.end()) it = folders_.insert(folders_.end(), Folder{wd, {}, {}});
  (other ? it->otherNames : it->names).push_back(LowerCopy(name));
  return true;
}

void ChangeWatch::WatchOtherFiles() {
  for (std::size_t i = 0; i < others_.size(); ++i) {
    std::string path = others_[i];
    std::replace(path.begin(), path.end(), '\\', '/');
    // The file the name leads to now (none while it is missing: its making is an event of the
    // folder, after which this runs again). Added to what the inode's watch already holds, in
    // case it is the content's file too.
    const int wd =
        ::inotify_add_watch(fd_, path.c_str(), kOtherFileEvents | IN_DONT_FOLLOW | IN_MASK_ADD);
    const int old = otherFiles_[i];
    // The file the name led to before is no longer an other's; its watch goes, unless it is
    // the content's or another other's.
    if (old >= 0 && old != wd && old != contentWd_ &&
        std::count(otherFiles_.begin(), otherFiles_.end(), old) == 1) {
      ::inotify_rm_watch(fd_, old);
    }
    otherFiles_[i] = wd;
  }
}

void ChangeWatch::SignalCallingThread() {
  // Only the main thread, whose id lasts as long as the process: a thread that ended would leave
  // the kernel signalling an id that another thread, or another process, may take next.
  if (::gettid() != ::getpid()) return;
  std::call_once(g_installed, InstallHandler);
  if (!g_handled) return;
  signalThread_ = ::pthread_self();
  signalTid_ = ::gettid();
  if (fd_ < 0) return;
  SetUpSignal();
  // Events queued before the signal was set up brought none: the next call reads them.
  unreadBeforeSignal_ = true;
}

void ChangeWatch::SetUpSignal() {
  signalled_ = false;
  if (signalTid_ == 0) return;
  const f_owner_ex owner{F_OWNER_TID, signalTid_};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (::fcntl(fd_, F_SETOWN_EX, &owner) != 0 || flags < 0 ||
      ::fcntl(fd_, F_SETFL, flags | O_ASYNC) != 0)
    return;
  seenSignals_ = g_signals.load(std::memory_order_acquire);
  signalled_ = true;
}

bool ChangeWatch::ContentNameLeadsElsewhere() const {
  struct stat info {};
  return ::lstat(contentName_.c_str(), &info) != 0 || info.st_dev != content_.device ||
         info.st_ino != content_.inode;
}

bool ChangeWatch::EventsConcernNames() {
  alignas(inotify_event) char buffer[kEventBuffer];
  // A file that someone keeps open (SQLite keeps its database open) is not freed when another
  // file is renamed over its name or the name is removed: its watch then hears only that its
  // link count changed. After such an event the name is looked at once.
  bool look_at_name = false;
  // An event about an other's name: its file's own watch is set up again for what the name
  // leads to now.
  bool rewatch_others = false;
  // Once every waiting event is taken: whether the content's name leads elsewhere now.
  const auto settle = [&] {
    if (look_at_name && ContentNameLeadsElsewhere()) return true;
    if (rewatch_others) WatchOtherFiles();
    return false;
  };
  // Taken before the read: a signal counted after it may be for an event the read already took,
  // which costs one more read that finds nothing, never a missed event.
  seenSignals_ = g_signals.load(std::memory_order_acquire);
  unreadBeforeSignal_ = false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
    if (got < 0) return settle();
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) return true;
      const bool other_file =
          std::find(otherFiles_.begin(), otherFiles_.end(), event.wd) != otherFiles_.end();
      // Written or cut, by name or through any descriptor.
      if (other_file) ++othersChanges_;
      if (contentWd_ >= 0 && event.wd == contentWd_) {
        ++content_.stamp;
        // The name may lead elsewhere now: the watch is set up again for it.
        if ((event.mask & kContentLostEvents) != 0) return true;
        if ((event.mask & IN_ATTRIB) != 0) look_at_name = true;
        at += sizeof event + event.len;
        continue;
      }
      if (other_file || !IsFolderWatch(event.wd)) {
        // An other file's own watch, or one that was set up for a file its name no longer
        // leads to: its end (the file freed) costs nothing, since a new file under the name
        // comes with an event of the folder.
        if (other_file && (event.mask & IN_IGNORED) != 0)
          std::replace(otherFiles_.begin(), otherFiles_.end(), event.wd, -1);
        at += sizeof event + event.len;
        continue;
      }
      if ((event.mask & kLostEvents) != 0) return true;
      if (event.len > 0) {
        const char* text = buffer + at + sizeof event;
        const std::string name = LowerCopy(std::string_view(text, ::strnlen(text, event.len)));
        for (const Folder& folder : folders_) {
          if (folder.wd != event.wd) continue;
          if (std::find(folder.names.begin(), folder.names.end(), name) != folder.names.end())
            return true;
          if (std::find(folder.otherNames.begin(), folder.otherNames.end(), name) !=
              folder.otherNames.end()) {
            ++othersChanges_;
            rewatch_others = true;
          }
        }
      }
      at += sizeof event + event.len;
    }
    if (size + kLargestEvent <= sizeof buffer) return settle();
  }
}

bool ChangeWatch::IsFolderWatch(int wd) const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [wd](const Folder& folder) { return folder.wd == wd; });
}

}  // namespace kel
