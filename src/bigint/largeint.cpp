// Big integer arithmetic: storage pool, normalisation, sums, products (schoolbook and Karatsuba),
// gcd and inverse. Division, remainders and modular powers convert to 64-bit words and run in
// the word kernel (bigint/words.h), whose temporaries never touch the pool.
#include "bigint/largeint.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "bigint/words.h"

namespace {

constexpr int kMinCapacity = 16;
// Below this many limbs in the shorter operand the schoolbook product is cheaper.
constexpr int kKaratsubaThreshold = 12;
// Storage beyond this count is freed instead of pooled, so a burst of work does not pin memory.
constexpr std::size_t kMaxPooled = 4096;
constexpr std::int64_t kBase = LargeInt::kBase;
constexpr std::int64_t kMask = kBase - 1;

// Web workers, cluster sessions and the main thread all compute, so every pool access takes
// the lock. The pool is never destroyed: storage released during exit still finds it.
struct Pool {
  std::mutex lock;
  LI* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};

Pool& GetPool() {
  static Pool* pool = new Pool();
  return *pool;
}

// Storage of the zero constant: its release at exit drains and closes the pool.
std::atomic<LI*> g_zeroStorage{nullptr};
// Storage of the four shared constants, set once during start-up before any thread runs.
const LI* g_constantStorage[4] = {};

std::int64_t FloorDiv(std::int64_t v) { return v >> LargeInt::kLimbBits; }  // arithmetic shift

// The largest r with r * r <= v.
constexpr int IntegerSqrt(std::int64_t v) {
  int r = 1;
  while (static_cast<std::int64_t>(r + 1) * (r + 1) <= v) ++r;
  return r;
}

}  // namespace

// ---- storage ----

LI::LI(int n) : used(n), capacity(std::max(kMinCapacity, 2 * n)), sign(0), poolNext(nullptr) {
  limbs = new (std::nothrow) std::int64_t[static_cast<std::size_t>(capacity)];
  if (limbs == nullptr) throw LargeInt::OutOfMemoryException();
}

LI::~LI() { delete[] limbs; }

void LI::Grow(int n) {
  if (n > capacity) {
    int newCapacity = std::max(n, 2 * capacity);
    auto* bigger = new (std::nothrow) std::int64_t[static_cast<std::size_t>(newCapacity)];
    if (bigger == nullptr) throw LargeInt::OutOfMemoryException();
    std::memcpy(bigger, limbs, sizeof(std::int64_t) * static_cast<std::size_t>(used));
    delete[] limbs;
    limbs = bigger;
    capacity = newCapacity;
  }
  for (int i = used; i < n; ++i) limbs[i] = 0;
  if (n > used) used = n;
}

void LI::Normalize() {
  // Floor carries up to the top limb; the top keeps whatever sign and size the value has.
  for (int i = 0; i + 1 < used; ++i) {
    std::int64_t carry = FloorDiv(limbs[i]);
    limbs[i] &= kMask;
    limbs[i + 1] += carry;
  }
  if (limbs[used - 1] < 0) {
    // The value crossed zero: negate every limb and settle the borrows again. The magnitude
    // is then positive, so the top limb cannot go negative.
    sign = -sign;
    for (int i = 0; i < used; ++i) limbs[i] = -limbs[i];
    for (int i = 0; i + 1 < used; ++i) {
      std::int64_t carry = FloorDiv(limbs[i]);
      limbs[i] &= kMask;
      limbs[i + 1] += carry;
    }
  }
  while (limbs[used - 1] >= kBase) {
    std::int64_t carry = limbs[used - 1] >> LargeInt::kLimbBits;
    limbs[used - 1] &= kMask;
    Grow(used + 1);
    limbs[used - 1] = carry;
  }
  while (used > 1 && limbs[used - 1] == 0) --used;
  if (used == 1 && limbs[0] == 0) sign = 1;
}

LargeInt::LargeInt(LI* storage) : ptr<LI>(storage, &LargeInt::ReleaseStorage) {}

LargeInt::LargeInt(int v) : LargeInt(Allocate(1)) {
  S()->limbs[0] = v;
  S()->sign = 1;
  S()->Normalize();
}

LargeInt LargeInt::Allocate(int n) {
  if (n < 1) n = 1;
  LI* storage = nullptr;
  {
    Pool& pool = GetPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.closed && pool.head != nullptr) {
      storage = pool.head;
      pool.head = storage->poolNext;
      storage->poolNext = nullptr;
      --pool.count;
    }
  }
  if (storage == nullptr) {
    storage = new (std::nothrow) LI(n);  // LI's own array failure throws from inside
    if (storage == nullptr) throw OutOfMemoryException();
    return LargeInt(storage);
  }
  LargeInt value(storage);  // owns it from here, so a failed Grow hands it back
  storage->Grow(n);
  storage->used = n;
  return value;
}

void LargeInt::ReleaseStorage(LI* storage) {
  if (storage == nullptr) return;
  if (storage == g_zeroStorage.load()) {
    FreePool();
    delete storage;
    return;
  }
  Pool& pool = GetPool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.closed && pool.count < kMaxPooled) {
      storage->poolNext = pool.head;
      pool.head = storage;
      ++pool.count;
      return;
    }
  }
  delete storage;
}

void LargeInt::FreePool() {
  Pool& pool = GetPool();
  LI* head = nullptr;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.closed) return;
    head = pool.head;
    pool.head = nullptr;
    pool.count = 0;
    pool.closed = true;
  }
  while (head != nullptr) {
    LI* next = head->poolNext;
    delete head;
    head = next;
  }
}

LargeInt LargeInt::Clone() const {
  LargeInt copy = Allocate(S()->used);
  std::memcpy(copy.S()->limbs, S()->limbs,
              sizeof(std::int64_t) * static_cast<std::size_t>(S()->used));
  copy.S()->sign = S()->sign;
  return copy;
}

bool LargeInt::IsSharedConstant(const LI* storage) {
  if (storage == nullptr) return false;
  for (const LI* c : g_constantStorage)
    if (c == storage) return true;
  return false;
}

LargeInt::LargeInt(const LargeInt& other) : ptr<LI>() { *this = other; }

LargeInt& LargeInt::operator=(const LargeInt& other) {
  if (IsSharedConstant(other.S()))
    ptr<LI>::operator=(other.Clone());
  else
    ptr<LI>::operator=(other);
  return *this;
}

// Zero is made first and destroyed last: its storage closes the pool on the way out.
const LargeInt LargeInt::Zero(0);
const LargeInt LargeInt::One(1);
const LargeInt LargeInt::Two(2);
const LargeInt LargeInt::MinusOne(-1);

namespace {
const bool g_constantsRegistered = [] {
  g_zeroStorage.store(LargeInt::Zero.Get());
  g_constantStorage[0] = LargeInt::Zero.Get();
  g_constantStorage[1] = LargeInt::One.Get();
  g_constantStorage[2] = LargeInt::Two.Get();
  g_constantStorage[3] = LargeInt::MinusOne.Get();
  return true;
}();
}  // namespace
// The integer square root of the limb base; a constant expression, so it is set before any
// other start-up code can read it.
const int LargeInt::RadixRoot = IntegerSqrt(kBase);

// ---- predicates and comparison ----

bool LargeInt::IsZero() const { return S()->used == 1 && S()->limbs[0] == 0; }
bool LargeInt::IsOne() const { return S()->sign == 1 && S()->used == 1 && S()->limbs[0] == 1; }
bool LargeInt::IsNegative() const { return S()->sign == -1; }
bool LargeInt::IsOdd() const { return (S()->limbs[0] & 1) != 0; }
bool LargeInt::IsEven() const { return !IsOdd(); }

namespace {
// -1, 0, 1 as |a| is below, equal to or above |b|.
int CompareMagnitude(const LI* a, const LI* b) {
  if (a->used != b->used) return a->used < b->used ? -1 : 1;
  for (int i = a->used - 1; i >= 0; --i)
    if (a->limbs[i] != b->limbs[i]) return a->limbs[i] < b->limbs[i] ? -1 : 1;
  return 0;
}
}  // namespace

int LargeInt::Compare(const LargeInt& other) const {
  if (S() == other.S()) return 0;
  if (S()->sign != other.S()->sign) return S()->sign > other.S()->sign ? 1 : -1;
  int m = CompareMagnitude(S(), other.S());
  return S()->sign < 0 ? -m : m;
}

// ---- sums ----

LargeInt LargeInt::AddSigned(const LargeInt& y, bool subtract) const {
  LargeInt r = Clone();
  LI* s = r.S();
  const LI* t = y.S();
  s->Grow(std::max(s->used, t->used));
  bool add = (s->sign == t->sign) != subtract;
  for (int i = 0; i < t->used; ++i) s->limbs[i] += add ? t->limbs[i] : -t->limbs[i];
  s->Normalize();
  return r;
}

LargeInt LargeInt::operator+(const LargeInt& y) const { return AddSigned(y, false); }
LargeInt LargeInt::operator-(const LargeInt& y) const { return AddSigned(y, true); }

LargeInt LargeInt::operator-() const {
  LargeInt r = Clone();
  r.S()->sign = -r.S()->sign;
  r.S()->Normalize();
  return r;
}

LargeInt LargeInt::Abs() const {
  LargeInt r = Clone();
  r.S()->sign = 1;
  return r;
}

// ---- products ----

LargeInt LargeInt::operator*(const LargeInt& y) const {
  const LI* a = S();
  const LI* b = y.S();
  if (std::min(a->used, b->used) >= kKaratsubaThreshold) return Karatsuba(*this, y);
  // Rows run over the shorter operand: each row ends in a normalisation of the whole result.
  if (a->used > b->used) std::swap(a, b);
  const int total = a->used + b->used;
  LargeInt r = Allocate(total);
  LI* s = r.S();
  std::fill(s->limbs, s->limbs + total, 0);
  s->sign = 1;
  for (int i = 0; i < a->used; ++i) {
    const std::int64_t ai = a->limbs[i];
    if (ai != 0)
      for (int j = 0; j < b->used; ++j) s->limbs[i + j] += ai * b->limbs[j];
    // One normalisation per row keeps every limb below about 2^62.
    s->Normalize();
    s->Grow(total);
  }
  s->Normalize();
  if (!r.IsZero()) s->sign = a->sign * b->sign;
  return r;
}

LargeInt LargeInt::Karatsuba(const LargeInt& a, const LargeInt& b) {
  const int h = (std::max(a.S()->used, b.S()->used) + 1) / 2;
  auto piece = [h](const LI* src, int from) {
    LargeInt p = Allocate(h);
    for (int i = 0; i < h; ++i) p.S()->limbs[i] = from + i < src->used ? src->limbs[from + i] : 0;
    p.S()->sign = 1;
    p.S()->Normalize();
    return p;
  };
  LargeInt lowA = piece(a.S(), 0), highA = piece(a.S(), h);
  LargeInt lowB = piece(b.S(), 0), highB = piece(b.S(), h);
  LargeInt z2 = highA * highB;
  LargeInt z0 = lowA * lowB;
  LargeInt z1 = (highA + lowA) * (highB + lowB) - z2 - z0;
  LI* s = z0.S();
  s->Grow(std::max(2 * h + z2.S()->used, h + z1.S()->used));
  for (int i = 0; i < z1.S()->used; ++i) s->limbs[h + i] += z1.S()->limbs[i];
  for (int i = 0; i < z2.S()->used; ++i) s->limbs[2 * h + i] += z2.S()->limbs[i];
  s->sign = a.S()->sign * b.S()->sign;
  s->Normalize();
  return z0;
}

LargeInt LargeInt::Square() const { return *this * *this; }

// ---- operations with an int ----

namespace {
// Moves the sign of an int factor or divisor onto the value; returns its magnitude (64 bits, so
// that -2^31 works too).
std::int64_t TakeSignOf(LI* s, int d) {
  std::int64_t m = d;
  if (m < 0) {
    s->sign = -s->sign;
    m = -m;
  }
  return m;
}
}  // namespace

LargeInt LargeInt::operator+(int d) const {
  LargeInt r = Clone();
  r.S()->limbs[0] += r.S()->sign > 0 ? static_cast<std::int64_t>(d) : -static_cast<std::int64_t>(d);
  r.S()->Normalize();
  return r;
}

LargeInt LargeInt::operator-(int d) const {
  LargeInt r = Clone();
  r.S()->limbs[0] += r.S()->sign > 0 ? -static_cast<std::int64_t>(d) : static_cast<std::int64_t>(d);
  r.S()->Normalize();
  return r;
}

LargeInt LargeInt::operator*(int d) const {
  LargeInt r = Clone();
  LI* s = r.S();
  const std::int64_t m = TakeSignOf(s, d);
  for (int i = 0; i < s->used; ++i) s->limbs[i] *= m;
  s->Normalize();
  return r;
}

LargeInt LargeInt::operator/(int d) const {
  if (d == 0) throw DivisionByZeroException();
  LargeInt r = Clone();
  LI* s = r.S();
  const std::int64_t m = TakeSignOf(s, d);
  std::int64_t carry = 0;
  for (int i = s->used - 1; i >= 0; --i) {
    carry = carry * kBase + s->limbs[i];
    s->limbs[i] = carry / m;
    carry %= m;
  }
  s->Normalize();
  return r;
}

int LargeInt::operator%(int d) const {
  if (d == 0) throw DivisionByZeroException();
  const std::int64_t m = d < 0 ? -static_cast<std::int64_t>(d) : d;
  std::int64_t acc = 0, w = 1 % m;
  for (int i = 0; i < S()->used; ++i) {
    acc = (S()->limbs[i] % m * w + acc) % m;
    w = w * kBase % m;
  }
  return static_cast<int>(S()->sign < 0 ? -acc : acc);
}

int LargeInt::ModInt(int d) const {
  int r = *this % d;
  return (d > 0 && r < 0) ? r + d : r;
}

LargeInt& LargeInt::operator+=(const LargeInt& y) { return *this = *this + y; }
LargeInt& LargeInt::operator*=(const LargeInt& y) { return *this = *this * y; }
LargeInt& LargeInt::operator+=(int d) { return *this = *this + d; }
LargeInt& LargeInt::operator-=(int d) { return *this = *this - d; }
LargeInt& LargeInt::operator*=(int d) { return *this = *this * d; }
LargeInt& LargeInt::operator/=(int d) { return *this = *this / d; }

// ---- division ----

namespace {

using words::Word;

// Word storage for one division or modular power: on the stack for the sizes the system uses,
// from the heap beyond, so that no temporary goes through the storage pool or its lock.
class WordBuffer {
 public:
  explicit WordBuffer(std::size_t n) : data_(inline_) {
    if (n > kInlineWords) {
      heap_.reset(new (std::nothrow) Word[n]);
      if (heap_ == nullptr) throw LargeInt::OutOfMemoryException();
      data_ = heap_.get();
    }
  }
  Word* Data() { return data_; }

 private:
  // Enough for a 1024-bit modulus with its full window table.
  static constexpr std::size_t kInlineWords = 800;
  Word inline_[kInlineWords];
  std::unique_ptr<Word[]> heap_;
  Word* data_;
};

int WordCount(const LI* s) { return (s->used * LargeInt::kLimbBits + 63) / 64; }

// The magnitude as 64-bit words; returns the count without high zero words (0 for zero).
int ToWords(const LI* s, Word* out) {
  Word acc = 0;
  int bits = 0, k = 0;
  for (int i = 0; i < s->used; ++i) {
    const auto limb = static_cast<Word>(s->limbs[i]);
    acc |= limb << bits;
    if (bits + LargeInt::kLimbBits >= 64) {
      out[k++] = acc;
      acc = limb >> (64 - bits);  // bits is at least 33 here
      bits += LargeInt::kLimbBits - 64;
    } else {
      bits += LargeInt::kLimbBits;
    }
  }
  if (bits > 0) out[k++] = acc;
  while (k > 0 && out[k - 1] == 0) --k;
  return k;
}

LargeInt FromWords(const Word* w, int n) {
  const int limbs = std::max(1, (64 * n + LargeInt::kLimbBits - 1) / LargeInt::kLimbBits);
  LargeInt r = LargeInt::Allocate(limbs);
  LI* s = r.Get();
  for (int i = 0; i < limbs; ++i) {
    const int bit = i * LargeInt::kLimbBits, word = bit / 64, offset = bit % 64;
    Word v = word < n ? w[word] >> offset : 0;
    if (offset > 64 - LargeInt::kLimbBits && word + 1 < n) v |= w[word + 1] << (64 - offset);
    s->limbs[i] = static_cast<std::int64_t>(v & static_cast<Word>(kMask));
  }
  s->sign = 1;
  while (s->used > 1 && s->limbs[s->used - 1] == 0) --s->used;
  return r;
}

// |x| / |y| and |x| mod |y| (y not zero) as new non-negative values; a null pointer skips
// that result.
void DivideMagnitudes(const LI* x, const LI* y, LargeInt* quotient, LargeInt* remainder) {
  const int nx = WordCount(x), ny = WordCount(y);
  WordBuffer buffer(static_cast<std::size_t>(2 * nx + 2 * ny + 1) + words::DivideScratch(nx, ny));
  Word* u = buffer.Data();
  Word* v = u + nx;
  Word* q = v + ny;
  Word* r = q + nx + 1;
  Word* scratch = r + ny;
  const int nu = ToWords(x, u), nv = ToWords(y, v);
  const int nq = nu >= nv ? nu - nv + 1 : 0;
  words::Divide(u, nu, v, nv, quotient != nullptr ? q : nullptr, r, scratch);
  auto trimmed = [](const Word* w, int n) {
    while (n > 0 && w[n - 1] == 0) --n;
    return n;
  };
  if (quotient != nullptr) *quotient = FromWords(q, trimmed(q, nq));
  if (remainder != nullptr) *remainder = FromWords(r, trimmed(r, nv));
}

}  // namespace

// Truncates toward zero, as C does.
LargeInt LargeInt::operator/(const LargeInt& y) const {
  if (y.IsZero()) throw DivisionByZeroException();
  LargeInt q;
  DivideMagnitudes(S(), y.S(), &q, nullptr);
  if (S()->sign != y.S()->sign && !q.IsZero()) q.S()->sign = -1;
  return q;
}

// Zero or the sign of this value, smaller in magnitude than y: x - (x / y) * y.
LargeInt LargeInt::Remainder(const LargeInt& y) const {
  if (y.IsZero()) throw DivisionByZeroException();
  LargeInt r;
  DivideMagnitudes(S(), y.S(), nullptr, &r);
  if (IsNegative() && !r.IsZero()) r.S()->sign = -1;
  return r;
}

LargeInt LargeInt::Mod(const LargeInt& m) const {
  if (m.IsNull() || m.S()->sign < 0 || m.IsZero()) return LargeInt();
  LargeInt r = Remainder(m);
  if (r.IsNegative()) r = r + m;
  return r;
}

LargeInt LargeInt::Half() const {
  LargeInt r = Clone();
  LI* s = r.S();
  for (int i = 0; i < s->used; ++i) {
    if ((s->limbs[i] & 1) != 0 && i > 0) s->limbs[i - 1] += kBase / 2;
    s->limbs[i] >>= 1;
  }
  s->Normalize();
  return r;
}

// ---- gcd, inverse, powers ----

LargeInt LargeInt::Gcd(const LargeInt& y) const {
  LargeInt a = Abs(), b = y.Abs();
  while (!b.IsZero()) {
    LargeInt t = a.Mod(b);
    a = b;
    b = t;
  }
  return a;
}

LargeInt LargeInt::ExtendedGcd(const LargeInt& b, LargeInt& x, LargeInt& y) const {
  if (IsNegative()) {
    LargeInt w;
    LargeInt g = (-*this).ExtendedGcd(b, w, y);
    x = -w;
    return g;
  }
  if (b.IsNegative()) {
    LargeInt w;
    LargeInt g = ExtendedGcd(-b, x, w);
    y = -w;
    return g;
  }
  // Clones, not copies: an operand may be a constant whose ring other threads touch.
  LargeInt x0(1), y0(0), r0 = Clone();
  LargeInt x1(0), y1(1), r1 = b.Clone();
  while (!r1.IsZero()) {
    LargeInt q = r0 / r1;
    LargeInt t = x0 - q * x1;
    x0 = x1;
    x1 = t;
    t = y0 - q * y1;
    y0 = y1;
    y1 = t;
    t = r0 - q * r1;
    r0 = r1;
    r1 = t;
  }
  x = x0;
  y = y0;
  return r0;
}

LargeInt LargeInt::Inverse(const LargeInt& m) const {
  LargeInt x, y;
  LargeInt g = m.ExtendedGcd(*this, x, y);
  if (!g.IsOne()) return LargeInt();
  return y.Mod(m);
}

// Only reads the storage of the base, the exponent and the modulus: no handle is copied, so
// several threads may share a key's numbers.
LargeInt LargeInt::ModPow(const LargeInt& exponent, const LargeInt& m) const {
  // Without a positive modulus there is nothing to reduce by: the empty value, not a crash.
  if (IsNull() || exponent.IsNull() || m.IsNull() || m.IsNegative() || m.IsZero())
    return LargeInt();
  // b^0 is 1 whatever the modulus, 1 included; stored blocks were made that way.
  if (exponent.IsZero()) return LargeInt(1);
  LargeInt acc;
  if (m.IsOne()) {
    acc = LargeInt(0);
  } else {
    // A negative base works through its magnitude: (-b)^e is b^e, or m minus it for odd e.
    const int nb = WordCount(S()), ne = WordCount(exponent.S()), n = WordCount(m.S());
    WordBuffer buffer(static_cast<std::size_t>(nb + ne + 2 * n) + words::PowModScratch(nb, n));
    Word* b = buffer.Data();
    Word* e = b + nb;
    Word* mod = e + ne;
    Word* r = mod + n;
    Word* scratch = r + n;
    const int bw = ToWords(S(), b), ew = ToWords(exponent.S(), e), mw = ToWords(m.S(), mod);
    words::PowMod(r, b, bw, e, ew, mod, mw, scratch);
    int rw = mw;
    while (rw > 0 && r[rw - 1] == 0) --rw;
    acc = FromWords(r, rw);
    if (IsNegative() && exponent.IsOdd() && !acc.IsZero()) acc = m - acc;
  }
  return exponent.IsNegative() ? acc.Inverse(m) : acc;
}

LargeInt LargeInt::PowerOfTwo(int e) {
  if (e < 0) return LargeInt();
  const int n = e / kLimbBits + 1;
  LargeInt r = Allocate(n);
  std::fill(r.S()->limbs, r.S()->limbs + n, 0);
  r.S()->limbs[n - 1] = std::int64_t{1} << (e % kLimbBits);
  r.S()->sign = 1;
  return r;
}
