// Big integer conversions (bytes, number texts), random values from the system generator,
// the Jacobi symbol, the primality test and random primes for key pairs.
#include <vector>

#include "bigint/largeint.h"
#include "kel/keyed_hash.h"

namespace {

constexpr int kTextBase = 52;
constexpr int kSmallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19};
constexpr int kPrimeTrials = 4;
constexpr int kCandidatesPerStart = 1000;
constexpr int kPrimeBits = 63;

char DigitChar(int d) { return static_cast<char>(d <= 25 ? 65 + d : 71 + d); }

int DigitValue(char c) {
  const int code = static_cast<signed char>(c);
  return code < 97 ? code - 65 : code - 71;
}

}  // namespace

// A failure is an error: keys must never come from zeros.
void SystemRandom(void* buffer, std::size_t size) { kel::RandomBytes(buffer, size); }

LargeInt LargeInt::FromBytes(const std::string& bytes) {
  const int n = static_cast<int>((bytes.size() * 8 + kLimbBits - 1) / kLimbBits);
  LargeInt r = Allocate(n > 0 ? n : 1);
  LI* s = r.S();
  std::fill(s->limbs, s->limbs + s->used, 0);
  s->sign = 1;
  std::uint64_t acc = 0;
  int bits = 0, limb = 0;
  for (unsigned char b : bytes) {
    acc |= static_cast<std::uint64_t>(b) << bits;
    bits += 8;
    if (bits >= kLimbBits) {
      s->limbs[limb++] = static_cast<std::int64_t>(acc & (kBase - 1));
      acc >>= kLimbBits;
      bits -= kLimbBits;
    }
  }
  if (bits > 0) s->limbs[limb] = static_cast<std::int64_t>(acc);
  s->Normalize();
  return r;
}

// A negative value is written as its magnitude.
std::string LargeInt::ToBytes() const {
  const LI* s = S();
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < s->used; ++i) {
    acc |= static_cast<std::uint64_t>(s->limbs[i]) << bits;
    bits += kLimbBits;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xFF));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

LargeInt LargeInt::FromNumberText(const std::string& text) {
  LargeInt r(0);
  LargeInt work = r.Clone();  // built in place: this storage belongs to no one else
  LI* s = work.S();
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const std::int64_t d = DigitValue(*it);
    for (int i = 0; i < s->used; ++i) s->limbs[i] *= kTextBase;
    s->limbs[0] += s->sign < 0 ? -d : d;
    s->Normalize();
  }
  return work;
}

// A negative value is written as its magnitude.
std::string LargeInt::ToNumberText() const {
  LargeInt work = Clone();
  LI* s = work.S();
  std::string out;
  while (!(s->used == 1 && s->limbs[0] == 0)) {
    std::int64_t carry = 0;
    for (int i = s->used - 1; i >= 0; --i) {
      carry = carry * kBase + s->limbs[i];
      s->limbs[i] = carry / kTextBase;
      carry %= kTextBase;
    }
    while (s->used > 1 && s->limbs[s->used - 1] == 0) --s->used;
    out.push_back(DigitChar(static_cast<int>(carry)));
  }
  return out;
}

LargeInt LargeInt::Random(const LargeInt& n) {
  if (n.IsNull() || n.IsNegative() || n.IsZero()) return LargeInt();
  // Twice the limbs of n, so the reduction below leaves no visible bias.
  const int limbs = (n * n).S()->used;
  std::vector<std::uint32_t> words(2 * static_cast<std::size_t>(limbs));
  SystemRandom(words.data(), words.size() * sizeof(std::uint32_t));
  LargeInt r = Allocate(limbs);
  LI* s = r.S();
  for (int i = 0; i < limbs; ++i) {
    const std::int64_t r1 = words[2 * i], r2 = words[2 * i + 1];
    s->limbs[i] = (r2 << 15) + r1;
  }
  s->sign = 1;
  s->Normalize();
  return r.Mod(n);
}

LargeInt LargeInt::Jacobi(const LargeInt& n0) const {
  if (n0.IsNull() || n0.IsEven() || n0.IsNegative()) return LargeInt();
  LargeInt a = Clone(), n = n0.Clone();
  int result = 1;
  for (;;) {
    if (a.IsNegative() || a.Compare(n) >= 0) a = a.Mod(n);
    if (a.IsZero()) return LargeInt(0);
    if (a.IsOne()) return LargeInt(result);
    const int n8 = n.ModInt(8);
    const int twoOverN = (n8 == 1 || n8 == 7) ? 1 : -1;
    if (a.S()->used == 1 && a.S()->limbs[0] == 2) return LargeInt(result * twoOverN);
    if (a.IsOdd()) {
      // Quadratic reciprocity: (a/n) = (n/a), negated when both are 3 modulo 4.
      if (a.ModInt(4) == 3 && n.ModInt(4) == 3) result = -result;
      LargeInt t = a;
      a = n;
      n = t;
    } else {
      result *= twoOverN;
      a = a.Half();
    }
  }
}

bool LargeInt::IsPrime() const {
  for (int p : kSmallPrimes) {
    const LargeInt small(p);
    const int c = small.Compare(*this);
    if (c == 0) return true;
    if (c > 0) return false;
    if (*this % p == 0) return false;
  }
  const LargeInt m = *this - 1;
  const LargeInt halfM = m.Half();
  const LargeInt minusOne(-1);
  for (int trial = 0; trial < kPrimeTrials; ++trial) {
    // A witness of 0 shares every factor with n and would call a prime composite; draw
    // from 1 .. n - 1 instead.
    const LargeInt r = Random(m) + 1;
    if (!Gcd(r).IsOne()) return false;
    LargeInt t = r.ModPow(halfM, *this);
    if (t.Compare(m) == 0) t = minusOne;
    const LargeInt j = r.Jacobi(*this);
    if (j.IsNull() || t.Compare(j) != 0) return false;
  }
  return true;
}

LargeInt LargeInt::RandomPrime() {
  const LargeInt bound = PowerOfTwo(kPrimeBits);
  for (;;) {
    LargeInt c = Random(bound) + bound;
    int step = 2;
    switch (c.ModInt(6)) {
      case 0:
        c += 1;
        step = 4;
        break;
      case 1:
        step = 4;
        break;
      case 2:
        c += 3;
        break;
      case 3:
        c += 2;
        break;
      case 4:
        c += 1;
        break;
      default:
        break;
    }
    for (int i = 0; i < kCandidatesPerStart; ++i) {
      if (c.IsPrime()) return c;
      c += step;
      step = 6 - step;
    }
  }
}
