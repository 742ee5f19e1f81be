// The key of the plain-HTTP login: an RSA key made with OpenSSL for this run only (it is never
// written anywhere), whose public half the login form carries, and the decipher of what the
// browser sends back. The browser (http/rsa.js) cuts "challenge password" into pieces of at most
// kLoginTextBytes bytes and enciphers each with RSA-OAEP (SHA-256, MGF1 with SHA-256, no label),
// whose random seed makes every enciphering of the same text different: a recorded login gives
// nothing to test password guesses against.
//
// Generate throws kel::Exception when OpenSSL cannot make a key; Decipher never throws and
// answers false for anything that is not an enciphering made with this key.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

struct evp_pkey_st;

// Size of a new login key; a browser refuses a key below it.
inline constexpr int kLoginKeyBits = 2048;
// Bytes of the modulus, and of each enciphered block.
inline constexpr std::size_t kLoginKeyBytes = kLoginKeyBits / 8;
// Text bytes per block: the modulus less OAEP's two SHA-256 hashes and two bytes.
inline constexpr std::size_t kLoginTextBytes = kLoginKeyBytes - 2 * 32 - 2;

class LoginKey {
 public:
  // No key: Decipher refuses everything.
  LoginKey() = default;
  // A new key of kLoginKeyBits with the public exponent 65537.
  static LoginKey Generate();

  bool IsEmpty() const { return key_ == nullptr; }
  // The public exponent and the modulus in lower-case hexadecimal (whole bytes, no leading zero
  // byte), as the form carries them.
  const std::string& ExponentHex() const { return exponentHex_; }
  const std::string& ModulusHex() const { return modulusHex_; }
  // The text of blank-separated blocks, each at most kLoginKeyBytes bytes in hexadecimal;
  // false (text unchanged) when a block is not hexadecimal, too long, or no OAEP block of this
  // key, or when there is no block at all.
  bool Decipher(const std::string& blocks, std::string& text) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string exponentHex_, modulusHex_;
};
