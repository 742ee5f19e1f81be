// The scan's copy of the lists (see list_copy.h).
#include "store/list_copy.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "kel/keyed_hash.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/token_prints.h"

namespace list_copy_detail {

template <class T>
Region<T>::~Region() {
  if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(T));
}

template <class T>
Region<T>::Region(Region&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

template <class T>
Region<T>& Region<T>::operator=(Region&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(T));
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

template <class T>
void Region<T>::Reserve(std::size_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count <= capacity_) return;
  // Whole pages, and at least half again as many values, so that appends grow it seldom.
  constexpr std::size_t kPage = 4096;
  std::size_t bytes = std::max(count, capacity_ + capacity_ / 2) * sizeof(T);
  bytes = (bytes + kPage - 1) / kPage * kPage;
  void* data = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : ::mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
  if (data == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<T*>(data);
  capacity_ = bytes / sizeof(T);
}

template <class T>
void Region<T>::Resize(std::size_t count) {
  Reserve(count);
  // Fresh pages are zero; values once used and given up are zeroed again.
  if (count > size_) std::memset(static_cast<void*>(data_ + size_), 0, (count - size_) * sizeof(T));
  size_ = count;
}

template <class T>
void Region<T>::Append(const T* values, std::size_t count) {
  if (count == 0) return;
  Reserve(size_ + count);
  std::memcpy(static_cast<void*>(data_ + size_), values, count * sizeof(T));
  size_ += count;
}

}  // namespace list_copy_detail

namespace {

// Tables are grown when they are three quarters full, to the least power of two that holds
// their entries below that: between three eighths and three quarters full.
std::size_t SlotsFor(std::size_t entries) {
  std::size_t slots = 16;
  while (slots * 3 < (entries + 1) * 4) slots *= 2;
  return slots;
}

bool Full(std::size_t used, std::size_t slots) { return (used + 1) * 4 > slots * 3; }

std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  return value;
}

using list_database_detail::kTokenFilterBits;
using list_database_detail::TokenPrint;

}  // namespace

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

// Outside mail and every account holder choose the texts: where they land is not theirs to know,
// so each copy hashes them under a secret key of its own.
ListCopy::ListCopy(std::size_t rows_hint) : key_(kel::RandomHashKey()), rowsHint_(rows_hint) {}

ListCopy::~ListCopy() = default;

std::string_view ListCopy::TextOf(const Type& type, std::uint32_t row) const {
  const Row& r = type.rows[row];
  return {texts_.Data() + r.text, r.size & ~kGone};
}

std::uint64_t ListCopy::Hash(std::string_view text) const { return kel::SipHash24(key_, text); }

std::uint64_t ListCopy::AnyPlace(std::uint64_t hash) const { return hash; }

std::uint64_t ListCopy::OwnedPlace(std::uint64_t hash, std::int32_t owner) const {
  return Mix(hash ^
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(owner)) * 0x9E3779B97F4A7C15ull);
}

std::size_t ListCopy::FindOwned(const Type& type, std::int32_t owner, std::string_view text,
                                std::uint64_t hash) const {
  const std::size_t slots = type.owned.Size();
  if (slots == 0) return 0;
  const std::size_t mask = slots - 1;
  for (std::size_t at = OwnedPlace(hash, owner) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = type.owned[at];
    if (slot == 0) return slots;
    if (slot == kTombstone) continue;
    const Row& row = type.rows[slot - 1];
    if (row.owner == owner && TextOf(type, slot - 1) == text) return at;
  }
}

std::size_t ListCopy::FindAny(const Type& type, std::string_view text, std::uint64_t hash) const {
  const std::size_t slots = type.anyOwner.Size();
  if (slots == 0) return 0;
  const std::size_t mask = slots - 1;
  for (std::size_t at = AnyPlace(hash) & mask;; at = (at + 1) & mask) {
    const Counted& slot = type.anyOwner[at];
    if (slot.row == 0) return slots;
    if (slot.count != 0 && TextOf(type, slot.row - 1) == text) return at;
  }
}

void ListCopy::GrowOwned(Type& type, std::size_t entries) {
  list_copy_detail::Region<std::uint32_t> old = std::move(type.owned);
  type.owned.Resize(SlotsFor(entries));
  type.ownedUsed = 0;
  for (std::size_t i = 0; i < old.Size(); ++i) {
    if (old[i] != 0 && old[i] != kTombstone) {
      InsertOwned(type, old[i] - 1, Hash(TextOf(type, old[i] - 1)));
    }
  }
}

void ListCopy::GrowAny(Type& type, std::size_t entries) {
  list_copy_detail::Region<Counted> old = std::move(type.anyOwner);
  type.anyOwner.Resize(SlotsFor(entries));
  type.anyUsed = 0;
  const std::size_t mask = type.anyOwner.Size() - 1;
  for (std::size_t i = 0; i < old.Size(); ++i) {
    if (old[i].row == 0 || old[i].count == 0) continue;
    std::size_t at = AnyPlace(Hash(TextOf(type, old[i].row - 1))) & mask;
    while (type.anyOwner[at].row != 0) at = (at + 1) & mask;
    type.anyOwner[at] = old[i];
    ++type.anyUsed;
  }
}

void ListCopy::InsertOwned(Type& type, std::uint32_t row, std::uint64_t hash) {
  if (Full(type.ownedUsed, type.owned.Size())) {
    GrowOwned(type, static_cast<std::size_t>(type.held) + 1);
  }
  const std::size_t mask = type.owned.Size() - 1;
  std::size_t at = OwnedPlace(hash, type.rows[row].owner) & mask;
  while (type.owned[at] != 0 && type.owned[at] != kTombstone) at = (at + 1) & mask;
  if (type.owned[at] == 0) ++type.ownedUsed;
  type.owned[at] = row + 1;
}

void ListCopy::CountAny(Type& type, std::uint32_t row, std::uint64_t hash) {
  const std::string_view text = TextOf(type, row);
  const std::size_t found = FindAny(type, text, hash);
  if (found < type.anyOwner.Size()) {
    ++type.anyOwner[found].count;
    return;
  }
  if (Full(type.anyUsed, type.anyOwner.Size())) {
    GrowAny(type, type.anyUsed + 1);
  }
  const std::size_t mask = type.anyOwner.Size() - 1;
  std::size_t at = AnyPlace(hash) & mask;
  // A slot whose count fell to 0 is taken again; an empty one is counted as used.
  while (type.anyOwner[at].row != 0 && type.anyOwner[at].count != 0) at = (at + 1) & mask;
  if (type.anyOwner[at].row == 0) ++type.anyUsed;
  type.anyOwner[at] = Counted{row + 1, 1};
}

void ListCopy::UncountAny(Type& type, std::string_view text) {
  const std::size_t found = FindAny(type, text, Hash(text));
  if (found < type.anyOwner.Size()) --type.anyOwner[found].count;
}

bool ListCopy::Add(int type, std::string_view entry, const std::int32_t* owner) {
  const int t = IndexOf(type);
  if (t < 0) {
    otherTypes.insert(type);
    return true;
  }
  Type& held = types_[static_cast<std::size_t>(t)];
  // A clear's rows were found before this row came.
  if (clearing_) clearing_.reset();
  const std::uint64_t hash = Hash(entry);
  if (owner != nullptr && FindOwned(held, *owner, entry, hash) < held.owned.Size()) return false;
  // Reserved pages cost nothing until they are written: the first entry reserves for the rows
  // expected, so that the buffers are seldom moved.
  if (held.rows.Size() == 0) held.rows.Reserve(rowsHint_ + 1);
  if (texts_.Size() == 0) texts_.Reserve(rowsHint_ * 32 + 1);
  const auto row = static_cast<std::uint32_t>(held.rows.Size());
  held.rows.Push(
      Row{texts_.Size(), static_cast<std::uint32_t>(entry.size()), owner != nullptr ? *owner : 0});
  texts_.Append(entry.data(), entry.size());
  if (t < 2) CountAny(held, row, hash);
  if (owner == nullptr) {
    // Not an owner's: it counts for every owner's look-up and for the type's emptiness.
    ++strays_[static_cast<std::size_t>(t)];
    held.rows[row].size |= kGone;
    return true;
  }
  InsertOwned(held, row, hash);
  ++held.held;
  if (t >= 2 && *owner == server && !entry.empty()) {
    SetFilterBit(TokenPrint(entry, type == kTypes[3]));
  }
  return true;
}

void ListCopy::AddStray(int type) {
  const int t = IndexOf(type);
  if (t < 0) {
    otherTypes.insert(type);
  } else {
    ++strays_[static_cast<std::size_t>(t)];
  }
}

void ListCopy::RemoveRow(int t, std::size_t slot) {
  Type& type = types_[static_cast<std::size_t>(t)];
  const std::uint32_t row = type.owned[slot] - 1;
  if (t < 2) UncountAny(type, TextOf(type, row));
  type.rows[row].size |= kGone;
  type.owned[slot] = kTombstone;
  --type.held;
  ++goneRows_;
}

bool ListCopy::Remove(int t, std::string_view entry, std::int32_t owner) {
  Type& type = types_[static_cast<std::size_t>(t)];
  const std::size_t slot = FindOwned(type, owner, entry, Hash(entry));
  if (slot >= type.owned.Size()) return false;
  RemoveRow(t, slot);
  return true;
}

bool ListCopy::ClearSome(int t, std::int32_t owner, std::size_t count) {
  Type& type = types_[static_cast<std::size_t>(t)];
  // The owner's rows are found once, as the clear begins: the copy keeps no list of them, which
  // would cost every row its room for the rare clear.
  if (!clearing_ || clearing_->type != t || clearing_->owner != owner) {
    clearing_ = Clearing{t, owner, {}};
    for (std::uint32_t row = 0; row < type.rows.Size(); ++row) {
      if (type.rows[row].owner == owner && (type.rows[row].size & kGone) == 0) {
        clearing_->rows.push_back(row);
      }
    }
  }
  std::vector<std::uint32_t>& rows = clearing_->rows;
  while (count != 0 && !rows.empty()) {
    const std::uint32_t row = rows.back();
    rows.pop_back();
    if ((type.rows[row].size & kGone) != 0) continue;
    const std::string_view text = TextOf(type, row);
    const std::size_t slot = FindOwned(type, owner, text, Hash(text));
    if (slot < type.owned.Size()) RemoveRow(t, slot);
    --count;
  }
  if (!rows.empty()) return true;
  clearing_.reset();
  return false;
}

bool ListCopy::Has(int t, std::int32_t owner, std::string_view entry) const {
  const Type& type = types_[static_cast<std::size_t>(t)];
  return FindOwned(type, owner, entry, Hash(entry)) < type.owned.Size();
}

bool ListCopy::AnyOwnerHas(int t, std::string_view entry) const {
  const Type& type = types_[static_cast<std::size_t>(t)];
  return FindAny(type, entry, Hash(entry)) < type.anyOwner.Size();
}

bool ListCopy::IsEmpty(int type) const {
  const int t = IndexOf(type);
  if (t < 0) return otherTypes.count(type) == 0;
  return types_[static_cast<std::size_t>(t)].held == 0 && strays_[static_cast<std::size_t>(t)] == 0;
}

bool ListCopy::Wasteful() const {
  std::int64_t held = 0;
  for (const Type& type : types_) held += type.held;
  // Some room is let go before the copy is read again: a few removals cost nothing.
  constexpr std::size_t kGoneAllowed = 4096;
  return goneRows_ > kGoneAllowed && static_cast<std::int64_t>(goneRows_) > held;
}

std::int64_t ListCopy::Entries() const {
  std::int64_t entries = 0;
  for (std::size_t t = 0; t < types_.size(); ++t) entries += types_[t].held + strays_[t];
  return entries;
}

std::size_t ListCopy::MappedBytes() const {
  std::size_t bytes = texts_.MappedBytes();
  for (const Type& type : types_) {
    bytes += type.rows.MappedBytes() + type.owned.MappedBytes() + type.anyOwner.MappedBytes();
  }
  return bytes;
}

void ListCopy::AddOwner(const std::string& user, const std::string& domain, std::int32_t id) {
  std::vector<std::int32_t>& ids = owners[OwnerNames(user, domain)];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (user.empty() && domain.empty()) server = id;
}

void ListCopy::SetFilterBit(std::uint32_t bit) {
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (filter && ((*filter)[bit / 64] & mask) != 0) return;
  // A scan may still read the filter it took: the first new bit of an edit goes into a new
  // filter, which nobody reads before the edit ends.
  if (!filterOwn_) {
    filterOwn_ = true;
    bits_ = filter ? std::make_shared<std::vector<std::uint64_t>>(*filter)
                   : std::make_shared<std::vector<std::uint64_t>>((1u << kTokenFilterBits) / 64);
    filter = bits_;
  }
  (*bits_)[bit / 64] |= mask;
}
