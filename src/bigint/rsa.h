// Small RSA keys made from key texts (the exponent's and the modulus's number texts interleaved
// letter by letter, "=" filling the shorter), textbook enciphering of short byte chunks into
// number texts, fresh key pairs, and the hexadecimal forms a browser computes with.
// Never throws for bad texts: a key text with a character other than a letter, "=" or NUL, or one
// without a positive modulus, makes an empty key, which enciphers to nothing.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bigint/largeint.h"

class RSAKey {
 public:
  // n is the block size exponent: chunks of 2^n / 4 - 1 bytes (7 for n = 5, 15 for n = 6).
  RSAKey(const std::string& keyText, unsigned char n);
  ~RSAKey();
  RSAKey(const RSAKey&) = default;
  RSAKey& operator=(const RSAKey&) = default;

  // Number texts, one per chunk; an empty key or empty input gives an empty list.
  std::vector<std::string> Encrypt(const std::string& bytes) const;
  // The bytes of every number text concatenated; high zero bytes of a chunk do not come back.
  std::string Decrypt(const std::vector<std::string>& numbers) const;

  bool IsEmpty() const { return empty_; }
  const LargeInt& Modulus() const { return modulus_; }
  const LargeInt& Exponent() const { return exponent_; }
  std::uint16_t BlockSize() const { return blockSize_; }

 private:
  std::size_t ChunkLength() const;
  LargeInt Apply(const LargeInt& value) const;

  LargeInt modulus_;
  LargeInt exponent_;
  std::uint16_t blockSize_;
  bool empty_;
};

// (exponent text, modulus text); two empty texts when a character is not allowed.
std::pair<std::string, std::string> SplitKeyText(const std::string& keyText);
std::string JoinKeyTexts(const std::string& exponentText, const std::string& modulusText);
bool IsKeyTextChar(char c);

// (public key text, private key text) from two random 64-bit primes.
std::pair<std::string, std::string> GenerateRSAKeyPair();

std::string NumberTextToHex(const std::string& numberText);
// (exponent in hexadecimal, modulus in hexadecimal), lower case, an even number of digits.
std::pair<std::string, std::string> RSAKeyTextToHex(const std::string& keyText);
std::string HexToNumberText(const std::string& hex);
// "0".."9" give 0..9, letters 10..35 (either case), anything else 0.
int HexDigitValue(char c);
