// Byte strings, number texts, random values, the Jacobi symbol and primes.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <set>
#include <string>

#include "bigint/largeint.h"

namespace {

// Writes the magnitude's bytes least significant first, then negates, so 256 becomes "\x00\x01"
// and 0 becomes the empty string, which FromBytes reads as zero.
LargeInt FromLongLong(long long v) {
  std::string le;
  for (unsigned long long u = static_cast<unsigned long long>(v < 0 ? -v : v); u != 0; u >>= 8)
    le.push_back(static_cast<char>(u & 0xFF));
  LargeInt r = LargeInt::FromBytes(le);
  return v < 0 ? -r : r;
}

// An empty value always fails, so a null result from Jacobi or Random can never pass as a number.
bool Is(const LargeInt& v, long long want) {
  return !v.IsNull() && v.Compare(FromLongLong(want)) == 0;
}

// Number text computed by OpenSSL: base-52 digits from repeated word division.
std::string ReferenceNumberText(const std::string& le) {
  // BN_lebin2bn reads bytes least significant first, the same order ToBytes uses.
  BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()),
                          static_cast<int>(le.size()), nullptr);
  std::string out;
  // Each remainder is the next digit, least significant first, with 0 as 'A', 25 as 'Z' and 26 as
  // 'a'. For example 53 gives 53 mod 52 = 1 ('B'), then 1 ('B'), so "BB". Zero gives no digits at
  // all.
  while (!BN_is_zero(b)) {
    auto d = static_cast<int>(BN_div_word(b, 52));
    out.push_back(static_cast<char>(d < 26 ? 'A' + d : 'a' + d - 26));
  }
  BN_free(b);
  return out;
}

// Jacobi symbol from its definition: the product of Legendre symbols over the factors of n.
int ReferenceJacobi(int a, int n) {
  int result = 1;
  // Trial division over odd p strips each prime factor of n, once per power. It assumes n is odd;
  // for n = 1 the loop never runs and the result is 1.
  for (int p = 3; n > 1; p += 2) {
    while (n % p == 0) {
      int e = 1, r = ((a % p) + p) % p;
      // e ends as r^((p-1)/2) mod p, which is 0, 1 or p-1. For a = 2, p = 7 this is 2^3 = 8, which
      // is 1 mod 7, so the factor is +1.
      for (int i = 0; i < (p - 1) / 2; ++i) e = e * r % p;  // Euler's criterion
      result *= e == 0 ? 0 : (e == 1 ? 1 : -1);
      n /= p;
    }
  }
  return result;
}

}  // namespace

TEST(NumberText, DigitsAndZero) {
  struct Row {
    long long value;
    const char* text;
  };
  const Row rows[] = {{0, ""},    {1, "B"},     {51, "z"},    {52, "AB"},
                      {53, "BB"}, {2703, "zz"}, {2704, "AAB"}};
  for (const auto& r : rows) {
    EXPECT_EQ(LargeInt(static_cast<int>(r.value)).ToNumberText(), r.text);
    EXPECT_TRUE(Is(LargeInt::FromNumberText(r.text), r.value)) << r.text;
  }
  // Trailing 'A's are high zero digits.
  EXPECT_TRUE(Is(LargeInt::FromNumberText("BA"), 1));
  // Digits are read least significant first: A = 0, B = 1, so "ABAAA" is 0 + 1*52 = 52.
  EXPECT_TRUE(Is(LargeInt::FromNumberText("ABAAA"), 52));
}

TEST(ByteString, LeastSignificantFirst) {
  EXPECT_EQ(LargeInt(0).ToBytes(), "");
  EXPECT_EQ(LargeInt(256).ToBytes(), std::string("\x00\x01", 2));
  EXPECT_TRUE(Is(LargeInt::FromBytes(std::string("\x01\x00", 2)), 1));
  EXPECT_TRUE(Is(LargeInt::FromBytes(std::string("\x00\x01", 2)), 256));
  EXPECT_TRUE(Is(LargeInt::FromBytes("\xFF"), 255));
  EXPECT_TRUE(Is(LargeInt::FromBytes(""), 0));
  EXPECT_TRUE(Is(LargeInt::FromBytes(std::string("\x05\x00\x00\x00", 4)), 5));
}

TEST(ByteString, RoundTripsAndNumberTextsAgainstOpenSsl) {
  std::mt19937 rng(7);
  for (int len = 1; len < 200; len += 7) {
    std::string bytes;
    for (int i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng()));
    // Setting the low bit of the last byte keeps it nonzero, so ToBytes must give back exactly
    // these bytes.
    bytes.back() = static_cast<char>(bytes.back() | 1);  // no high zero byte
    LargeInt v = LargeInt::FromBytes(bytes);
    EXPECT_EQ(v.ToBytes(), bytes);
    const std::string text = v.ToNumberText();
    EXPECT_EQ(text, ReferenceNumberText(bytes)) << len;
    EXPECT_EQ(LargeInt::FromNumberText(text).Compare(v), 0);
    // High zero bytes do not change the value.
    EXPECT_EQ(LargeInt::FromBytes(bytes + std::string(3, '\0')).Compare(v), 0);
  }
}

TEST(Random, RangeAndEmptyBounds) {
  // A bound of zero or below yields the empty value, and a bound of 1 leaves 0 as the only result.
  EXPECT_TRUE(LargeInt::Random(LargeInt(0)).IsNull());
  EXPECT_TRUE(LargeInt::Random(LargeInt(-5)).IsNull());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(LargeInt::Random(LargeInt(1)).IsZero());
  const LargeInt n = LargeInt::PowerOfTwo(100) + 12345;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    LargeInt r = LargeInt::Random(n);
    ASSERT_FALSE(r.IsNegative());
    ASSERT_LT(r.Compare(n), 0);
    seen.insert(r.ToNumberText());
  }
  // Fifty draws below about 2^100 should almost never repeat, so more than 45 distinct values
  // shows the draws vary.
  EXPECT_GT(seen.size(), 45u);
}

TEST(Jacobi, TableAndDefinition) {
  EXPECT_TRUE(Is(LargeInt(2).Jacobi(LargeInt(7)), 1));
  EXPECT_TRUE(Is(LargeInt(2).Jacobi(LargeInt(3)), -1));
  EXPECT_TRUE(Is(LargeInt(3).Jacobi(LargeInt(9)), 0));
  EXPECT_TRUE(Is(LargeInt(0).Jacobi(LargeInt(15)), 0));
  EXPECT_TRUE(Is(LargeInt(1).Jacobi(LargeInt(15)), 1));
  EXPECT_TRUE(Is(LargeInt(1).Jacobi(LargeInt(1)), 0));
  // An even modulus has no Jacobi symbol, so the result is the empty value rather than a number.
  EXPECT_TRUE(LargeInt(3).Jacobi(LargeInt(8)).IsNull());
  for (int n = 3; n < 120; n += 2)
    for (int a = 0; a < 2 * n; ++a)
      ASSERT_TRUE(Is(LargeInt(a).Jacobi(LargeInt(n)), ReferenceJacobi(a, n))) << a << "/" << n;
}

TEST(Primes, SmallValuesAndKnownNumbers) {
  for (int p : {2, 3, 19}) EXPECT_TRUE(LargeInt(p).IsPrime()) << p;
  // Past the table the test draws witnesses; small primes must pass every time.
  for (int round = 0; round < 100; ++round)
    for (int p : {23, 29, 97}) ASSERT_TRUE(LargeInt(p).IsPrime()) << p << " in round " << round;
  // 1, 0 and negatives are rejected outright. 561 and 1105 are Carmichael numbers, which fool a
  // plain Fermat test.
  for (int c : {1, 0, -7, 4, 9, 21, 25, 561, 1105}) EXPECT_FALSE(LargeInt(c).IsPrime()) << c;
  // 2^127 - 1 is prime; 2^64 + 1 = 274177 * 67280421310721 is not, nor is a square of a prime.
  EXPECT_TRUE((LargeInt::PowerOfTwo(127) - 1).IsPrime());
  EXPECT_FALSE((LargeInt::PowerOfTwo(64) + 1).IsPrime());
  const LargeInt p = LargeInt::PowerOfTwo(61) - 1;
  EXPECT_TRUE(p.IsPrime());
  EXPECT_FALSE((p * p).IsPrime());
}

TEST(Primes, RandomPrimeShape) {
  BN_CTX* ctx = BN_CTX_new();
  const LargeInt low = LargeInt::PowerOfTwo(63);
  // RandomPrime is expected in [2^63, 2^64 + 2998). Any prime above 3 is 1 or 5 mod 6, and
  // BN_check_prime must agree the value is prime.
  const LargeInt high = LargeInt::PowerOfTwo(64) + 2998;
  for (int i = 0; i < 4; ++i) {
    LargeInt p = LargeInt::RandomPrime();
    EXPECT_GE(p.Compare(low), 0);
    EXPECT_LT(p.Compare(high), 0);
    int r = p.ModInt(6);
    EXPECT_TRUE(r == 1 || r == 5) << r;
    std::string le = p.ToBytes();
    BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()),
                            static_cast<int>(le.size()), nullptr);
    EXPECT_EQ(BN_check_prime(b, ctx, nullptr), 1);
    BN_free(b);
  }
  BN_CTX_free(ctx);
}
