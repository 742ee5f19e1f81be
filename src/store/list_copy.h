// The scan's copy of the lists in memory: every entry of the four list types with its owner, the
// owners by their names, their flags and the token white lists' filter, answering the scan's
// look-ups as the lists table would. Texts compare byte for byte, as SQLite compares bound texts
// with stored ones.
//
// Compact: the entries' texts lie end to end in one buffer, each row is 16 bytes and the two
// hash tables hold 4- and 8-byte slots, all in pages mapped for the copy alone (Region), so
// that a copy costs about 55 bytes a row at 1,000,000 rows (at most kBytesPerRowGoal), and every
// page of it goes back to the system when it is freed, whatever the allocator keeps.
//
// Never throws but std::bad_alloc (a mapping refused), and kel::Exception when it is made and the
// system gives no random bytes for its key. Not thread-safe by itself: lock (shared
// by the look-ups, taken alone by an edit) guards every member but filter, which is replaced,
// never changed, so that a message's scan reads the one it took without the lock. The lock is a
// leaf: nothing is called while it is held.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kel/keyed_hash.h"

namespace list_copy_detail {

// A growable array of plain values in pages mapped for it alone: grown by remapping (no copy of
// the pages), unmapped when it goes.
template <class T>
class Region {
 public:
  Region() = default;
  ~Region();
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Room for count values; throws std::bad_alloc when the pages cannot be mapped.
  void Reserve(std::size_t count);
  // count values, zeroed (fresh pages are zero).
  void Resize(std::size_t count);
  void Append(const T* values, std::size_t count);
  void Push(const T& value) { Append(&value, 1); }
  T& operator[](std::size_t at) { return data_[at]; }
  const T& operator[](std::size_t at) const { return data_[at]; }
  const T* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::size_t MappedBytes() const { return capacity_ * sizeof(T); }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // values the mapping holds
};

}  // namespace list_copy_detail

class ListCopy {
 public:
  // The four list types held (whitelist, blacklist, itokenwhitelist, tokenwhitelist), as indexes.
  static constexpr int kTypes[] = {0x100, 0x101, 0x200, 0x210};
  static constexpr int kTypeCount = 4;
  static int IndexOf(int type) {
    for (int i = 0; i < kTypeCount; ++i) {
      if (kTypes[i] == type) return i;
    }
    return -1;
  }
  // What one copy may cost a row at 1,000,000 rows (the lists benchmark measures it).
  static constexpr std::size_t kBytesPerRowGoal = 100;

  // rows_hint: the rows expected, so that the tables are made at their size once.
  explicit ListCopy(std::size_t rows_hint = 0);
  ~ListCopy();
  ListCopy(const ListCopy&) = delete;
  ListCopy& operator=(const ListCopy&) = delete;

  // Adds an entry of a list type as read or written: owner is its owner's id when that is a
  // known owner (null else). Answers false when the owner had the entry already.
  bool Add(int type, std::string_view entry, const std::int32_t* owner);
  // A row of a list type that no bound text can equal (its entry is not a text).
  void AddStray(int type);
  // Removes the owner's entry of the type index; false when it was not there.
  bool Remove(int t, std::string_view entry, std::int32_t owner);
  // Removes up to count of the owner's entries of a type index; false when none is left.
  bool ClearSome(int t, std::int32_t owner, std::size_t count);
  // Whether the owner holds the entry in the list of type index t.
  bool Has(int t, std::int32_t owner, std::string_view entry) const;
  // Whether some owner holds the entry in the white (t 0) or black (t 1) list.
  bool AnyOwnerHas(int t, std::string_view entry) const;
  // Whether the server holds the entry in the token list of type index t.
  bool ServerHas(int t, std::string_view entry) const { return server && Has(t, *server, entry); }
  bool IsEmpty(int type) const;
  // Whether rows of the type index that the copy cannot name (strays) exist: a removal then
  // cannot keep the copy exact.
  bool HasStrays(int t) const { return strays_[static_cast<std::size_t>(t)] != 0; }
  // Whether entries removed since the read take more room than those left: the copy is better
  // read afresh than edited further.
  bool Wasteful() const;
  // The entries held now, those no owner holds included (edits change it; rows does not).
  std::int64_t Entries() const;
  // The pages the copy has mapped, in bytes (its texts, rows and tables).
  std::size_t MappedBytes() const;

  // Adds the owner (names in lower case) with its id, when missing.
  void AddOwner(const std::string& user, const std::string& domain, std::int32_t id);
  // Ends an edit: its filter is the readers' from now on.
  void Publish() {
    filterOwn_ = false;
    bits_.reset();
  }

  mutable std::shared_mutex lock;
  std::int64_t rows = 0;     // the rows read
  std::set<int> otherTypes;  // the other list types that hold a row
  // The ids of the owners by their names (OwnerNames).
  std::unordered_map<std::string, std::vector<std::int32_t>, kel::TextHash> owners;
  std::optional<std::int32_t> server;  // the server's own id, which owns the token white lists
  // Each owner's flags by its names (OwnerNames) as stored; nothing: a NULL. Not used when some
  // owner with flags has names that are not texts (flagsExact false).
  std::unordered_map<std::string, std::optional<int>, kel::TextHash> flags;
  bool flagsExact = true;
  // A word may equal an entry of the server's token white lists only when its print's bit
  // (lowered) is set: the prints of the exact entries lowered, of the case-blind ones as stored
  // (the lowered word is what they equal). Null while the lists held no token entry. A removal
  // leaves the bits: the filter only rules words out.
  std::shared_ptr<const std::vector<std::uint64_t>> filter;

 private:
  struct Row {
    std::uint64_t text;  // offset in texts_
    std::uint32_t size;  // the text's bytes; kGone set once the row was removed
    std::int32_t owner;
  };
  static constexpr std::uint32_t kGone = 0x80000000u;
  // A slot of the any-owner table: a row whose text it counts (that row may be gone since), and
  // how many owners hold the text.
  struct Counted {
    std::uint32_t row;  // row + 1; 0: empty
    std::uint32_t count;
  };
  struct Type {
    list_copy_detail::Region<Row> rows;
    // Slots of row + 1 by (owner, text); 0 empty, kTombstone a removed one.
    list_copy_detail::Region<std::uint32_t> owned;
    std::size_t ownedUsed = 0;                   // slots not empty (tombstones included)
    list_copy_detail::Region<Counted> anyOwner;  // white and black lists only
    std::size_t anyUsed = 0;
    std::int64_t held = 0;  // entries held, gone ones left out
  };
  // The rows of the owner a clear takes out, found as it began.
  struct Clearing {
    int type;
    std::int32_t owner;
    std::vector<std::uint32_t> rows;
  };
  static constexpr std::uint32_t kTombstone = 0xFFFFFFFFu;

  std::string_view TextOf(const Type& type, std::uint32_t row) const;
  // A text's hash under the copy's key, made once for the places of both tables.
  std::uint64_t Hash(std::string_view text) const;
  std::uint64_t AnyPlace(std::uint64_t hash) const;
  std::uint64_t OwnedPlace(std::uint64_t hash, std::int32_t owner) const;
  // The owned slot holding (owner, text), or the size of the table when none does.
  std::size_t FindOwned(const Type& type, std::int32_t owner, std::string_view text,
                        std::uint64_t hash) const;
  std::size_t FindAny(const Type& type, std::string_view text, std::uint64_t hash) const;
  void GrowOwned(Type& type, std::size_t entries);
  void GrowAny(Type& type, std::size_t entries);
  void InsertOwned(Type& type, std::uint32_t row, std::uint64_t hash);
  void CountAny(Type& type, std::uint32_t row, std::uint64_t hash);
  void UncountAny(Type& type, std::string_view text);
  void RemoveRow(int t, std::size_t slot);
  void SetFilterBit(std::uint32_t bit);

  kel::HashKey key_;  // every text's hash is keyed with it, chosen for each copy
  std::size_t rowsHint_;
  list_copy_detail::Region<char> texts_;
  std::array<Type, kTypeCount> types_;
  std::array<std::int64_t, kTypeCount> strays_{};
  std::size_t goneRows_ = 0;
  std::optional<Clearing> clearing_;
  bool filterOwn_ = false;  // bits_ is filter, and no reader has it yet
  std::shared_ptr<std::vector<std::uint64_t>> bits_;
};

// An owner's names as one text, each with its length, made in names.
void MakeOwnerNames(std::string& names, std::string_view user, std::string_view domain);
std::string OwnerNames(std::string_view user, std::string_view domain);
