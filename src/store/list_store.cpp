// The lists' SQL store (see list_store.h).
#include "store/list_store.h"

#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kel/clock.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"

namespace {

// The token list types the token test asks (ListDatabase::tokenwhitelist, itokenwhitelist).
constexpr int kTokenWhitelist = 0x210;
constexpr int kITokenWhitelist = 0x200;
constexpr char kFindOwner[] = "SELECT id from entities WHERE user=?001 AND domain=?002";
constexpr char kMakeOwner[] = "INSERT OR IGNORE INTO entities (user,domain) VALUES(?001, ?002)";
constexpr char kSetFlags[] = "INSERT OR REPLACE INTO entities_flags VALUES(?001,?002)";
constexpr char kGetFlags[] =
    "SELECT IFNULL( (SELECT flags FROM flags_view WHERE user IN (?001, '') AND domain=?002 "
    "ORDER BY user DESC LIMIT 1), ?003)";
// A step of a clear: each its own transaction, so that the connection is free between them.
constexpr char kClearList[] =
    "DELETE FROM lists WHERE rowid IN (SELECT rowid FROM lists WHERE lists.entity=?001 AND "
    "lists.type=?002 LIMIT ?003)";
constexpr char kRemoveEntries[] =
    "DELETE FROM lists WHERE lists.entity=? AND lists.type=? AND lists.entry IN (";
constexpr char kAddEntries[] = "INSERT OR IGNORE INTO lists VALUES(?001, ?002, ?003, ?004)";
constexpr char kTestAllOwners[] = "SELECT EXISTS(SELECT 1 FROM lists WHERE lists.entry IN (";
constexpr char kTestAllOwnersEnd[] = ")  AND lists.type=?001)";
constexpr char kTestOneOwner[] =
    "SELECT EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id  AND "
    "entities.user=?002  AND entities.domain=?003  AND lists.entry IN (";
constexpr char kTestOneOwnerEnd[] = ")  AND lists.type=?001)";
// Every owner's entries of a text are asked through an index that starts with the entry: without
// it the any-owner test above reads every row of the lists for each ask (a third of a second at
// 1,000,000 rows), which each message makes while no copy of the lists answers.
constexpr char kHasEntryIndex[] =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name='lists_by_entry')";
constexpr char kMakeEntryIndex[] =
    "CREATE INDEX IF NOT EXISTS 'lists_by_entry' ON 'lists' ('entry' ASC, 'type' ASC);";
constexpr char kAnyOwnerFlags[] = "SELECT EXISTS(SELECT 1 FROM entities_flags)";
// The copy of the lists in memory: SQLite's data version, then the owners whose names are texts
// (which a bound text can equal), their flags, and every row of the lists, its entry when it is a
// text and its owner's id when it is a number an owner's id can equal, in chunks in the order of
// the rows.
constexpr char kDataVersion[] = "PRAGMA data_version";
constexpr char kReadOwners[] =
    "SELECT id, user, domain FROM entities WHERE typeof(user)='text' AND typeof(domain)='text' "
    "AND id BETWEEN -2147483648 AND 2147483647";
constexpr char kReadFlags[] =
    "SELECT user, domain, flags, typeof(user)='text' AND typeof(domain)='text', flags IS NULL "
    "FROM flags_view";
// A row's type is the list type that the look-ups' "lists.type=?" finds it under, compared by
// SQLite itself (a real 257.0 is the black list; 257.5, 4294967553, '257x' or a blob are no list
// type), else its type when that is an integer a look-up can ask, else kNoListType.
constexpr char kReadLists[] =
    "SELECT rowid, CASE WHEN type=256 THEN 256 WHEN type=257 THEN 257 WHEN type=512 THEN 512 WHEN "
    "type=528 THEN 528 WHEN typeof(type)='integer' AND type BETWEEN -2147483648 AND 2147483647 "
    "THEN type ELSE -2147483649 END, entry, typeof(entry)='text', entity, typeof(entity)='integer' "
    "AND entity BETWEEN -2147483648 AND 2147483647 FROM lists WHERE rowid>?001 ORDER BY rowid "
    "LIMIT ?002";
constexpr long long kNoListType = -2147483649LL;
// An upper bound of the rows of the lists, found in the table's b-tree without reading it.
constexpr char kListRowsBound[] =
    "SELECT IFNULL((SELECT max(rowid) FROM lists) - (SELECT min(rowid) FROM lists) + 1, 0)";
// The word as it is in the exact list, or lowered in the case-blind one: each a search of the
// unique index by owner, type and entry (an OR of the two would walk all the server's entries).
constexpr char kTokenTest[] =
    "SELECT EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id AND "
    "entities.user='' AND entities.domain='' AND lists.type=?002 AND lists.entry=?001) OR "
    "EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id AND entities.user='' AND "
    "entities.domain='' AND lists.type=?004 AND lists.entry=?003)";

// "?002, ?003, ...": numbered parameters from first on, one per text.
std::string Parameters(std::size_t count, int first) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) list += ", ";
    const std::string number = std::to_string(first + static_cast<int>(i));
    list += "?" + std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number;
  }
  return list;
}

// Distinct statement texts kept for reuse (a look-up's text depends on how many dotted suffixes
// the address's domain has, which outside mail chooses), and copies kept of each.
constexpr std::size_t kMaxKeptTexts = 32;
constexpr std::size_t kMaxKeptCopies = 4;

::sqlite3* HandleOf(sqlite3x::sqlite3_connection& connection) {
  kel::MutexLock lock(connection.mutex());
  return connection.handle();
}

}  // namespace

class ListStore::StatementPool {
 public:
  explicit StatementPool(sqlite3x::sqlite3_connection* connection) : connection_(connection) {}

  // A statement for the text: a kept one, or a new one (which throws on failure).
  std::unique_ptr<sqlite3x::sqlite3_command> Take(const std::string& sql, ::sqlite3*& handle) {
    handle = HandleOf(*connection_);
    Kept stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A reopened connection makes the kept statements useless.
      if (handle != keptFor_) {
        stale.swap(kept_);
        keptFor_ = handle;
      }
      auto found = kept_.find(sql);
      if (found != kept_.end() && !found->second.empty()) {
        std::unique_ptr<sqlite3x::sqlite3_command> command = std::move(found->second.back());
        found->second.pop_back();
        return command;
      }
    }
    // Statements are finalized outside the leaf lock: that takes the connection's lock.
    stale.clear();
    return std::make_unique<sqlite3x::sqlite3_command>(*connection_, sql);
  }

  // Keeps the statement for the next Take of the text, when there is room.
  void Give(const std::string& sql, std::unique_ptr<sqlite3x::sqlite3_command>& command,
            ::sqlite3* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != keptFor_) return;
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
      if (kept_.size() >= kMaxKeptTexts) return;
      found = kept_.emplace(sql, std::vector<std::unique_ptr<sqlite3x::sqlite3_command>>()).first;
    }
    if (found->second.size() < kMaxKeptCopies) found->second.push_back(std::move(command));
  }

  void Clear() {
    Kept stale;
    std::lock_guard<std::mutex> lock(mutex_);
    stale.swap(kept_);
  }

 private:
  using Kept = std::map<std::string, std::vector<std::unique_ptr<sqlite3x::sqlite3_command>>>;
  sqlite3x::sqlite3_connection* connection_;
  std::mutex mutex_;  // leaf: guards kept_ and keptFor_
  ::sqlite3* keptFor_ = nullptr;
  Kept kept_;
};

// One use of a kept statement: taken at construction, given back at the end unless the use
// ended in an error (then it is finalized).
class ListStore::Statement {
 public:
  Statement(StatementPool& pool, std::string sql)
      : pool_(pool), sql_(std::move(sql)), errors_(std::uncaught_exceptions()) {
    command_ = pool_.Take(sql_, handle_);
  }
  ~Statement() {
    if (std::uncaught_exceptions() != errors_) return;
    try {
      pool_.Give(sql_, command_, handle_);
    } catch (...) {
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3x::sqlite3_command* operator->() { return command_.get(); }

 private:
  StatementPool& pool_;
  std::string sql_;
  int errors_;
  ::sqlite3* handle_ = nullptr;
  std::unique_ptr<sqlite3x::sqlite3_command> command_;
};

ListStore::ListStore(sqlite3x::sqlite3_connection* connection)
    : connection_(connection), statements_(std::make_unique<StatementPool>(connection)) {}

ListStore::~ListStore() {
  try {
    statements_->Clear();
  } catch (...) {
  }
}

void ListStore::ClearKept() { statements_->Clear(); }

std::optional<int> ListStore::FindEntity(const std::string& user, const std::string& domain) {
  sqlite3x::sqlite3_command find(*connection_, kFindOwner);
  find.bind(1, user);
  find.bind(2, domain);
  sqlite3x::sqlite3_cursor cursor = find.reader();
  if (!cursor.step()) return std::nullopt;
  return cursor.getint(0);
}

int ListStore::MakeEntity(const std::string& user, const std::string& domain) {
  if (const std::optional<int> id = FindEntity(user, domain)) return *id;
  sqlite3x::sqlite3_command make(*connection_, kMakeOwner);
  make.bind(1, user);
  make.bind(2, domain);
  make.run();
  const std::optional<int> id = FindEntity(user, domain);
  if (!id) throw sqlite3x::database_error("nothing to read");
  return *id;
}

void ListStore::SetFlags(int id, int flags) {
  sqlite3x::sqlite3_command set(*connection_, kSetFlags);
  set.bind(1, id);
  set.bind(2, flags);
  set.run();
}

void ListStore::ClearList(int id, int type, std::size_t step,
                          const std::function<void()>& between) {
  sqlite3x::sqlite3_command clear(*connection_, kClearList);
  clear.bind(1, id);
  clear.bind(2, type);
  clear.bind(3, static_cast<long long>(step));
  for (std::int64_t before = connection_->changedrows();;) {
    clear.run();
    const std::int64_t after = connection_->changedrows();
    if (after - before < static_cast<std::int64_t>(step)) break;
    before = after;
    if (between) between();
  }
}

void ListStore::RemoveEntries(int id, int type, const std::vector<const std::string*>& entries,
                              const std::function<void()>& done) {
  auto entry = entries.begin();
  while (entry != entries.end()) {
    std::vector<const std::string*> batch;
    for (; entry != entries.end() && batch.size() < kRemoveBatch; ++entry) batch.push_back(*entry);
    // The dummy entry closes the list, so that it never ends in a comma.
    std::string sql = kRemoveEntries;
    for (std::size_t i = 0; i < batch.size(); ++i) sql += "?,";
    sql += "'";
    sql += ListStore::kRemoveListEnd;
    sql += "')";
    sqlite3x::sqlite3_command remove(*connection_, sql);
    remove.bind(1, id);
    remove.bind(2, type);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      remove.bind(static_cast<int>(i) + 3, *batch[i]);
    }
    remove.run();
    if (done) done();
  }
}

void ListStore::AddEntries(int id, int type,
                           const std::vector<std::pair<std::string, const std::string*>>& rows) {
  sqlite3x::sqlite3_command add(*connection_, kAddEntries);
  add.bind(1, id);
  add.bind(2, type);
  // Holds the connection's lock until commit or rollback (the destructor rolls back).
  sqlite3x::sqlite3_transaction transaction(*connection_);
  for (const auto& [entry, comment] : rows) {
    add.bind(3, entry);
    add.bind(4, *comment);
    add.run();
  }
  transaction.commit();
}

std::unique_ptr<sqlite3x::sqlite3_command> ListStore::AddCommand() {
  return std::make_unique<sqlite3x::sqlite3_command>(*connection_, kAddEntries);
}

bool ListStore::IsListed(const std::vector<std::string>& texts, int type, bool all_owners,
                         const std::string& user, const std::string& domain, std::size_t* found) {
  const int first = all_owners ? 2 : 4;
  // Whether one of the texts from..to is in the list.
  const auto any_listed = [&](std::size_t from, std::size_t to) {
    std::string sql = all_owners ? kTestAllOwners + Parameters(to - from, first) + kTestAllOwnersEnd
                                 : kTestOneOwner + Parameters(to - from, first) + kTestOneOwnerEnd;
    Statement test(*statements_, std::move(sql));
    test->bind(1, type);
    if (!all_owners) {
      test->bind(2, user);
      test->bind(3, domain);
    }
    for (std::size_t i = from; i < to; ++i) {
      test->bind(first + static_cast<int>(i - from), texts[i]);
    }
    return test->getint() > 0;
  };
  try {
    if (!any_listed(0, texts.size())) return false;
    if (found == nullptr) return true;
    *found = texts.size();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (any_listed(i, i + 1)) {
        *found = i;
        return true;
      }
    }
    return true;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

bool ListStore::IsWhitelistedToken(std::string_view token) {
  const std::string lower = kel::ToLowerCopy(token);
  try {
    Statement test(*statements_, kTokenTest);
    test->bind(1, std::string(token));
    test->bind(2, kTokenWhitelist);
    test->bind(3, lower);
    test->bind(4, kITokenWhitelist);
    return test->getint() > 0;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

int ListStore::GetFlags(const std::string& user, const std::string& domain, int defaults) {
  try {
    Statement get(*statements_, kGetFlags);
    get->bind(1, user);
    get->bind(2, domain);
    get->bind(3, defaults);
    return get->getint();
  } catch (const sqlite3x::database_error&) {
    return defaults;
  }
}

bool ListStore::HasNoOwnerFlags(const std::optional<std::uint64_t>& counter) {
  if (!counter) return false;
  {
    std::lock_guard<std::mutex> lock(emptyMutex_);
    if (!empty_.valid || empty_.counter != *counter) empty_ = EmptyRecord{true, *counter, {}};
    if (empty_.flags_present) return !*empty_.flags_present;
  }
  bool present = false;
  try {
    Statement any(*statements_, kAnyOwnerFlags);
    present = any->getint() != 0;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
  std::lock_guard<std::mutex> lock(emptyMutex_);
  if (empty_.valid && empty_.counter == *counter) empty_.flags_present = present;
  return !present;
}

std::optional<int> ListStore::DataVersion() {
  try {
    Statement version(*statements_, kDataVersion);
    return version->getint();
  } catch (const sqlite3x::database_error&) {
    return std::nullopt;
  }
}

std::int64_t ListStore::ListRowsBound() {
  try {
    Statement bound(*statements_, kListRowsBound);
    sqlite3x::sqlite3_cursor row = bound->reader();
    return row.step() ? row.getint64(0) : 0;
  } catch (const sqlite3x::database_error&) {
    return 0;
  }
}

void ListStore::MakeEntryIndex() {
  try {
    if (connection_->getint(kHasEntryIndex) != 0) return;
    // A new file, or one of an older version: made once, here before the first message, which
    // would wait as long for it (about a second at 1,000,000 rows) if it were made beside.
    const std::int64_t start = kel::SteadyMilliseconds();
    connection_->execute(kMakeEntryIndex);
    kel::logline("Database") << "Made the lists' index by entry in "
                             << kel::SteadyMilliseconds() - start << " ms";
  } catch (const sqlite3x::database_error& error) {
    // The look-ups across owners read the table instead: slower, with the same answers.
    kel::logline("Database") << "Could not make the lists' index by entry: " << error.what();
  }
}

void ListStore::ReadOwners(
    const std::function<void(std::int32_t, std::string_view, std::string_view)>& row) {
  Statement owners(*statements_, kReadOwners);
  sqlite3x::sqlite3_cursor owner = owners->reader();
  while (owner.step()) {
    const std::int32_t id = owner.getint(0);
    const std::string user = owner.getstring(1);
    const std::string domain = owner.getstring(2);
    row(id, user, domain);
  }
}

void ListStore::ReadFlags(
    const std::function<void(bool, std::string_view, std::string_view, std::optional<int>)>& row) {
  Statement flags(*statements_, kReadFlags);
  sqlite3x::sqlite3_cursor flag = flags->reader();
  while (flag.step()) {
    if (flag.getint(3) == 0) {
      row(false, {}, {}, std::nullopt);
      continue;
    }
    const std::string user(flag.gettext(0));
    const std::string domain(flag.gettext(1));
    row(true, user, domain,
        flag.getint(4) == 0 ? std::optional<int>(flag.getint(2)) : std::nullopt);
  }
}

int ListStore::ReadChunk(long long& after, int rows,
                         const std::function<void(int, std::optional<std::string_view>,
                                                  std::optional<std::int32_t>)>& row) {
  Statement read(*statements_, kReadLists);
  read->bind(1, after);
  read->bind(2, rows);
  sqlite3x::sqlite3_cursor cursor = read->reader();
  int count = 0;
  for (; cursor.step(); ++count) {
    after = cursor.getint64(0);
    const long long type = cursor.getint64(1);
    // A type no look-up can ask: the row is in no list.
    if (type == kNoListType) continue;
    // Not a text: no bound text equals it, but the type holds a row.
    if (cursor.getint(3) == 0) {
      row(static_cast<int>(type), std::nullopt, std::nullopt);
      continue;
    }
    const std::optional<std::int32_t> owner =
        cursor.getint(5) != 0 ? std::optional<std::int32_t>(cursor.getint(4)) : std::nullopt;
    row(static_cast<int>(type), cursor.gettext(2), owner);
  }
  return count;
}

bool ListStore::ImportListFile(sqlite3x::sqlite3_command& command, const std::string& path,
                               int type) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;
  try {
    command.bind(2, type);
    // Holds the connection's lock from begin to commit, the reading of the file included.
    sqlite3x::sqlite3_transaction transaction(command.connection());
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(file, line)) {
      kel::SplitInto(line, ";", fields);
      if (fields.empty()) continue;
      std::string entry = fields[0];
      kel::ToLower(kel::Trim(entry));
      if (entry.empty()) continue;
      command.bind(3, entry);
      if (fields.size() > 1) {
        command.bind(4, kel::Trim(fields[1]));
      } else {
        command.bind(4);
      }
      command.run();
    }
    transaction.commit();
  } catch (const sqlite3x::database_error&) {
    // Rolled back by the transaction; the file stays for another attempt.
    return false;
  }
  file.close();
  kel::RemoveFile(path);
  return true;
}
