// The choice of the most telling scores (see telling_scores.h).
//
// A message has a few hundred entries, of which a few dozen are taken, and many lie exactly as
// far from neutral as others (every token seen only in spam scores the same). Keeping the best so
// far in order costs a binary search, a move of the entries after it, and a comparison for every
// entry whose outcome depends on the data: a branch mispredicted a few hundred times a message.
// The choice here instead finds how far from neutral the last entry taken lies (the cut) and then
// takes, in one pass, the entries beyond the cut and the first entries at it. The passes look at
// four entries at a time and list those a comparison picks through a table of the lanes each
// outcome picks, so that no step branches on the data. With SSE2 a group's four entries are
// looked at in two registers; without it, lane by lane, with the same outcome.
#include "tokens/telling_scores.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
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

// Room for at least n values: the arrays only grow, so that a message longer than the one
// before does not clear what it is about to write.
template <typename T>
T* Room(std::vector<T>& values, std::size_t n) {
  if (values.size() < n) values.resize(n);
  return values.data();
}

// The r-th largest (1 = the largest) of the w keys at v, w >= r >= 1, found by splitting the keys
// around a pivot again and again, keeping the part that holds it; x and y hold room for w keys
// each and v's keys are overwritten. above: how many of the keys are larger than it. False when
// the work grew past its bound.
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

// Entries are looked at four at a time, and an entry's key is its distance from neutral with
// the sign cleared (every zero is +0). Their places in a list are 32-bit: a list of more entries
// than fit (with a group's room past them) is chosen by insertion.
constexpr std::size_t kLanes = 4;
constexpr unsigned kAllLanes = (1u << kLanes) - 1;
constexpr std::size_t kMostPackedEntries = 0xFFFFFFFFu - 2 * kLanes;
// All bits of a double but its sign.
constexpr long long kMagnitudeBits = 0x7FFFFFFFFFFFFFFF;

// For each mask of four lanes, the lanes set in it, first to last (then zeros), and how many.
struct LaneLists {
  alignas(16) std::uint32_t lanes[1u << kLanes][kLanes];
  std::uint8_t count[1u << kLanes];
};
constexpr LaneLists MakeLaneLists() {
  LaneLists lists{};
  for (unsigned mask = 0; mask <= kAllLanes; ++mask) {
    unsigned count = 0;
    for (unsigned lane = 0; lane < kLanes; ++lane) {
      if ((mask >> lane & 1) != 0) lists.lanes[mask][count++] = lane;
    }
    lists.count[mask] = static_cast<std::uint8_t>(count);
  }
  return lists;
}
constexpr LaneLists kLaneLists = MakeLaneLists();

// The band of a key is counted from its first 16 bits (see CountBands).
constexpr std::size_t kBands = 128;
constexpr int kBandShift = 48;

// A group's four keys and what the passes ask of them, in two ways with the same outcome: a
// Lanes type holds the Keys of a group, the Places of its first entry in a list, and the Totals
// of the keys seen (their sum, a number unless a key is not, and their largest).
//
// The keys of the four entries at s are their distances from neutral as score - 0.5, the same
// as 0.5 - score but for the sign, which is cleared, and without a copy of the neutral score for
// each subtraction. Listing appends the places first + lane of the lanes set in a mask and in
// valid to a list whose size was at, always writing four places, and answers the new size.
#ifdef __SSE2__
struct VectorLanes {
  struct Keys {
    __m128d k01;
    __m128d k23;
  };
  using Places = __m128i;

  static Keys KeysOf(const double* s) {
    const __m128d neutral = _mm_set1_pd(kNeutral);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(kMagnitudeBits));
    return {_mm_and_pd(_mm_sub_pd(_mm_loadu_pd(s), neutral), magnitude),
            _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(s + 2), neutral), magnitude)};
  }

  // The lanes of two comparisons of two lanes each, as one mask of four.
  static unsigned PairMask(__m128d low, __m128d high) {
    return static_cast<unsigned>(_mm_movemask_pd(low) | _mm_movemask_pd(high) << 2);
  }

  static unsigned Equal(const Keys& k, double value) {
    const __m128d wanted = _mm_set1_pd(value);
    return PairMask(_mm_cmpeq_pd(k.k01, wanted), _mm_cmpeq_pd(k.k23, wanted));
  }

  // The keys from floor up to below top.
  static unsigned InRange(const Keys& k, double floor, double top) {
    const __m128d low = _mm_set1_pd(floor);
    const __m128d high = _mm_set1_pd(top);
    return PairMask(_mm_and_pd(_mm_cmpge_pd(k.k01, low), _mm_cmplt_pd(k.k01, high)),
                    _mm_and_pd(_mm_cmpge_pd(k.k23, low), _mm_cmplt_pd(k.k23, high)));
  }

  static Places PlacesAt(std::size_t first) { return _mm_set1_epi32(static_cast<int>(first)); }
  static Places NextPlaces(Places first) { return _mm_add_epi32(first, _mm_set1_epi32(kLanes)); }

  static std::size_t List(std::uint32_t* list, std::size_t at, unsigned mask, unsigned valid,
                          Places first) {
    // Every lane is valid but in the last group: a mask of two movemasks needs no other bound.
    if (valid != kAllLanes) mask &= valid;
    const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneLists.lanes[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at), _mm_add_epi32(first, lanes));
    return at + kLaneLists.count[mask];
  }

  // Adds the valid keys to the counts of their bands: the first 16 bits of a key are lane 3 (and
  // 7) of its 16-bit lanes; top_bits minus them is never negative, and held within the bands as
  // a signed minimum.
  static void CountBands(const Keys& k, std::uint16_t top_bits, unsigned valid,
                         std::uint32_t* bands) {
    const __m128i top = _mm_set1_epi16(static_cast<short>(top_bits));
    const __m128i last_band = _mm_set1_epi16(kBands - 1);
    const __m128i b01 = _mm_min_epi16(_mm_sub_epi16(top, _mm_castpd_si128(k.k01)), last_band);
    const __m128i b23 = _mm_min_epi16(_mm_sub_epi16(top, _mm_castpd_si128(k.k23)), last_band);
    bands[_mm_extract_epi16(b01, 3)] += valid & 1;
    bands[_mm_extract_epi16(b01, 7)] += valid >> 1 & 1;
    bands[_mm_extract_epi16(b23, 3)] += valid >> 2 & 1;
    bands[_mm_extract_epi16(b23, 7)] += valid >> 3;
  }

  struct Totals {
    __m128d sum = _mm_setzero_pd();
    __m128d top2 = _mm_setzero_pd();

    void Add(const Keys& k) {
      sum = _mm_add_pd(_mm_add_pd(sum, k.k01), k.k23);
      top2 = _mm_max_pd(top2, _mm_max_pd(k.k01, k.k23));
    }
    bool NotANumber() const { return _mm_movemask_pd(_mm_cmpunord_pd(sum, sum)) != 0; }
    double Top() const {
      return std::max(_mm_cvtsd_f64(top2), _mm_cvtsd_f64(_mm_unpackhi_pd(top2, top2)));
    }
  };
};
#endif

struct PlainLanes {
  struct Keys {
    double k[kLanes];
  };
  using Places = std::size_t;

  static Keys KeysOf(const double* s) {
    Keys keys;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      keys.k[lane] =
          std::bit_cast<double>(std::bit_cast<std::uint64_t>(s[lane] - kNeutral) & kMagnitudeBits);
    }
    return keys;
  }

  template <typename Test>
  static unsigned MaskOf(const Keys& k, Test test) {
    unsigned mask = 0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      mask |= static_cast<unsigned>(test(k.k[lane])) << lane;
    }
    return mask;
  }
  static unsigned Equal(const Keys& k, double value) {
    return MaskOf(k, [value](double key) { return key == value; });
  }
  static unsigned InRange(const Keys& k, double floor, double top) {
    return MaskOf(k, [floor, top](double key) { return key >= floor && key < top; });
  }

  static Places PlacesAt(std::size_t first) { return first; }
  static Places NextPlaces(Places first) { return first + kLanes; }

  static std::size_t List(std::uint32_t* list, std::size_t at, unsigned mask, unsigned valid,
                          Places first) {
    mask &= valid;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      list[at + lane] = static_cast<std::uint32_t>(first + kLaneLists.lanes[mask][lane]);
    }
    return at + kLaneLists.count[mask];
  }

  static void CountBands(const Keys& k, std::uint16_t top_bits, unsigned valid,
                         std::uint32_t* bands) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const auto bits =
          static_cast<std::uint16_t>(std::bit_cast<std::uint64_t>(k.k[lane]) >> kBandShift);
      const std::size_t band = std::min<std::size_t>(top_bits - bits, kBands - 1);
      bands[band] += valid >> lane & 1;
    }
  }

  struct Totals {
    bool not_a_number = false;
    double top = 0;

    void Add(const Keys& k) {
      for (const double key : k.k) {
        not_a_number |= std::isnan(key);
        top = std::max(top, key);
      }
    }
    bool NotANumber() const { return not_a_number; }
    double Top() const { return top; }
  };
};

// The last group of a list whose size is not a multiple of four, from the entry at i on: the
// last four entries, of which those before i were looked at already, so that no pass reads past
// the scores. A list of fewer than four is copied and padded with neutral scores (key 0).
struct LastGroup {
  const double* scores;
  std::size_t first;  // the entry in the first lane
  unsigned valid;     // the lanes of entries from i on
  double padded[kLanes] = {kNeutral, kNeutral, kNeutral, kNeutral};

  LastGroup(const double* all, std::size_t i, std::size_t n) {
    if (n >= kLanes) {
      scores = all + n - kLanes;
      first = n - kLanes;
      valid = kAllLanes & (kAllLanes << (kLanes - (n - i)));
    } else {
      for (std::size_t j = 0; j < n; ++j) padded[j] = all[j];
      scores = padded;
      first = 0;
      valid = (1u << n) - 1;
    }
  }
  LastGroup(const LastGroup&) = delete;
  LastGroup& operator=(const LastGroup&) = delete;
};

// The entries whose keys pick chooses (from a group's keys, the mask of its lanes chosen), in
// their order, into list; returns how many. With kUpToEnough the listing stops once at least
// enough are listed (all of them are when there are fewer).
template <class L, bool kUpToEnough, typename Pick>
std::size_t ListWhere(const double* scores, std::size_t n, std::size_t enough, std::uint32_t* list,
                      Pick pick) {
  std::size_t size = 0;
  typename L::Places first = L::PlacesAt(0);
  const auto group = [&](const double* s, unsigned valid) {
    size = L::List(list, size, pick(L::KeysOf(s)), valid, first);
    first = L::NextPlaces(first);
  };
  std::size_t i = 0;
  const auto more = [&] { return !kUpToEnough || size < enough; };
  for (; i + kLanes <= n && more(); i += kLanes) group(scores + i, kAllLanes);
  if (i < n && more()) {
    const LastGroup last(scores, i, n);
    first = L::PlacesAt(last.first);
    group(last.scores, last.valid);
  }
  return size;
}

// The first entries whose key is value, up to at least enough of them (see ListWhere).
template <class L>
std::size_t ListEqual(const double* scores, std::size_t n, double value, std::size_t enough,
                      std::uint32_t* list) {
  return ListWhere<L, true>(scores, n, enough, list,
                            [value](const typename L::Keys& k) { return L::Equal(k, value); });
}

// The bands of keys below the top: a band is a sixteenth of a power of two (the sign, exponent
// and first four bits of the fraction of a key, its first 16 bits), counted down from the top's;
// the last band holds every key below the others.

// How many keys lie in each band (those at the top in the first).
template <class L>
void CountBands(const double* scores, std::size_t n, double top, std::uint32_t* bands) {
  const auto top_bits = static_cast<std::uint16_t>(std::bit_cast<std::uint64_t>(top) >> kBandShift);
  const auto group = [&](const double* s, unsigned valid) {
    L::CountBands(L::KeysOf(s), top_bits, valid, bands);
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) group(scores + i, kAllLanes);
  if (i < n) {
    const LastGroup last(scores, i, n);
    group(last.scores, last.valid);
  }
}

// The smallest key of a band (of the last: 0).
double BandFloor(double top, std::size_t band) {
  if (band == kBands - 1) return 0;
  const std::uint64_t top_band = std::bit_cast<std::uint64_t>(top) >> kBandShift;
  return std::bit_cast<double>((top_band - band) << kBandShift);
}

// The entries whose key lies from floor up to below top, in their order, into list; returns
// how many.
template <class L>
std::size_t ListRange(const double* scores, std::size_t n, double floor, double top,
                      std::uint32_t* list) {
  return ListWhere<L, false>(scores, n, n, list, [floor, top](const typename L::Keys& k) {
    return L::InRange(k, floor, top);
  });
}

// An entry's key as the bits of the double, which for numbers that are not negative compare as
// the numbers do: the same key KeysOf gives.
std::uint64_t KeyOf(double score) {
  return std::bit_cast<std::uint64_t>(std::fabs(score - kNeutral));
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

namespace {

template <class L>
void ChooseWith(const double* scores, std::size_t n, std::size_t take, TellingRoom& room,
                std::vector<double>& chosen) {
  chosen.clear();
  take = std::min(take, n);
  if (take == 0) return;
  if (n > kMostPackedEntries) {
    ChooseTellingByInsertion(scores, n, take, room, chosen);
    return;
  }
  // The largest key, and the entries at the largest key of the message before (level, in their
  // order): in most messages it is the largest again, and often the cut itself, since more than
  // take tokens are seen only in spam or only in good mail. Once take of them are listed, the
  // rest of the entries are only looked at for a larger key. A sum of the keys is a number
  // unless a score is not.
  std::uint32_t* const level = Room(room.level, n + kLanes);
  const double guess = room.top;
  typename L::Totals totals;
  typename L::Places first = L::PlacesAt(0);
  std::size_t at_top = 0;
  const auto listing = [&](const double* s, unsigned valid) {
    const typename L::Keys keys = L::KeysOf(s);
    totals.Add(keys);
    at_top = L::List(level, at_top, L::Equal(keys, guess), valid, first);
    first = L::NextPlaces(first);
  };
  std::size_t i = 0;
  // Two groups a round: the test whether enough are listed is made once for both.
  for (; i + 2 * kLanes <= n && at_top < take; i += 2 * kLanes) {
    listing(scores + i, kAllLanes);
    listing(scores + i + kLanes, kAllLanes);
  }
  if (i + kLanes <= n && at_top < take) {
    listing(scores + i, kAllLanes);
    i += kLanes;
  }
  for (; i + kLanes <= n; i += kLanes) totals.Add(L::KeysOf(scores + i));
  if (i < n) {
    const LastGroup last(scores, i, n);
    first = L::PlacesAt(last.first);
    listing(last.scores, last.valid);
  }
  if (totals.NotANumber()) {
    ChooseTellingByInsertion(scores, n, take, room, chosen);
    return;
  }
  const double top = totals.Top();
  if (top != guess) {
    at_top = ListEqual<L>(scores, n, top, take, level);
    room.top = top;
  }
  chosen.resize(take);
  if (at_top >= take) {
    for (std::size_t j = 0; j < take; ++j) chosen[j] = scores[level[j]];
    return;
  }
  // The cut lies below the largest key. The keys are counted in bands a sixteenth of a power of
  // two wide, down from the top's; the entries down to the band where the count reaches take
  // are few, and the cut is among them: it is the key of rank take - at_top below the top.
  alignas(16) std::uint32_t bands[kBands];
  std::memset(bands, 0, sizeof bands);
  CountBands<L>(scores, n, top, bands);
  std::size_t band = 0;
  for (std::size_t count = bands[0]; count < take;) count += bands[++band];
  const double floor = BandFloor(top, band);
  std::uint32_t* const candidates = Room(room.picked, 3 * (n + kLanes));
  const std::size_t m = ListRange<L>(scores, n, floor, top, candidates);
  std::uint64_t* const keys = Room(room.work, 4 * m);
  std::uint64_t* const work = keys + m;
  for (std::size_t j = 0; j < m; ++j) {
    keys[j] = KeyOf(scores[candidates[j]]);
    work[j] = keys[j];
  }
  std::uint64_t cut;
  std::size_t above_cut;
  // The bands make at least take - at_top candidates; the selection is never asked for more
  // than it has.
  if (m < take - at_top ||
      !NthLargest(work, work + m, work + 2 * m, m, take - at_top, cut, above_cut)) {
    ChooseTellingByInsertion(scores, n, take, room, chosen);
    return;
  }
  // Taken: the entries with the largest key (level, in their order), those between it and the
  // cut, most telling first, then the first entries at the cut. The candidates are in the order
  // of the entries, and so is either list made of them.
  const std::size_t at_cut = take - at_top - above_cut;
  std::uint32_t* const between = candidates + n + kLanes;
  std::uint32_t* const even = between + n + kLanes;
  std::uint64_t* const between_keys = work;  // the selection is done with it
  std::size_t b = 0;
  std::size_t e = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t key = keys[j];
    between[b] = candidates[j];
    between_keys[b] = key;
    b += static_cast<std::size_t>(key > cut);
    even[e] = candidates[j];
    e += static_cast<std::size_t>(key == cut);
  }
  double* const out = chosen.data();
  for (std::size_t j = 0; j < at_top; ++j) out[j] = scores[level[j]];
  // Farther first; of equally far entries the earlier, as they come.
  if (above_cut <= kInsertionSortBound) {
    for (std::size_t j = 1; j < above_cut; ++j) {
      const std::uint32_t entry = between[j];
      const std::uint64_t key = between_keys[j];
      std::size_t at = j;
      for (; at > 0 && between_keys[at - 1] < key; --at) {
        between[at] = between[at - 1];
        between_keys[at] = between_keys[at - 1];
      }
      between[at] = entry;
      between_keys[at] = key;
    }
  } else {
    std::sort(between, between + above_cut, [scores](std::uint32_t x, std::uint32_t y) {
      const std::uint64_t key_x = KeyOf(scores[x]);
      const std::uint64_t key_y = KeyOf(scores[y]);
      return key_x > key_y || (key_x == key_y && x < y);
    });
  }
  double* const ranked = out + at_top;
  for (std::size_t j = 0; j < above_cut; ++j) ranked[j] = scores[between[j]];
  for (std::size_t j = 0; j < at_cut; ++j) ranked[above_cut + j] = scores[even[j]];
}

}  // namespace

void PrepareTellingRoom(TellingRoom& room, std::size_t n, std::size_t take, double usual_top) {
  // As ChooseWith and ChooseTellingByInsertion ask for them; a candidate is one of the n.
  Room(room.level, n + kLanes);
  Room(room.picked, 3 * (n + kLanes));
  Room(room.work, 4 * n);
  Room(room.kept, 2 * take);
  // The key KeysOf gives the score.
  room.top = std::fabs(usual_top - kNeutral);
}

void ChooseTelling(const double* scores, std::size_t n, std::size_t take, TellingRoom& room,
                   std::vector<double>& chosen) {
#ifdef __SSE2__
  ChooseWith<VectorLanes>(scores, n, take, room, chosen);
#else
  ChooseWith<PlainLanes>(scores, n, take, room, chosen);
#endif
}

void ChooseTellingLaneByLane(const double* scores, std::size_t n, std::size_t take,
                             TellingRoom& room, std::vector<double>& chosen) {
  ChooseWith<PlainLanes>(scores, n, take, room, chosen);
}
