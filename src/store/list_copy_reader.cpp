// The reader of the scan's copy of the lists (see list_copy_reader.h).
#include "store/list_copy_reader.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "store/list_store.h"
#include "store/sqlite3x.h"

namespace {

// Rows of one chunk of a read: few enough that a chunk holds the connection about a millisecond.
// Only the stepping holds it: the rows are made into the copy after the connection is let go.
constexpr int kReadChunkRows = 512;

thread_local ListScope tScope;

// The processor time (user and system) this thread has used.
std::chrono::microseconds ThreadCpu() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return {};
  const auto micro = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micro(usage.ru_utime) + micro(usage.ru_stime);
}

}  // namespace

ListScope& ThreadListScope() { return tScope; }

ListCopyReader::ListCopyReader(ListStore& store, const void* scope_key,
                               std::int64_t background_from, std::chrono::milliseconds interval)
    : store_(store), scopeKey_(scope_key), backgroundFrom_(background_from), interval_(interval) {}

ListCopyReader::~ListCopyReader() {
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    stop_ = true;
    wake_.notify_all();
  }
  try {
    std::lock_guard<std::mutex> lock(readerMutex_);
    reader_.Join();
  } catch (...) {
  }
}

void ListCopyReader::SetReadInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(copyMutex_);
  interval_ = interval;
  wake_.notify_all();
}

std::optional<std::uint64_t> ListCopyReader::ChangeCounter() {
  sqlite3x::sqlite3_connection& connection = store_.Connection();
  const bool scoped = tScope.lists == scopeKey_;
  if (scoped && tScope.read) return tScope.counter;
  // Taken before the counter: a reopen in between makes the next ask read again.
  const std::uint64_t opened = connection.opened();
  std::optional<std::uint64_t> counter;
  if (const std::optional<std::uint32_t> read = connection.changecounter())
    counter = opened << 32 | *read;
  if (scoped) {
    tScope.read = true;
    tScope.counter = counter;
  }
  return counter;
}

std::shared_ptr<ListCopy> ListCopyReader::ReadCopy(bool in_chunks, std::size_t rows_hint) {
  ++reads_;
  sqlite3x::sqlite3_connection& connection = store_.Connection();
  auto copy = std::make_shared<ListCopy>(rows_hint);
  try {
    // The owners first: a few against the entries' many.
    std::unordered_set<std::int32_t> known;
    store_.ReadOwners([&](std::int32_t id, std::string_view user, std::string_view domain) {
      copy->owners[OwnerNames(user, domain)].push_back(id);
      known.insert(id);
      if (user.empty() && domain.empty()) copy->server = id;
    });
    store_.ReadFlags(
        [&](bool exact, std::string_view user, std::string_view domain, std::optional<int> flags) {
          if (!exact) {
            copy->flagsExact = false;
            return;
          }
          std::optional<int>& value = copy->flags[OwnerNames(user, domain)];
          if (flags) value = flags;
        });
    // One chunk's rows: stepped under the connection's lock, made into the copy after it, so that
    // the scans' statements wait for the stepping of a chunk at most, never for the copy's
    // tables (whose growth a loaded machine can make long).
    struct ChunkRow {
      int type;
      bool text;
      bool owned;
      std::int32_t id;
      std::size_t end;  // of the entry in texts
    };
    std::vector<ChunkRow> chunk;
    std::string texts;
    std::int32_t last_id = 0;
    bool last_known = known.count(0) != 0;
    const std::uint64_t opened = connection.opened();
    long long after = std::numeric_limits<long long>::min();
    for (int read = kReadChunkRows; read == kReadChunkRows;) {
      if (stop_) return nullptr;
      chunk.clear();
      texts.clear();
      {
        const kel::MutexLock hold(connection.mutex());
        // The file was opened again: what is left to read is another file's.
        if (in_chunks && connection.opened() != opened) return nullptr;
        read = store_.ReadChunk(
            after, kReadChunkRows,
            [&](int type, std::optional<std::string_view> entry,
                std::optional<std::int32_t> owner) {
              ChunkRow& taken = chunk.emplace_back(ChunkRow{type, entry.has_value(), false, 0, 0});
              if (entry) {
                texts += *entry;
                taken.id = owner.value_or(0);
                // Rows come in runs of one owner: the last answer serves.
                if (owner && *owner != last_id) {
                  last_id = *owner;
                  last_known = known.count(last_id) != 0;
                }
                taken.owned = owner && last_known;
              }
              taken.end = texts.size();
            });
      }
      std::size_t begin = 0;
      for (const ChunkRow& taken : chunk) {
        ++copy->rows;
        if (!taken.text) {
          copy->AddStray(taken.type);
        } else {
          copy->Add(taken.type, std::string_view(texts).substr(begin, taken.end - begin),
                    taken.owned ? &taken.id : nullptr);
        }
        begin = taken.end;
      }
    }
  } catch (const sqlite3x::database_error&) {
    return nullptr;
  }
  copy->Publish();
  return copy;
}

const ListCopy* ListCopyReader::Current(std::shared_ptr<const ListCopy>& held) {
  ListScope& scope = tScope;
  const bool scoped = scope.lists == scopeKey_;
  if (scoped && scope.copy) return scope.copy.get();
  if (scoped && scope.noCopy) return nullptr;
  const auto none = [&]() -> const ListCopy* {
    if (scoped) scope.noCopy = true;
    return nullptr;
  };
  sqlite3x::sqlite3_connection& connection = store_.Connection();
  // While a write through the lists object is under way (which may hold the connection through
  // a big clear's steps and their commits), the copy answers as it is, without the connection:
  // the write's end makes its change in it, or drops it.
  if (store_.writing != 0) {
    std::shared_ptr<const ListCopy> copy;
    {
      std::lock_guard<std::mutex> lock(copyMutex_);
      copy = copy_;
    }
    if (copy) {
      if (scoped) scope.copy = copy;
      held = std::move(copy);
      return held.get();
    }
  }
  const std::optional<std::uint64_t> counter = ChangeCounter();
  if (!counter) return none();
  // Read after the counter: a row this connection changes after it makes the next ask read
  // again.
  const std::int64_t rows = connection.changedrows();
  std::shared_ptr<const ListCopy> copy;
  CopyKey kept;
  std::int64_t last_rows = 0;
  bool reading = false;
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    copy = copy_;
    kept = copyKey_;
    last_rows = lastRows_;
    reading = reading_;
  }
  // A copy read under another open of the connection holds another file's lists (a restored
  // file's predecessor): it answers only until the new file's copy is read.
  const bool same_file = copy && kept.counter >> 32 == *counter >> 32;
  bool current = same_file && kept.rows == rows;
  if (current && kept.counter != *counter) {
    // The file changed. When no other connection committed (the data version stays) and this
    // one changed no row but the reply history's, the copy still holds.
    const std::optional<int> version = store_.DataVersion();
    current = version && *version == kept.dataVersion;
    if (current) {
      std::lock_guard<std::mutex> lock(copyMutex_);
      if (copy_ == copy && copyKey_.rows == kept.rows) copyKey_.counter = *counter;
    }
  }
  if (!current) {
    // Without a copy of this file, its size is told from its table's bounds.
    if (reading || (same_file ? last_rows : store_.ListRowsBound()) > backgroundFrom_) {
      // Large lists are read on a thread of their own; meanwhile the copy as it was answers (a
      // replaced file's, as before the restore), else each look-up its statement.
      StartBackgroundRead();
      if (!copy) return none();
    } else {
      // The data version and the lists are read in one read transaction; the counter was read
      // before it, so the key never claims a newer state of the file than the one read.
      std::shared_ptr<ListCopy> read;
      std::optional<int> version;
      try {
        const sqlite3x::sqlite3_transaction transaction(connection);
        version = store_.DataVersion();
        if (version) read = ReadCopy(false, static_cast<std::size_t>(last_rows));
      } catch (const sqlite3x::database_error&) {
        read.reset();
      }
      if (!read) return none();
      std::lock_guard<std::mutex> lock(copyMutex_);
      // A background read begun meanwhile replaces it when it ends.
      copy_ = read;
      copyKey_ = CopyKey{*counter, *version, rows};
      lastRows_ = read->rows;
      copy = std::move(read);
    }
  }
  if (!copy) return none();
  if (scoped) scope.copy = copy;
  held = std::move(copy);
  return held.get();
}

void ListCopyReader::StartBackgroundRead() {
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    if (reading_ || stop_) return;
    reading_ = true;
    pendingEdits_.clear();
  }
  std::lock_guard<std::mutex> lock(readerMutex_);
  // The last read's thread has ended (reading_ was off): its join returns at once.
  reader_.Join();
  reader_ = kel::Thread(&ListCopyReader::BackgroundRead, this);
  bool started = false;
  if (kel::_thread* record = reader_.Get()) {
    std::lock_guard<std::mutex> record_lock(record->mutex);
    started = record->started;
  }
  if (!started) {
    std::lock_guard<std::mutex> copy_lock(copyMutex_);
    reading_ = false;
    readDone_.notify_all();
  }
}

int ListCopyReader::BackgroundRead(void* self) {
  auto& reader = *static_cast<ListCopyReader*>(self);
  try {
    reader.ReadInBackground();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(reader.copyMutex_);
  reader.reading_ = false;
  reader.pendingEdits_.clear();
  reader.readDone_.notify_all();
  return 0;
}

bool ListCopyReader::WaitForTurn() {
  // Taken before copyMutex_, a leaf lock (it takes the connection's lock).
  const std::uint64_t opened = store_.Connection().opened() & 0xFFFFFFFFu;
  std::unique_lock<std::mutex> lock(copyMutex_);
  for (;;) {
    if (stop_) return false;
    // Without any copy the look-ups run their statements meanwhile, and after a restore they
    // answer from the file before it: no reason to wait for either.
    if (!lastBegin_ || !copy_ || copyKey_.counter >> 32 != opened) break;
    const auto turn =
        std::max(*lastBegin_ + interval_, *lastBegin_ + kLengthsBetweenReads * lastLength_);
    if (std::chrono::steady_clock::now() >= turn) break;
    wake_.wait_until(lock, turn);
  }
  lastBegin_ = std::chrono::steady_clock::now();
  return true;
}

void ListCopyReader::ReadInBackground() {
  // Another program's writes that come while this read waits for its turn are all in it.
  if (!WaitForTurn()) return;
  const std::chrono::microseconds cpu_begin = ThreadCpu();
  sqlite3x::sqlite3_connection& connection = store_.Connection();
  std::optional<std::uint64_t> counter;
  std::optional<int> version;
  std::int64_t rows = 0;
  std::int64_t hint = 0;
  {
    // Begun between two writes of the lists object: the edits of every later one are kept for it.
    const std::lock_guard<std::recursive_mutex> write(store_.writeMutex);
    counter = ChangeCounter();
    version = store_.DataVersion();
    rows = connection.changedrows();
    std::lock_guard<std::mutex> lock(copyMutex_);
    pendingEdits_.clear();
    hint = lastRows_;
  }
  if (readHook_) readHook_();
  std::shared_ptr<ListCopy> old;
  if (counter && version) {
    std::shared_ptr<ListCopy> read = ReadCopy(true, static_cast<std::size_t>(hint));
    if (read) {
      const std::lock_guard<std::recursive_mutex> write(store_.writeMutex);
      // A file opened again since holds other lists (and the edits made meanwhile its owners).
      if ((connection.opened() & 0xFFFFFFFFu) == *counter >> 32) {
        Install(read, rows, connection.changedrows(), *counter, *version, old);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    lastLength_ = ThreadCpu() - cpu_begin;
  }
  // The old copy goes here, not on a scan's thread: a scan that still reads it lets go of it
  // within its message.
  while (old && old.use_count() > 1 && !stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!old) return;
  old.reset();
  // Its tables were pages of its own, unmapped with it; what the allocator kept of the rest
  // (its owners, and the memory a read's chunks passed through) goes back as well.
  ::malloc_trim(0);
}

bool ListCopyReader::Install(const std::shared_ptr<ListCopy>& read, std::int64_t rows,
                             std::int64_t now, std::uint64_t counter, int version,
                             std::shared_ptr<ListCopy>& old) {
  // No edit is added while writeMutex is held: they are made in the copy read, which no look-up
  // sees yet, without copyMutex_ (a long one, such as a cleared big list, must not hold the
  // look-ups that take it).
  std::vector<PendingEdit> edits;
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    edits.swap(pendingEdits_);
  }
  // The rows read may show some of the edits made meanwhile; making each again sets the state it
  // made. The copy is current for the rows changed since only when every change of a row was such
  // an edit; else it is read again at the next ask.
  std::int64_t at = rows;
  bool whole = true;
  for (PendingEdit& pending : edits) {
    if (!pending.edit(*read)) return false;
    if (pending.more) {
      while (pending.more(*read)) {
      }
    }
    read->Publish();
    whole = whole && pending.before == at;
    at = pending.after;
  }
  whole = whole && at == now;
  std::lock_guard<std::mutex> lock(copyMutex_);
  // Another connection's commit while the chunks were read shows at the next ask, whose data
  // version differs from the one at the start: the copy is read once more, at its turn.
  old = std::move(copy_);
  copy_ = read;
  copyKey_ = CopyKey{counter, version, whole ? now : rows};
  lastRows_ = read->rows;
  return true;
}

void ListCopyReader::WaitForCopy() {
  std::unique_lock<std::mutex> lock(copyMutex_);
  readDone_.wait(lock, [this] { return !reading_; });
}

void ListCopyReader::EditCopy(std::int64_t rows_before, const Edit& edit, const Edit& more) {
  sqlite3x::sqlite3_connection& connection = store_.Connection();
  const std::int64_t rows = connection.changedrows();
  if (rows == rows_before) return;
  const std::uint64_t opened = connection.opened();
  std::shared_ptr<ListCopy> copy;
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    if (reading_) pendingEdits_.push_back(PendingEdit{rows_before, rows, edit, more});
    // A copy of the file before a restore knows other owners by these ids: it is left as it is
    // until the new file's copy replaces it.
    if (copyKey_.counter >> 32 == (opened & 0xFFFFFFFFu)) copy = copy_;
  }
  if (!copy) return;
  bool done = false;
  std::int64_t entries = 0;
  {
    const std::unique_lock<std::shared_mutex> lock(copy->lock);
    // A copy that removals have left mostly empty room is read afresh instead.
    done = !copy->Wasteful() && edit(*copy);
    copy->Publish();
    entries = copy->Entries();
  }
  // The rest of a long edit, a step at a time under the lock, so that the look-ups go on between
  // the steps.
  for (bool going = done && more; going;) {
    if (stepHook_) stepHook_();
    const std::unique_lock<std::shared_mutex> lock(copy->lock);
    going = more(*copy);
    copy->Publish();
  }
  std::shared_ptr<ListCopy> dropped;  // let go outside the lock
  std::lock_guard<std::mutex> lock(copyMutex_);
  if (copy_ != copy) return;
  // The next read is sized by what the copy holds now, not by the last read: lists that edits
  // made large are read on the reading thread, never on a look-up's.
  lastRows_ = std::max(lastRows_, entries);
  if (!done) {
    dropped = std::move(copy_);
  } else if (copyKey_.rows == rows_before) {
    copyKey_.rows = rows;
  }
}
