// The lists database (see list_database.h).
#include "store/list_database.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/serverfiles.h"
#include "core/applied_settings.h"
#include "core/setting_records.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"

namespace {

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
// The entry that closes the list of kRemoveEntries (it goes as well, when an owner has it).
constexpr char kRemoveListEnd[] = "@";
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
constexpr char kReadLists[] =
    "SELECT rowid, type, entry, typeof(entry)='text', entity, typeof(entity)='integer' AND entity "
    "BETWEEN -2147483648 AND 2147483647 FROM lists WHERE rowid>?001 ORDER BY rowid LIMIT ?002";
// Rows of one chunk of that read: few enough that a chunk holds the connection about a millisecond.
// Only the stepping holds it: the rows are made into the copy after the connection is let go.
constexpr int kReadChunkRows = 512;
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

// Legacy list files: the server's under "data/", a user's under "data/user/<domain>/".
constexpr char kBlacklistSuffix[] = ".blacklist.data";
constexpr char kWhitelistSuffix[] = ".whitelist.data";
constexpr char kSettingsSuffix[] = ".tarnquill.settings";
// Legacy per-user settings keys and their flags.
constexpr std::pair<const char*, int> kLegacyFlagKeys[] = {
    {"whitelistdrop", ListDatabase::whitelistdrop},
    {"blacklistdrop", ListDatabase::blacklistdrop},
    {"whitelistsent", ListDatabase::whitelistsent},
    {"ruledisabled", ListDatabase::ruledisabled},
};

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

// The owner's id, or nothing when the owner has no row.
std::optional<int> FindEntity(sqlite3x::sqlite3_connection& connection, const std::string& user,
                              const std::string& domain) {
  sqlite3x::sqlite3_command find(connection, kFindOwner);
  find.bind(1, user);
  find.bind(2, domain);
  sqlite3x::sqlite3_cursor cursor = find.reader();
  if (!cursor.step()) return std::nullopt;
  return cursor.getint(0);
}

// A user owner needs a local domain of the server; a domain owner and the server always qualify.
bool MayOwnLists(const cgp::Address& owner) {
  return owner.user.empty() || (!owner.domain.empty() && cgp::IsLocalDomain(owner.domain));
}

// The key passes the checks of an added entry; entry is what gets stored.
bool AcceptEntry(const std::string& key, int type, std::string& entry) {
  if (key.size() <= 1) return false;
  if ((type & ListDatabase::kAddressListBit) != 0) {
    if (key.find("(missing)") != std::string::npos) return false;
    const cgp::Address split = cgp::SplitAddress(key);
    if (split.user.empty() && split.domain.empty()) return false;
    // The server's own addresses and domains are never listed. The domain is compared in lower
    // case, as it is stored: a domain key in capitals must not slip past the test.
    const std::string domain =
        key.find('@') == std::string::npos ? kel::ToLowerCopy(key) : split.domain;
    if (cgp::IsLocalDomain(domain)) return false;
  }
  const std::string lower = kel::ToLowerCopy(key);
  if (lower.find_first_not_of(ListDatabase::kAllowedCharacters) != std::string::npos) return false;
  entry = (type & ListDatabase::kKeepCaseBit) != 0 ? key : lower;
  return true;
}

// Distinct statement texts kept for reuse (a look-up's text depends on how many dotted suffixes
// the address's domain has, which outside mail chooses), and copies kept of each.
constexpr std::size_t kMaxKeptTexts = 32;
constexpr std::size_t kMaxKeptCopies = 4;

::sqlite3* HandleOf(sqlite3x::sqlite3_connection& connection) {
  kel::MutexLock lock(connection.mutex());
  return connection.handle();
}

// A set of texts asked with a view of the text, without a string made for each question.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// An owner's names as one text, each with its length, made in names.
void MakeOwnerNames(std::string& names, std::string_view user, std::string_view domain) {
  names.clear();
  kel::AppendDecimal(names, user.size());
  names += ':';
  names += user;
  kel::AppendDecimal(names, domain.size());
  names += ':';
  names += domain;
}

std::string OwnerNames(std::string_view user, std::string_view domain) {
  std::string names;
  MakeOwnerNames(names, user, domain);
  return names;
}

using list_database_detail::kTokenFilterBits;
using list_database_detail::TokenPrint;

}  // namespace

// The lists as they were read, with the changes made through the lists object since. Texts
// compare byte for byte, as SQLite compares bound texts with the stored ones. Every member but
// filter is guarded by lock; filter is replaced, never changed, so that a message's scan reads
// the one it took without a lock.
struct ListDatabase::Copy {
  // The four list types held, as indexes of the arrays below.
  static constexpr int kTypes[] = {whitelist, blacklist, itokenwhitelist, tokenwhitelist};
  static int IndexOf(int type) {
    for (int i = 0; i < 4; ++i) {
      if (kTypes[i] == type) return i;
    }
    return -1;
  }

  mutable std::shared_mutex lock;
  std::int64_t rows = 0;  // the rows read
  // Rows of the four types that no owner of the copy holds (an entry that is not a text, an owner
  // that is not one of owners); an edit that removes rows cannot keep such a copy exact.
  std::array<std::int64_t, 4> strays{};
  std::set<int> otherTypes;  // the other list types that hold a row
  // [type index][owner id]: the entries of each owner.
  std::array<std::unordered_map<std::int32_t, TextSet>, 4> owned;
  std::array<std::int64_t, 4> held{};  // entries in owned, by type index
  // [black]: the address entries of every owner, each with the rows that hold it.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> anyOwner[2];
  // The ids of the owners by their names (OwnerNames).
  std::unordered_map<std::string, std::vector<std::int32_t>> owners;
  std::optional<std::int32_t> server;  // the server's own id, which owns the token white lists
  // Each owner's flags by its names (OwnerNames) as stored; nothing: a NULL. Not used when some
  // owner with flags has names that are not texts (flagsExact false).
  std::unordered_map<std::string, std::optional<int>> flags;
  bool flagsExact = true;
  // A word may equal an entry of the server's token white lists only when its print's bit
  // (lowered) is set: the prints of the exact entries lowered, of the case-blind ones as stored
  // (the lowered word is what they equal). Null while the lists held no token entry. A removal
  // leaves the bits: the filter only rules words out.
  std::shared_ptr<const std::vector<std::uint64_t>> filter;

  bool IsEmpty(int type) const {
    const int t = IndexOf(type);
    if (t < 0) return otherTypes.count(type) == 0;
    return held[t] == 0 && strays[t] == 0;
  }
  const TextSet* Entries(int t, std::int32_t owner) const {
    const auto found = owned[t].find(owner);
    return found == owned[t].end() ? nullptr : &found->second;
  }
  // The server's entries of the token list type (index t), or null.
  const TextSet* ServerTokens(int t) const { return server ? Entries(t, *server) : nullptr; }

  // Adds an entry of a list type as read or written: owner is its owner's id when that is a
  // known owner (null else). Answers false when the entry was there already.
  bool Add(int type, std::string_view entry, const std::int32_t* owner) {
    const int t = IndexOf(type);
    if (t < 0) {
      otherTypes.insert(type);
      return true;
    }
    if (owner == nullptr) {
      ++strays[t];
      if (t < 2) ++anyOwner[t][std::string(entry)];
      return true;
    }
    if (!owned[t][*owner].emplace(entry).second) return false;
    ++held[t];
    if (t < 2) {
      ++anyOwner[t][std::string(entry)];
    } else if (*owner == server && !entry.empty()) {
      SetFilterBit(TokenPrint(entry, type == tokenwhitelist));
    }
    return true;
  }
  // Removes the owner's entry; false when it was not there.
  bool Remove(int t, std::string_view entry, std::int32_t owner) {
    const auto set = owned[t].find(owner);
    if (set == owned[t].end()) return false;
    const auto found = set->second.find(entry);
    if (found == set->second.end()) return false;
    if (t < 2) Uncount(t, *found);
    set->second.erase(found);
    --held[t];
    if (set->second.empty()) owned[t].erase(set);
    return true;
  }
  // Removes up to count of the owner's entries of a type; false when none is left.
  bool ClearSome(int t, std::int32_t owner, std::size_t count) {
    const auto set = owned[t].find(owner);
    if (set == owned[t].end()) return false;
    TextSet& entries = set->second;
    for (; count != 0 && !entries.empty(); --count) {
      const auto entry = entries.begin();
      if (t < 2) Uncount(t, *entry);
      entries.erase(entry);
      --held[t];
    }
    if (!entries.empty()) return true;
    owned[t].erase(set);
    return false;
  }
  void Uncount(int t, std::string_view entry) {
    const auto count = anyOwner[t].find(entry);
    if (count != anyOwner[t].end() && --count->second == 0) anyOwner[t].erase(count);
  }
  void SetFilterBit(std::uint32_t bit) {
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (filter && ((*filter)[bit / 64] & mask) != 0) return;
    // A scan may still read the filter it took: the first new bit of an edit goes into a new
    // filter, which nobody reads before the edit ends.
    if (!filterOwn) {
      filterOwn = true;
      bits = filter ? std::make_shared<std::vector<std::uint64_t>>(*filter)
                    : std::make_shared<std::vector<std::uint64_t>>((1u << kTokenFilterBits) / 64);
      filter = bits;
    }
    (*bits)[bit / 64] |= mask;
  }
  // Ends an edit: its filter is readers' from now on.
  void Publish() {
    filterOwn = false;
    bits.reset();
  }
  bool filterOwn = false;  // bits is filter, and no reader has it yet
  std::shared_ptr<std::vector<std::uint64_t>> bits;
};

class ListDatabase::StatementPool {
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
class ListDatabase::Statement {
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

const cgp::Address& GlobalListAddress() {
  static const cgp::Address global;
  return global;
}

namespace {

// Hands each text of ExpandAddressForLists to take, in its order, without making a list of them,
// until take answers true; answers whether it did. user_text is room for the last text.
template <class Take>
bool ForEachListText(const cgp::Address& address, bool imply_subdomains, std::string& user_text,
                     Take take) {
  const std::string_view domain = address.domain;
  if (imply_subdomains) {
    // The domain and each suffix after a "." that still holds a "."; never the top label alone.
    for (std::size_t start = 0; start < domain.size();) {
      const std::size_t dot = domain.find('.', start);
      if (dot == std::string_view::npos) break;
      if (take(domain.substr(start))) return true;
      start = dot + 1;
    }
  } else if (take(domain)) {
    return true;
  }
  if (address.user.empty()) return false;
  user_text.assign(address.user);
  user_text += '@';
  user_text += domain;
  return take(std::string_view(user_text));
}

}  // namespace

std::vector<std::string> ExpandAddressForLists(const cgp::Address& address, bool imply_subdomains) {
  std::vector<std::string> texts;
  std::string user_text;
  ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
    texts.emplace_back(text);
    return false;
  });
  return texts;
}

ListDatabase::ListDatabase(sqlite3x::sqlite3_connection* connection,
                           const AppliedSettings& settings)
    : settings_(settings),
      connection_(connection),
      statements_(std::make_unique<StatementPool>(connection)),
      tokenListTime_(kel::SystemTime()) {}

ListDatabase::~ListDatabase() {
  stop_ = true;
  try {
    std::lock_guard<std::mutex> lock(readerMutex_);
    reader_.Join();
  } catch (...) {
  }
  try {
    statements_->Clear();
  } catch (...) {
  }
}

namespace {

// The counter a CounterScope holds for its thread: which database, and the counter once read.
struct ScopedCounter {
  const ListDatabase* lists = nullptr;
  bool read = false;
  std::optional<std::uint64_t> counter;
  // The copy of the lists the scope's look-ups answer from, once asked (a ListDatabase::Copy).
  std::shared_ptr<const void> copy;
  // Asked, and there was none: the scope's look-ups run their statements.
  bool noCopy = false;
};
thread_local ScopedCounter tScopedCounter;

// A write of the lists, under the lists' write lock: the thread's scope reads the counter and the
// copy's key again after it.
class ListWrite {
 public:
  ListWrite(const ListDatabase* lists, std::recursive_mutex& mutex, std::atomic<int>& writing)
      : lists_(lists), lock_(mutex), writing_(writing) {
    ++writing_;
    Forget();
  }
  ~ListWrite() {
    Forget();
    --writing_;
  }
  ListWrite(const ListWrite&) = delete;
  ListWrite& operator=(const ListWrite&) = delete;

 private:
  void Forget() const {
    if (tScopedCounter.lists == lists_) {
      tScopedCounter.read = false;
      tScopedCounter.copy.reset();
      tScopedCounter.noCopy = false;
    }
  }
  const ListDatabase* lists_;
  std::lock_guard<std::recursive_mutex> lock_;
  std::atomic<int>& writing_;
};

}  // namespace

ListDatabase::CounterScope::CounterScope(const ListDatabase* lists)
    : previousLists_(tScopedCounter.lists),
      previousRead_(tScopedCounter.read),
      previousCounter_(tScopedCounter.counter) {
  tScopedCounter = ScopedCounter{lists, false, std::nullopt, nullptr, false};
}

ListDatabase::CounterScope::~CounterScope() {
  tScopedCounter = ScopedCounter{previousLists_, previousRead_, previousCounter_, nullptr, false};
}

std::optional<std::uint64_t> ListDatabase::ChangeCounter() {
  if (connection_ == nullptr) return std::nullopt;
  const bool scoped = tScopedCounter.lists == this;
  if (scoped && tScopedCounter.read) return tScopedCounter.counter;
  // Taken before the counter: a reopen in between makes the next ask read again.
  const std::uint64_t opened = connection_->opened();
  std::optional<std::uint64_t> counter;
  if (const std::optional<std::uint32_t> read = connection_->changecounter())
    counter = opened << 32 | *read;
  if (scoped) {
    tScopedCounter.read = true;
    tScopedCounter.counter = counter;
  }
  return counter;
}

std::optional<int> ListDatabase::DataVersion() {
  try {
    Statement version(*statements_, kDataVersion);
    return version->getint();
  } catch (const sqlite3x::database_error&) {
    return std::nullopt;
  }
}

std::shared_ptr<ListDatabase::Copy> ListDatabase::ReadCopy(bool in_chunks) {
  auto copy = std::make_shared<Copy>();
  try {
    // The owners first: a few against the entries' many.
    std::unordered_set<std::int32_t> known;
    {
      Statement owners(*statements_, kReadOwners);
      sqlite3x::sqlite3_cursor owner = owners->reader();
      while (owner.step()) {
        const std::int32_t id = owner.getint(0);
        const std::string user = owner.getstring(1);
        const std::string domain = owner.getstring(2);
        copy->owners[OwnerNames(user, domain)].push_back(id);
        known.insert(id);
        if (user.empty() && domain.empty()) copy->server = id;
      }
    }
    {
      Statement flags(*statements_, kReadFlags);
      sqlite3x::sqlite3_cursor flag = flags->reader();
      while (flag.step()) {
        if (flag.getint(3) == 0) {
          copy->flagsExact = false;
          continue;
        }
        std::optional<int>& value = copy->flags[OwnerNames(flag.gettext(0), flag.gettext(1))];
        if (flag.getint(4) == 0) value = flag.getint(2);
      }
    }
    // One chunk's rows: stepped under the connection's lock, made into the copy after it, so that
    // the scans' statements wait for the stepping of a chunk at most, never for the copy's
    // tables (whose allocations a loaded machine can make long).
    struct ChunkRow {
      int type;
      bool text;
      bool owned;
      std::int32_t id;
      std::size_t end;  // of the entry in texts
    };
    std::vector<ChunkRow> chunk;
    std::string texts;
    const std::uint64_t opened = connection_->opened();
    long long after = std::numeric_limits<long long>::min();
    for (int read = kReadChunkRows; read == kReadChunkRows;) {
      if (stop_) return nullptr;
      chunk.clear();
      texts.clear();
      {
        const kel::MutexLock hold(connection_->mutex());
        // The file was opened again: what is left to read is another file's.
        if (in_chunks && connection_->opened() != opened) return nullptr;
        Statement rows(*statements_, kReadLists);
        rows->bind(1, after);
        rows->bind(2, kReadChunkRows);
        sqlite3x::sqlite3_cursor row = rows->reader();
        for (read = 0; row.step(); ++read) {
          after = row.getint64(0);
          ChunkRow& taken = chunk.emplace_back(ChunkRow{row.getint(1), false, false, 0, 0});
          // Not a text: no bound text equals it, but the type holds a row.
          taken.text = row.getint(3) != 0;
          if (taken.text) {
            texts += row.gettext(2);
            taken.id = row.getint(4);
            taken.owned = row.getint(5) != 0 && known.count(taken.id) != 0;
          }
          taken.end = texts.size();
        }
      }
      std::size_t begin = 0;
      for (const ChunkRow& taken : chunk) {
        ++copy->rows;
        if (!taken.text) {
          const int t = Copy::IndexOf(taken.type);
          if (t < 0) {
            copy->otherTypes.insert(taken.type);
          } else {
            ++copy->strays[t];
          }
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

const ListDatabase::Copy* ListDatabase::CurrentCopy(std::shared_ptr<const Copy>& held) {
  ScopedCounter& scope = tScopedCounter;
  const bool scoped = scope.lists == this;
  if (scoped && scope.copy) return static_cast<const Copy*>(scope.copy.get());
  if (scoped && scope.noCopy) return nullptr;
  const auto none = [&]() -> const Copy* {
    if (scoped) scope.noCopy = true;
    return nullptr;
  };
  // While a write through this object is under way (which may hold the connection through a big
  // clear's steps and their commits), the copy answers as it is, without the connection: the
  // write's end makes its change in it, or drops it.
  const bool writing = writing_ != 0;
  if (writing) {
    std::shared_ptr<const Copy> copy;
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
  const std::int64_t rows = connection_->changedrows();
  std::shared_ptr<const Copy> copy;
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
    const std::optional<int> version = DataVersion();
    current = version && *version == kept.dataVersion;
    if (current) {
      std::lock_guard<std::mutex> lock(copyMutex_);
      if (copy_ == copy && copyKey_.rows == kept.rows) copyKey_.counter = *counter;
    }
  }
  if (!current) {
    // Without a copy of this file, its size is told from its table's bounds.
    if (reading || (same_file ? last_rows : ListRowsBound()) > backgroundFrom_) {
      // Large lists are read on a thread of their own; meanwhile the copy as it was answers (a
      // replaced file's, as before the restore), else each look-up its statement.
      StartBackgroundRead();
      if (!copy) return none();
    } else {
      // The data version and the lists are read in one read transaction; the counter was read
      // before it, so the key never claims a newer state of the file than the one read.
      std::shared_ptr<Copy> read;
      std::optional<int> version;
      try {
        const sqlite3x::sqlite3_transaction transaction(*connection_);
        version = DataVersion();
        if (version) read = ReadCopy(false);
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

std::int64_t ListDatabase::ListRowsBound() {
  try {
    Statement bound(*statements_, kListRowsBound);
    sqlite3x::sqlite3_cursor row = bound->reader();
    return row.step() ? row.getint64(0) : 0;
  } catch (const sqlite3x::database_error&) {
    return 0;
  }
}

void ListDatabase::MakeEntryIndex() {
  // Only the look-ups across owners use it: a file whose owners' lists stay their own is spared
  // the index's third of its size.
  const std::shared_ptr<const SettingsSnapshot> settings = settings_.Snapshot();
  if (!settings->globalLists.m_globalblack && !settings->globalLists.m_globalwhite) return;
  const ListWrite write(this, writeMutex_, writing_);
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

void ListDatabase::StartCopy() {
  if (ClientMode) return;
  MakeEntryIndex();
  std::shared_ptr<const Copy> held;
  CurrentCopy(held);
}

void ListDatabase::StartBackgroundRead() {
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    if (reading_ || stop_) return;
    reading_ = true;
    pendingEdits_.clear();
  }
  std::lock_guard<std::mutex> lock(readerMutex_);
  // The last read's thread has ended (reading_ was off): its join returns at once.
  reader_.Join();
  reader_ = kel::Thread(&ListDatabase::BackgroundRead, this);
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

int ListDatabase::BackgroundRead(void* self) {
  try {
    static_cast<ListDatabase*>(self)->ReadInBackground();
  } catch (...) {
  }
  ListDatabase& lists = *static_cast<ListDatabase*>(self);
  std::lock_guard<std::mutex> lock(lists.copyMutex_);
  lists.reading_ = false;
  lists.pendingEdits_.clear();
  lists.readDone_.notify_all();
  return 0;
}

void ListDatabase::ReadInBackground() {
  std::optional<std::uint64_t> counter;
  std::optional<int> version;
  std::int64_t rows = 0;
  {
    // Begun between two writes of this object: the edits of every later one are kept for it.
    const std::lock_guard<std::recursive_mutex> write(writeMutex_);
    counter = ChangeCounter();
    version = DataVersion();
    rows = connection_->changedrows();
    std::lock_guard<std::mutex> lock(copyMutex_);
    pendingEdits_.clear();
  }
  if (!counter || !version) return;
  std::shared_ptr<Copy> read = ReadCopy(true);
  if (!read) return;
  std::shared_ptr<Copy> old;
  {
    const std::lock_guard<std::recursive_mutex> write(writeMutex_);
    // A file opened again since holds other lists (and the edits made meanwhile its owners).
    if ((connection_->opened() & 0xFFFFFFFFu) != *counter >> 32) return;
    const std::int64_t now = connection_->changedrows();
    if (!Install(read, rows, now, *counter, *version, old)) return;
  }
  // The old copy goes here, not on a scan's thread: a scan that still reads it lets go of it
  // within its message. (Its memory is not handed back with malloc_trim, which would hold the
  // allocator's locks, and so the scans, while it walks the freed pages.)
  while (old && old.use_count() > 1 && !stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  old.reset();
}

bool ListDatabase::Install(const std::shared_ptr<Copy>& read, std::int64_t rows, std::int64_t now,
                           std::uint64_t counter, int version, std::shared_ptr<Copy>& old) {
  // No edit is added while writeMutex_ is held: they are made in the copy read, which no look-up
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
  // version differs from the one at the start: the copy is read once more.
  old = std::move(copy_);
  copy_ = read;
  copyKey_ = CopyKey{counter, version, whole ? now : rows};
  lastRows_ = read->rows;
  return true;
}

void ListDatabase::WaitForCopy() {
  std::unique_lock<std::mutex> lock(copyMutex_);
  readDone_.wait(lock, [this] { return !reading_; });
}

bool ListDatabase::IsEmptyList(int type) {
  std::shared_ptr<const Copy> held;
  const Copy* copy = CurrentCopy(held);
  if (copy == nullptr) return false;
  const std::shared_lock<std::shared_mutex> lock(copy->lock);
  return copy->IsEmpty(type);
}

void ListDatabase::EditCopy(std::int64_t rows_before, const std::function<bool(Copy&)>& edit,
                            const std::function<bool(Copy&)>& more) {
  const std::int64_t rows = connection_->changedrows();
  if (rows == rows_before) return;
  const std::uint64_t opened = connection_->opened();
  std::shared_ptr<Copy> copy;
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    if (reading_) pendingEdits_.push_back(PendingEdit{rows_before, rows, edit, more});
    // A copy of the file before a restore knows other owners by these ids: it is left as it is
    // until the new file's copy replaces it.
    if (copyKey_.counter >> 32 == (opened & 0xFFFFFFFFu)) copy = copy_;
  }
  if (!copy) return;
  bool done = false;
  {
    const std::unique_lock<std::shared_mutex> lock(copy->lock);
    done = edit(*copy);
    copy->Publish();
  }
  // The rest of a long edit, a step at a time under the lock, so that the look-ups go on between
  // the steps.
  for (bool going = done && more; going;) {
    if (stepHook_) stepHook_();
    const std::unique_lock<std::shared_mutex> lock(copy->lock);
    going = more(*copy);
    copy->Publish();
  }
  std::shared_ptr<Copy> dropped;  // let go outside the lock
  std::lock_guard<std::mutex> lock(copyMutex_);
  if (copy_ != copy) return;
  if (!done) {
    dropped = std::move(copy_);
  } else if (copyKey_.rows == rows_before) {
    copyKey_.rows = rows;
  }
}

void ListDatabase::AddOwner(Copy& copy, const std::string& user, const std::string& domain,
                            int id) {
  std::vector<std::int32_t>& ids = copy.owners[OwnerNames(user, domain)];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (user.empty() && domain.empty()) copy.server = id;
}

bool ListDatabase::HasNoOwnerFlags() {
  const std::optional<std::uint64_t> counter = ChangeCounter();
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

int ListDatabase::FindOrMakeEntity(const cgp::Address& owner) {
  const ListWrite write(this, writeMutex_, writing_);
  if (!MayOwnLists(owner)) return 0;
  const std::string user = kel::ToLowerCopy(owner.user);
  const std::string domain = kel::ToLowerCopy(owner.domain);
  if (const std::optional<int> id = FindEntity(*connection_, user, domain)) return *id;
  const std::int64_t rows = connection_->changedrows();
  sqlite3x::sqlite3_command make(*connection_, kMakeOwner);
  make.bind(1, user);
  make.bind(2, domain);
  make.run();
  const std::optional<int> id = FindEntity(*connection_, user, domain);
  if (!id) throw sqlite3x::database_error("nothing to read");
  EditCopy(rows, [user, domain, id = *id](Copy& copy) {
    AddOwner(copy, user, domain, id);
    return true;
  });
  return *id;
}

int ListDatabase::GetEntityId(const cgp::Address& owner) {
  if (!MayOwnLists(owner)) return 0;
  try {
    const std::optional<int> id =
        FindEntity(*connection_, kel::ToLowerCopy(owner.user), kel::ToLowerCopy(owner.domain));
    if (id) return *id;
  } catch (const sqlite3x::database_error&) {
    return 0;
  }
  // Making the owner lets its error pass to the caller.
  return FindOrMakeEntity(owner);
}

void ListDatabase::SetFlags(const cgp::Address& owner, int flags) {
  const ListWrite write(this, writeMutex_, writing_);
  try {
    const int id = GetEntityId(owner);
    if (id == 0) return;
    const std::int64_t rows = connection_->changedrows();
    sqlite3x::sqlite3_command set(*connection_, kSetFlags);
    set.bind(1, id);
    set.bind(2, flags);
    set.run();
    // The owner's names as GetEntityId made them.
    const std::string names =
        OwnerNames(kel::ToLowerCopy(owner.user), kel::ToLowerCopy(owner.domain));
    EditCopy(rows, [names, flags](Copy& copy) {
      copy.flags[names] = flags;
      return true;
    });
  } catch (const sqlite3x::database_error&) {
  }
}

int ListDatabase::GetFlags(const cgp::Address& owner) {
  const int defaults = settings_.Snapshot()->userFlags.Flags();
  std::shared_ptr<const Copy> held;
  if (const Copy* copy = CurrentCopy(held)) {
    const std::shared_lock<std::shared_mutex> lock(copy->lock);
    if (copy->flagsExact) {
      // The owner's own flags, else its domain's, as the statement orders them.
      thread_local std::string names;
      for (const std::string_view user : {std::string_view(owner.user), std::string_view()}) {
        MakeOwnerNames(names, user, owner.domain);
        const auto found = copy->flags.find(names);
        if (found != copy->flags.end()) return found->second.value_or(defaults);
      }
      return defaults;
    }
  }
  if (HasNoOwnerFlags()) return defaults;
  try {
    Statement get(*statements_, kGetFlags);
    get->bind(1, owner.user);
    get->bind(2, owner.domain);
    get->bind(3, defaults);
    return get->getint();
  } catch (const sqlite3x::database_error&) {
    return defaults;
  }
}

void ListDatabase::TouchTokenLists(int type) {
  if ((type & kTokenListBit) != 0) tokenListTime_ = kel::SystemTime();
}

bool ListDatabase::ClearList(int type, const cgp::Address& owner) {
  const ListWrite write(this, writeMutex_, writing_);
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  const std::int64_t rows = connection_->changedrows();
  // A big list goes a step of clearStep_ rows at a time, from the table and then from the copy:
  // the scans' statements and look-ups go on between the steps. Other readers may see it partly
  // cleared meanwhile, and a failed step leaves it so (false).
  const std::size_t step = clearStep_;
  try {
    sqlite3x::sqlite3_command clear(*connection_, kClearList);
    clear.bind(1, id);
    clear.bind(2, type);
    clear.bind(3, static_cast<long long>(step));
    for (std::int64_t before = rows;;) {
      clear.run();
      const std::int64_t after = connection_->changedrows();
      if (after - before < static_cast<std::int64_t>(step)) break;
      before = after;
      if (stepHook_) stepHook_();
    }
  } catch (const sqlite3x::database_error&) {
    EditCopy(rows, [](Copy&) { return false; });
    return false;
  }
  EditCopy(
      rows,
      [type, id, step](Copy& copy) {
        const int t = Copy::IndexOf(type);
        // Rows the copy does not hold may have gone as well.
        if (t < 0 || copy.strays[t] != 0) return false;
        copy.ClearSome(t, id, step);
        return true;
      },
      [type, id, step](Copy& copy) { return copy.ClearSome(Copy::IndexOf(type), id, step); });
  TouchTokenLists(type);
  return true;
}

bool ListDatabase::RemoveEntries(const std::set<std::string>& entries, int type,
                                 const cgp::Address& owner) {
  const ListWrite write(this, writeMutex_, writing_);
  if (entries.empty()) return true;
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  const std::int64_t rows = connection_->changedrows();
  // Made in the copy after the last batch, or after the one that failed: the entries the
  // batches removed are gone, the others were not there (the statement compares them as given).
  const auto edit = [&] {
    EditCopy(rows, [type, id, entries](Copy& copy) {
      const int t = Copy::IndexOf(type);
      if (t < 0 || copy.strays[t] != 0) return false;
      for (const std::string& entry : entries) copy.Remove(t, entry, id);
      copy.Remove(t, kRemoveListEnd, id);
      return true;
    });
  };
  try {
    auto entry = entries.begin();
    while (entry != entries.end()) {
      std::vector<const std::string*> batch;
      for (; entry != entries.end() && batch.size() < kRemoveBatch; ++entry) {
        batch.push_back(&*entry);
      }
      // The dummy entry closes the list, so that it never ends in a comma.
      std::string sql = kRemoveEntries;
      for (std::size_t i = 0; i < batch.size(); ++i) sql += "?,";
      sql += "'";
      sql += kRemoveListEnd;
      sql += "')";
      sqlite3x::sqlite3_command remove(*connection_, sql);
      remove.bind(1, id);
      remove.bind(2, type);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        remove.bind(static_cast<int>(i) + 3, *batch[i]);
      }
      remove.run();
      TouchTokenLists(type);
    }
  } catch (const sqlite3x::database_error&) {
    // Some batches may have gone: the copy is read again.
    EditCopy(rows, [](Copy&) { return false; });
    return false;
  }
  edit();
  return true;
}

bool ListDatabase::RemoveEntries(const std::map<std::string, std::string>& entries, int type,
                                 const cgp::Address& owner) {
  std::set<std::string> keys;
  for (const auto& [key, comment] : entries) keys.insert(key);
  return RemoveEntries(keys, type, owner);
}

bool ListDatabase::RemoveEntries(const std::map<std::string, std::string>& entries, int type) {
  return RemoveEntries(entries, type, GlobalListAddress());
}

bool ListDatabase::AddEntries(const std::map<std::string, std::string>& entries, int type,
                              const cgp::Address& owner) {
  const ListWrite write(this, writeMutex_, writing_);
  if (ClientMode) return true;
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  // The checks consult the server's domains; they run before the transaction so that nothing
  // else is reached while the connection's lock is held.
  std::vector<std::pair<std::string, const std::string*>> accepted;
  for (const auto& [key, comment] : entries) {
    std::string entry;
    if (AcceptEntry(key, type, entry)) accepted.emplace_back(std::move(entry), &comment);
  }
  const std::int64_t rows = connection_->changedrows();
  try {
    sqlite3x::sqlite3_command add(*connection_, kAddEntries);
    add.bind(1, id);
    add.bind(2, type);
    // Holds the connection's lock until commit or rollback (the destructor rolls back).
    sqlite3x::sqlite3_transaction transaction(*connection_);
    for (const auto& [entry, comment] : accepted) {
      add.bind(3, entry);
      add.bind(4, *comment);
      add.run();
    }
    transaction.commit();
  } catch (const sqlite3x::database_error&) {
    return false;
  }
  // The entries as the copy reads them from the table (ReadCopy); one already there, which the
  // statement ignored, is there already.
  std::vector<std::string> added;
  added.reserve(accepted.size());
  for (auto& [entry, comment] : accepted) added.push_back(std::move(entry));
  EditCopy(rows, [type, id, added = std::move(added)](Copy& copy) {
    const std::int32_t owner_id = id;
    for (const std::string& entry : added) copy.Add(type, entry, &owner_id);
    return true;
  });
  TouchTokenLists(type);
  return true;
}

bool ListDatabase::AddEntries(const std::map<std::string, std::string>& entries, int type) {
  return AddEntries(entries, type, GlobalListAddress());
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black, const cgp::Address& owner) {
  return IsListed(address, black, owner, nullptr);
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black, const cgp::Address& owner,
                            ListedEntry* found) {
  if (address.user.empty() || address.domain.empty() || ClientMode) return false;
  // Every test below can only answer false for a list without entries, so that is asked first.
  const int type = black ? blacklist : whitelist;
  std::shared_ptr<const Copy> held;
  const Copy* copy = CurrentCopy(held);
  std::shared_lock<std::shared_mutex> copy_lock;
  if (copy != nullptr) {
    copy_lock = std::shared_lock<std::shared_mutex>(copy->lock);
    if (copy->IsEmpty(type)) return false;
  }
  // Asked for every message: the applied settings, without the settings lock.
  const std::shared_ptr<const SettingsSnapshot> settings = settings_.Snapshot();
  if (!owner.domain.empty() && !settings->IsFilteredAddress(owner)) return false;
  if (settings->IsFilteredAddress(address)) return false;
  const GlobalListOptions& global = settings->globalLists;
  const bool all_owners = black ? global.m_globalblack : global.m_globalwhite;
  const bool imply_subdomains = settings->scanner.m_implysubdomains;
  const auto matched = [&](std::string_view text) {
    if (found != nullptr) *found = ListedEntry{std::string(text), all_owners};
    return true;
  };
  if (copy != nullptr) {
    // Asked several times a message: the texts and keys are made in rooms kept by the thread.
    thread_local std::string user_text;
    if (all_owners) {
      return ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
        return copy->anyOwner[black].find(text) != copy->anyOwner[black].end() && matched(text);
      });
    }
    thread_local std::string names;
    MakeOwnerNames(names, owner.user, owner.domain);
    kel::ToLower(names);
    const auto ids = copy->owners.find(names);
    if (ids == copy->owners.end()) return false;
    for (const std::int32_t id : ids->second) {
      const TextSet* entries = copy->Entries(black ? 1 : 0, id);
      if (entries == nullptr) continue;
      if (ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
            return entries->count(text) != 0 && matched(text);
          })) {
        return true;
      }
    }
    return false;
  }
  const std::vector<std::string> texts = ExpandAddressForLists(address, imply_subdomains);
  const int first = all_owners ? 2 : 4;
  // Whether one of the texts from..to is in the list.
  const auto any_listed = [&](std::size_t from, std::size_t to) {
    std::string sql = all_owners ? kTestAllOwners + Parameters(to - from, first) + kTestAllOwnersEnd
                                 : kTestOneOwner + Parameters(to - from, first) + kTestOneOwnerEnd;
    Statement test(*statements_, std::move(sql));
    test->bind(1, type);
    if (!all_owners) {
      test->bind(2, kel::ToLowerCopy(owner.user));
      test->bind(3, kel::ToLowerCopy(owner.domain));
    }
    for (std::size_t i = from; i < to; ++i) {
      test->bind(first + static_cast<int>(i - from), texts[i]);
    }
    return test->getint() > 0;
  };
  try {
    if (!any_listed(0, texts.size())) return false;
    if (found == nullptr) return true;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (any_listed(i, i + 1)) return matched(texts[i]);
    }
    return true;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black) {
  return IsListed(address, black, GlobalListAddress());
}

ListDatabase::TokenFilter ListDatabase::TokenWhitelistFilter() {
  TokenFilter filter;
  if (ClientMode) return filter;
  std::shared_ptr<const Copy> held;
  const Copy* copy = CurrentCopy(held);
  if (copy == nullptr) return filter;
  filter.every_ = false;
  const std::shared_lock<std::shared_mutex> lock(copy->lock);
  // The filter is replaced, never changed, while the copy lives: the one taken is kept.
  if (copy->filter) {
    filter.bits_ = copy->filter->data();
    filter.held_ = copy->filter;
  }
  return filter;
}

bool ListDatabase::IsWhitelistedToken(std::string_view token) {
  if (token.empty()) return false;
  if (ClientMode) {
    const std::string exact(token);
    const std::string lower = kel::ToLowerCopy(token);
    std::lock_guard<std::mutex> lock(copiesMutex_);
    return tokenWhitelist_.count(exact) != 0 || itokenWhitelist_.count(lower) != 0;
  }
  // Asked for every new word of a message: answered from the copy (within a scan's scope the one
  // it holds), a lowered text made only for a word the filter lets through.
  std::shared_ptr<const Copy> held;
  const ScopedCounter& scope = tScopedCounter;
  const Copy* copy = scope.lists == this && scope.copy ? static_cast<const Copy*>(scope.copy.get())
                                                       : CurrentCopy(held);
  if (copy != nullptr) {
    const std::shared_lock<std::shared_mutex> lock(copy->lock);
    if (!list_database_detail::FilterMayHold(copy->filter ? copy->filter->data() : nullptr, token))
      return false;
    const TextSet* exact = copy->ServerTokens(Copy::IndexOf(tokenwhitelist));
    if (exact != nullptr && exact->count(token) != 0) return true;
    const TextSet* blind = copy->ServerTokens(Copy::IndexOf(itokenwhitelist));
    if (blind == nullptr) return false;
    thread_local std::string lower;
    lower.assign(token);
    kel::ToLower(lower);
    return blind->count(lower) != 0;
  }
  // Without a copy (while the first is read, or where it cannot serve) the table answers.
  const std::string lower = kel::ToLowerCopy(token);
  try {
    Statement test(*statements_, kTokenTest);
    test->bind(1, std::string(token));
    test->bind(2, static_cast<int>(tokenwhitelist));
    test->bind(3, lower);
    test->bind(4, static_cast<int>(itokenwhitelist));
    return test->getint() > 0;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

void ListDatabase::SetTokenWhitelistCopies(std::set<std::string> tokens,
                                           std::set<std::string> itokens) {
  std::lock_guard<std::mutex> lock(copiesMutex_);
  tokenWhitelist_ = std::move(tokens);
  itokenWhitelist_ = std::move(itokens);
}

bool ListDatabase::ImportListFile(sqlite3x::sqlite3_command& command, const std::string& path,
                                  int type) {
  const ListWrite write(this, writeMutex_, writing_);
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

void ListDatabase::ImportLegacyLists(const std::string& base) {
  const ListWrite write(this, writeMutex_, writing_);
  const std::string data = base + "data/";
  try {
    sqlite3x::sqlite3_command insert(*connection_, kAddEntries);
    insert.bind(1, FindOrMakeEntity(GlobalListAddress()));
    const std::pair<const char*, int> kServerFiles[] = {
        {"blacklist.data", blacklist},
        {"whitelist.data", whitelist},
        {"tokenwhitelist.data", tokenwhitelist},
        {"itokenwhitelist.data", itokenwhitelist},
    };
    for (const auto& [name, type] : kServerFiles) {
      if (!ImportListFile(insert, data + name, type)) return;
    }

    // A file whose conversion fails ends the conversion and stays, with the folder, so that no
    // list is lost; a file converted or of no use is deleted.
    const std::string users = data + "user/";
    std::vector<std::string> domains;
    for (kel::DirIterator it(users); it.Next();) domains.push_back(it.Name());
    for (const std::string& domain : domains) {
      const std::string folder = users + domain + "/";
      if (!kel::IsDirectory(users + domain)) continue;
      std::vector<std::string> files;
      for (kel::DirIterator it(folder); it.Next();) files.push_back(it.Name());
      for (const std::string& name : files) {
        const std::string path = folder + name;
        const auto owner = [&](std::size_t suffix) {
          return cgp::Address{kel::ToLowerCopy(name.substr(0, name.size() - suffix)),
                              kel::ToLowerCopy(domain)};
        };
        if (kel::EndsWith(name, kBlacklistSuffix) || kel::EndsWith(name, kWhitelistSuffix)) {
          const int id = FindOrMakeEntity(owner(sizeof(kBlacklistSuffix) - 1));
          if (id != 0) {
            insert.bind(1, id);
            const int type = kel::EndsWith(name, kBlacklistSuffix) ? blacklist : whitelist;
            if (!ImportListFile(insert, path, type)) return;
          }
        } else if (kel::EndsWith(name, kSettingsSuffix)) {
          const cgp::DataSet settings = cgp::DataSet::FromFile(path);
          int flags = 0;
          if (settings.Get() != nullptr) {
            for (const auto& [key, bit] : kLegacyFlagKeys) {
              const auto found = settings.Get()->dictionary.find(key);
              if (found != settings.Get()->dictionary.end() && found->second.Get() != nullptr &&
                  found->second.Get()->GetBool()) {
                flags |= bit;
              }
            }
          }
          const int id = FindOrMakeEntity(owner(sizeof(kSettingsSuffix) - 1));
          if (id != 0) {
            sqlite3x::sqlite3_command set(*connection_, kSetFlags);
            set.bind(1, id);
            set.bind(2, flags);
            set.run();
          }
        }
        kel::RemoveFile(path);
      }
    }
    kel::RemovePath(users, true);
  } catch (const sqlite3x::database_error&) {
    // Ends the conversion silently; what was not converted stays in place.
  }
}
