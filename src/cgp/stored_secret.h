// Secret settings as the settings file stores them: the secret enciphered with the encryption key
// of a key pair, one number text per chunk, kept as an array of strings; the plain text is what
// the decryption key makes of those numbers. Both programs read and write the same form with the
// same built-in pairs, which are only the defaults: a codec can be built from any key texts.
// Never throws for bad stored data: a value that is not an array, or one past the bounds below,
// decodes to the empty text.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "bigint/rsa.h"
#include "cgp/dataset.h"

namespace cgp {

// Most number texts one stored secret may hold (a 16 KB private key needs about 1100).
inline constexpr std::size_t kMaxStoredSecretParts = 8192;
// Longest number text accepted; the numbers of the built-in keys are much shorter. Deciphering
// costs grow with the square of a number's length, and the settings file is outside input.
inline constexpr std::size_t kMaxStoredSecretPartLength = 256;

class StoredSecretCodec {
 public:
  StoredSecretCodec(const std::string& encryptKeyText, const std::string& decryptKeyText,
                    unsigned char blockExponent);

  // Built-in pair 0, for "cgpassword" and "httpproxypassword".
  static const StoredSecretCodec& Passwords();
  // Built-in pair 1, for "sslprivatekey".
  static const StoredSecretCodec& PrivateKeys();

  // The number texts of the secret; none for an empty secret or an empty key.
  std::vector<std::string> Encipher(const std::string& plain) const;
  // The secret the number texts hold; empty for no numbers or an empty key.
  std::string Decipher(const std::vector<std::string>& numbers) const;

  // The stored form of a secret: an array of the number texts as strings ("()" when empty).
  DataSet Encode(const std::string& plain) const { return ToStoredForm(Encipher(plain)); }
  // The plain text of a stored value.
  std::string Decode(const DataSet& stored) const { return Decipher(StoredNumbers(stored)); }

  // An array value of the number texts, in order.
  static DataSet ToStoredForm(const std::vector<std::string>& numbers);
  // The texts of the elements of an array value, in order; none for a value that is not an
  // array, and none when the value is past kMaxStoredSecretParts or kMaxStoredSecretPartLength.
  static std::vector<std::string> StoredNumbers(const DataSet& stored);

 private:
  RSAKey encrypt_;
  RSAKey decrypt_;
};

}  // namespace cgp
