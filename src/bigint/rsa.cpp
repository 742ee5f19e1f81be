// RSA key texts and blocks.
#include "bigint/rsa.h"

#include <algorithm>
#include <cstdio>

namespace {
// Filler put in by JoinKeyTexts where one text has run out; SplitKeyText drops it but still counts
// its position.
constexpr char kFill = '=';
}

// Block sizes come from 1 << n, so n of 16 or more would not fit in 16 bits and gives 0 instead.
// The key stays empty unless the texts split and parse and the modulus is positive.
RSAKey::RSAKey(const std::string& keyText, unsigned char n)
    : blockSize_(static_cast<std::uint16_t>(n < 16 ? 1u << n : 0u)), empty_(true) {
  auto [exponentText, modulusText] = SplitKeyText(keyText);
  if (exponentText.empty()) return;
  LargeInt exponent = LargeInt::FromNumberText(exponentText);
  LargeInt modulus = LargeInt::FromNumberText(modulusText);
  // Without a positive modulus there is no arithmetic to do: the key stays empty.
  if (modulus.IsNegative() || modulus.IsZero()) return;
  exponent_ = exponent;
  modulus_ = modulus;
  empty_ = false;
}

RSAKey::~RSAKey() = default;

std::size_t RSAKey::ChunkLength() const {
  // Block exponents below 3 would give chunks of no bytes and a loop that never advances.
  const int c = blockSize_ / 4 - 1;
  // For n = 5: 32 / 4 - 1 = 7 bytes. For n of 16 or more, blockSize_ is 0, giving -1 and so
  // one-byte chunks.
  return c > 0 ? static_cast<std::size_t>(c) : 1;
}

LargeInt RSAKey::Apply(const LargeInt& value) const {
  LargeInt r = value.ModPow(exponent_, modulus_);
  return r.IsNull() ? LargeInt(0) : r;  // a negative exponent without an inverse
}

std::vector<std::string> RSAKey::Encrypt(const std::string& bytes) const {
  std::vector<std::string> out;
  if (empty_) return out;
  const std::size_t c = ChunkLength();
  // The last chunk may be shorter: 20 bytes in chunks of 7 give 7, 7 and 6 bytes, so three number
  // texts.
  for (std::size_t pos = 0; pos < bytes.size(); pos += c)
    out.push_back(Apply(LargeInt::FromBytes(bytes.substr(pos, c))).ToNumberText());
  return out;
}

std::string RSAKey::Decrypt(const std::vector<std::string>& numbers) const {
  std::string out;
  if (empty_) return out;
  for (const auto& text : numbers) out += Apply(LargeInt::FromNumberText(text)).ToBytes();
  return out;
}

bool IsKeyTextChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\0'; }

std::pair<std::string, std::string> SplitKeyText(const std::string& keyText) {
  std::string texts[2];
  int which = 0;
  // Characters alternate between the two texts by position, and "=" still flips the turn: "a=bc"
  // gives exponent text "ab" and modulus text "c".
  for (char c : keyText) {
    if (c != kFill) {
      if (!IsKeyTextChar(c)) return {};
      texts[which].push_back(c);
    }
    which ^= 1;
  }
  return {texts[0], texts[1]};
}

std::string JoinKeyTexts(const std::string& exponentText, const std::string& modulusText) {
  const std::size_t len = std::max(exponentText.size(), modulusText.size());
  // Every position starts as "=". Exponent letters then fill the even positions and modulus
  // letters the odd ones: "ab" and "c" give "acb=", which SplitKeyText splits back into "ab" and
  // "c".
  std::string out(2 * len, kFill);
  for (std::size_t i = 0; i < exponentText.size(); ++i) out[2 * i] = exponentText[i];
  for (std::size_t i = 0; i < modulusText.size(); ++i) out[2 * i + 1] = modulusText[i];
  return out;
}

std::pair<std::string, std::string> GenerateRSAKeyPair() {
  const LargeInt p = LargeInt::RandomPrime();
  const LargeInt q = LargeInt::RandomPrime();
  const LargeInt modulus = p * q;
  const LargeInt phi = (p - 1) * (q - 1);
  LargeInt r, d;
  // A random r is retried until it has an inverse d modulo phi. The first text returned pairs d
  // with the modulus, the second pairs r with it.
  do {
    r = LargeInt::Random(phi);
    d = r.Inverse(phi);
  } while (d.IsNull());
  const std::string modulusText = modulus.ToNumberText();
  return {JoinKeyTexts(d.ToNumberText(), modulusText), JoinKeyTexts(r.ToNumberText(), modulusText)};
}

std::string NumberTextToHex(const std::string& numberText) {
  const std::string bytes = LargeInt::FromNumberText(numberText).ToBytes();
  std::string out;
  out.reserve(2 * bytes.size());
  char digits[3];
  // Bytes are written from the last of ToBytes to the first, two lower-case digits each; digits
  // holds those two and the closing NUL.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(*it));
    out += digits;
  }
  return out;
}

std::pair<std::string, std::string> RSAKeyTextToHex(const std::string& keyText) {
  auto [exponentText, modulusText] = SplitKeyText(keyText);
  return {NumberTextToHex(exponentText), NumberTextToHex(modulusText)};
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}

std::string HexToNumberText(const std::string& hex) {
  std::string bytes;
  std::size_t end = hex.size();
  while (end > 0) {
    // Groups of four digits are taken from the right end: "12345" gives 2345 and then 1, pushed
    // low byte first as 0x45 0x23 and then 0x01 0x00. The 0xFFFF mask keeps a group in 16 bits,
    // since HexDigitValue can return up to 35.
    const std::size_t begin = end >= 4 ? end - 4 : 0;
    unsigned value = 0;
    for (std::size_t i = begin; i < end; ++i)
      value = ((value << 4) | HexDigitValue(hex[i])) & 0xFFFF;
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
    end = begin;
  }
  return LargeInt::FromBytes(bytes).ToNumberText();
}
