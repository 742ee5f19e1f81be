// Unsigned arithmetic on little-endian arrays of 64-bit words: the kernel under LargeInt's modular
// powers and long division. Callers own every buffer (no allocation, no lock, no exception here),
// so a modular power runs in one scratch area from start to end. Lengths are word counts; a
// divisor or modulus has a non-zero top word.
#pragma once
#include <cstddef>
#include <cstdint>

namespace words {

using Word = std::uint64_t;

// r[0 .. na+nb-1] = a * b; r must not overlap a or b.
void Multiply(Word* r, const Word* a, int na, const Word* b, int nb);
// r[0 .. 2n-1] = a * a, each cross product computed once; r must not overlap a.
void Square(Word* r, const Word* a, int n);

// Scratch words that Divide needs for a dividend of nu words and a divisor of nv words.
constexpr std::size_t DivideScratch(int nu, int nv) {
  return static_cast<std::size_t>(nu) + 1 + static_cast<std::size_t>(nv);
}
// q[0 .. nu-nv] = floor(u / v) (q may be null; it needs nu-nv+1 words when nu >= nv) and
// r[0 .. nv-1] = u mod v. nu may be below nv or 0.
void Divide(const Word* u, int nu, const Word* v, int nv, Word* q, Word* r, Word* scratch);

// Scratch words that PowMod needs for a modulus of n words and a base of nb words.
std::size_t PowModScratch(int nb, int n);
// r[0 .. n-1] = b^e mod m for e of ne words (e > 0, top word not 0) and m > 1. Odd moduli are
// reduced by Montgomery multiplication, even ones by long division; both run a sliding window
// over the exponent's bits.
void PowMod(Word* r, const Word* b, int nb, const Word* e, int ne, const Word* m, int n,
            Word* scratch);

}  // namespace words
