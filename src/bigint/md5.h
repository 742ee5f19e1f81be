// MD5 message digest (RFC 1321) over bytes given in one or more pieces, computed by the crypto
// library. Used for the APOP login, the cluster login challenge, entity tags and package checks.
// Throws kel::Exception only when the crypto library offers no MD5 (a FIPS-only configuration);
// never otherwise.
#pragma once

#include <openssl/types.h>

#include <array>
#include <string>

class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  // Appends bytes; always true (nothing is appended once the digest is finished).
  bool Update(const unsigned char* data, unsigned int length);
  // Appends the bytes of text; false (and nothing appended) once the digest is finished.
  bool UpdateString(const std::string& text);
  // Finishes the digest and wipes the working state; call once. Returns the 16 digest bytes.
  const unsigned char* Finalize();
  // The digest, finishing first when needed.
  std::array<unsigned char, 16> Digest();

 private:
  EVP_MD_CTX* context_;  // null once finished: freeing it wipes the state
  unsigned char digest_[16];
};

// 32 lower-case hexadecimal characters, high half of each byte first.
std::string MD5ToHex(const unsigned char digest[16]);
