// Feeds arbitrary bytes to what reads enciphered outside data: the recipient header cipher, the
// key-text reader, number-text lists deciphered with a key (the Web login's password) and the
// hexadecimal forms; checks that the cipher gives back what it enciphered.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "bigint/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer number texts only cost quadratic time
  const std::string text(reinterpret_cast<const char*>(data), size);

  static const DESCipher cipher("recipient-cipher-phrase");
  cipher.Decrypt(text);
  if (cipher.Decrypt(cipher.Encrypt(text)) != text) std::abort();

  // A key text of at most 64 characters keeps each modular power short.
  const RSAKey key(text.substr(0, 64), 5);
  key.Decrypt(key.Encrypt(text.substr(0, 32)));

  static const RSAKey login(builtin_keys::kPrivateKeyDecryptKey,
                            builtin_keys::kPrivateKeyBlockExponent);
  std::vector<std::string> numbers;
  std::string current;
  for (char c : text) {
    if (c == ',') {
      numbers.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  numbers.push_back(current);
  login.Decrypt(numbers);

  NumberTextToHex(HexToNumberText(text));
  RSAKeyTextToHex(text);
  return 0;
}
