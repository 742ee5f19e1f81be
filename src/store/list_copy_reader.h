// The reader of the scan's copy of the lists: keeps the copy the look-ups answer from, tells when
// the lists may have changed (the database file's change counter, SQLite's data version, the rows
// this connection changed, another open of the file), reads the copy again, on the look-up's
// thread while the lists are small and on a thread of its own when they are large, and makes the
// lists database's own changes in it.
//
// Coalesced reads: at most one read runs at a time, and a read on the thread of its own begins no
// sooner than the read interval (ListDatabase::kReadInterval unless set) after the last one began,
// nor sooner than kLengthsBetweenReads times the processor time that read took after it began, so
// that another program's steady writes cost the reading thread at most a quarter of one
// processor, whatever the lists' size. (Processor time, not the read's length: on a loaded
// machine a read takes longer without costing more, and the answers would wait for it four times
// over.) A change by another program is therefore seen by the look-ups within the larger of the
// two (or one read's length, when that is longer) and one read; they answer from the copy as it
// was meanwhile. The old copy goes
// once the new one replaces it and no scan holds it any more, and the allocator is then asked to
// hand back what it kept of it.
//
// Never throws: database errors leave no copy (the look-ups then run their statements).
//
// Locks (in this order): the store's writeMutex, taken by the background read when it begins and
// when it ends, so that the rows a write changed are its alone when the copy is kept; then the
// connection's lock (a chunk's stepping); then a copy's own lock (an edit); then the leaf locks
// readerMutex_ (the reading thread's start and join) and copyMutex_ (the copy, its key, the
// background read's state and its schedule, with wake_ and readDone_), never held while a
// statement runs or a hook is called.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kel/thread.h"
#include "store/list_copy.h"

class ListStore;

// What a scope of look-ups (one scanned message) holds for its thread: which lists object, the
// file's change counter once read, and the copy once asked.
struct ListScope {
  const void* lists = nullptr;
  bool read = false;
  std::optional<std::uint64_t> counter;
  std::shared_ptr<const ListCopy> copy;
  bool noCopy = false;  // asked, and there was none: the scope's look-ups run their statements
};
ListScope& ThreadListScope();

class ListCopyReader {
 public:
  // An edit of the copy: makes a state (an entry there or not), so that one made twice changes
  // nothing more; false when it cannot be made (the copy is then read again).
  using Edit = std::function<bool(ListCopy&)>;
  // From the beginning of one read to the next: at least this many times the read's processor
  // time.
  static constexpr int kLengthsBetweenReads = 4;

  // scope_key: the lists object whose ListScope this reader's look-ups use; lists above
  // background_from rows are read on a thread of their own, such a read no sooner than interval
  // after the last one began.
  ListCopyReader(ListStore& store, const void* scope_key, std::int64_t background_from,
                 std::chrono::milliseconds interval);
  ~ListCopyReader();
  ListCopyReader(const ListCopyReader&) = delete;
  ListCopyReader& operator=(const ListCopyReader&) = delete;

  // The database file's change counter, with the connection's open above it (a reopened file
  // counts apart), within a scope as at its first ask; nothing when it cannot serve to spot
  // changes (no file, a file not yet written, a write-ahead log).
  std::optional<std::uint64_t> ChangeCounter();
  // The copy of the lists as the database holds them now (within a scope, as at its first ask),
  // or as it was while a new one is read in the background; null when it cannot be told when to
  // read them again, or on a database error. held keeps it alive outside a scope.
  const ListCopy* Current(std::shared_ptr<const ListCopy>& held);
  // After a write through the lists object that began when the connection had changed
  // rows_before rows: edit makes the change in the copy (under its lock); when the copy was
  // current then, it is kept for the rows changed since. A background read takes over those made
  // while it runs. more, when given, is the rest of a long edit: called after edit, each time
  // under the lock anew, until it answers false.
  void EditCopy(std::int64_t rows_before, const Edit& edit, const Edit& more = {});

  // Waits until no background read runs or waits for its turn (tests and benchmarks).
  void WaitForCopy();
  void SetBackgroundReadFrom(std::int64_t rows) { backgroundFrom_ = rows; }
  void SetReadInterval(std::chrono::milliseconds interval);
  // Called before each later step of a long edit of the copy, with no lock of the lists held.
  void SetStepHook(std::function<void()> hook) { stepHook_ = std::move(hook); }
  // Called as each background read begins, on its thread, with no lock held (tests hold one).
  // Set before the lists are used.
  void SetReadHook(std::function<void()> hook) { readHook_ = std::move(hook); }
  // The reads of the copy begun so far, on the look-ups' threads and on its own.
  std::int64_t Reads() const { return reads_; }

 private:
  struct CopyKey {
    std::uint64_t counter = 0;  // ChangeCounter
    int dataVersion = 0;        // SQLite's data version of the connection
    std::int64_t rows = 0;      // the rows the connection changed (changedrows)
  };
  struct PendingEdit {
    std::int64_t before;
    std::int64_t after;
    Edit edit;
    Edit more;
  };

  // Reads the copy; null on a database error, or when stop_ ends the read. in_chunks: each chunk
  // of rows under the connection's lock alone (null when the file is opened again meanwhile),
  // else the caller's transaction holds it.
  std::shared_ptr<ListCopy> ReadCopy(bool in_chunks, std::size_t rows_hint);
  void StartBackgroundRead();
  static int BackgroundRead(void* self);
  void ReadInBackground();
  // Waits until the next read's turn (false: stopped).
  bool WaitForTurn();
  // Under the store's writeMutex: makes the edits made since the read began in the copy read,
  // and makes it the copy (the one it replaces in old); false when an edit cannot be made.
  bool Install(const std::shared_ptr<ListCopy>& read, std::int64_t rows, std::int64_t now,
               std::uint64_t counter, int version, std::shared_ptr<ListCopy>& old);

  ListStore& store_;
  const void* scopeKey_;
  std::atomic<std::int64_t> backgroundFrom_;
  std::function<void()> stepHook_;
  std::function<void()> readHook_;
  std::atomic<std::int64_t> reads_{0};
  std::atomic<bool> stop_{false};

  std::mutex copyMutex_;  // leaf: guards the members below up to the thread
  std::shared_ptr<ListCopy> copy_;
  CopyKey copyKey_;
  std::int64_t lastRows_ = 0;  // the rows of the last copy read
  bool reading_ = false;       // a background read runs or waits for its turn
  std::vector<PendingEdit> pendingEdits_;
  std::chrono::milliseconds interval_;
  // The last background read's beginning and the processor time it took; none yet: the next
  // begins at once.
  std::optional<std::chrono::steady_clock::time_point> lastBegin_;
  std::chrono::microseconds lastLength_{};  // its processor time
  std::condition_variable wake_;            // with copyMutex_: stop_ or the interval changed
  std::condition_variable readDone_;        // with copyMutex_: reading_ turned false

  std::mutex readerMutex_;  // leaf: guards reader_ (its start and its join)
  kel::Thread reader_;
};
