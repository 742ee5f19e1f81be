// MD5 message digest (RFC 1321) over bytes given in one or more pieces. Used for the APOP
// login, the cluster login challenge, entity tags and package checks. Never throws.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class MD5 {
 public:
  MD5();

  // Appends bytes; always true.
  bool Update(const unsigned char* data, unsigned int length);
  // Appends the bytes of text; false (and nothing appended) once the digest is finished.
  bool UpdateString(const std::string& text);
  // Finishes the digest and wipes the working state; call once. Returns the 16 digest bytes.
  const unsigned char* Finalize();
  // The digest, finishing first when needed.
  std::array<unsigned char, 16> Digest();

 private:
  void Transform(const unsigned char block[64]);

  std::uint32_t state_[4];
  std::uint32_t count_[2];  // bit length, low word first
  unsigned char buffer_[64];
  unsigned char digest_[16];
  bool finished_;
};

// 32 lower-case hexadecimal characters, high half of each byte first.
std::string MD5ToHex(const unsigned char digest[16]);
