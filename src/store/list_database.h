// The white and black lists of the server, its domains and its users, the server's token white
// lists and the per-owner list options, kept in the SQLite tables entities, entities_flags and
// lists. It answers the scanner's questions (is this sender listed for this owner, is this token
// white-listed, which options does this user have), adds and removes entries for the pages, the
// learning code and the cluster controller, and converts the list files of the older file-based
// layout once.
//
// Failures: database errors are absorbed into each operation's negative answer (not listed, the
// default flags, id 0, false). The one exception: when making a new owner fails, the
// sqlite3x::database_error leaves GetEntityId and, through it, ClearList, RemoveEntries and
// AddEntries; SetFlags and the conversion still absorb it. Entries that fail the checks of
// AddEntries are skipped silently.
//
// Settings: read from the settings object given at construction, "m_implysubdomains" and the
// default flags from its scanner snapshot, "m_globalwhite" / "m_globalblack" and the scanned
// domains and accounts through the getters.
//
// Speed: the scan's look-ups (addresses, tokens and owner flags) are answered from a copy of the
// lists in memory, read again only when the lists may have changed: when the database file's
// change counter (which every committed write, by any connection or process, raises) moved and
// SQLite's data version says another connection committed, when this connection changed a row (but
// the reply history's, which it sets aside), or when the connection opened another file. The
// counter also moves at every message the reply history records: that write alone keeps the copy.
// A change through this object (an addition, a removal, a cleared list, a new owner, flags) is
// made in the copy itself, under the copy's own lock, so that it is not read again for it. Where
// the counter cannot serve (a write-ahead log, a file not yet written) each look-up runs its
// statement, on statements compiled once and kept for reuse.
//
// A read of the copy is made on the look-up's thread while the lists are small (at most
// backgroundFrom rows, kBackgroundReadFrom unless set; without a copy of the file, the table's
// rowid bounds tell its size); a larger one is made on a thread of its own, in chunks of rows
// whose stepping alone holds the connection, while the look-ups answer from the copy as it was:
// after another writer's change, and after a restore (the file opened again) the old file's copy
// as well. Without any copy (the start, a copy an edit could not keep) each look-up runs its
// statement meanwhile. Changes through this object meanwhile are made in the copy being read as
// well, once it is whole, and never in a copy of the file before a restore (whose owners' ids
// differ). The old copy lives until the new one replaces it: for that while the process holds two
// copies, never more. StartCopy begins the copy at the filter's start. While a write through this
// object is under way the look-ups answer from the copy without asking the connection, which the
// write may hold; a cleared list leaves the table and the copy in steps (kClearStep), so that
// neither is held for long.
//
// Locks (in this order): writeMutex_ (recursive: a write makes its owner through another) is
// taken before anything else by each write of the lists and by the background read when it begins
// and when it ends, so that the rows one changed are its alone when the copy is kept; then the
// connection's lock, which every statement takes, and which AddEntries and ImportListFile hold
// from begin to commit so that no other thread's statement falls inside their transaction; then a
// copy's own lock (shared by the look-ups, taken alone by an edit), and the leaf locks: the token
// white list copies of client mode, the kept statements, the known-empty record and copyMutex_
// (the copy, its key and the background read's state), none held while a statement runs. The
// applied settings (their snapshot's pointer lock) and the server's domains (AccountsMutex) are
// read before a statement runs, never under the connection's lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgp/address.h"
#include "kel/strings.h"
#include "kel/thread.h"

class AppliedSettings;

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_command;
}  // namespace sqlite3x

// The owner of the server's own lists: user and domain both empty.
const cgp::Address& GlobalListAddress();

namespace list_database_detail {

// The filter of the token white lists: one bit for each print (TokenPrint) of an entry, so that
// nearly every word of a message that no entry can equal is told by one bit.
inline constexpr unsigned kTokenFilterBits = 18;

// A few bytes of a token (its size, first, middle and last bytes) mixed into a bit of the
// filter; with lower, each byte as the lower-casing of the case-blind list makes it. token is not
// empty. Inline: asked for every new word of a message.
[[gnu::always_inline]] inline std::uint32_t TokenPrint(std::string_view token, bool lower) {
  const auto byte = [&](std::size_t at) -> std::uint64_t {
    const char c = token[at];
    return static_cast<unsigned char>(lower ? kel::ToLowerChar(c) : c);
  };
  const std::size_t size = token.size();
  const std::uint64_t mixed =
      (size | byte(0) << 16 | byte(size / 2) << 24 | byte(size - 1) << 32) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(mixed >> (64 - kTokenFilterBits));
}

// Whether the filter's bits (kTokenFilterBits of them; null: no entry) hold the token's print.
inline bool FilterMayHold(const std::uint64_t* bits, std::string_view token) {
  if (bits == nullptr || token.empty()) return false;
  const std::uint32_t bit = TokenPrint(token, true);
  return (bits[bit / 64] >> (bit % 64) & 1) != 0;
}

}  // namespace list_database_detail

// The texts that can match an address in a list: with imply_subdomains ("m_implysubdomains") the
// domain and each of its dotted suffixes that still holds a "." (never a top label alone; a domain
// without "." gives no domain text), else the domain itself; then user "@" domain when the user is
// not empty.
std::vector<std::string> ExpandAddressForLists(const cgp::Address& address, bool imply_subdomains);

class ListDatabase {
 public:
  // List type codes (bits: 0x001 black, 0x010 the entry keeps its case, 0x100 an address list,
  // 0x200 a token list).
  enum Type : int {
    whitelist = 0x100,
    blacklist = 0x101,
    itokenwhitelist = 0x200,
    tokenwhitelist = 0x210,
  };
  static constexpr int kBlackBit = 0x001;
  static constexpr int kKeepCaseBit = 0x010;
  static constexpr int kAddressListBit = 0x100;
  static constexpr int kTokenListBit = 0x200;

  // Owner flag bits (entities_flags.flags).
  enum Flag : int {
    whitelistdrop = 0x001,
    whitelistsent = 0x002,
    blacklistdrop = 0x010,
    ruledisabled = 0x100,
  };

  // Entries removed by one statement.
  static constexpr std::size_t kRemoveBatch = 100;
  // The only bytes an entry may hold (after lower-casing), for address and token lists alike.
  static constexpr char kAllowedCharacters[] =
      "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'+-/?^_`{|}~.[]@=";

  // Neither the connection nor the settings are owned; both must outlive the object.
  ListDatabase(sqlite3x::sqlite3_connection* connection, const AppliedSettings& settings);
  ~ListDatabase();

  // The owner's id, made on demand; 0 when the owner may not have lists (a user outside the
  // server's local domains) or on a database error. Throws sqlite3x::database_error when making a
  // new owner fails.
  int GetEntityId(const cgp::Address& owner);
  void SetFlags(const cgp::Address& owner, int flags);
  // The owner's flags, else its domain's, else the default flags of the settings.
  int GetFlags(const cgp::Address& owner);

  bool ClearList(int type, const cgp::Address& owner);
  bool RemoveEntries(const std::set<std::string>& entries, int type, const cgp::Address& owner);
  bool RemoveEntries(const std::map<std::string, std::string>& entries, int type,
                     const cgp::Address& owner);
  bool RemoveEntries(const std::map<std::string, std::string>& entries, int type);
  // entries: entry text -> comment.
  bool AddEntries(const std::map<std::string, std::string>& entries, int type,
                  const cgp::Address& owner);
  bool AddEntries(const std::map<std::string, std::string>& entries, int type);

  // True when a text of ExpandAddressForLists(address) is in the owner's white (black) list, or
  // in any owner's when "m_globalwhite" ("m_globalblack") is on.
  bool IsListed(const cgp::Address& address, bool black, const cgp::Address& owner);
  bool IsListed(const cgp::Address& address, bool black);
  // Which entry made IsListed answer true, for an explanation of a verdict.
  struct ListedEntry {
    std::string entry;      // the stored entry: the address or one of its domain texts
    bool anyOwner = false;  // looked up in every owner's list ("m_globalwhite" / "m_globalblack")
  };
  // IsListed that, when it answers true, also says which entry matched (found may be null). Only
  // an explanation asks: a listed address then costs a statement per text without the copy.
  bool IsListed(const cgp::Address& address, bool black, const cgp::Address& owner,
                ListedEntry* found);
  bool IsWhitelistedToken(std::string_view token);
  // The token white lists' filter as IsWhitelistedToken reads it, taken once for the many words
  // of one message: MayHold rules out nearly every word that no entry can equal with one bit,
  // without a call, and only a word it lets through needs IsWhitelistedToken. It keeps the copy
  // of the lists it reads (within a CounterScope the scope's, as IsWhitelistedToken's); with no
  // copy (client mode, a database whose changes cannot be told) it lets every word through.
  class TokenFilter {
   public:
    // False when IsWhitelistedToken would answer false for the token.
    bool MayHold(std::string_view token) const {
      if (token.empty()) return false;
      return every_ || list_database_detail::FilterMayHold(bits_, token);
    }

   private:
    friend class ListDatabase;
    std::shared_ptr<const void> held_;
    const std::uint64_t* bits_ = nullptr;  // null: the lists hold no token entry
    bool every_ = true;
  };
  TokenFilter TokenWhitelistFilter();
  // True when no entry of the list type exists (false on a database error); within a
  // CounterScope the first answer stands.
  bool IsEmptyList(int type);

  // One legacy list file through a prepared "add entries" command whose owner is bound. The file
  // is deleted once its import committed; a database error rolls it back and keeps the file
  // (false). A file that cannot be opened is left alone (true).
  bool ImportListFile(sqlite3x::sqlite3_command& command, const std::string& path, int type);
  // The one-time conversion of the list files under base + "data/" (base ends in "/").
  void ImportLegacyLists(const std::string& base);

  // When a token list last changed (seconds since 1970); the cluster controller sends the token
  // lists to a client whose copy is older.
  std::int64_t GetTokenListChangeTime() const { return tokenListTime_; }

  // Begins the copy of the lists at the filter's start, so that the first message does not pay
  // for it: small lists are read now, larger ones on the background read's thread. Nothing in
  // client mode or where the copy cannot serve. It first makes the index of the lists by entry
  // that the look-ups across owners ask ("lists_by_entry"), when the file has none yet.
  void StartCopy();
  // The lists above this many rows are read again on a thread of their own (see Speed above).
  static constexpr std::int64_t kBackgroundReadFrom = 4096;
  void SetBackgroundReadFrom(std::int64_t rows) { backgroundFrom_ = rows; }
  // Waits until no background read of the copy runs (tests and benchmarks).
  void WaitForCopy();
  // Entries a cleared list takes out of the copy under one hold of the copy's lock.
  static constexpr std::size_t kClearStep = 1024;
  void SetClearStep(std::size_t entries) { clearStep_ = entries == 0 ? 1 : entries; }
  // Called before each later step of such an edit of the copy, with no lock of the lists held
  // (tests: a look-up made there answers while the edit goes on). Set before the lists are used.
  void SetStepHook(std::function<void()> hook) { stepHook_ = std::move(hook); }

  // Client mode: the controller's token white lists, which IsWhitelistedToken then consults.
  void SetTokenWhitelistCopies(std::set<std::string> tokens, std::set<std::string> itokens);

  // While one exists on a thread, that thread's look-ups read the database file's change counter
  // once, at the first of them, instead of at each: the many look-ups of one message cost one
  // read of the file header. A change another process or thread makes meanwhile is seen from the
  // next scope on; a write through this object on the same thread is seen at once. Scopes nest.
  class CounterScope {
   public:
    explicit CounterScope(const ListDatabase* lists);
    ~CounterScope();
    CounterScope(const CounterScope&) = delete;
    CounterScope& operator=(const CounterScope&) = delete;

   private:
    const ListDatabase* previousLists_;
    bool previousRead_;
    std::optional<std::uint64_t> previousCounter_;
  };

 private:
  // Compiled statements kept for reuse, by SQL text. A statement is taken out while it runs, so
  // that threads never share one; a second thread compiles its own.
  class StatementPool;
  class Statement;
  // Whether some owner has flags of its own, as of a change counter of the database file.
  struct EmptyRecord {
    bool valid = false;
    std::uint64_t counter = 0;
    std::optional<bool> flags_present;
  };
  // The lists in memory (list_database.cpp), and what they were read under.
  struct Copy;
  struct CopyKey {
    std::uint64_t counter = 0;  // ChangeCounter
    int dataVersion = 0;        // SQLite's data version of the connection
    std::int64_t rows = 0;      // the rows the connection changed (changedrows)
  };

  // GetEntityId that lets every database error pass (the conversion stops on any of them).
  int FindOrMakeEntity(const cgp::Address& owner);
  // The database file's change counter, with the connection's open above it (a reopened file
  // counts apart); nothing when it cannot serve to spot changes (no file, a file not yet
  // written, a write-ahead log).
  std::optional<std::uint64_t> ChangeCounter();
  // The copy of the lists as the database holds them now (within a CounterScope, as at its first
  // ask), or as it was while a new one is read in the background; null when it cannot be told
  // when to read them again, or on a database error. held keeps it alive outside a scope.
  const Copy* CurrentCopy(std::shared_ptr<const Copy>& held);
  // Reads the copy; null on a database error, or when stop_ ends the read. in_chunks: each chunk
  // of rows under the connection's lock alone (null when the file is opened again meanwhile),
  // else the caller's transaction holds it.
  std::shared_ptr<Copy> ReadCopy(bool in_chunks);
  // At least the rows of the lists table (0 on a database error), told without reading it.
  std::int64_t ListRowsBound();
  // Makes the index by entry when a look-up across owners is on ("m_globalwhite" or
  // "m_globalblack") and the file has none, with a log line; a failure is logged and the
  // look-ups read the table instead.
  void MakeEntryIndex();
  // Starts the background read unless one runs.
  void StartBackgroundRead();
  static int BackgroundRead(void* self);
  void ReadInBackground();
  // Under writeMutex_: makes the edits made since the read began in the copy read, and makes it
  // the copy (the one it replaces in old); false when an edit cannot be made.
  bool Install(const std::shared_ptr<Copy>& read, std::int64_t rows, std::int64_t now,
               std::uint64_t counter, int version, std::shared_ptr<Copy>& old);
  // SQLite's data version of the connection, which moves when another connection commits.
  std::optional<int> DataVersion();
  // True when no owner has flags of its own (false on a database error).
  bool HasNoOwnerFlags();
  // A change of a token list (type bit 0x200) makes the change time now.
  void TouchTokenLists(int type);
  // After a write through this object that began when the connection had changed rows_before
  // rows: edit makes the change in the copy (under its lock); when the copy was current then, it
  // is kept for the rows changed since. Edits make a state (an entry there or not), so that one
  // made twice changes nothing more: a background read takes over those made while it ran. When
  // edit answers false (it cannot), the next ask reads the copy again. more, when given, is the
  // rest of a long edit: called after edit, each time under the lock anew, until it answers false.
  void EditCopy(std::int64_t rows_before, const std::function<bool(Copy&)>& edit,
                const std::function<bool(Copy&)>& more = {});
  // Adds the owner (names in lower case) with its id to the copy, when missing.
  static void AddOwner(Copy& copy, const std::string& user, const std::string& domain, int id);

  std::recursive_mutex writeMutex_;  // first of all: held through each write of the lists
  std::atomic<int> writing_{0};      // writes of the lists under way (holding writeMutex_)
  const AppliedSettings& settings_;
  sqlite3x::sqlite3_connection* connection_;
  std::unique_ptr<StatementPool> statements_;
  std::mutex emptyMutex_;  // leaf: guards empty_
  EmptyRecord empty_;
  // Leaf: guards copy_, copyKey_, lastRows_ and the background read's state, never held while a
  // statement runs.
  std::mutex copyMutex_;
  std::shared_ptr<Copy> copy_;
  CopyKey copyKey_;
  std::int64_t lastRows_ = 0;  // the rows of the last copy read
  std::atomic<std::int64_t> backgroundFrom_{kBackgroundReadFrom};
  std::atomic<std::size_t> clearStep_{kClearStep};
  std::function<void()> stepHook_;
  // The background read: whether one runs, the edits made while it runs (with the connection's
  // changed rows before and after each), its thread, and the flag that ends it early.
  struct PendingEdit {
    std::int64_t before;
    std::int64_t after;
    std::function<bool(Copy&)> edit;
    std::function<bool(Copy&)> more;
  };
  bool reading_ = false;
  std::vector<PendingEdit> pendingEdits_;
  kel::Thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex readerMutex_;            // leaf: guards reader_ (its start and its join)
  std::condition_variable readDone_;  // with copyMutex_: reading_ turned false
  std::atomic<std::int64_t> tokenListTime_;
  // Leaf lock of the two copies.
  std::mutex copiesMutex_;
  std::set<std::string> tokenWhitelist_;
  std::set<std::string> itokenWhitelist_;
};
