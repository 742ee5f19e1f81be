// The SQLite wrapper (see sqlite3x.h).
#include "store/sqlite3x.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kel/path.h"

namespace sqlite3x {
namespace {

// Smallest buffer of a formatted error message; a longer format text gets twice its length.
constexpr std::size_t kMinMessageBuffer = 2048;
// Unlock notifications waited for within one attempt. Without shared cache SQLite calls the
// notification back at once, so a statement that stays LOCKED on its own connection would
// otherwise wait and retry forever.
constexpr int kUnlockWaitsPerAttempt = 10;

// Where the database file's header keeps its change counter and the two format version bytes.
constexpr std::size_t kHeaderBytes = 28;
constexpr std::size_t kWriteVersionAt = 18;
constexpr std::size_t kReadVersionAt = 19;
constexpr unsigned char kWriteAheadLogVersion = 2;
constexpr std::size_t kChangeCounterAt = 24;
constexpr char kHeaderMagic[] = "SQLite format 3";

// The watch of the WatchedCounter that lives on this thread, and its connection.
struct CounterWatch {
  const sqlite3_connection* connection = nullptr;
  std::optional<kel::ChangeWatch::ContentState> watch;
};
thread_local CounterWatch tCounterWatch;

// The opens of the process so far (sqlite3_connection::opened).
std::atomic<std::uint64_t> gOpens{0};

// The wait record of one unlock-notification wait, on the waiting thread's stack.
struct UnlockNotification {
  int fired = 0;
  kel::Event event;
  kel::MutexInterface lock;
};

void Pause(kel::MutexLock& lock) {
  lock.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  lock.Lock();
}

bool IsBusyOrLocked(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// database_error

database_error::database_error(const char* format, ...) {
  const std::size_t size = std::max(kMinMessageBuffer, 2 * std::strlen(format));
  std::vector<char> buffer(size);
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  if (written < 0) {
    message_ = format;
    return;
  }
  if (static_cast<std::size_t>(written) < size) {
    message_.assign(buffer.data(), static_cast<std::size_t>(written));
    return;
  }
  // Cut to the buffer less one character, and say so.
  message_.assign(buffer.data(), size - 1);
  message_.replace(message_.size() - 3, 3, "...");
}

database_error::database_error(const sqlite3_connection& connection)
    : message_("sqlite3_connection[" + connection.filename() + "]: " + connection.errormessage()) {}

database_error::~database_error() = default;

const char* database_error::what() const noexcept { return message_.c_str(); }

// ---------------------------------------------------------------------------------------------
// sqlite3_connection

sqlite3_connection::sqlite3_connection() { sqlite3_initialize(); }

sqlite3_connection::sqlite3_connection(const std::string& db) {
  sqlite3_initialize();
  open(db);
}

sqlite3_connection::~sqlite3_connection() {
  try {
    close();
  } catch (...) {
  }
}

void sqlite3_connection::open(const std::string& db, bool read_only) {
  kel::MutexLock lock(mutex_);
  close();
  filename_ = db;
  ::sqlite3* handle = nullptr;
  const std::string path = kel::ResolvePath(db);
  openedPath_ = path;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    // SQLite may hand out a handle even when the open failed; it must be closed all the same.
    sqlite3_close_v2(handle);
    throw database_error("unable to open database %s", db.c_str());
  }
  db_ = handle;
  readOnly_ = read_only;
  opened_ = ++gOpens;
  setAside_ = 0;
  busytimeout();
}

void sqlite3_connection::reopen() {
  kel::MutexLock lock(mutex_);
  const std::string db = filename_;
  open(db, readOnly_);
}

bool sqlite3_connection::moved() const {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) return false;
  int moved = 0;
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

std::uint64_t sqlite3_connection::opened() const {
  kel::MutexLock lock(mutex_);
  return db_ == nullptr ? 0 : opened_;
}

std::int64_t sqlite3_connection::changedrows() const {
  kel::MutexLock lock(mutex_);
  return db_ == nullptr ? 0 : sqlite3_total_changes64(db_) - setAside_;
}

void sqlite3_connection::runaside(sqlite3_command& command) {
  std::uint64_t opened = 0;
  std::int64_t before = 0;
  {
    kel::MutexLock lock(mutex_);
    if (db_ != nullptr) {
      opened = opened_;
      before = sqlite3_total_changes64(db_);
    }
  }
  // Counted whether the run ends well or not: a failed statement may have changed rows too.
  struct SetAside {
    sqlite3_connection& connection;
    std::uint64_t opened;
    std::int64_t before;
    ~SetAside() {
      kel::MutexLock lock(connection.mutex_);
      if (opened != 0 && connection.db_ != nullptr && connection.opened_ == opened)
        connection.setAside_ += sqlite3_total_changes64(connection.db_) - before;
    }
  } aside{*this, opened, before};
  command.run();
}

void sqlite3_connection::close() {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) return;
  // The handle is cleared first, so a failed close still leaves the connection closed. Commands
  // that outlive the connection keep SQLite's object alive until they are finalized.
  ::sqlite3* handle = db_;
  // A file that was renamed over or removed keeps its write-ahead log, if it has one: SQLite
  // leaves it when it closes a moved file, and under the name it would go with the file now
  // there, into which the next open would play its pages. Checkpointed and cut to nothing here,
  // it holds no page (SQLite deletes it only while the name leads to its own file).
  int moved = 0;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
      moved != 0) {
    sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  db_ = nullptr;
  file_ = nullptr;
  fileKnown_ = false;
  fileIdentity_.reset();
  knownCounter_.reset();
  if (sqlite3_close_v2(handle) != SQLITE_OK) throw database_error(*this);
}

void sqlite3_connection::busytimeout() {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) throw database_error("database is not open");
  if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) throw database_error(*this);
}

void sqlite3_connection::RequireOpen() const {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) throw database_error("database is not open");
}

void sqlite3_connection::execute(const std::string& sql) {
  // The lock is not held for the whole statement: the retry pauses must let other threads in.
  RequireOpen();
  sqlite3_command command(*this, sql);
  command.run();
}

int sqlite3_connection::getint(const std::string& sql) {
  RequireOpen();
  sqlite3_command command(*this, sql);
  return command.getint();
}

sqlite3_connection::WatchedCounter::WatchedCounter(
    const sqlite3_connection* connection,
    const std::optional<kel::ChangeWatch::ContentState>& watch)
    : previousConnection_(tCounterWatch.connection), previousWatch_(tCounterWatch.watch) {
  tCounterWatch = CounterWatch{connection, watch};
}

sqlite3_connection::WatchedCounter::~WatchedCounter() {
  tCounterWatch = CounterWatch{previousConnection_, previousWatch_};
}

bool sqlite3_connection::WatchHoldsTheFile(const kel::ChangeWatch::ContentState& watch) const {
  if (!fileKnown_) {
    fileKnown_ = true;
    // SQLite tells whether its name still leads to the file it has open. The same file under the
    // name before and after that answer is then the one SQLite has open, unless the name was
    // turned away and back in between.
    struct stat before {};
    struct stat after {};
    int moved = 1;
    if (::stat(openedPath_.c_str(), &before) == 0 &&
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved == 0 && ::stat(openedPath_.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino) {
      fileIdentity_.emplace(after.st_dev, after.st_ino);
    }
  }
  return fileIdentity_ && fileIdentity_->first == watch.device &&
         fileIdentity_->second == watch.inode;
}

std::optional<std::uint32_t> sqlite3_connection::changecounter() const {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  const CounterWatch& scope = tCounterWatch;
  const bool watched =
      scope.connection == this && scope.watch.has_value() && WatchHoldsTheFile(*scope.watch);
  // Taken before the read: a row this connection changes after it makes the next ask read.
  const std::int64_t changes = watched ? sqlite3_total_changes64(db_) : 0;
  if (watched && knownCounter_ && knownStamp_ == scope.watch->stamp && knownChanges_ == changes)
    return knownCounter_;
  const std::optional<std::uint32_t> counter = ReadChangeCounter();
  if (watched) {
    knownCounter_ = counter;
    knownStamp_ = scope.watch->stamp;
    knownChanges_ = changes;
  }
  return counter;
}

std::optional<std::uint32_t> sqlite3_connection::ReadChangeCounter() const {
  // The main file's object lives as long as the connection: asked for once, since the ask goes
  // through SQLite's locks and its file-control dispatch for every message.
  if (file_ == nullptr &&
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK) {
    file_ = nullptr;
  }
  sqlite3_file* const file = file_;
  if (file == nullptr || file->pMethods == nullptr) return std::nullopt;
  // SQLite reads the same bytes to know whether its page cache still holds. A writer raises the
  // counter when it writes the first page of its commit, so an unchanged counter means no
  // commit has reached the file since it was last read.
  unsigned char header[kHeaderBytes];
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
  if (std::memcmp(header, kHeaderMagic, sizeof kHeaderMagic) != 0) return std::nullopt;
  if (header[kWriteVersionAt] == kWriteAheadLogVersion ||
      header[kReadVersionAt] == kWriteAheadLogVersion) {
    return std::nullopt;
  }
  const unsigned char* c = header + kChangeCounterAt;
  return static_cast<std::uint32_t>(c[0]) << 24 | static_cast<std::uint32_t>(c[1]) << 16 |
         static_cast<std::uint32_t>(c[2]) << 8 | static_cast<std::uint32_t>(c[3]);
}

std::string sqlite3_connection::errormessage() const {
  kel::MutexLock lock(mutex_);
  if (db_ == nullptr) return {};
  const char* text = sqlite3_errmsg(db_);
  return text == nullptr ? std::string() : std::string(text);
}

// ---------------------------------------------------------------------------------------------
// sqlite3_command

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const std::string& sql)
    : connection_(&connection) {
  kel::MutexLock lock(connection.mutex());
  int rc = SQLITE_MISUSE;
  for (int attempt = 0; attempt < kRetryAttempts && connection.handle() != nullptr; ++attempt) {
    rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                            &statement_, nullptr);
    for (int waits = 0; rc == SQLITE_LOCKED && waits < kUnlockWaitsPerAttempt; ++waits) {
      const int wait = WaitForUnlockNotify(connection.handle());
      if (wait != SQLITE_OK) {
        rc = wait;
        break;
      }
      rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                              &statement_, nullptr);
    }
    if (rc == SQLITE_OK) {
      columns_ = statement_ == nullptr ? 0 : sqlite3_column_count(statement_);
      return;
    }
    if (!IsBusyOrLocked(rc)) break;
    Pause(lock);
  }
  throw database_error("sqlite3_command::prepare([%s]) failed. Reason=[%s]", sql.c_str(),
                       connection.errormessage().c_str());
}

sqlite3_command::~sqlite3_command() {
  try {
    finalize();
  } catch (...) {
  }
}

void sqlite3_command::bind(int index) {
  kel::MutexLock lock(connection_->mutex());
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) throw database_error(*connection_);
}

void sqlite3_command::bind(int index, int value) { bind(index, static_cast<long long>(value)); }

void sqlite3_command::bind(int index, long long value) {
  kel::MutexLock lock(connection_->mutex());
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
    throw database_error(*connection_);
  }
}

void sqlite3_command::bind(int index, const std::string& value) {
  kel::MutexLock lock(connection_->mutex());
  if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw database_error(*connection_);
  }
}

sqlite3_cursor sqlite3_command::reader() {
  kel::MutexLock lock(connection_->mutex());
  return sqlite3_cursor(*this);
}

void sqlite3_command::run() {
  sqlite3_cursor cursor = reader();
  cursor.step();
}

int sqlite3_command::getint() {
  kel::MutexLock lock(connection_->mutex());
  sqlite3_cursor cursor = reader();
  if (!cursor.step()) throw database_error("nothing to read");
  return cursor.getint(0);
}

void sqlite3_command::finalize() {
  kel::MutexLock lock(connection_->mutex());
  if (statement_ == nullptr) return;
  ::sqlite3_stmt* statement = statement_;
  statement_ = nullptr;
  // Finalize reports the error of the statement's last step, which was already reported then;
  // only misuse is a failure of the finalize itself.
  if (sqlite3_finalize(statement) == SQLITE_MISUSE) throw database_error(*connection_);
}

bool sqlite3_command::Step() {
  kel::MutexLock lock(connection_->mutex());
  // An empty statement text compiles to nothing: there is nothing to run.
  if (statement_ == nullptr) return false;
  int rc = SQLITE_ERROR;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    rc = sqlite3_step(statement_);
    for (int waits = 0; rc == SQLITE_LOCKED && waits < kUnlockWaitsPerAttempt; ++waits) {
      const int wait = WaitForUnlockNotify(sqlite3_db_handle(statement_));
      if (wait != SQLITE_OK) {
        rc = wait;
        break;
      }
      sqlite3_reset(statement_);
      rc = sqlite3_step(statement_);
    }
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (!IsBusyOrLocked(rc)) break;
    Pause(lock);
  }
  throw database_error(*connection_);
}

void sqlite3_command::CloseReader() {
  kel::MutexLock lock(connection_->mutex());
  if (readers_ > 0 && --readers_ == 0 && statement_ != nullptr) sqlite3_reset(statement_);
}

// ---------------------------------------------------------------------------------------------
// sqlite3_cursor

sqlite3_cursor::sqlite3_cursor(sqlite3_command& command) : command_(&command) {
  ++command.readers_;
}

sqlite3_cursor::sqlite3_cursor(const sqlite3_cursor& other) : command_(other.command_) {
  if (command_ != nullptr) {
    kel::MutexLock lock(command_->connection_->mutex());
    ++command_->readers_;
  }
}

sqlite3_cursor& sqlite3_cursor::operator=(const sqlite3_cursor& other) {
  if (this == &other) return *this;
  close();
  command_ = other.command_;
  if (command_ != nullptr) {
    kel::MutexLock lock(command_->connection_->mutex());
    ++command_->readers_;
  }
  return *this;
}

sqlite3_cursor::~sqlite3_cursor() {
  try {
    close();
  } catch (...) {
  }
}

bool sqlite3_cursor::step() {
  if (command_ == nullptr) throw database_error("sqlite3_cursor::step(): reader is closed");
  return command_->Step();
}

void sqlite3_cursor::CheckColumn(const char* name, int index) const {
  if (command_ == nullptr)
    throw database_error("sqlite3_cursor::%s(%d): reader is closed", name, index);
  if (index < 0 || index >= command_->columns_) {
    throw database_error("sqlite3_cursor::%s(%d): index out of range", name, index);
  }
}

int sqlite3_cursor::getint(int index) {
  CheckColumn("getint", index);
  return sqlite3_column_int(command_->statement_, index);
}

long long sqlite3_cursor::getint64(int index) {
  CheckColumn("getint64", index);
  return sqlite3_column_int64(command_->statement_, index);
}

std::string_view sqlite3_cursor::gettext(int index) {
  CheckColumn("text", index);
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(command_->statement_, index));
  if (text == nullptr) return {};
  return std::string_view(
      text, static_cast<std::size_t>(sqlite3_column_bytes(command_->statement_, index)));
}

std::string sqlite3_cursor::getstring(int index) {
  CheckColumn("string", index);
  // The text is taken with its byte length, so it may hold any bytes, NUL included.
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(command_->statement_, index));
  if (text == nullptr) return {};
  return std::string(text,
                     static_cast<std::size_t>(sqlite3_column_bytes(command_->statement_, index)));
}

void sqlite3_cursor::close() {
  if (command_ == nullptr) return;
  sqlite3_command* command = command_;
  command_ = nullptr;
  command->CloseReader();
}

// ---------------------------------------------------------------------------------------------
// sqlite3_transaction

sqlite3_transaction::sqlite3_transaction(sqlite3_connection& connection)
    : connection_(&connection) {
  begin();
}

sqlite3_transaction::~sqlite3_transaction() {
  if (!open_) return;
  try {
    rollback();
  } catch (...) {
  }
  // A rollback that failed still ends this object's hold on the connection.
  if (open_) {
    open_ = false;
    connection_->mutex().Unlock();
  }
}

void sqlite3_transaction::begin() {
  connection_->mutex().Lock();
  try {
    connection_->execute("begin");
  } catch (...) {
    connection_->mutex().Unlock();
    throw;
  }
  open_ = true;
}

void sqlite3_transaction::commit() { End("commit"); }

void sqlite3_transaction::rollback() { End("rollback"); }

void sqlite3_transaction::End(const char* sql) {
  // A failed commit leaves SQLite's transaction open, and with it this object's hold.
  connection_->execute(sql);
  if (open_) {
    open_ = false;
    connection_->mutex().Unlock();
  }
}

// ---------------------------------------------------------------------------------------------
// Unlock notification

int WaitForUnlockNotify(::sqlite3* db) {
  UnlockNotification record;
  record.event.Reset();
  const int rc = sqlite3_unlock_notify(db, UnlockNotifyCallback, &record);
  if (rc != SQLITE_OK) return rc;
  kel::MutexLock lock(record.lock);
  if (record.fired == 0) {
    lock.Unlock();
    record.event.Wait();
    // The callback may still be inside the record's lock; taking it once more makes sure it
    // has left before the record goes out of scope.
    lock.Lock();
  }
  return SQLITE_OK;
}

void UnlockNotifyCallback(void** records, int count) {
  for (int i = 0; i < count; ++i) {
    auto* record = static_cast<UnlockNotification*>(records[i]);
    kel::MutexLock lock(record->lock);
    record->fired = 1;
    record->event.Set();
  }
}

}  // namespace sqlite3x
