// MD5 as RFC 1321 gives it: the byte order, padding and block transform are fixed by the RFC,
// so nothing here may change without breaking every stored or exchanged digest.
#include "bigint/md5.h"

#include <cstring>

namespace {

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32) for i = 0..63.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void StoreLittleEndian(std::uint32_t value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

MD5::MD5()
    : state_{kInit[0], kInit[1], kInit[2], kInit[3]},
      count_{0, 0},
      buffer_{},
      digest_{},
      finished_(false) {}

bool MD5::Update(const unsigned char* data, unsigned int length) {
  unsigned int index = (count_[0] >> 3) & 0x3F;
  const std::uint32_t bits = length << 3;
  count_[0] += bits;
  if (count_[0] < bits) ++count_[1];
  count_[1] += length >> 29;

  const unsigned int room = 64 - index;
  unsigned int i = 0;
  if (length >= room) {
    std::memcpy(&buffer_[index], data, room);
    Transform(buffer_);
    for (i = room; i + 63 < length; i += 64) Transform(&data[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&buffer_[index], &data[i], length - i);
  return true;
}

bool MD5::UpdateString(const std::string& text) {
  if (finished_) return false;
  return Update(reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<unsigned int>(text.size()));
}

const unsigned char* MD5::Finalize() {
  // A second call would pad the wiped state and overwrite the digest with a wrong one.
  if (finished_) return digest_;
  unsigned char bits[8];
  StoreLittleEndian(count_[0], bits);
  StoreLittleEndian(count_[1], bits + 4);

  static const unsigned char kPadding[64] = {0x80};
  const unsigned int index = (count_[0] >> 3) & 0x3F;
  const unsigned int padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  Update(bits, 8);

  for (int i = 0; i < 4; ++i) StoreLittleEndian(state_[i], digest_ + 4 * i);

  // The working state may hold plain text of a password; wipe it.
  std::memset(state_, 0, sizeof state_);
  std::memset(count_, 0, sizeof count_);
  std::memset(buffer_, 0, sizeof buffer_);
  finished_ = true;
  return digest_;
}

std::array<unsigned char, 16> MD5::Digest() {
  if (!finished_) Finalize();
  std::array<unsigned char, 16> out;
  std::memcpy(out.data(), digest_, out.size());
  return out;
}

void MD5::Transform(const unsigned char block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<std::uint32_t>(block[4 * i]) |
           (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    std::uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = step;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * step + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * step + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * step) % 16;
        break;
    }
    const std::uint32_t next = b + RotateLeft(a + f + kSine[step] + x[g], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  std::memset(x, 0, sizeof x);
}

std::string MD5ToHex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}
