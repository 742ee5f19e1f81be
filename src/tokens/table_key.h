// The secret that places token keys in a count table (TokenTable), and the file that keeps an
// installation's own one.
//
// A token key is a public function of the token's bytes, and a table puts a key at a slot taken
// from its top bits. Were the step from key to slot fixed, anyone could choose words that all
// land on one slot, and each insertion and look-up among them would walk the whole crowd. The
// table therefore places a scrambled form of the key, scrambled with secret numbers: two odd
// multipliers around a fold of the high half into the low one (which breaks the sums that a
// multiply alone keeps). Every step is invertible modulo 2^48, so the scramble is a bijection
// on 48-bit keys: the table keeps its entries in the order of their scrambled keys and gives
// each key back when it writes its set file. It runs for every look-up, so it is kept to these
// few steps.
//
// The set files are written in the table's order and read fastest in it, so an installation
// keeps its secret in its data folder (kTableKeyFile, mode 0600) and uses it from start to
// start; a file in another order (another key, or one written before the tables were keyed) is
// read correctly, only more slowly, until it is next written.
//
// Failures: Random throws kel::Exception when the system gives no random bytes;
// LoadOrMakeTableKey never throws for a file problem (it logs and uses a fresh key this run).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The installation's key, in the data folder: 32 hexadecimal digits and a line end.
inline constexpr char kTableKeyFile[] = "tokens.key";

class TableKey {
 public:
  static constexpr std::uint64_t kMask = (std::uint64_t{1} << 48) - 1;
  // Secret bytes a key is made of.
  static constexpr std::size_t kBytes = 16;

  // The fixed scramble of the tables before they were keyed: a multiply by an odd constant, which
  // anyone can compute. Set files written then are in its order. Only tests and benchmarks that
  // act as an outsider use it.
  static TableKey Public();
  static TableKey FromBytes(const std::array<unsigned char, kBytes>& bytes);
  // A new key from the system's random source (getrandom).
  static TableKey Random();
  // A random key made once per process, for tables no installation key was given to.
  static const TableKey& ForProcess();

  // The key as the text of its file (without the line end), and back; nullopt for a text that is
  // not 2 * kBytes hexadecimal digits.
  std::string ToText() const;
  static std::optional<TableKey> FromText(std::string_view text);

  std::uint64_t Scramble(std::uint64_t key) const {
    std::uint64_t s = (key * first_) & kMask;
    s ^= (s >> 24) & fold_;
    return (s * second_) & kMask;
  }
  std::uint64_t Unscramble(std::uint64_t scrambled) const {
    // Folding the high half into the low one undoes itself: the high half is left as it was.
    std::uint64_t s = (scrambled * secondInverse_) & kMask;
    s ^= (s >> 24) & fold_;
    return (s * firstInverse_) & kMask;
  }

  // One test rather than one for each number: the look-ups ask it of keys that are nearly
  // always equal, in code that runs too seldom for a branch predictor to keep three branches.
  bool operator==(const TableKey& other) const {
    return (first_ == other.first_) & (fold_ == other.fold_) & (second_ == other.second_);
  }

 private:
  TableKey(std::uint64_t first, std::uint64_t fold, std::uint64_t second);

  std::uint64_t first_;  // odd
  std::uint64_t firstInverse_;
  std::uint64_t fold_;    // the low-half bits the high half is folded into (0: none)
  std::uint64_t second_;  // odd
  std::uint64_t secondInverse_;
  std::array<unsigned char, kBytes> bytes_{};  // what the key was made of, for its file
};

// The key kept in the data folder (with its trailing "/"), or a new one, made and stored there
// (temporary file, then renamed into place; mode 0600) when the file is missing or damaged. When
// another process stores one first, that one is used. A new key that cannot be stored still
// serves this run (logged): the sets are then written in its order and the next start reads
// them in another.
TableKey LoadOrMakeTableKey(const std::string& data_folder);
