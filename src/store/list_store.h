// The lists' SQL store: the statements on the tables entities, entities_flags and lists that the
// lists database runs (owners, flags, additions, removals, cleared lists, the look-ups that answer
// while no copy of the lists does, and the rows the copy is read from), on statements compiled
// once and kept for reuse.
//
// Failures: every operation lets sqlite3x::database_error pass but those said to absorb it; the
// lists database turns them into its answers.
//
// Locks (in this order): writeMutex (recursive: a write makes its owner through another), held by
// the lists database through each write of the lists and by the copy's background read when it
// begins and when it ends; then the connection's lock, which every statement takes, and which
// AddEntries and ImportListFile hold from begin to commit so that no other thread's statement
// falls inside their transaction; then the leaf locks of the kept statements and of the
// known-empty record, never held while a statement runs. Nothing outside the store (the settings,
// the server's domains) is asked under the connection's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_command;
}  // namespace sqlite3x

class ListStore {
 public:
  // Entries removed by one statement.
  static constexpr std::size_t kRemoveBatch = 100;
  // The entry that closes the list of a removal's statement (it goes as well, when an owner has
  // it).
  static constexpr char kRemoveListEnd[] = "@";

  // The connection is not owned and must outlive the store.
  explicit ListStore(sqlite3x::sqlite3_connection* connection);
  ~ListStore();
  ListStore(const ListStore&) = delete;
  ListStore& operator=(const ListStore&) = delete;

  sqlite3x::sqlite3_connection& Connection() const { return *connection_; }

  // First of all: held through each write of the lists.
  std::recursive_mutex writeMutex;
  std::atomic<int> writing{0};  // writes of the lists under way (holding writeMutex)

  // The owner's id (names as stored), or nothing when the owner has no row.
  std::optional<int> FindEntity(const std::string& user, const std::string& domain);
  // Makes the owner's row when missing and answers its id; throws when no row comes.
  int MakeEntity(const std::string& user, const std::string& domain);
  void SetFlags(int id, int flags);
  // Deletes the owner's entries of the type step rows at a time, each step its own transaction;
  // between two steps between() is called.
  void ClearList(int id, int type, std::size_t step, const std::function<void()>& between);
  // Deletes the owner's entries of the type named in entries, kRemoveBatch at a time; after each
  // batch done() is called.
  void RemoveEntries(int id, int type, const std::vector<const std::string*>& entries,
                     const std::function<void()>& done);
  // Adds (entry, comment) rows in one transaction; a row there already is left.
  void AddEntries(int id, int type,
                  const std::vector<std::pair<std::string, const std::string*>>& rows);

  // The look-ups by statement (absorbing errors into false): whether one of texts is in a list
  // of the type, in any owner's (all_owners) or in the owner's (lower-cased names); with found,
  // which text it was (its index) when the answer is true.
  bool IsListed(const std::vector<std::string>& texts, int type, bool all_owners,
                const std::string& user, const std::string& domain, std::size_t* found);
  bool IsWhitelistedToken(std::string_view token);
  // The owner's flags, else its domain's, else defaults (on a database error too).
  int GetFlags(const std::string& user, const std::string& domain, int defaults);
  // True when no owner has flags of its own, as of the file's change counter (false on a
  // database error or without a counter).
  bool HasNoOwnerFlags(const std::optional<std::uint64_t>& counter);

  // SQLite's data version of the connection, which moves when another connection commits.
  std::optional<int> DataVersion();
  // At least the rows of the lists table (0 on a database error), told without reading it.
  std::int64_t ListRowsBound();
  // Whether the index by entry exists; makes it, with a log line (a failure is logged too).
  void MakeEntryIndex();

  // The rows a copy is read from. Owners: (id, user, domain) of those whose names are texts.
  void ReadOwners(const std::function<void(std::int32_t, std::string_view, std::string_view)>& row);
  // Flags: (user, domain, flags) of each owner with flags; exact false when its names are not
  // texts, flags empty for a NULL.
  void ReadFlags(const std::function<void(bool exact, std::string_view, std::string_view,
                                          std::optional<int>)>& row);
  // One chunk of the lists' rows after the rowid after, at most rows of them: (type, entry or
  // nothing when it is not a text, owner id or nothing when no owner's id can equal it).
  // Answers how many were read and moves after on. The caller holds the connection's lock.
  int ReadChunk(long long& after, int rows,
                const std::function<void(int, std::optional<std::string_view>,
                                         std::optional<std::int32_t>)>& row);

  // One legacy list file through a prepared "add entries" command whose owner is bound (see
  // ListDatabase::ImportListFile).
  static bool ImportListFile(sqlite3x::sqlite3_command& command, const std::string& path, int type);
  // The prepared "add entries" command, for the conversion of the legacy files.
  std::unique_ptr<sqlite3x::sqlite3_command> AddCommand();

  // Lets go of the kept statements (before the connection goes).
  void ClearKept();

 private:
  class StatementPool;
  class Statement;
  struct EmptyRecord {
    bool valid = false;
    std::uint64_t counter = 0;
    std::optional<bool> flags_present;
  };

  sqlite3x::sqlite3_connection* connection_;
  std::unique_ptr<StatementPool> statements_;
  std::mutex emptyMutex_;  // leaf: guards empty_
  EmptyRecord empty_;
};
