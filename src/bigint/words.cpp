// Word kernel: schoolbook products with the squaring shortcut, Knuth's long division with 64-bit
// digits, and modular powers by a sliding window over Montgomery or division reduction.
#include "bigint/words.h"

#include <algorithm>
#include <bit>

namespace words {

namespace {

using U128 = unsigned __int128;

constexpr int kWordBits = 64;
// Largest sliding window (bits); its table holds 2^(kMaxWindow-1) odd powers.
constexpr int kMaxWindow = 6;

Word Low(U128 v) { return static_cast<Word>(v); }
Word High(U128 v) { return static_cast<Word>(v >> kWordBits); }

int Compare(const Word* a, const Word* b, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// r = a - b over n words; the borrow out of the top word is dropped.
void Subtract(Word* r, const Word* a, const Word* b, int n) {
  Word borrow = 0;
  for (int i = 0; i < n; ++i) {
    const Word x = a[i], y = b[i];
    const Word d = x - y;
    r[i] = d - borrow;
    borrow = (x < y) || (d < borrow) ? 1 : 0;
  }
}

// Bits of the exponent per window, by exponent length: the usual break-even points between
// the table's cost and the products it saves.
int WindowBits(int bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return 1;
}

bool Bit(const Word* e, int i) { return ((e[i / kWordBits] >> (i % kWordBits)) & 1) != 0; }

// The products with a size known at compile time (N > 0, both operands of N words) unroll
// completely, which is most of the speed at the key sizes; N = 0 takes the sizes as given.
template <int N>
void MultiplyFixed(Word* r, const Word* a, int na, const Word* b, int nb) {
  if constexpr (N > 0) na = nb = N;
  std::fill(r, r + na + nb, 0);
  for (int i = 0; i < na; ++i) {
    const Word ai = a[i];
    Word carry = 0;
    for (int j = 0; j < nb; ++j) {
      // (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1: a product plus two words never overflows.
      const U128 p = static_cast<U128>(ai) * b[j] + r[i + j] + carry;
      r[i + j] = Low(p);
      carry = High(p);
    }
    r[i + nb] = carry;
  }
}

template <int N>
void SquareFixed(Word* r, const Word* a, int n) {
  if constexpr (N > 0) n = N;
  std::fill(r, r + 2 * n, 0);
  // The products a[i] a[j] with i < j, once each ...
  for (int i = 0; i + 1 < n; ++i) {
    const Word ai = a[i];
    Word carry = 0;
    for (int j = i + 1; j < n; ++j) {
      const U128 p = static_cast<U128>(ai) * a[j] + r[i + j] + carry;
      r[i + j] = Low(p);
      carry = High(p);
    }
    r[i + n] = carry;
  }
  // ... doubled (they sum to less than a^2 / 2, so no bit leaves the top) ...
  Word out = 0;
  for (int k = 0; k < 2 * n; ++k) {
    const Word v = r[k];
    r[k] = (v << 1) | out;
    out = v >> (kWordBits - 1);
  }
  // ... plus the squares on the diagonal.
  Word carry = 0;
  for (int i = 0; i < n; ++i) {
    const U128 p = static_cast<U128>(a[i]) * a[i];
    U128 s = static_cast<U128>(r[2 * i]) + Low(p) + carry;
    r[2 * i] = Low(s);
    s = static_cast<U128>(r[2 * i + 1]) + High(p) + High(s);
    r[2 * i + 1] = Low(s);
    carry = High(s);
  }
}

// Odd modulus: values are kept as x * R mod m with R = 2^(64n), and a product is reduced by
// adding a multiple of m that clears its low n words, so no division runs per step.
template <int N>
class Montgomery {
 public:
  Montgomery(const Word* m, int n, Word* product) : m_(m), n_(N > 0 ? N : n), t_(product) {
    // Newton's iteration doubles the correct low bits of the inverse of m[0] each step;
    // 3 * m0 XOR 2 is already right in its low 5 bits.
    const Word m0 = m[0];
    Word x = (3 * m0) ^ 2;
    for (int i = 0; i < 4; ++i) x *= 2 - m0 * x;
    minusInverse_ = 0 - x;
  }

  int Size() const { return N > 0 ? N : n_; }

  // r = (b * R) mod m, by one long division of b shifted up by n words.
  void Enter(Word* r, const Word* b, int nb, Word* scratch) const {
    Word* u = scratch;
    std::fill(u, u + n_, 0);
    std::copy(b, b + nb, u + n_);
    Divide(u, nb + n_, m_, n_, nullptr, r, u + nb + n_);
  }

  // r = x / R mod m, the ordinary value again.
  void Leave(Word* r, const Word* x) const {
    std::copy(x, x + n_, t_);
    std::fill(t_ + n_, t_ + 2 * n_, 0);
    Reduce(r, t_);
  }

  void Mul(Word* r, const Word* a, const Word* b) const {
    MultiplyFixed<N>(t_, a, n_, b, n_);
    Reduce(r, t_);
  }

  void Sqr(Word* r, const Word* a) const {
    SquareFixed<N>(t_, a, n_);
    Reduce(r, t_);
  }

 private:
  // r = t / R mod m for t below m * R (t's 2n words are overwritten). The sum stays below
  // 2m, so one conditional subtraction finishes it.
  void Reduce(Word* r, Word* t) const {
    const int n = Size();
    Word top = 0;
    for (int i = 0; i < n; ++i) {
      const Word u = t[i] * minusInverse_;
      Word carry = 0;
      for (int j = 0; j < n; ++j) {
        const U128 p = static_cast<U128>(u) * m_[j] + t[i + j] + carry;
        t[i + j] = Low(p);
        carry = High(p);
      }
      const U128 s = static_cast<U128>(t[i + n]) + carry + top;
      t[i + n] = Low(s);
      top = High(s);
    }
    if (top != 0 || Compare(t + n, m_, n) >= 0)
      Subtract(r, t + n, m_, n);
    else
      std::copy(t + n, t + 2 * n, r);
  }

  const Word* m_;
  int n_;
  Word* t_;
  Word minusInverse_;  // -m^-1 mod 2^64
};

// Any modulus (used for even ones): ordinary residues, each product reduced by long division.
class DivisionReducer {
 public:
  DivisionReducer(const Word* m, int n, Word* product, Word* divideScratch)
      : m_(m), n_(n), t_(product), scratch_(divideScratch) {}

  int Size() const { return n_; }

  void Enter(Word* r, const Word* b, int nb, Word* scratch) const {
    Divide(b, nb, m_, n_, nullptr, r, scratch);
  }
  void Leave(Word* r, const Word* x) const { std::copy(x, x + n_, r); }

  void Mul(Word* r, const Word* a, const Word* b) const {
    Multiply(t_, a, n_, b, n_);
    Divide(t_, 2 * n_, m_, n_, nullptr, r, scratch_);
  }

  void Sqr(Word* r, const Word* a) const {
    Square(t_, a, n_);
    Divide(t_, 2 * n_, m_, n_, nullptr, r, scratch_);
  }

 private:
  const Word* m_;
  int n_;
  Word* t_;
  Word* scratch_;
};

// Left-to-right sliding window: each window of up to w bits that starts and ends with a one
// costs its squarings and one product with an odd power from the table.
template <class Reducer>
void SlidingWindow(const Reducer& red, Word* r, const Word* b, int nb, const Word* e, int ne,
                   Word* table, Word* acc, Word* enterScratch) {
  const int n = red.Size();
  const int bits = kWordBits * (ne - 1) + std::bit_width(e[ne - 1]);
  const int w = WindowBits(bits);
  red.Enter(table, b, nb, enterScratch);
  if (w > 1) {
    red.Sqr(acc, table);  // b^2 steps from one odd power to the next
    for (int i = 1; i < (1 << (w - 1)); ++i) red.Mul(table + i * n, table + (i - 1) * n, acc);
  }
  bool started = false;
  for (int i = bits - 1; i >= 0;) {
    if (!Bit(e, i)) {
      red.Sqr(acc, acc);  // the top bit is set, so acc has started by now
      --i;
      continue;
    }
    int low = std::max(i - w + 1, 0);
    while (!Bit(e, low)) ++low;
    int value = 0;
    for (int k = i; k >= low; --k) value = (value << 1) | (Bit(e, k) ? 1 : 0);
    const Word* power = table + (value >> 1) * n;
    if (started) {
      for (int k = i; k >= low; --k) red.Sqr(acc, acc);
      red.Mul(acc, acc, power);
    } else {
      std::copy(power, power + n, acc);
      started = true;
    }
    i = low - 1;
  }
  red.Leave(r, acc);
}

}  // namespace

void Multiply(Word* r, const Word* a, int na, const Word* b, int nb) {
  MultiplyFixed<0>(r, a, na, b, nb);
}

void Square(Word* r, const Word* a, int n) { SquareFixed<0>(r, a, n); }

// Knuth's algorithm D: the divisor is shifted until its top bit is set, so that each quotient
// digit estimated from the top two dividend words and the top divisor word is at most two too
// large; the test against the second divisor word removes almost every excess before the
// multiply-and-subtract, and an add-back repairs the rare last one.
void Divide(const Word* u, int nu, const Word* v, int nv, Word* q, Word* r, Word* scratch) {
  if (nu < nv) {
    std::copy(u, u + nu, r);
    std::fill(r + nu, r + nv, 0);
    return;
  }
  const int shift = std::countl_zero(v[nv - 1]);
  Word* vn = scratch;
  Word* un = scratch + nv;
  for (int i = nv - 1; i > 0; --i)
    vn[i] = shift == 0 ? v[i] : (v[i] << shift) | (v[i - 1] >> (kWordBits - shift));
  vn[0] = v[0] << shift;
  un[nu] = shift == 0 ? 0 : u[nu - 1] >> (kWordBits - shift);
  for (int i = nu - 1; i > 0; --i)
    un[i] = shift == 0 ? u[i] : (u[i] << shift) | (u[i - 1] >> (kWordBits - shift));
  un[0] = u[0] << shift;

  const Word top = vn[nv - 1];
  if (nv == 1) {
    Word rem = un[nu];
    for (int j = nu - 1; j >= 0; --j) {
      const U128 num = (static_cast<U128>(rem) << kWordBits) | un[j];
      const Word digit = Low(num / top);  // rem < top keeps the digit within one word
      rem = Low(num - static_cast<U128>(digit) * top);
      if (q != nullptr) q[j] = digit;
    }
    r[0] = rem >> shift;
    return;
  }

  const Word next = vn[nv - 2];
  for (int j = nu - nv; j >= 0; --j) {
    const U128 num = (static_cast<U128>(un[j + nv]) << kWordBits) | un[j + nv - 1];
    U128 digit = num / top;
    U128 rest = num - digit * top;
    while (High(digit) != 0 ||
           static_cast<U128>(Low(digit)) * next > ((rest << kWordBits) | un[j + nv - 2])) {
      --digit;
      rest += top;
      if (High(rest) != 0) break;
    }
    Word d = Low(digit);
    Word carry = 0, borrow = 0;
    for (int i = 0; i < nv; ++i) {
      const U128 p = static_cast<U128>(d) * vn[i] + carry;
      carry = High(p);
      const Word x = un[i + j], y = Low(p);
      const Word diff = x - y;
      un[i + j] = diff - borrow;
      borrow = (x < y) || (diff < borrow) ? 1 : 0;
    }
    const Word x = un[j + nv];
    const Word diff = x - carry;
    un[j + nv] = diff - borrow;
    if ((x < carry) || (diff < borrow)) {
      // One too large: add the divisor back (the carry out of the top cancels the borrow).
      --d;
      Word c = 0;
      for (int i = 0; i < nv; ++i) {
        const U128 s = static_cast<U128>(un[i + j]) + vn[i] + c;
        un[i + j] = Low(s);
        c = High(s);
      }
      un[j + nv] += c;
    }
    if (q != nullptr) q[j] = d;
  }
  for (int i = 0; i < nv; ++i)
    r[i] = shift == 0 ? un[i] : (un[i] >> shift) | (un[i + 1] << (kWordBits - shift));
}

std::size_t PowModScratch(int nb, int n) {
  const auto b = static_cast<std::size_t>(nb), m = static_cast<std::size_t>(n);
  const std::size_t table = (std::size_t{1} << (kMaxWindow - 1)) * m;
  const std::size_t product = 2 * m;
  // Entering the base: the shifted base, then the division's own scratch.
  const std::size_t enter = (b + m) + DivideScratch(static_cast<int>(b + m), n);
  const std::size_t reduce = DivideScratch(2 * n, n);
  return table + m + product + std::max(enter, reduce);
}

void PowMod(Word* r, const Word* b, int nb, const Word* e, int ne, const Word* m, int n,
            Word* scratch) {
  Word* table = scratch;
  Word* acc = table + (std::size_t{1} << (kMaxWindow - 1)) * static_cast<std::size_t>(n);
  Word* product = acc + n;
  Word* rest = product + 2 * n;
  if ((m[0] & 1) != 0) {
    // The system's own keys have moduli of one to three words.
    switch (n) {
      case 1:
        return SlidingWindow(Montgomery<1>(m, n, product), r, b, nb, e, ne, table, acc, rest);
      case 2:
        return SlidingWindow(Montgomery<2>(m, n, product), r, b, nb, e, ne, table, acc, rest);
      case 3:
        return SlidingWindow(Montgomery<3>(m, n, product), r, b, nb, e, ne, table, acc, rest);
      case 4:
        return SlidingWindow(Montgomery<4>(m, n, product), r, b, nb, e, ne, table, acc, rest);
      default:
        return SlidingWindow(Montgomery<0>(m, n, product), r, b, nb, e, ne, table, acc, rest);
    }
  } else {
    // The division scratch is free again once the base has entered.
    const DivisionReducer red(m, n, product, rest);
    SlidingWindow(red, r, b, nb, e, ne, table, acc, rest);
  }
}

}  // namespace words
