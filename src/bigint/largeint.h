// Arbitrary-precision signed integers. A LargeInt is a ring handle to limb storage that is never
// changed once shared, so copies behave as independent values. Digits are 31-bit limbs in 64-bit
// words; released storage is recycled through one process-wide pool (serialised by a mutex).
// Failures: DivisionByZeroException for a zero divisor, OutOfMemoryException when storage cannot
// be had, kel::Exception when the system random generator fails. "No result" is the empty value
// (IsNull()), returned by Mod, Inverse, ModPow, PowerOfTwo, Random and Jacobi as documented.
// Operands must not be empty unless a function says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kel/exception.h"
#include "kel/ptr.h"

// Storage of one value: sign * sum(limbs[i] * 2^(31*i)).
class LI {
 public:
  // Storage for n limbs: capacity max(16, 2n), sign 0, limbs not initialised.
  explicit LI(int n);
  virtual ~LI();
  LI(const LI&) = delete;
  LI& operator=(const LI&) = delete;

  // Raises the used count to n (new limbs 0), enlarging the array when needed; never lowers it.
  void Grow(int n);
  // Settles every carry and borrow: limbs in 0 .. 2^31-1, no high zero limbs, zero is +0.
  void Normalize();

  int used;
  int capacity;
  int sign;
  LI* poolNext;
  std::int64_t* limbs;
};

class LargeInt : public ptr<LI> {
 public:
  KEL_EXCEPTION_CLASS(LargeIntException, kel::Exception);
  KEL_EXCEPTION_CLASS_NAMED(DivisionByZeroException, LargeIntException);
  KEL_EXCEPTION_CLASS_NAMED(OutOfMemoryException, LargeIntException);

  static constexpr std::int64_t kBase = std::int64_t{1} << 31;
  static constexpr int kLimbBits = 31;

  LargeInt() = default;  // the empty value
  explicit LargeInt(int v);
  explicit LargeInt(LI* storage);
  // Share the source's storage, except for the shared constants, which are cloned: their rings
  // would otherwise be changed by every thread that copies them.
  LargeInt(const LargeInt& other);
  LargeInt& operator=(const LargeInt& other);

  // A value of n limbs whose contents and sign the caller writes before it leaves the builder.
  static LargeInt Allocate(int n);
  LargeInt Clone() const;
  // The deleter of every handle: hands storage back to the pool.
  static void ReleaseStorage(LI* storage);
  // Frees the pooled storage and closes the pool (done at exit).
  static void FreePool();

  bool IsZero() const;
  bool IsOne() const;
  bool IsNegative() const;
  bool IsOdd() const;
  bool IsEven() const;
  int Compare(const LargeInt& other) const;

  LargeInt operator+(const LargeInt& y) const;
  LargeInt operator-(const LargeInt& y) const;
  LargeInt operator-() const;
  LargeInt Abs() const;
  LargeInt operator*(const LargeInt& y) const;
  LargeInt Square() const;
  LargeInt operator/(const LargeInt& y) const;
  LargeInt Remainder(const LargeInt& y) const;
  LargeInt Mod(const LargeInt& m) const;
  LargeInt Half() const;

  LargeInt operator+(int d) const;
  LargeInt operator-(int d) const;
  LargeInt operator*(int d) const;
  LargeInt operator/(int d) const;
  int operator%(int d) const;
  int ModInt(int d) const;

  LargeInt& operator+=(const LargeInt& y);
  LargeInt& operator*=(const LargeInt& y);
  LargeInt& operator+=(int d);
  LargeInt& operator-=(int d);
  LargeInt& operator*=(int d);
  LargeInt& operator/=(int d);

  LargeInt Gcd(const LargeInt& y) const;
  LargeInt ExtendedGcd(const LargeInt& b, LargeInt& x, LargeInt& y) const;
  LargeInt Inverse(const LargeInt& m) const;
  // Only reads the base, e and m, so a key's numbers can serve several threads at once.
  LargeInt ModPow(const LargeInt& e, const LargeInt& m) const;
  static LargeInt PowerOfTwo(int e);

  // Byte strings and number texts are least significant first; zero is the empty string.
  static LargeInt FromBytes(const std::string& bytes);
  std::string ToBytes() const;
  // Number text: base 52, 'A'..'Z' = 0..25, 'a'..'z' = 26..51. Characters are not validated.
  static LargeInt FromNumberText(const std::string& text);
  std::string ToNumberText() const;

  static LargeInt Random(const LargeInt& n);
  LargeInt Jacobi(const LargeInt& n) const;
  bool IsPrime() const;
  static LargeInt RandomPrime();

  // Shared by every thread and only ever read: a copy of one gets storage of its own.
  static const LargeInt Zero;
  static const LargeInt One;
  static const LargeInt Two;
  static const LargeInt MinusOne;
  static const int RadixRoot;

 private:
  LI* S() const { return Get(); }
  static bool IsSharedConstant(const LI* storage);
  static LargeInt Karatsuba(const LargeInt& a, const LargeInt& b);
  LargeInt AddSigned(const LargeInt& y, bool subtract) const;
};

// Fills the buffer from the system's cryptographic random source (getrandom(2)); throws
// kel::Exception when it fails, so a secret never comes from zeros.
void SystemRandom(void* buffer, std::size_t size);
