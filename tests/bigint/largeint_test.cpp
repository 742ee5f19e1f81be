// Big integer arithmetic against OpenSSL's BIGNUM on random operands of 1 to 40 limbs, and the
// sign, empty-value and edge cases as tables.
#include "bigint/largeint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct Ctx {
  BN_CTX* ctx = BN_CTX_new();
  ~Ctx() { BN_CTX_free(ctx); }
};

Bn ToBn(const LargeInt& v) {
  std::string le = v.ToBytes();
  Bn b(BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()), static_cast<int>(le.size()),
                   nullptr));
  BN_set_negative(b.get(), v.IsNegative() ? 1 : 0);
  return b;
}

LargeInt FromBn(const BIGNUM* b) {
  std::string le(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(le.data()), static_cast<int>(le.size()));
  LargeInt v = LargeInt::FromBytes(le);
  return BN_is_negative(b) ? -v : v;
}

// Checks the normal form too: limbs in range, no high zero limb, zero is +0.
::testing::AssertionResult Same(const LargeInt& got, const BIGNUM* want) {
  if (got.IsNull()) return ::testing::AssertionFailure() << "empty value";
  const LI* s = got.Get();
  for (int i = 0; i < s->used; ++i)
    if (s->limbs[i] < 0 || s->limbs[i] >= LargeInt::kBase)
      return ::testing::AssertionFailure() << "limb " << i;
  if (s->used > 1 && s->limbs[s->used - 1] == 0)
    return ::testing::AssertionFailure() << "high zero limb";
  if (s->sign != 1 && s->sign != -1) return ::testing::AssertionFailure() << "sign " << s->sign;
  if (got.IsZero() && s->sign != 1) return ::testing::AssertionFailure() << "negative zero";
  Bn g = ToBn(got);
  if (BN_cmp(g.get(), want) != 0) {
    char* a = BN_bn2hex(g.get());
    char* b = BN_bn2hex(want);
    auto f = ::testing::AssertionFailure() << "got " << a << " want " << b;
    OPENSSL_free(a);
    OPENSSL_free(b);
    return f;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Equals(const LargeInt& got, long long want) {
  Bn b(BN_new());
  BN_set_word(b.get(), static_cast<BN_ULONG>(want < 0 ? -want : want));
  BN_set_negative(b.get(), want < 0 ? 1 : 0);
  return Same(got, b.get());
}

// Random value of exactly `limbs` limbs; the top limb is below `topMax` (at least 1).
LargeInt RandomValue(std::mt19937_64& rng, int limbs, std::int64_t topMax, bool allowNegative) {
  LargeInt v = LargeInt::Allocate(limbs);
  LI* s = v.Get();
  for (int i = 0; i < limbs; ++i) s->limbs[i] = static_cast<std::int64_t>(rng() % LargeInt::kBase);
  s->limbs[limbs - 1] =
      1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(topMax - 1));
  s->sign = allowNegative && (rng() & 1) ? -1 : 1;
  s->Normalize();
  return v;
}

// Operand sizes: both sides of the Karatsuba threshold, unequal lengths, small top limbs.
std::vector<std::pair<LargeInt, LargeInt>> RandomPairs(int count, int maxLimbs,
                                                       std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<LargeInt, LargeInt>> out;
  for (int i = 0; i < count; ++i) {
    int la = 1 + static_cast<int>(rng() % maxLimbs);
    int lb = 1 + static_cast<int>(rng() % maxLimbs);
    if (i % 5 == 0) la = lb = 11 + (i / 5) % 3;                  // 11, 12, 13 limbs
    std::int64_t topB = (i % 3 == 0) ? 46340 : LargeInt::kBase;  // divisors with a small top
    out.emplace_back(RandomValue(rng, la, LargeInt::kBase, true), RandomValue(rng, lb, topB, true));
  }
  return out;
}

}  // namespace

TEST(LargeIntOracle, SumsProductsAndComparison) {
  Ctx c;
  for (auto& [a, b] : RandomPairs(300, 40, 1)) {
    Bn A = ToBn(a), B = ToBn(b), R(BN_new());
    BN_add(R.get(), A.get(), B.get());
    ASSERT_TRUE(Same(a + b, R.get()));
    BN_sub(R.get(), A.get(), B.get());
    ASSERT_TRUE(Same(a - b, R.get()));
    BN_mul(R.get(), A.get(), B.get(), c.ctx);
    ASSERT_TRUE(Same(a * b, R.get()));
    BN_sqr(R.get(), A.get(), c.ctx);
    ASSERT_TRUE(Same(a.Square(), R.get()));
    ASSERT_EQ(a.Compare(b), BN_cmp(A.get(), B.get()));
    ASSERT_TRUE(Equals(a - a, 0));
  }
}

TEST(LargeIntOracle, DivisionAndRemainders) {
  Ctx c;
  for (auto& [a, b] : RandomPairs(300, 40, 2)) {
    Bn A = ToBn(a), B = ToBn(b), Q(BN_new()), R(BN_new()), M(BN_new());
    BN_div(Q.get(), R.get(), A.get(), B.get(), c.ctx);  // truncates toward zero like C
    ASSERT_TRUE(Same(a / b, Q.get()));
    ASSERT_TRUE(Same(a.Remainder(b), R.get()));
    // Exact multiples and a dividend equal to the divisor.
    Bn P(BN_new());
    BN_mul(P.get(), Q.get(), B.get(), c.ctx);
    LargeInt multiple = FromBn(P.get());
    ASSERT_TRUE(Same(multiple / b, Q.get()));
    ASSERT_TRUE(Equals(multiple.Remainder(b), 0));
    ASSERT_TRUE(Equals(b / b, 1));
    if (b.IsNegative()) {
      ASSERT_TRUE(a.Mod(b).IsNull());
    } else {
      BN_nnmod(M.get(), A.get(), B.get(), c.ctx);
      ASSERT_TRUE(Same(a.Mod(b), M.get()));
    }
  }
}

TEST(LargeIntOracle, IntOperands) {
  Ctx c;
  std::mt19937_64 rng(3);
  const int ints[] = {1, -1, 2, 3, 52, 256, 46340, -46341, 65537, INT_MAX, -INT_MAX};
  for (auto& [a, unused] : RandomPairs(100, 40, 3)) {
    Bn A = ToBn(a);
    for (int d : ints) {
      Bn D(BN_new()), R(BN_new()), Rem(BN_new());
      BN_set_word(D.get(), static_cast<BN_ULONG>(d < 0 ? -static_cast<long long>(d) : d));
      BN_set_negative(D.get(), d < 0);
      BN_add(R.get(), A.get(), D.get());
      ASSERT_TRUE(Same(a + d, R.get()));
      BN_sub(R.get(), A.get(), D.get());
      ASSERT_TRUE(Same(a - d, R.get()));
      BN_mul(R.get(), A.get(), D.get(), c.ctx);
      ASSERT_TRUE(Same(a * d, R.get()));
      BN_div(R.get(), Rem.get(), A.get(), D.get(), c.ctx);
      ASSERT_TRUE(Same(a / d, R.get()));
      ASSERT_TRUE(Same(LargeInt(a % d), Rem.get()));
      if (d > 0) {
        BN_nnmod(Rem.get(), A.get(), D.get(), c.ctx);
        ASSERT_TRUE(Same(LargeInt(a.ModInt(d)), Rem.get()));
      }
    }
  }
}

TEST(LargeIntOracle, GcdInverseAndPowers) {
  Ctx c;
  int inverses = 0;
  auto pairs = RandomPairs(50, 16, 4);
  for (auto& p : RandomPairs(6, 40, 5)) pairs.push_back(p);  // a few up to the largest sizes
  for (auto& [a, b] : pairs) {
    Bn A = ToBn(a), B = ToBn(b), R(BN_new());
    BN_gcd(R.get(), A.get(), B.get(), c.ctx);
    ASSERT_TRUE(Same(a.Gcd(b), R.get()));
    LargeInt x, y;
    LargeInt g = a.ExtendedGcd(b, x, y);
    ASSERT_TRUE(Same(g, R.get()));
    ASSERT_EQ((a * x + b * y).Compare(g), 0);

    LargeInt m = b.Abs() + 2;  // a modulus above 1
    Bn Mn = ToBn(m);
    LargeInt inv = a.Inverse(m);
    BIGNUM* want = BN_mod_inverse(nullptr, A.get(), Mn.get(), c.ctx);
    ASSERT_EQ(inv.IsNull(), want == nullptr);
    if (want != nullptr) {
      ++inverses;
      ASSERT_TRUE(Same(inv, want));
      BN_free(want);
    }
    ERR_clear_error();

    // Short exponents keep the sanitizer build quick; the modulus takes every size.
    LargeInt e = b.Abs() / LargeInt::PowerOfTwo(31 * std::max(0, b.Get()->used - 2));
    Bn E = ToBn(e), Base(BN_new());
    BN_nnmod(Base.get(), A.get(), Mn.get(), c.ctx);
    BN_mod_exp(R.get(), Base.get(), E.get(), Mn.get(), c.ctx);
    ASSERT_TRUE(Same(a.ModPow(e, m), R.get()));
    // A negative exponent is the inverse of the positive power.
    LargeInt neg = a.ModPow(-e, m);
    LargeInt pos = a.ModPow(e, m).Inverse(m);
    ASSERT_EQ(neg.IsNull(), pos.IsNull());
    if (!neg.IsNull()) {
      ASSERT_EQ(neg.Compare(pos), 0);
    }
  }
  EXPECT_GT(inverses, 5);
}

namespace {

LargeInt FromHex(const char* hex) {
  BIGNUM* raw = nullptr;
  BN_hex2bn(&raw, hex);
  Bn owned(raw);
  return FromBn(raw);
}

// A value of exactly `bits` bits (top bit set) with the given low bit.
LargeInt RandomBits(std::mt19937_64& rng, int bits, bool odd) {
  LargeInt v = LargeInt::PowerOfTwo(bits - 1);
  for (int i = 0; i < bits - 1; i += 31)
    v = v + LargeInt::PowerOfTwo(i) * static_cast<int>(rng() % (1u << std::min(31, bits - 1 - i)));
  if (v.IsOdd() != odd) v = odd ? v + 1 : v - 1;
  return v;
}

}  // namespace

// Operands that steer long division into its rare corrections with 64-bit digits: a digit
// estimate of a whole word base, and an estimate still one too large after the two-word test,
// which the add-back repairs. Random operands practically never reach either.
TEST(LargeIntOracle, DivisionCorrectionSteps) {
  Ctx c;
  const char* const kCases[][2] = {
      {"7FFFFFFFFFFFFFFF800000000000000000000000000000000000000000000000",
       "800000000000000000000000000000000000000000000001"},
      {"8000000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE80000000000000017FFFFFFFFFFFFFFF",
       "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"8000000000000000FFFFFFFFFFFFFFFF8000000000000000FFFFFFFFFFFFFFFE",
       "17FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"8000000000000000FFFFFFFFFFFFFFFE00000000000000000000000000000001",
       "8000000000000000FFFFFFFFFFFFFFFE7FFFFFFFFFFFFFFF"},
  };
  for (const auto& row : kCases) {
    const LargeInt a = FromHex(row[0]), b = FromHex(row[1]);
    Bn A = ToBn(a), B = ToBn(b), Q(BN_new()), R(BN_new());
    BN_div(Q.get(), R.get(), A.get(), B.get(), c.ctx);
    EXPECT_TRUE(Same(a / b, Q.get())) << row[0];
    EXPECT_TRUE(Same(a.Remainder(b), R.get())) << row[0];
    EXPECT_TRUE(Same(a.Mod(b), R.get())) << row[0];
  }
}

// Modular powers through both reductions (odd moduli by Montgomery at each unrolled size and
// beyond, even ones by division) at limb and word boundaries, with the bases and exponents at
// the edges: 0, 1, m - 1, m, above m, negative.
TEST(LargeIntOracle, ModPowReductionEdges) {
  Ctx c;
  std::mt19937_64 rng(6);
  std::vector<LargeInt> moduli = {
      LargeInt(2),
      LargeInt(3),
      LargeInt(4),
      LargeInt(65537),
      LargeInt(INT_MAX),
      LargeInt(1 << 30),
      FromHex("80000000"),                      // two limbs, one word, even
      FromHex("FFFFFFFFFFFFFFFF"),              // the largest one-word modulus
      FromHex("8000000000000000"),              // even, top bit of the word set
      FromHex("8000000000000001"),              // odd, top bit of the word set
      FromHex("10000000000000001"),             // two words, the top one 1
      LargeInt(3) * LargeInt::PowerOfTwo(130),  // even with whole zero words at the bottom
  };
  for (int bits : {96, 128, 192, 256, 320}) {
    moduli.push_back(RandomBits(rng, bits, true));
    moduli.push_back(RandomBits(rng, bits, false));
  }
  moduli.push_back(RandomBits(rng, 1100, true));  // the widest window
  for (const LargeInt& m : moduli) {
    const int bits = std::max(2, static_cast<int>(m.ToBytes().size()) * 8);
    const LargeInt bases[] = {LargeInt(0),
                              LargeInt(1),
                              LargeInt(2),
                              m - 1,
                              m,
                              m + 1,
                              RandomBits(rng, bits, true).Mod(m),
                              RandomBits(rng, 2 * bits, false),
                              -RandomBits(rng, bits + 7, true)};
    const LargeInt exponents[] = {LargeInt(0), LargeInt(1), LargeInt(2), m - 1,
                                  RandomBits(rng, bits, true)};
    Bn M = ToBn(m), R(BN_new()), Base(BN_new());
    for (const LargeInt& b : bases) {
      Bn B = ToBn(b);
      BN_nnmod(Base.get(), B.get(), M.get(), c.ctx);
      for (const LargeInt& e : exponents) {
        Bn E = ToBn(e);
        BN_mod_exp(R.get(), Base.get(), E.get(), M.get(), c.ctx);
        ASSERT_TRUE(Same(b.ModPow(e, m), R.get()))
            << "m " << m.ToNumberText() << " b " << b.ToNumberText() << " e " << e.ToNumberText();
      }
    }
  }
  // Modulus 1: every power is 0, except that b^0 stays 1.
  EXPECT_TRUE(Equals(LargeInt(5).ModPow(LargeInt(1), LargeInt(1)), 0));
  EXPECT_TRUE(Equals(LargeInt(-5).ModPow(LargeInt(3), LargeInt(1)), 0));
  EXPECT_TRUE(Equals(LargeInt(0).ModPow(LargeInt(0), LargeInt(1)), 1));
}

TEST(LargeInt, IntConstructionAndSigns) {
  LargeInt zero(0);
  EXPECT_EQ(zero.Get()->used, 1);
  EXPECT_EQ(zero.Get()->sign, 1);
  LargeInt min(INT_MIN);
  ASSERT_EQ(min.Get()->used, 2);
  EXPECT_EQ(min.Get()->limbs[0], 0);
  EXPECT_EQ(min.Get()->limbs[1], 1);
  EXPECT_EQ(min.Get()->sign, -1);
  EXPECT_TRUE(Equals(LargeInt(5) - LargeInt(5), 0));
  EXPECT_TRUE(Equals(-LargeInt(0), 0));

  struct Row {
    int x, y, quotient, remainder;
  };
  const Row rows[] = {
      {5, -2, -2, 1}, {-5, 2, -2, -1}, {-5, -2, 2, -1}, {5, 2, 2, 1}, {-7, 3, -2, -1}};
  for (const auto& r : rows) {
    EXPECT_TRUE(Equals(LargeInt(r.x) / LargeInt(r.y), r.quotient)) << r.x << "/" << r.y;
    EXPECT_TRUE(Equals(LargeInt(r.x) / r.y, r.quotient)) << r.x << "/" << r.y;
    EXPECT_TRUE(Equals(LargeInt(r.x).Remainder(LargeInt(r.y)), r.remainder));
    EXPECT_EQ(LargeInt(r.x) % r.y, r.remainder);
  }
  EXPECT_TRUE(Equals(LargeInt(-5).Mod(LargeInt(2)), 1));
  EXPECT_EQ(LargeInt(-7).ModInt(3), 2);
  EXPECT_TRUE(Equals(LargeInt(3) / LargeInt(7), 0));
}

TEST(LargeInt, ZeroDivisorsAndEmptyResults) {
  const LargeInt x(12345);
  EXPECT_THROW(x / LargeInt(0), LargeInt::DivisionByZeroException);
  EXPECT_THROW(x.Remainder(LargeInt(0)), LargeInt::DivisionByZeroException);
  EXPECT_THROW(x / 0, LargeInt::DivisionByZeroException);
  EXPECT_THROW((void)(x % 0), LargeInt::DivisionByZeroException);
  try {
    (void)(x / 0);
  } catch (const LargeInt::LargeIntException& e) {
    EXPECT_STREQ(e.what(), "DivisionByZeroException");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_TRUE(x.Mod(LargeInt(0)).IsNull());
  EXPECT_TRUE(x.Mod(LargeInt(-3)).IsNull());
  EXPECT_TRUE(LargeInt(2).Inverse(LargeInt(4)).IsNull());
  EXPECT_TRUE(Equals(LargeInt(3).Inverse(LargeInt(7)), 5));
  EXPECT_TRUE(LargeInt::PowerOfTwo(-1).IsNull());
  // No positive modulus: the empty value rather than a crash.
  EXPECT_TRUE(x.ModPow(LargeInt(3), LargeInt()).IsNull());
  EXPECT_TRUE(x.ModPow(LargeInt(3), LargeInt(0)).IsNull());
  EXPECT_TRUE(x.ModPow(LargeInt(0), LargeInt(-5)).IsNull());
  // Not invertible with a negative exponent.
  EXPECT_TRUE(LargeInt(2).ModPow(LargeInt(-1), LargeInt(4)).IsNull());
}

TEST(LargeInt, PowersGcdAndHalving) {
  EXPECT_TRUE(Equals(LargeInt(7).ModPow(LargeInt(0), LargeInt(1)), 1));
  EXPECT_TRUE(Equals(LargeInt(3).ModPow(LargeInt(-1), LargeInt(7)), 5));
  EXPECT_TRUE(Equals(LargeInt(4).ModPow(LargeInt(13), LargeInt(497)), 445));
  EXPECT_TRUE(Equals(LargeInt::PowerOfTwo(0), 1));
  EXPECT_TRUE(Equals(LargeInt::PowerOfTwo(62), 1LL << 62));

  struct Row {
    int a, b;
  };
  for (const Row& r : {Row{240, 46}, Row{-240, 46}, Row{240, -46}, Row{-240, -46}}) {
    LargeInt x, y;
    LargeInt g = LargeInt(r.a).ExtendedGcd(LargeInt(r.b), x, y);
    EXPECT_TRUE(Equals(g, 2));
    EXPECT_TRUE(Equals(LargeInt(r.a) * x + LargeInt(r.b) * y, 2)) << r.a << "," << r.b;
  }
  EXPECT_TRUE(Equals(LargeInt(-17).Gcd(LargeInt(0)), 17));
  EXPECT_TRUE(Equals(LargeInt(0).Gcd(LargeInt(-17)), 17));

  LargeInt twoTo31 = LargeInt::PowerOfTwo(31);
  ASSERT_EQ(twoTo31.Get()->used, 2);
  LargeInt half = twoTo31.Half();
  EXPECT_EQ(half.Get()->used, 1);
  EXPECT_TRUE(Equals(half, 1LL << 30));
  EXPECT_TRUE(Equals(LargeInt(7).Half(), 3));
}

TEST(LargeInt, HandlesShareButValuesStayIndependent) {
  LargeInt a(41);
  LargeInt b = a;
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_EQ(a.Compare(b), 0);
  b += 1;
  b *= LargeInt(2);
  EXPECT_TRUE(Equals(a, 41));
  EXPECT_TRUE(Equals(b, 84));
  EXPECT_EQ(LargeInt(-1).Compare(LargeInt(0)), -1);
  EXPECT_EQ(LargeInt::PowerOfTwo(40).Compare(LargeInt(INT_MAX)), 1);
  EXPECT_EQ(LargeInt::Zero.Compare(LargeInt(0)), 0);
  EXPECT_EQ(LargeInt::MinusOne.Compare(LargeInt(-1)), 0);
  EXPECT_EQ(LargeInt::RadixRoot, 46340);
}

// The storage pool is shared by every thread; unserialised it loses or double-frees storage.
TEST(LargeInt, ThreadsComputeTogether) {
  const LargeInt m = LargeInt::PowerOfTwo(127) - 1;  // a Mersenne prime
  const LargeInt expected = LargeInt(3).ModPow(m - 1, m);
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      LargeInt mine = m.Clone(), one = LargeInt(1);
      for (int i = 0; i < 10; ++i)
        if (LargeInt(3).ModPow(mine - 1, mine).Compare(one) == 0) ++ok[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(expected.IsOne());
  for (int n : ok) EXPECT_EQ(n, 10);
}

// The constants and any value that one thread shares read-only (a key's exponent) are used by
// many threads at once; using them must never touch their handle rings, which are unguarded.
TEST(LargeInt, SharedValuesAreOnlyReadByOtherThreads) {
  LargeInt copy = LargeInt::One;
  EXPECT_NE(copy.Get(), LargeInt::One.Get());
  copy = LargeInt::MinusOne;
  EXPECT_NE(copy.Get(), LargeInt::MinusOne.Get());
  EXPECT_TRUE(Equals(copy, -1));
  EXPECT_TRUE(LargeInt::Zero.Unique());
  EXPECT_TRUE(LargeInt::Two.Unique());

  const LargeInt m = LargeInt::PowerOfTwo(61) - 1;  // a Mersenne prime
  const LargeInt e = m - 2;                         // inverse by Fermat
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        LargeInt one = LargeInt::One, two = LargeInt::Two;
        if ((LargeInt(3).ModPow(e, m) * 3).Mod(m).IsOne() && one.IsOne() &&
            two.Compare(LargeInt(2)) == 0)
          ++ok[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 50);
  EXPECT_TRUE(e.Unique());
}

// A long dividend from outside (a number text from a login form) over a small divisor must not
// exhaust the stack: run on a deliberately small one.
TEST(LargeInt, LongDivisionRunsOnASmallStack) {
  struct Job {
    LargeInt x, y, r;
  } job{LargeInt::FromNumberText(std::string(8000, 'z')), LargeInt::PowerOfTwo(40) + 7, LargeInt()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->r = j->x.Mod(j->y);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  Ctx c;
  Bn X = ToBn(job.x), Y = ToBn(job.y), R(BN_new());
  BN_nnmod(R.get(), X.get(), Y.get(), c.ctx);
  EXPECT_TRUE(Same(job.r, R.get()));
}
