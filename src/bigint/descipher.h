// Pass-phrase block cipher: DES or triple DES (encrypt-decrypt-encrypt) in 8-byte ECB blocks, keyed
// from the 64-bit string hash of one, two or three parts of a pass phrase. The payload is a 4-byte
// big-endian length followed by the text, zero-filled to whole blocks. The key derivation and the
// payload layout are stored in messages and exchanged between cluster peers, so they never change.
// Never throws: a damaged or too short input deciphers to whatever its length prefix selects.
#pragma once
#include <cstdint>
#include <string>

class DESCipher {
 public:
  // Phrase length decides the algorithm: up to 12 bytes single DES, 13 to 20 two-key triple DES,
  // longer three-key triple DES.
  explicit DESCipher(const std::string& passPhrase);

  // Raw enciphered bytes of (4-byte big-endian length of text) + text, a multiple of 8 bytes.
  std::string Encrypt(const std::string& text) const;
  // The same bytes written into out, whose room is reused.
  void EncryptInto(const std::string& text, std::string& out) const;

  // The text that Encrypt enciphered; an input shorter than one block gives the empty text.
  std::string Decrypt(const std::string& data) const;

  bool IsTriple() const { return triple_; }
  // Different for every cipher made in the process (a copy keeps it): what a memo of results
  // may key on, where an address could be reused by a later cipher with another key.
  std::uint64_t Serial() const { return serial_; }

 private:
  void CryptBlock(const std::uint32_t* schedule, unsigned char* block) const;
  std::string Process(const std::string& input, const std::uint32_t* schedule) const;

  std::uint32_t encrypt_[96];  // three sets of 16 round keys (two words each) for triple DES
  std::uint32_t decrypt_[96];
  bool triple_ = false;
  std::uint64_t serial_;
};
