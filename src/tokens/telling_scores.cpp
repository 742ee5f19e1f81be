// The choice of the most telling scores (see telling_scores.h).
//
// A message has a few hundred entries, of which a few dozen are taken, and many lie exactly as
// far from neutral as others (every token seen only in spam scores the same). Keeping the best so
// far in order costs a binary search, a move of the entries after it, and a comparison for every
// entry whose outcome depends on the data: a branch mispredicted a few hundred times a message.
// The choice here instead finds how far from neutral the last entry taken lies (the cut) and then
// takes, in one pass, the entries beyond the cut and the first entries at it; each step of either
// pass adds a comparison's outcome to a count rather than branching on it.
#include "tokens/telling_scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

constexpr double kNeutral = 0.5;

// The work of the selection beyond which it gives way to the insertion (values looked at, as a
// multiple of the entries): a selection normally looks at two or three times as many values as
// there are, and the bound keeps an unlucky run of pivots from taking quadratic time.
constexpr std::size_t kMaxSelectionWork = 8;

// Up to this many entries between the largest key and the cut are put in order by insertion
// (a handful in most messages); more by a sort that never takes quadratic time.
constexpr std::size_t kInsertionSortBound = 32;

// An entry's distance from neutral as the bits of the double, which for numbers that are not
// negative compare as the numbers do (the sign is cleared; every zero is +0).
std::uint64_t KeyOf(double score) {
  const double distance = kNeutral - score;
  std::uint64_t bits;
  std::memcpy(&bits, &distance, sizeof bits);
  return bits & ~(std::uint64_t{1} << 63);
}
// Keys above it are those of values that are not numbers.
constexpr std::uint64_t kInfinityKey = 0x7FF0000000000000;

// The r-th largest (1 = the largest) of the w keys at v, w >= r >= 1, found by splitting the keys
// around a pivot again and again, keeping the part that holds it; x and y hold room for w keys
// each and v's keys are overwritten. above: how many of the keys are larger than it. False when
// the work grew past its bound.
// Room for at least n values: the arrays only grow, so that a message longer than the one
// before does not clear what it is about to write.
template <typename T>
T* Room(std::vector<T>& values, std::size_t n) {
  if (values.size() < n) values.resize(n);
  return values.data();
}

bool NthLargest(std::uint64_t* v, std::uint64_t* x, std::uint64_t* y, std::size_t w, std::size_t r,
                std::uint64_t& nth, std::size_t& above) {
  std::size_t work = 0;
  const std::size_t bound = kMaxSelectionWork * w + 64;
  above = 0;
  for (;;) {
    // The median of three keys: the result is the same whatever the pivot, which only decides
    // how fast the parts shrink.
    const std::uint64_t first = v[0];
    const std::uint64_t middle = v[w / 2];
    const std::uint64_t last = v[w - 1];
    const std::uint64_t pivot =
        std::max(std::min(first, middle), std::min(std::max(first, middle), last));
    std::size_t larger = 0;
    std::size_t smaller = 0;
    for (std::size_t i = 0; i < w; ++i) {
      const std::uint64_t key = v[i];
      x[larger] = key;
      larger += static_cast<std::size_t>(key > pivot);
      y[smaller] = key;
      smaller += static_cast<std::size_t>(key < pivot);
    }
    work += w;
    const std::size_t not_smaller = w - smaller;  // the larger ones and those equal to the pivot
    if (r <= larger) {
      std::swap(v, x);
      w = larger;
    } else if (r <= not_smaller) {
      nth = pivot;
      above += larger;
      return true;
    } else {
      r -= not_smaller;
      above += not_smaller;
      std::swap(v, y);
      w = smaller;
    }
    if (work > bound) return false;
  }
}

}  // namespace

void ChooseTellingByInsertion(const double* scores, std::size_t n, std::size_t take,
                              TellingRoom& room, std::vector<double>& chosen) {
  chosen.clear();
  take = std::min(take, n);
  if (take == 0) return;
  // The keys and scores of the most telling so far, most telling first; every entry kept came
  // before the one at hand, so the one at hand goes after the kept ones with an equal key: at the
  // first kept key below its own.
  double* const keys = Room(room.kept, 2 * take);
  double* const kept = keys + take;
  const auto insert = [keys, kept](std::size_t size, std::size_t last, double key, double score) {
    const std::size_t at =
        static_cast<std::size_t>(std::upper_bound(keys, keys + size, key, std::greater<>()) - keys);
    for (std::size_t j = last; j > at; --j) {
      keys[j] = keys[j - 1];
      kept[j] = kept[j - 1];
    }
    keys[at] = key;
    kept[at] = score;
  };
  std::size_t i = 0;
  // Until the list is full every entry goes in.
  for (; i < take; ++i) insert(i, i, std::fabs(kNeutral - scores[i]), scores[i]);
  // Then only one more telling than the last: it goes in and the last leaves.
  for (; i < n; ++i) {
    const double key = std::fabs(kNeutral - scores[i]);
    if (key > keys[take - 1]) insert(take, take - 1, key, scores[i]);
  }
  chosen.assign(kept, kept + take);
}

void ChooseTelling(const double* scores, std::size_t n, std::size_t take, TellingRoom& room,
                   std::vector<double>& chosen) {
  chosen.clear();
  take = std::min(take, n);
  if (take == 0) return;
  std::uint64_t* const keys = Room(room.keys, n);
  std::size_t* const level = Room(room.level, n + 1);
  // Every key, the largest, and where the entries with the largest so far are (level: each entry
  // is written at its end, and stays there when its key is the largest). The largest key is
  // often the cut itself: in most messages more than take tokens are seen only in spam or only in
  // good mail.
  std::uint64_t top = 0;
  std::size_t at_top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = KeyOf(scores[i]);
    keys[i] = key;
    const bool higher = key > top;
    top = higher ? key : top;
    at_top = higher ? 0 : at_top;
    level[at_top] = i;
    at_top += static_cast<std::size_t>(key == top);
  }
  if (top > kInfinityKey) {
    ChooseTellingByInsertion(scores, n, take, room, chosen);
    return;
  }
  chosen.resize(take);
  if (at_top >= take) {
    for (std::size_t j = 0; j < take; ++j) chosen[j] = scores[level[j]];
    return;
  }
  std::uint64_t* const others = Room(room.work, 3 * n);
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    others[w] = keys[i];
    w += static_cast<std::size_t>(keys[i] < top);
  }
  // The cut lies below the largest key: it is the key of rank take - at_top among the others.
  std::uint64_t cut;
  std::size_t above_cut;
  if (!NthLargest(others, others + n, others + 2 * n, w, take - at_top, cut, above_cut)) {
    ChooseTellingByInsertion(scores, n, take, room, chosen);
    return;
  }
  // Taken: the entries with the largest key (level, in their order), those between it and the
  // cut, most telling first (an order sorted among a few), then the first entries at the cut.
  // Either list is gathered in the order of the entries, each entry written at the end of both
  // and kept where it belongs.
  const std::size_t at_cut = take - at_top - above_cut;
  std::size_t* const between = Room(room.picked, above_cut + at_cut + 2);
  std::size_t* const even = between + above_cut + 1;
  std::size_t b = 0;
  std::size_t e = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    between[std::min(b, above_cut)] = i;
    b += static_cast<std::size_t>(key > cut && key < top);
    even[std::min(e, at_cut)] = i;
    e += static_cast<std::size_t>(key == cut);
  }
  // Farther first; of equally far entries the earlier, as they come.
  if (above_cut <= kInsertionSortBound) {
    for (std::size_t j = 1; j < above_cut; ++j) {
      const std::size_t entry = between[j];
      std::size_t at = j;
      for (; at > 0 && keys[between[at - 1]] < keys[entry]; --at) between[at] = between[at - 1];
      between[at] = entry;
    }
  } else {
    std::sort(between, between + above_cut, [keys](std::size_t x, std::size_t y) {
      return keys[x] > keys[y] || (keys[x] == keys[y] && x < y);
    });
  }
  double* out = chosen.data();
  for (std::size_t j = 0; j < at_top; ++j) *out++ = scores[level[j]];
  for (std::size_t j = 0; j < above_cut; ++j) *out++ = scores[between[j]];
  for (std::size_t j = 0; j < at_cut; ++j) *out++ = scores[even[j]];
}
