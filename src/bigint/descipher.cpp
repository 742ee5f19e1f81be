// Pass-phrase cipher: DES or triple DES on 8-byte blocks, keyed from a pass phrase through
// kel::Hash64.
#include "bigint/descipher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "bigint/des.h"
#include "kel/hash.h"

namespace {

void AppendHashBytes(unsigned char* out, const std::string& part) {
  std::uint64_t h = kel::Hash64(part);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
}

constexpr std::size_t kBlock = 8;
constexpr std::size_t kPrefix = 4;
constexpr std::size_t kSinglePhraseMax = 12;
constexpr std::size_t kTwoKeyPhraseMax = 20;

}  // namespace

namespace {
std::atomic<std::uint64_t> gLastSerial{0};
}  // namespace

DESCipher::DESCipher(const std::string& passPhrase) : serial_(++gLastSerial) {
  std::memset(encrypt_, 0, sizeof encrypt_);
  std::memset(decrypt_, 0, sizeof decrypt_);
  const std::size_t len = passPhrase.size();
  unsigned char key[24];
  if (len <= kSinglePhraseMax) {
    AppendHashBytes(key, passPhrase);
    des::MakeSchedule(key, encrypt_);
    triple_ = false;
  } else {
    if (len <= kTwoKeyPhraseMax) {
      AppendHashBytes(key, passPhrase.substr(0, len / 2));
      AppendHashBytes(key + 8, passPhrase.substr(len / 2));
      std::memcpy(key + 16, key, 8);
    } else {
      // With a length of 3k + 2 the byte at 2k belongs to no part; peers derive it so too.
      AppendHashBytes(key, passPhrase.substr(0, len / 3));
      AppendHashBytes(key + 8, passPhrase.substr(len / 3, len / 3));
      AppendHashBytes(key + 16, passPhrase.substr(2 * len / 3));
    }
    // Encrypt-decrypt-encrypt: the middle key runs its rounds backwards.
    std::uint32_t k2[32];
    des::MakeSchedule(key, encrypt_);
    des::MakeSchedule(key + 8, k2);
    for (int round = 0; round < 16; ++round) {
      encrypt_[32 + 2 * round] = k2[2 * (15 - round)];
      encrypt_[32 + 2 * round + 1] = k2[2 * (15 - round) + 1];
    }
    des::MakeSchedule(key + 16, encrypt_ + 64);
    triple_ = true;
  }
  const int rounds = triple_ ? 48 : 16;
  for (int round = 0; round < rounds; ++round) {
    decrypt_[2 * round] = encrypt_[2 * (rounds - 1 - round)];
    decrypt_[2 * round + 1] = encrypt_[2 * (rounds - 1 - round) + 1];
  }
}

void DESCipher::CryptBlock(const std::uint32_t* schedule, unsigned char* block) const {
  // The block is read and written most significant byte first, in one load and one store.
  std::uint64_t v;
  std::memcpy(&v, block, kBlock);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  v = des::Passes(v, schedule, triple_ ? 3 : 1);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(block, &v, kBlock);
}

std::string DESCipher::Process(const std::string& input, const std::uint32_t* schedule) const {
  std::string out;
  out.reserve((input.size() + kBlock - 1) / kBlock * kBlock);
  for (std::size_t pos = 0; pos < input.size(); pos += kBlock) {
    unsigned char block[kBlock] = {};
    std::size_t n = std::min(kBlock, input.size() - pos);
    std::memcpy(block, input.data() + pos, n);
    CryptBlock(schedule, block);
    out.append(reinterpret_cast<const char*>(block), kBlock);
  }
  return out;
}

std::string DESCipher::Encrypt(const std::string& text) const {
  std::string out;
  EncryptInto(text, out);
  return out;
}

void DESCipher::EncryptInto(const std::string& text, std::string& out) const {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.clear();
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += text;
  // The payload zero-filled to whole blocks, enciphered where it stands.
  out.resize((out.size() + kBlock - 1) / kBlock * kBlock, '\0');
  for (std::size_t pos = 0; pos < out.size(); pos += kBlock)
    CryptBlock(encrypt_, reinterpret_cast<unsigned char*>(out.data() + pos));
}

std::string DESCipher::Decrypt(const std::string& data) const {
  // An empty or truncated header value must not end the program: it simply carries no text.
  if (data.size() < kBlock) return std::string();
  std::string plain = Process(data, decrypt_);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kPrefix; ++i) n = (n << 8) | static_cast<unsigned char>(plain[i]);
  return plain.substr(kPrefix, n);
}
