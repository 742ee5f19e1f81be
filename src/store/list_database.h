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
// lists in memory (ListCopy, store/list_copy.h), which ListCopyReader (store/list_copy_reader.h)
// keeps: read again only when the lists may have changed, on a thread of its own while the lists
// are large, at most one read at a time and no sooner than its read interval after the last
// (another program's changes are seen within that interval and one read). A change through this
// object is made in the copy itself. Where no copy serves, each look-up runs its statement
// (ListStore, store/list_store.h, the SQL of the lists).
//
// Locks (in this order): the store's writeMutex, taken first by each write of the lists; then
// the connection's lock; then a copy's own lock; then the leaf locks of the store and of the
// reader (each file names its own), and copiesMutex_ (the token white list copies of client
// mode). The applied settings (their snapshot's pointer lock) and the server's domains
// (AccountsMutex) are read before a statement runs, never under the connection's lock.
#pragma once
#include <atomic>
#include <chrono>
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
#include "store/token_prints.h"

class AppliedSettings;

class ListCopyReader;
class ListStore;

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_command;
}  // namespace sqlite3x

// The owner of the server's own lists: user and domain both empty.
const cgp::Address& GlobalListAddress();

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
  void SetBackgroundReadFrom(std::int64_t rows);
  // A read of the large lists begins no sooner than this after the last one began, nor sooner
  // than four times the processor time that read took: another program's changes are seen
  // within the larger of the two and one read. Tests shorten or lengthen it.
  static constexpr std::chrono::milliseconds kReadInterval{250};
  void SetReadInterval(std::chrono::milliseconds interval);
  // Called as each background read of the copy begins, on its thread, with no lock held; and
  // the reads of the copy begun so far, wherever (tests). Set before the lists are used.
  void SetReadHook(std::function<void()> hook);
  std::int64_t CopyReads() const;
  // Waits until no background read of the copy runs or waits for its turn (tests and
  // benchmarks).
  void WaitForCopy();
  // Entries a cleared list takes out of the copy under one hold of the copy's lock.
  static constexpr std::size_t kClearStep = 1024;
  void SetClearStep(std::size_t entries) { clearStep_ = entries == 0 ? 1 : entries; }
  // Called before each later step of such an edit of the copy, with no lock of the lists held
  // (tests: a look-up made there answers while the edit goes on). Set before the lists are used.
  void SetStepHook(std::function<void()> hook);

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
    const void* previousLists_;
    bool previousRead_;
    std::optional<std::uint64_t> previousCounter_;
  };

 private:
  // GetEntityId that lets every database error pass (the conversion stops on any of them).
  int FindOrMakeEntity(const cgp::Address& owner);
  // A change of a token list (type bit 0x200) makes the change time now.
  void TouchTokenLists(int type);

  const AppliedSettings& settings_;
  std::unique_ptr<ListStore> store_;
  std::unique_ptr<ListCopyReader> reader_;
  std::atomic<std::size_t> clearStep_{kClearStep};
  std::function<void()> stepHook_;
  std::atomic<std::int64_t> tokenListTime_;
  // Leaf lock of the two copies.
  std::mutex copiesMutex_;
  std::set<std::string> tokenWhitelist_;
  std::set<std::string> itokenWhitelist_;
};
