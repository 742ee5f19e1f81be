// The system's thin object layer over SQLite 3: a connection shared by several threads through
// its recursive lock, prepared commands with parameter binding, cursors over result rows and
// transactions. Statements that meet a busy or locked database wait and retry. Every failure
// is a thrown sqlite3x::database_error; destructors swallow theirs. Nothing here logs.
//
// Lock order: a connection's lock is taken after the settings' writer lock; an unlock-notification
// record's own lock is innermost and never held while its event is waited for.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kel/change_watch.h"
#include "kel/mutex.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace sqlite3x {

class sqlite3_connection;
class sqlite3_command;

// Attempts of a prepare or a step that meets a busy or locked database, the pause after each
// such attempt, and SQLite's own busy time-out inside each attempt: together about 22 seconds
// before a statement gives up while another connection keeps the database busy.
inline constexpr int kRetryAttempts = 21;
inline constexpr int kRetryPauseMs = 50;
inline constexpr int kBusyTimeoutMs = 1000;

class database_error : public std::exception {
 public:
  // printf-style message; a text longer than its buffer is cut and ends in "...".
  explicit database_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "sqlite3_connection[" + file name + "]: " + SQLite's message for the last failure.
  explicit database_error(const sqlite3_connection& connection);
  database_error(const database_error&) = default;
  database_error& operator=(const database_error&) = default;
  ~database_error() override;

  const char* what() const noexcept override;

 private:
  std::string message_;
};

class sqlite3_connection : private kel::noncopyable {
 public:
  sqlite3_connection();
  explicit sqlite3_connection(const std::string& db);
  ~sqlite3_connection();

  // Closes any open database, then opens (and creates when missing) the file for reading and
  // writing with the busy time-out set.
  // read_only: the file must exist, and nothing is ever written to it.
  void open(const std::string& db, bool read_only = false);
  // Opens the file by the name and in the mode of the last open again: once a rename put another
  // file in its place (or the name was removed), the open connection keeps the old file.
  void reopen();
  void close();
  // Whether the name the file was opened by leads to another file now, or to none (SQLite's own
  // test: one stat of the name). False while nothing is open.
  bool moved() const;
  // Tells one open from another, over every connection of the process: a cache kept by the
  // database's change counter starts again when it changes (a reopened file has a counter of its
  // own). 0 while nothing is open.
  std::uint64_t opened() const;
  // The rows this connection's statements changed (inserted, updated, deleted) since it opened,
  // less those of the runs made through runaside: while it stays, a cache of what other writers
  // of the connection keep in their tables knows that the connection changed none of its rows.
  std::int64_t changedrows() const;
  // Runs the command, its changed rows left out of changedrows. Its writer's own tables are
  // never in another's cache. The rows are counted around the run, not under the lock (whose
  // retry pauses must let other threads in): a write of another thread that falls inside the
  // run is left out as well; such a writer runs its statements through runaside too, or never at
  // once with the runs.
  void runaside(sqlite3_command& command);
  void busytimeout();

  // Runs the first statement of the text once; further rows are not read.
  void execute(const std::string& sql);
  // Column 0 of the first row of the first statement of the text.
  int getint(const std::string& sql);

  // The database file's change counter, which every committed write raises, whichever
  // connection or process made it; read without taking SQLite's file lock, so it costs one read
  // of the file's header. Nothing when it cannot serve to spot changes: no open file, a file not
  // yet written, or a write-ahead log (whose commits leave the counter alone). Under a
  // WatchedCounter of this thread it may be the counter read before, without a read (below).
  std::optional<std::uint32_t> changecounter() const;

  // While one lives on a thread, changecounter() of the connection on that thread answers with
  // the counter it last read, without reading the file, when nothing can have raised it since:
  // the watch's state is the one under which it was read, the watch holds the very file this
  // connection has open, and this connection changed no row since (a change of the schema
  // through it is seen at the next read of the watch, as another's write). The state must come
  // from a read of the watch on this thread after whatever this thread is to see (a request's
  // change check): every write to the file raises an event before the write returns, so an
  // equal state means no write reached the file between the two reads of the watch. (A write
  // through a shared mapping raises none; SQLite writes its files only through write calls.)
  // Without a state (the watch cannot vouch for the file) the counter is read every time.
  class WatchedCounter : private kel::noncopyable {
   public:
    WatchedCounter(const sqlite3_connection* connection,
                   const std::optional<kel::ChangeWatch::ContentState>& watch);
    ~WatchedCounter();

   private:
    const sqlite3_connection* previousConnection_;
    std::optional<kel::ChangeWatch::ContentState> previousWatch_;
  };

  const std::string& filename() const { return filename_; }
  std::string errormessage() const;
  ::sqlite3* handle() const { return db_; }

  // The connection's recursive lock. Hold it around several statements to make them one unit
  // that no other thread's statement on this connection can fall into.
  kel::MutexInterface& mutex() const { return mutex_; }

 private:
  void RequireOpen() const;

  // Whether the watch's file is the one SQLite has open (once found, kept while db_ is).
  bool WatchHoldsTheFile(const kel::ChangeWatch::ContentState& watch) const;
  // The counter as the file's header holds it now.
  std::optional<std::uint32_t> ReadChangeCounter() const;

  ::sqlite3* db_ = nullptr;
  // The main database file, once changecounter has asked for it; cleared with db_.
  mutable ::sqlite3_file* file_ = nullptr;
  // The file SQLite has open, as the name led to it when first asked under a watch; empty while
  // not asked, or when the name led elsewhere then (the counter is then always read).
  mutable bool fileKnown_ = false;
  mutable std::optional<std::pair<dev_t, ino_t>> fileIdentity_;
  // The name SQLite opened the file by, the mode, and which open of the process it was.
  std::string openedPath_;
  bool readOnly_ = false;
  std::uint64_t opened_ = 0;
  // The rows of the runs through runaside since the open, under mutex_.
  std::int64_t setAside_ = 0;
  // The counter changecounter last read under a watch, the watch's stamp it was read under, and
  // this connection's count of changed rows before the read. These and the two above are used
  // under mutex_.
  mutable std::optional<std::uint32_t> knownCounter_;
  mutable std::uint64_t knownStamp_ = 0;
  mutable std::int64_t knownChanges_ = 0;
  std::string filename_;
  mutable kel::MutexInterface mutex_;
};

// The reader of one command's rows. An open cursor counts once in its command's reader count;
// when the last one closes the statement is reset so that it can run again.
class sqlite3_cursor {
 public:
  sqlite3_cursor() = default;
  sqlite3_cursor(const sqlite3_cursor& other);
  sqlite3_cursor& operator=(const sqlite3_cursor& other);
  ~sqlite3_cursor();

  // True when a row is ready, false when the statement is done.
  bool step();
  // Column values of the current row (from 0); NULL reads as 0 or "".
  int getint(int index);
  long long getint64(int index);
  std::string getstring(int index);
  // The text of a column without a copy, valid until the next step or close.
  std::string_view gettext(int index);
  void close();

 private:
  friend class sqlite3_command;
  explicit sqlite3_cursor(sqlite3_command& command);
  void CheckColumn(const char* name, int index) const;

  sqlite3_command* command_ = nullptr;
};

class sqlite3_command : private kel::noncopyable {
 public:
  // Prepares the first statement of the text, retrying while the database is busy or locked.
  sqlite3_command(sqlite3_connection& connection, const std::string& sql);
  ~sqlite3_command();

  // Parameter numbers start at 1; bindings stay in force across runs until bound again.
  void bind(int index);  // NULL
  void bind(int index, int value);
  void bind(int index, long long value);
  void bind(int index, const std::string& value);

  sqlite3_cursor reader();
  // Steps once and closes the cursor again.
  void run();
  // Column 0 of the first row; throws "nothing to read" when there is no row.
  int getint();
  void finalize();

  sqlite3_connection& connection() const { return *connection_; }

 private:
  friend class sqlite3_cursor;
  bool Step();
  void CloseReader();

  sqlite3_connection* connection_;
  ::sqlite3_stmt* statement_ = nullptr;
  int readers_ = 0;
  int columns_ = 0;
};

// Holds the connection's lock from begin to commit or rollback, so that statements of other
// threads on the same connection never land inside the transaction. The destructor rolls back
// a transaction still open.
class sqlite3_transaction : private kel::noncopyable {
 public:
  explicit sqlite3_transaction(sqlite3_connection& connection);
  ~sqlite3_transaction();

  void begin();
  void commit();
  void rollback();

 private:
  void End(const char* sql);

  sqlite3_connection* connection_;
  bool open_ = false;
};

// Waits until SQLite reports that the connection blocking this handle has finished; answers
// SQLite's refusal (LOCKED when waiting would deadlock) or OK.
int WaitForUnlockNotify(::sqlite3* db);
// SQLite's unlock-notification callback: wakes every waiting record it is given.
void UnlockNotifyCallback(void** records, int count);

}  // namespace sqlite3x
