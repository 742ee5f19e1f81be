// The lists database (see list_database.h).
#include "store/list_database.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
constexpr char kClearList[] = "DELETE FROM lists WHERE lists.entity=? AND lists.type=?";
constexpr char kRemoveEntries[] =
    "DELETE FROM lists WHERE lists.entity=? AND lists.type=? AND lists.entry IN (";
constexpr char kAddEntries[] = "INSERT OR IGNORE INTO lists VALUES(?001, ?002, ?003, ?004)";
constexpr char kTestAllOwners[] = "SELECT EXISTS(SELECT 1 FROM lists WHERE lists.entry IN (";
constexpr char kTestAllOwnersEnd[] = ")  AND lists.type=?001)";
constexpr char kTestOneOwner[] =
    "SELECT EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id  AND "
    "entities.user=?002  AND entities.domain=?003  AND lists.entry IN (";
constexpr char kTestOneOwnerEnd[] = ")  AND lists.type=?001)";
constexpr char kTypesPresent[] = "SELECT DISTINCT type FROM lists";
constexpr char kAnyOwnerFlags[] = "SELECT EXISTS(SELECT 1 FROM entities_flags)";
// The copy of the lists in memory: SQLite's data version, then the owners whose names are texts
// (which a bound text can equal) and every address and token list entry with its owner's id
// (when it is a number an owner's id can equal), in one read transaction.
constexpr char kDataVersion[] = "PRAGMA data_version";
constexpr char kReadOwners[] =
    "SELECT id, user, domain FROM entities WHERE typeof(user)='text' AND typeof(domain)='text' "
    "AND id BETWEEN -2147483648 AND 2147483647";
constexpr char kReadLists[] =
    "SELECT type, entry, entity, typeof(entity)='integer' AND entity BETWEEN -2147483648 AND "
    "2147483647 FROM lists WHERE type IN (256, 257, 512, 528) AND typeof(entry)='text'";
constexpr char kTokenTest[] =
    "SELECT COUNT(*) FROM lists,entities WHERE lists.entity=entities.id  AND entities.user=''   "
    "AND entities.domain=''   AND ( (entry=?001 AND type=?002)     OR (entry=?003 AND type=?004)  "
    "    )";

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

// An entry of the owner with the id as one text: the id's four bytes, then the entry.
void OwnedKey(std::string& key, std::int32_t id, std::string_view entry) {
  key.assign(reinterpret_cast<const char*>(&id), sizeof id);
  key += entry;
}

using list_database_detail::kTokenFilterBits;
using list_database_detail::TokenPrint;

}  // namespace

// The lists as one read transaction saw them. Texts compare byte for byte, as SQLite compares
// bound texts with the stored ones.
struct ListDatabase::Copy {
  // Whether the owners and entries were read: lists without an address or token entry are
  // read as their types alone.
  bool complete = false;
  std::set<int> types;  // the list types that hold an entry, any owner's
  TextSet anyOwner[2];  // [black]: the address entries of every owner
  TextSet owned[2];     // [black]: OwnedKey of each address entry of an owner in owners
  // The ids of the owners by their names (OwnerNames).
  std::unordered_map<std::string, std::vector<std::int32_t>> owners;
  TextSet tokens;   // the server's own token white list, as stored
  TextSet itokens;  // the server's own case-blind one
  // A word may equal an entry of either only when its print's bit (lowered) is set: the prints
  // of the entries of tokens lowered, of itokens as stored (the lowered word is what they equal).
  std::vector<std::uint64_t> tokenFilter;
  // Adds an entry of a list type as read from the table: owner is its owner's id when that is a
  // known owner (null else), server whether that owner is the server.
  void AddEntry(int type, std::string entry, const std::int32_t* owner, bool server) {
    if (type == whitelist || type == blacklist) {
      const bool black = type == blacklist;
      if (owner != nullptr) {
        std::string key;
        OwnedKey(key, *owner, entry);
        owned[black].insert(std::move(key));
      }
      anyOwner[black].insert(std::move(entry));
    } else if ((type == tokenwhitelist || type == itokenwhitelist) && owner != nullptr && server &&
               !entry.empty()) {
      const bool exact = type == tokenwhitelist;
      const std::uint32_t bit = TokenPrint(entry, exact);
      if (tokenFilter.empty()) tokenFilter.assign((1u << kTokenFilterBits) / 64, 0);
      tokenFilter[bit / 64] |= std::uint64_t{1} << (bit % 64);
      (exact ? tokens : itokens).insert(std::move(entry));
    }
  }
  bool MayHoldToken(std::string_view token) const {
    return list_database_detail::FilterMayHold(tokenFilter.empty() ? nullptr : tokenFilter.data(),
                                               token);
  }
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
};
thread_local ScopedCounter tScopedCounter;

// A write of the lists, under the lists' write lock: the thread's scope reads the counter and the
// copy's key again after it.
class ListWrite {
 public:
  ListWrite(const ListDatabase* lists, std::recursive_mutex& mutex) : lists_(lists), lock_(mutex) {
    Forget();
  }
  ~ListWrite() { Forget(); }
  ListWrite(const ListWrite&) = delete;
  ListWrite& operator=(const ListWrite&) = delete;

 private:
  void Forget() const {
    if (tScopedCounter.lists == lists_) {
      tScopedCounter.read = false;
      tScopedCounter.copy.reset();
    }
  }
  const ListDatabase* lists_;
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace

ListDatabase::CounterScope::CounterScope(const ListDatabase* lists)
    : previousLists_(tScopedCounter.lists),
      previousRead_(tScopedCounter.read),
      previousCounter_(tScopedCounter.counter) {
  tScopedCounter = ScopedCounter{lists, false, std::nullopt, nullptr};
}

ListDatabase::CounterScope::~CounterScope() {
  tScopedCounter = ScopedCounter{previousLists_, previousRead_, previousCounter_, nullptr};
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

std::shared_ptr<const ListDatabase::Copy> ListDatabase::ReadCopy() {
  auto copy = std::make_shared<Copy>();
  try {
    Statement types(*statements_, kTypesPresent);
    sqlite3x::sqlite3_cursor present = types->reader();
    while (present.step()) copy->types.insert(present.getint(0));
    present.close();
    if (copy->types.count(whitelist) == 0 && copy->types.count(blacklist) == 0 &&
        copy->types.count(tokenwhitelist) == 0 && copy->types.count(itokenwhitelist) == 0) {
      return copy;
    }
    // The owners first: a few against the entries' many. The server's own ids own the token
    // white lists.
    copy->complete = true;
    std::unordered_map<std::int32_t, bool> known;  // id -> whether it is the server's own
    {
      Statement owners(*statements_, kReadOwners);
      sqlite3x::sqlite3_cursor owner = owners->reader();
      while (owner.step()) {
        const std::int32_t id = owner.getint(0);
        const std::string user = owner.getstring(1);
        const std::string domain = owner.getstring(2);
        copy->owners[OwnerNames(user, domain)].push_back(id);
        known[id] = user.empty() && domain.empty();
      }
    }
    Statement rows(*statements_, kReadLists);
    sqlite3x::sqlite3_cursor row = rows->reader();
    while (row.step()) {
      const auto owner = row.getint(3) != 0 ? known.find(row.getint(2)) : known.end();
      const bool found = owner != known.end();
      copy->AddEntry(row.getint(0), row.getstring(1), found ? &owner->first : nullptr,
                     found && owner->second);
    }
  } catch (const sqlite3x::database_error&) {
    return nullptr;
  }
  return copy;
}

const ListDatabase::Copy* ListDatabase::CurrentCopy(std::shared_ptr<const Copy>& held) {
  ScopedCounter& scope = tScopedCounter;
  const bool scoped = scope.lists == this;
  if (scoped && scope.copy) return static_cast<const Copy*>(scope.copy.get());
  const std::optional<std::uint64_t> counter = ChangeCounter();
  if (!counter) return nullptr;
  // Read after the counter: a row this connection changes after it makes the next ask read
  // again.
  const std::int64_t rows = connection_->changedrows();
  std::shared_ptr<const Copy> copy;
  CopyKey kept;
  {
    std::lock_guard<std::mutex> lock(copyMutex_);
    // Another open of the connection, or a row this connection changed since (the reply
    // history's left aside), makes the copy useless.
    if (copy_ && copyKey_.rows == rows && copyKey_.counter >> 32 == *counter >> 32) {
      copy = copy_;
      kept = copyKey_;
    }
  }
  if (copy && kept.counter != *counter) {
    // The file changed. When no other connection committed (the data version stays) and this
    // one changed no row but the reply history's, the copy still holds.
    const std::optional<int> version = DataVersion();
    if (version && *version == kept.dataVersion) {
      std::lock_guard<std::mutex> lock(copyMutex_);
      if (copy_ == copy) copyKey_.counter = *counter;
    } else {
      copy.reset();
    }
  }
  if (!copy) {
    // The data version and the lists are read in one read transaction; the counter was read
    // before it, so the key never claims a newer state of the file than the one read.
    std::optional<int> version;
    try {
      const sqlite3x::sqlite3_transaction transaction(*connection_);
      version = DataVersion();
      if (version) copy = ReadCopy();
    } catch (const sqlite3x::database_error&) {
      copy.reset();
    }
    if (!copy) return nullptr;
    std::lock_guard<std::mutex> lock(copyMutex_);
    copy_ = copy;
    copyKey_ = CopyKey{*counter, *version, rows};
  }
  if (scoped) scope.copy = copy;
  held = std::move(copy);
  return held.get();
}

bool ListDatabase::IsEmptyList(int type) {
  std::shared_ptr<const Copy> held;
  const Copy* copy = CurrentCopy(held);
  return copy != nullptr && copy->types.count(type) == 0;
}

void ListDatabase::EditCopy(std::int64_t rows_before, const std::function<bool(Copy&)>& edit) {
  const std::int64_t rows = connection_->changedrows();
  std::shared_ptr<const Copy> dropped;  // let go outside the lock
  std::lock_guard<std::mutex> lock(copyMutex_);
  if (!copy_ || copyKey_.rows != rows_before || rows == rows_before) return;
  // A copy no scan holds is edited in place; one that a scan may still read, on a copy of it.
  std::shared_ptr<Copy> edited = copy_.use_count() == 1 ? std::const_pointer_cast<Copy>(copy_)
                                                        : std::make_shared<Copy>(*copy_);
  if (!edit(*edited)) {
    dropped = std::move(copy_);
    return;
  }
  copy_ = std::move(edited);
  copyKey_.rows = rows;
}

void ListDatabase::AddOwner(Copy& copy, const std::string& user, const std::string& domain,
                            int id) {
  std::vector<std::int32_t>& ids = copy.owners[OwnerNames(user, domain)];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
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
  const ListWrite write(this, writeMutex_);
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
  EditCopy(rows, [&](Copy& copy) {
    AddOwner(copy, user, domain, *id);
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
  const ListWrite write(this, writeMutex_);
  try {
    const int id = GetEntityId(owner);
    if (id == 0) return;
    const std::int64_t rows = connection_->changedrows();
    sqlite3x::sqlite3_command set(*connection_, kSetFlags);
    set.bind(1, id);
    set.bind(2, flags);
    set.run();
    // The copy holds no flags.
    EditCopy(rows, [](Copy&) { return true; });
  } catch (const sqlite3x::database_error&) {
  }
}

int ListDatabase::GetFlags(const cgp::Address& owner) {
  const int defaults = settings_.Snapshot()->userFlags.Flags();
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
  const ListWrite write(this, writeMutex_);
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  try {
    sqlite3x::sqlite3_command clear(*connection_, kClearList);
    clear.bind(1, id);
    clear.bind(2, type);
    clear.run();
  } catch (const sqlite3x::database_error&) {
    return false;
  }
  TouchTokenLists(type);
  return true;
}

bool ListDatabase::RemoveEntries(const std::set<std::string>& entries, int type,
                                 const cgp::Address& owner) {
  const ListWrite write(this, writeMutex_);
  if (entries.empty()) return true;
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  try {
    auto entry = entries.begin();
    while (entry != entries.end()) {
      std::vector<const std::string*> batch;
      for (; entry != entries.end() && batch.size() < kRemoveBatch; ++entry) {
        batch.push_back(&*entry);
      }
      // The dummy entry '@' closes the list, so that it never ends in a comma.
      std::string sql = kRemoveEntries;
      for (std::size_t i = 0; i < batch.size(); ++i) sql += "?,";
      sql += "'@')";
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
    return false;
  }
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
  const ListWrite write(this, writeMutex_);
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
  const bool server = owner.user.empty() && owner.domain.empty();
  EditCopy(rows, [&](Copy& copy) {
    // The owners of lists read as empty are not in the copy.
    if (!copy.complete) return false;
    const std::int32_t owner_id = id;
    for (const auto& [entry, comment] : accepted) {
      copy.types.insert(type);
      copy.AddEntry(type, entry, &owner_id, server);
    }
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
  if (copy != nullptr && copy->types.count(type) == 0) return false;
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
        return copy->anyOwner[black].count(text) != 0 && matched(text);
      });
    }
    thread_local std::string names;
    MakeOwnerNames(names, owner.user, owner.domain);
    kel::ToLower(names);
    const auto ids = copy->owners.find(names);
    if (ids == copy->owners.end()) return false;
    thread_local std::string key;
    for (const std::int32_t id : ids->second) {
      if (ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
            OwnedKey(key, id, text);
            return copy->owned[black].count(key) != 0 && matched(text);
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
  if (!copy->tokenFilter.empty()) filter.bits_ = copy->tokenFilter.data();
  // Within a scope the scope holds it; outside one, held does.
  filter.held_ =
      held != nullptr ? std::shared_ptr<const void>(std::move(held)) : tScopedCounter.copy;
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
    if (!copy->MayHoldToken(token)) return false;
    if (copy->tokens.count(token) != 0) return true;
    if (copy->itokens.empty()) return false;
    thread_local std::string lower;
    lower.assign(token);
    kel::ToLower(lower);
    return copy->itokens.count(lower) != 0;
  }
  const std::string lower = kel::ToLowerCopy(token);
  if (IsEmptyList(tokenwhitelist) && IsEmptyList(itokenwhitelist)) return false;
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
  const ListWrite write(this, writeMutex_);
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
  const ListWrite write(this, writeMutex_);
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
