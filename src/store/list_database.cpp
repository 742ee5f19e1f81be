// The lists database (see list_database.h).
#include "store/list_database.h"

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/serverfiles.h"
#include "core/applied_settings.h"
#include "core/setting_records.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/files.h"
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

}  // namespace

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

std::vector<std::string> ExpandAddressForLists(const cgp::Address& address, bool imply_subdomains) {
  std::vector<std::string> texts;
  const std::string& domain = address.domain;
  if (imply_subdomains) {
    // The domain and each suffix after a "." that still holds a "."; never the top label alone.
    for (std::size_t start = 0; start < domain.size();) {
      const std::size_t dot = domain.find('.', start);
      if (dot == std::string::npos) break;
      texts.push_back(domain.substr(start));
      start = dot + 1;
    }
  } else {
    texts.push_back(domain);
  }
  if (!address.user.empty()) texts.push_back(address.user + "@" + domain);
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
  std::optional<std::uint32_t> counter;
  // The answers of IsEmptyList for the counter read, by EmptySlot; valid while read holds.
  std::uint8_t emptyKnown = 0;
  std::uint8_t emptyAnswers = 0;
};
thread_local ScopedCounter tScopedCounter;

// The bit of a list type in the scope's answers; 0 for a type not kept there.
std::uint8_t EmptySlot(int type) {
  switch (type) {
    case ListDatabase::whitelist:
      return 1;
    case ListDatabase::blacklist:
      return 2;
    case ListDatabase::itokenwhitelist:
      return 4;
    case ListDatabase::tokenwhitelist:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

ListDatabase::CounterScope::CounterScope(const ListDatabase* lists)
    : previousLists_(tScopedCounter.lists),
      previousRead_(tScopedCounter.read),
      previousCounter_(tScopedCounter.counter) {
  tScopedCounter = ScopedCounter{lists, false, std::nullopt};
}

ListDatabase::CounterScope::~CounterScope() {
  tScopedCounter = ScopedCounter{previousLists_, previousRead_, previousCounter_};
}

void ListDatabase::ForgetCounterScope() const {
  if (tScopedCounter.lists == this) {
    tScopedCounter.read = false;
    tScopedCounter.emptyKnown = 0;
  }
}

std::optional<std::uint32_t> ListDatabase::ChangeCounter() {
  if (connection_ == nullptr) return std::nullopt;
  const bool scoped = tScopedCounter.lists == this;
  if (scoped && tScopedCounter.read) return tScopedCounter.counter;
  const std::optional<std::uint32_t> counter = connection_->changecounter();
  if (scoped) {
    tScopedCounter.read = true;
    tScopedCounter.counter = counter;
  }
  return counter;
}

bool ListDatabase::IsEmptyList(int type) {
  // The counter is read before the statement runs, so the record never claims a newer state of
  // the file than the one the statement saw.
  const std::optional<std::uint32_t> counter = ChangeCounter();
  if (!counter) return false;
  // Within a counter scope the answer for the counter read stays what it was at the first ask:
  // a message asks a dozen times.
  ScopedCounter& scope = tScopedCounter;
  const std::uint8_t slot = scope.lists == this && scope.read ? EmptySlot(type) : 0;
  if ((scope.emptyKnown & slot) != 0) return (scope.emptyAnswers & slot) != 0;
  const auto keep = [&scope, slot](bool empty) {
    if (slot == 0) return empty;
    scope.emptyKnown |= slot;
    if (empty)
      scope.emptyAnswers |= slot;
    else
      scope.emptyAnswers &= static_cast<std::uint8_t>(~slot);
    return empty;
  };
  {
    std::lock_guard<std::mutex> lock(emptyMutex_);
    if (!empty_.valid || empty_.counter != *counter) empty_ = EmptyRecord{true, *counter, {}, {}};
    if (empty_.types_present) return keep(empty_.types_present->count(type) == 0);
  }
  std::set<int> present;
  try {
    Statement types(*statements_, kTypesPresent);
    sqlite3x::sqlite3_cursor cursor = types->reader();
    while (cursor.step()) present.insert(cursor.getint(0));
  } catch (const sqlite3x::database_error&) {
    return false;
  }
  const bool empty = present.count(type) == 0;
  std::lock_guard<std::mutex> lock(emptyMutex_);
  if (empty_.valid && empty_.counter == *counter) empty_.types_present = std::move(present);
  return keep(empty);
}

bool ListDatabase::HasNoOwnerFlags() {
  const std::optional<std::uint32_t> counter = ChangeCounter();
  if (!counter) return false;
  {
    std::lock_guard<std::mutex> lock(emptyMutex_);
    if (!empty_.valid || empty_.counter != *counter) empty_ = EmptyRecord{true, *counter, {}, {}};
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
  ForgetCounterScope();
  if (!MayOwnLists(owner)) return 0;
  const std::string user = kel::ToLowerCopy(owner.user);
  const std::string domain = kel::ToLowerCopy(owner.domain);
  if (const std::optional<int> id = FindEntity(*connection_, user, domain)) return *id;
  sqlite3x::sqlite3_command make(*connection_, kMakeOwner);
  make.bind(1, user);
  make.bind(2, domain);
  make.run();
  if (const std::optional<int> id = FindEntity(*connection_, user, domain)) return *id;
  throw sqlite3x::database_error("nothing to read");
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
  ForgetCounterScope();
  try {
    const int id = GetEntityId(owner);
    if (id == 0) return;
    sqlite3x::sqlite3_command set(*connection_, kSetFlags);
    set.bind(1, id);
    set.bind(2, flags);
    set.run();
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
  ForgetCounterScope();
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
  ForgetCounterScope();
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
  ForgetCounterScope();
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
  TouchTokenLists(type);
  return true;
}

bool ListDatabase::AddEntries(const std::map<std::string, std::string>& entries, int type) {
  return AddEntries(entries, type, GlobalListAddress());
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black, const cgp::Address& owner) {
  if (address.user.empty() || address.domain.empty() || ClientMode) return false;
  // Every test below can only answer false for a list without entries, so that is asked first.
  const int type = black ? blacklist : whitelist;
  if (IsEmptyList(type)) return false;
  // Asked for every message: the applied settings, without the settings lock.
  const std::shared_ptr<const SettingsSnapshot> settings = settings_.Snapshot();
  if (!owner.domain.empty() && !settings->IsFilteredAddress(owner)) return false;
  if (settings->IsFilteredAddress(address)) return false;
  const GlobalListOptions& global = settings->globalLists;
  const bool all_owners = black ? global.m_globalblack : global.m_globalwhite;
  const std::vector<std::string> texts =
      ExpandAddressForLists(address, settings->scanner.m_implysubdomains);
  const int first = all_owners ? 2 : 4;
  std::string sql = all_owners
                        ? kTestAllOwners + Parameters(texts.size(), first) + kTestAllOwnersEnd
                        : kTestOneOwner + Parameters(texts.size(), first) + kTestOneOwnerEnd;
  try {
    Statement test(*statements_, std::move(sql));
    test->bind(1, type);
    if (!all_owners) {
      test->bind(2, kel::ToLowerCopy(owner.user));
      test->bind(3, kel::ToLowerCopy(owner.domain));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      test->bind(first + static_cast<int>(i), texts[i]);
    }
    return test->getint() > 0;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black) {
  return IsListed(address, black, GlobalListAddress());
}

bool ListDatabase::IsWhitelistedToken(const std::string& token) {
  if (token.empty()) return false;
  const std::string lower = kel::ToLowerCopy(token);
  if (ClientMode) {
    std::lock_guard<std::mutex> lock(copiesMutex_);
    return tokenWhitelist_.count(token) != 0 || itokenWhitelist_.count(lower) != 0;
  }
  if (IsEmptyList(tokenwhitelist) && IsEmptyList(itokenwhitelist)) return false;
  try {
    Statement test(*statements_, kTokenTest);
    test->bind(1, token);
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
  ForgetCounterScope();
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
  ForgetCounterScope();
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
