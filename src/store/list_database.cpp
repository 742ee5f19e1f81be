// The lists database (see list_database.h): the lists' answers and changes, made of the SQL
// store (ListStore) and the copy its reader keeps (ListCopyReader).
#include "store/list_database.h"

#include <memory>
#include <shared_mutex>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/dataset.h"
#include "cgp/serverfiles.h"
#include "core/applied_settings.h"
#include "core/setting_records.h"
#include "kel/clock.h"
#include "kel/files.h"
#include "kel/strings.h"
#include "store/list_copy.h"
#include "store/list_copy_reader.h"
#include "store/list_store.h"
#include "store/sqlite3x.h"

namespace {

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

// A write of the lists, under the store's write lock: the thread's scope reads the counter and
// the copy's key again after it.
class ListWrite {
 public:
  ListWrite(const ListDatabase* lists, ListStore& store)
      : lists_(lists), lock_(store.writeMutex), writing_(store.writing) {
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
    ListScope& scope = ThreadListScope();
    if (scope.lists == lists_) {
      scope.read = false;
      scope.copy.reset();
      scope.noCopy = false;
    }
  }
  const ListDatabase* lists_;
  std::lock_guard<std::recursive_mutex> lock_;
  std::atomic<int>& writing_;
};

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

const cgp::Address& GlobalListAddress() {
  static const cgp::Address global;
  return global;
}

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
      store_(std::make_unique<ListStore>(connection)),
      reader_(std::make_unique<ListCopyReader>(*store_, this, kBackgroundReadFrom, kReadInterval)),
      tokenListTime_(kel::SystemTime()) {}

ListDatabase::~ListDatabase() {
  // The reading thread ends before the statements it uses go.
  reader_.reset();
  store_.reset();
}

ListDatabase::CounterScope::CounterScope(const ListDatabase* lists)
    : previousLists_(ThreadListScope().lists),
      previousRead_(ThreadListScope().read),
      previousCounter_(ThreadListScope().counter) {
  ThreadListScope() = ListScope{lists, false, std::nullopt, nullptr, false};
}

ListDatabase::CounterScope::~CounterScope() {
  ThreadListScope() = ListScope{previousLists_, previousRead_, previousCounter_, nullptr, false};
}

void ListDatabase::SetBackgroundReadFrom(std::int64_t rows) {
  reader_->SetBackgroundReadFrom(rows);
}

void ListDatabase::SetReadInterval(std::chrono::milliseconds interval) {
  reader_->SetReadInterval(interval);
}

void ListDatabase::SetReadHook(std::function<void()> hook) {
  reader_->SetReadHook(std::move(hook));
}

std::int64_t ListDatabase::CopyReads() const { return reader_->Reads(); }

void ListDatabase::SetStepHook(std::function<void()> hook) {
  stepHook_ = hook;
  reader_->SetStepHook(std::move(hook));
}

void ListDatabase::WaitForCopy() { reader_->WaitForCopy(); }

void ListDatabase::StartCopy() {
  if (ClientMode) return;
  // Only the look-ups across owners use the index by entry: a file whose owners' lists stay
  // their own is spared the index's third of its size.
  const std::shared_ptr<const SettingsSnapshot> settings = settings_.Snapshot();
  if (settings->globalLists.m_globalblack || settings->globalLists.m_globalwhite) {
    const ListWrite write(this, *store_);
    store_->MakeEntryIndex();
  }
  std::shared_ptr<const ListCopy> held;
  reader_->Current(held);
}

bool ListDatabase::IsEmptyList(int type) {
  std::shared_ptr<const ListCopy> held;
  const ListCopy* copy = reader_->Current(held);
  if (copy == nullptr) return false;
  const std::shared_lock<std::shared_mutex> lock(copy->lock);
  return copy->IsEmpty(type);
}

int ListDatabase::FindOrMakeEntity(const cgp::Address& owner) {
  const ListWrite write(this, *store_);
  if (!MayOwnLists(owner)) return 0;
  const std::string user = kel::ToLowerCopy(owner.user);
  const std::string domain = kel::ToLowerCopy(owner.domain);
  if (const std::optional<int> id = store_->FindEntity(user, domain)) return *id;
  const std::int64_t rows = store_->Connection().changedrows();
  const int id = store_->MakeEntity(user, domain);
  reader_->EditCopy(rows, [user, domain, id](ListCopy& copy) {
    copy.AddOwner(user, domain, id);
    return true;
  });
  return id;
}

int ListDatabase::GetEntityId(const cgp::Address& owner) {
  if (!MayOwnLists(owner)) return 0;
  try {
    const std::optional<int> id =
        store_->FindEntity(kel::ToLowerCopy(owner.user), kel::ToLowerCopy(owner.domain));
    if (id) return *id;
  } catch (const sqlite3x::database_error&) {
    return 0;
  }
  // Making the owner lets its error pass to the caller.
  return FindOrMakeEntity(owner);
}

void ListDatabase::SetFlags(const cgp::Address& owner, int flags) {
  const ListWrite write(this, *store_);
  try {
    const int id = GetEntityId(owner);
    if (id == 0) return;
    const std::int64_t rows = store_->Connection().changedrows();
    store_->SetFlags(id, flags);
    // The owner's names as GetEntityId made them.
    const std::string names =
        OwnerNames(kel::ToLowerCopy(owner.user), kel::ToLowerCopy(owner.domain));
    reader_->EditCopy(rows, [names, flags](ListCopy& copy) {
      copy.flags[names] = flags;
      return true;
    });
  } catch (const sqlite3x::database_error&) {
  }
}

int ListDatabase::GetFlags(const cgp::Address& owner) {
  const int defaults = settings_.Snapshot()->userFlags.Flags();
  std::shared_ptr<const ListCopy> held;
  if (const ListCopy* copy = reader_->Current(held)) {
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
  if (store_->HasNoOwnerFlags(reader_->ChangeCounter())) return defaults;
  return store_->GetFlags(owner.user, owner.domain, defaults);
}

void ListDatabase::TouchTokenLists(int type) {
  if ((type & kTokenListBit) != 0) tokenListTime_ = kel::SystemTime();
}

bool ListDatabase::ClearList(int type, const cgp::Address& owner) {
  const ListWrite write(this, *store_);
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  const std::int64_t rows = store_->Connection().changedrows();
  // A big list goes a step of clearStep_ rows at a time, from the table and then from the copy:
  // the scans' statements and look-ups go on between the steps. Other readers may see it partly
  // cleared meanwhile, and a failed step leaves it so (false).
  const std::size_t step = clearStep_;
  try {
    store_->ClearList(id, type, step, stepHook_);
  } catch (const sqlite3x::database_error&) {
    reader_->EditCopy(rows, [](ListCopy&) { return false; });
    return false;
  }
  reader_->EditCopy(
      rows,
      [type, id, step](ListCopy& copy) {
        const int t = ListCopy::IndexOf(type);
        // Rows the copy does not hold may have gone as well.
        if (t < 0 || copy.HasStrays(t)) return false;
        copy.ClearSome(t, id, step);
        return true;
      },
      [type, id, step](ListCopy& copy) {
        return copy.ClearSome(ListCopy::IndexOf(type), id, step);
      });
  TouchTokenLists(type);
  return true;
}

bool ListDatabase::RemoveEntries(const std::set<std::string>& entries, int type,
                                 const cgp::Address& owner) {
  const ListWrite write(this, *store_);
  if (entries.empty()) return true;
  const int id = GetEntityId(owner);
  if (id == 0) return true;
  const std::int64_t rows = store_->Connection().changedrows();
  std::vector<const std::string*> listed;
  listed.reserve(entries.size());
  for (const std::string& entry : entries) listed.push_back(&entry);
  try {
    store_->RemoveEntries(id, type, listed, [&] { TouchTokenLists(type); });
  } catch (const sqlite3x::database_error&) {
    // Some batches may have gone: the copy is read again.
    reader_->EditCopy(rows, [](ListCopy&) { return false; });
    return false;
  }
  // The entries the batches removed are gone, the others were not there (the statement
  // compares them as given).
  reader_->EditCopy(rows, [type, id, entries](ListCopy& copy) {
    const int t = ListCopy::IndexOf(type);
    if (t < 0 || copy.HasStrays(t)) return false;
    for (const std::string& entry : entries) copy.Remove(t, entry, id);
    copy.Remove(t, ListStore::kRemoveListEnd, id);
    return true;
  });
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
  const ListWrite write(this, *store_);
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
  const std::int64_t rows = store_->Connection().changedrows();
  try {
    store_->AddEntries(id, type, accepted);
  } catch (const sqlite3x::database_error&) {
    return false;
  }
  // The entries as the copy reads them from the table; one already there, which the statement
  // ignored, is there already.
  std::vector<std::string> added;
  added.reserve(accepted.size());
  for (auto& [entry, comment] : accepted) added.push_back(std::move(entry));
  reader_->EditCopy(rows, [type, id, added = std::move(added)](ListCopy& copy) {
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
  std::shared_ptr<const ListCopy> held;
  const ListCopy* copy = reader_->Current(held);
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
  const int t = black ? 1 : 0;
  if (copy != nullptr) {
    // Asked several times a message: the texts and keys are made in rooms kept by the thread.
    thread_local std::string user_text;
    if (all_owners) {
      return ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
        return copy->AnyOwnerHas(t, text) && matched(text);
      });
    }
    thread_local std::string names;
    MakeOwnerNames(names, owner.user, owner.domain);
    kel::ToLower(names);
    const auto ids = copy->owners.find(names);
    if (ids == copy->owners.end()) return false;
    for (const std::int32_t id : ids->second) {
      if (ForEachListText(address, imply_subdomains, user_text, [&](std::string_view text) {
            return copy->Has(t, id, text) && matched(text);
          })) {
        return true;
      }
    }
    return false;
  }
  const std::vector<std::string> texts = ExpandAddressForLists(address, imply_subdomains);
  std::size_t which = texts.size();
  if (!store_->IsListed(texts, type, all_owners, kel::ToLowerCopy(owner.user),
                        kel::ToLowerCopy(owner.domain), found != nullptr ? &which : nullptr)) {
    return false;
  }
  if (which < texts.size()) matched(texts[which]);
  return true;
}

bool ListDatabase::IsListed(const cgp::Address& address, bool black) {
  return IsListed(address, black, GlobalListAddress());
}

ListDatabase::TokenFilter ListDatabase::TokenWhitelistFilter() {
  TokenFilter filter;
  if (ClientMode) return filter;
  std::shared_ptr<const ListCopy> held;
  const ListCopy* copy = reader_->Current(held);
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
  std::shared_ptr<const ListCopy> held;
  const ListScope& scope = ThreadListScope();
  const ListCopy* copy =
      scope.lists == this && scope.copy ? scope.copy.get() : reader_->Current(held);
  if (copy != nullptr) {
    const std::shared_lock<std::shared_mutex> lock(copy->lock);
    if (!list_database_detail::FilterMayHold(copy->filter ? copy->filter->data() : nullptr, token))
      return false;
    if (copy->ServerHas(ListCopy::IndexOf(tokenwhitelist), token)) return true;
    thread_local std::string lower;
    lower.assign(token);
    kel::ToLower(lower);
    return copy->ServerHas(ListCopy::IndexOf(itokenwhitelist), lower);
  }
  // Without a copy (while the first is read, or where it cannot serve) the table answers.
  return store_->IsWhitelistedToken(token);
}

void ListDatabase::SetTokenWhitelistCopies(std::set<std::string> tokens,
                                           std::set<std::string> itokens) {
  std::lock_guard<std::mutex> lock(copiesMutex_);
  tokenWhitelist_ = std::move(tokens);
  itokenWhitelist_ = std::move(itokens);
}

bool ListDatabase::ImportListFile(sqlite3x::sqlite3_command& command, const std::string& path,
                                  int type) {
  const ListWrite write(this, *store_);
  return ListStore::ImportListFile(command, path, type);
}

void ListDatabase::ImportLegacyLists(const std::string& base) {
  const ListWrite write(this, *store_);
  const std::string data = base + "data/";
  try {
    const std::unique_ptr<sqlite3x::sqlite3_command> command = store_->AddCommand();
    sqlite3x::sqlite3_command& insert = *command;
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
          if (id != 0) store_->SetFlags(id, flags);
        }
        kel::RemoveFile(path);
      }
    }
    kel::RemovePath(users, true);
  } catch (const sqlite3x::database_error&) {
    // Ends the conversion silently; what was not converted stays in place.
  }
}
